// The tracked agent record reader: the record lives in a shared git-backed store, so its text may come
// from another machine or a hand edit. It must refuse or read, never crash, and round-trip.
#include <cstddef>
#include <cstdint>

#include "common/types.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto record = common::TrackedAgentInfo::from_json(fuzz::as_text(data, size));
  if (!record) return 0;
  const std::string written = record->to_json();
  auto again = common::TrackedAgentInfo::from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(again->to_json() == written);
  return 0;
}
