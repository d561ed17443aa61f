#include "zelk/deprecated.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>

#include "zelk/dispatch.hpp"
#include "zelk/whoami.hpp"

namespace zelk {

namespace {

void say_replaced(std::string_view command, std::string_view replacement) {
  fmt::print(stderr, "note: `{}` is deprecated; use `{}`\n", command, replacement);
}

}  // namespace

// Both run the signoff without a final message, as they always did.
int run_signoff(const cli::SignoffArgs& args) {
  say_replaced("signoff", "live signoff");
  return run_live_signoff(cli::LiveSignoffArgs{args.id, args.has_psyche, std::nullopt});
}

int run_stash(const cli::StashArgs& args) {
  say_replaced("stash", "live signoff");
  return run_live_signoff(cli::LiveSignoffArgs{args.id, args.has_psyche, std::nullopt});
}

// The reply comes from MY_ID, else from the session's own perch, else anonymously; the body is read
// from standard input as `send` reads it.
int run_reply(const cli::ReplyArgs& args) {
  say_replaced("reply", "send --reply-to");
  std::optional<std::string> me = args.my_id;
  if (!me) {
    if (auto own = find_own_perch()) me = own->id;
  }
  return run_send(cli::SendArgs{args.sender, std::nullopt, me, false});
}

}  // namespace zelk
