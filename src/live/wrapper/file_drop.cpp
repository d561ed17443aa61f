#include "live/wrapper/file_drop.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/event.hpp"
#include "common/git.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "live/commune.hpp"
#include "live/drop_claim.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/fault_point.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/self_record.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/signals.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpening = "<event type=\"file_drop\"";
constexpr std::string_view kClosing = "</event>";

std::string refusal_text(const DropClaimError& error) {
  switch (error.refusal) {
    case DropRefusal::Absent:
      return "not found";
    case DropRefusal::NotRegular:
    case DropRefusal::TooLarge:
    case DropRefusal::Unreadable:
      break;
  }
  return error.message;
}

// Puts a claimed drop back after a failed run and says where it is now.
std::string give_back(const DropClaim& claim) {
  if (return_drop_claim(claim)) return "(will retry on next consume)";
  return fmt::format("(a newer drop took its name; this one is kept at {})", common::path_to_utf8(claim.claimed));
}

}  // namespace

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  const auto at = header.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = header.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return common::event_attr_unescape(header.substr(start, end - start));
}

std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg) {
  const std::string lowered = ascii_lower_copy(msg);
  const auto open = lowered.find(kOpening);
  if (open == std::string::npos) return std::nullopt;
  const auto close = lowered.find(kClosing, open);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view header = msg.substr(open, close - open);
  auto kind = extract_attr_value(header, "kind");
  auto path = extract_attr_value(header, "path");
  if (!kind || !path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return std::pair{std::move(*kind), std::move(*path)};
}

std::optional<std::string> drop_path_refusal(std::string_view self_id, const fs::path& project_dir,
                                             std::string_view kind, std::string_view path) {
  const fs::path announced = common::path_from_utf8(path);
  if (!announced.is_absolute()) return "the path is not absolute";
  for (const auto& part : announced.relative_path()) {
    if (part == "." || part == "..") return "the path holds a \".\" or \"..\" part";
  }
  if (announced.filename() != fmt::format("{}-{}.md", self_id, kind)) return "the file is not this agent's drop";
  std::error_code ec;
  // A .claude that is a link leads out of the project: what it holds is not the project's.
  if (fs::is_symlink(fs::symlink_status(project_dir / ".claude", ec))) return "the project's .claude is a link, not a folder";
  const fs::path expected = fs::canonical(project_dir / ".claude", ec);
  if (ec) return "the project has no .claude folder";
  const fs::path folder = fs::canonical(announced.parent_path(), ec);
  if (ec || folder != expected) return "the file is not in the project's .claude folder";
  const auto status = fs::symlink_status(announced, ec);
  if (!fs::exists(status)) return std::nullopt;  // gone already: the dispatch says so
  if (!fs::is_regular_file(status)) return "the drop is not a regular file";
  if (fs::file_size(announced, ec) > DROP_FILE_MAX_BYTES || ec) return "the drop is too large";
  return std::nullopt;
}

FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind, std::string_view path) {
  if (kind != "commune" && kind != "signoff") {
    log(state, fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return FileDropOutcome::Continue;
  }
  // A stop during the run (which ends the run too) takes effect once the drop is used up or given back:
  // a wrapper ended between the psyche's answer and the removal would leave a claim that a later
  // consumer hands over a second time.
  const platform::TerminationHold hold;
  // Claimed (renamed aside) before the run, so a text Self writes meanwhile keeps its own name and is
  // never deleted with this one, and the context download cannot take the same text.
  auto claim = claim_drop_file(common::path_from_utf8(path), DROP_FILE_MAX_BYTES);
  if (!claim) {
    if (claim.error().refusal == DropRefusal::Absent) {
      log(state, fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
    } else {
      log(state, fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path,
                             refusal_text(claim.error())));
    }
    return FileDropOutcome::Continue;
  }
  if (!common::is_valid_utf8(claim->text)) {
    log(state, fmt::format("[FILE-DROP] read failed kind={} path={} err=not valid UTF-8; retaining {}", kind, path,
                           give_back(*claim)));
    return FileDropOutcome::Continue;
  }

  const std::string timestamp = common::format_timestamp();
  const common::Stamp provenance = common::stamp();
  if (kind == "signoff") {
    // The final run is the psyche's last, whatever it answers: a signoff drop kept after it would end
    // the next wrapper of this agent at its first announcement.
    (void)final_session(state, compose_init_signoff_payload(state.self_id, timestamp, provenance, claim->text));
  } else {
    const RunOutcome outcome = resume_session_with_exit(state, compose_commune_payload(timestamp, provenance, claim->text));
    if (outcome.exit_code != 0) {
      log(state, fmt::format("[FILE-DROP] retained kind={} path={} exit={} {}", kind, path, outcome.exit_code,
                             give_back(*claim)));
      return FileDropOutcome::Continue;
    }
  }
  // On file before the claim goes: a wrapper killed from here on leaves a used copy, which the next
  // consumer removes instead of feeding it again.
  if (auto marked = mark_drop_claim_used(*claim); !marked) {
    log(state, fmt::format("[FILE-DROP] used kind={} path={} mark-failed err={}", kind, path, marked.error().message));
  }
  fault_point(state, FAULT_DROP_USED);
  if (auto removed = finish_drop_claim(*claim); !removed) {
    log(state, fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path,
                           removed.error().message));
  } else {
    log(state, fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
  }
  if (kind == "signoff") return FileDropOutcome::BreakLoop;
  // The name is free again: a commune that an ended consumer left claimed can have it now.
  recover_abandoned_drops(state);
  return FileDropOutcome::Continue;
}

void recover_abandoned_drops(WrapperState& state) {
  const fs::path claude_dir = self_project_dir(state.self_id) / ".claude";
  for (const std::string_view kind : {"commune", "signoff"}) {
    const fs::path of_kind = claude_dir / fmt::format("{}-{}.md", state.self_id, kind);
    for (const auto& removed : remove_used_claims(of_kind)) {
      log(state, fmt::format("[FILE-DROP] removed kind={} {}: an earlier wrapper's run had used it", kind,
                             common::path_to_utf8(removed)));
    }
  }
  const fs::path drop = claude_dir / fmt::format("{}-commune.md", state.self_id);
  for (const auto& abandoned : abandoned_claims(drop)) {
    if (!restore_abandoned_claim(abandoned, drop)) break;  // the name is taken: the rest wait for it to be free
    log(state, fmt::format("[FILE-DROP] recovered kind=commune path={} from {}", common::path_to_utf8(drop), common::path_to_utf8(abandoned)));
  }
}

FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view message) {
  if (ascii_lower_copy(message).find(kOpening) == std::string::npos) return FileDropOutcome::Miss;
  log(state, "[FILE-DROP] received file_drop control message");
  auto parsed = parse_file_drop_event(message);
  if (parsed) {
    if (const auto refused = drop_path_refusal(state.self_id, self_project_dir(state.self_id), parsed->first,
                                               parsed->second)) {
      log(state, fmt::format("[FILE-DROP] refused: {}", *refused));
      parsed.reset();
    }
  }
  if (!parsed) {
    log(state, fmt::format("[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
                           message.size()));
    return FileDropOutcome::Miss;
  }
  const auto& [kind, path] = *parsed;
  log(state, fmt::format("[FILE-DROP] dispatching: kind={} path={}", kind, path));
  clear_in_flight(state);  // acted on here, never given to a run, so never kept
  return process_file_drop(state, kind, path);
}

}  // namespace live::wrapper
