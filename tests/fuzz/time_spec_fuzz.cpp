// The alarm time-spec parser: the spec is typed by an agent and may be anything. It must give a time
// or a reason, with no overflow on the way, and a relative spec must mean exactly what it says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "zelk/new_alarm.hpp"

namespace {

// "+Nm" with N of at most 9 decimal digits: the one form whose answer the harness can compute.
std::optional<std::int64_t> simple_minutes(const std::string& spec) {
  if (spec.size() < 3 || spec.size() > 11 || spec.front() != '+' || spec.back() != 'm') return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 1; i + 1 < spec.size(); ++i) {
    if (spec[i] < '0' || spec[i] > '9') return std::nullopt;
    n = n * 10 + (spec[i] - '0');
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so the skipped and repeated wall times are reached.
  setenv("TZ", "X8Y7,M3.2.0,M11.1.0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto now = in.ConsumeIntegral<std::int64_t>();
  const std::string spec = in.ConsumeRemainingBytesAsString();

  const auto when = zelk::parse_time_spec(spec, now);
  const auto again = zelk::parse_time_spec(spec, now);
  FUZZ_CHECK(when.has_value() == again.has_value());
  if (when) {
    FUZZ_CHECK(*when == *again);
    // Whatever time a spec names, its text form (local time, or plain seconds out of range) exists.
    FUZZ_CHECK(!zelk::alarm_time_text(*when).empty());
  } else {
    FUZZ_CHECK(!when.error().message.empty());
  }

  if (auto minutes = simple_minutes(spec)) {
    const bool fits = now <= std::numeric_limits<std::int64_t>::max() - *minutes * 60;
    FUZZ_CHECK(when.has_value() == fits);
    if (fits) FUZZ_CHECK(*when == now + *minutes * 60);
  }
  return 0;
}
