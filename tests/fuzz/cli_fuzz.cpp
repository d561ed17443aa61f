// The command-line parser: its words come from whoever runs the program, hooks and scripts included.
// Any word list must end in a record or in an outcome with a text to print, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Words are NUL-separated, as in a process's argument block, after the program's own path.
  std::vector<std::string> words{"/usr/bin/zelk"};
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  auto parsed = cli::parse_cli(words);
  if (parsed) return 0;
  const cli::ParseError& outcome = parsed.error();
  const std::string text = cli::render_outcome(outcome);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  const bool shows_help = outcome.kind == cli::ErrorKind::Help || outcome.kind == cli::ErrorKind::Version ||
                          outcome.kind == cli::ErrorKind::HelpOnMissingCommand;
  // Only help and the version line are asked for; a group without its subcommand shows its help as a
  // failure.
  if (!outcome.failure) FUZZ_CHECK(shows_help);
  if (!shows_help) {
    // An error always names the command it concerns and how to call it.
    FUZZ_CHECK(outcome.path.starts_with("zelk"));
    FUZZ_CHECK(!outcome.usage.empty());
  }
  return 0;
}
