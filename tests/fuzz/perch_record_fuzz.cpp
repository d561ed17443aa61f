// The perch record reader (info.json) takes whatever a file holds: another process may have written
// half of it, or anything at all. It must refuse or read, never crash, and what it reads must write
// back to a text that reads the same.
#include <cstddef>
#include <cstdint>

#include "common/types.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto record = common::InfoJson::from_json(fuzz::as_text(data, size));
  if (!record) return 0;
  const std::string written = record->to_json();
  auto again = common::InfoJson::from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(again->to_json() == written);
  return 0;
}
