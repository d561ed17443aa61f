// The head frontmatter of a live context: the file is written by the psyche, the echo commune and
// whatever the agent put in a signoff, so its head may hold anything. The reader and the stripper must
// agree on where a head block ends, and what the stamp writer emits must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "live/frontmatter.hpp"

namespace {

bool has_line_feed(const common::Stamp& s) {
  auto lf = [](std::string_view v) { return v.find('\n') != std::string_view::npos; };
  return lf(s.machine) || lf(s.project) || (s.branch && lf(*s.branch)) || (s.head_sha && lf(*s.head_sha)) ||
         (s.head_subject && lf(*s.head_subject));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string_view body = live::strip_frontmatter(text);
  // A view of the caller's own bytes: a suffix of the text, never a copy.
  FUZZ_CHECK(body.data() + body.size() == text.data() + text.size());
  FUZZ_CHECK(body.size() <= text.size());
  if (body.size() < text.size()) {
    FUZZ_CHECK(text.starts_with("---\n"));
    FUZZ_CHECK(text.substr(0, text.size() - body.size()).ends_with("\n---\n"));
  }

  const auto stamp = live::parse_frontmatter_text(text);
  if (!stamp) return 0;
  // Only a recognised head block gives a stamp, and the stripper removes every such block.
  FUZZ_CHECK(body.size() < text.size());
  if (!has_line_feed(*stamp)) {
    const std::string written = stamp->yaml_frontmatter();
    FUZZ_CHECK(live::parse_frontmatter_text(written + std::string(body)) == stamp);
    FUZZ_CHECK(live::strip_frontmatter(written + std::string(body)) == body);
  }
  return 0;
}
