#pragma once
// What the harnesses share: a check that turns a broken promise into a crash libFuzzer reports.
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A failed check is a finding: print what was promised and abort so the input is saved.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
