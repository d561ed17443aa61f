// The perch record reader (info.json) takes whatever a file holds: another process may have written
// half of it, or anything at all. It must refuse or read, never crash, and what it reads must write
// back to a text that reads the same. A scan drops records on a glance at two members without reading
// them: wherever the reader reads, a glance that answers must give the same two values.
#include <cstddef>
#include <cstdint>

#include "common/types.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto glance = common::InfoJson::glance(text);
  auto record = common::InfoJson::from_json(text);
  if (!record) return 0;
  if (glance) {
    FUZZ_CHECK(glance->session_id == record->session_id);
    FUZZ_CHECK(glance->parent_pid == record->parent_pid);
  }
  const std::string written = record->to_json();
  auto again = common::InfoJson::from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(again->to_json() == written);
  return 0;
}
