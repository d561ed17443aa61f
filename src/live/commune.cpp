/*
 * Hands a Self's commune text to its psyche perch. commune_result trims and checks the input,
 * builds the envelope, then picks a road: live delivery when the psyche's ready file exists and
 * its listener looks alive, else the spool when the perch's info file exists, else a NO_PERCH
 * error. Only once the envelope is stored does record_commune move the cursor and bump the
 * registry. run_live_commune resolves the id, reads all of standard input and requires UTF-8
 * before calling it.
 */
#include "live/commune.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/event.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/live_id.hpp"
#include "live/psyches.hpp"
#include "platform/process.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/hook_payload.hpp"
#include "zelk/send.hpp"
#include "zelk/whoami.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& path) {
  std::error_code ec;
  // On an error, status gives a value that exists() reads as false, so an unreadable path counts
  // as absent.
  return fs::exists(fs::status(path, ec));
}

// The cursor and the registry say that a commune happened: only after its envelope was stored.
void record_commune(std::string_view self_id) {
  (void)zelk::advance_commune_cursor(self_id);
  common::agent_ids::bump(common::agent_ids::LIVE_AGENT_IDS_PATH, self_id, common::agent_ids::BumpTrigger::Commune);
}

}  // namespace

std::string compose_commune_payload(std::string_view timestamp, const common::Stamp& stamp, std::string_view body) {
  return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, stamp.event_attrs(),
                     common::event_body_escape(body));
}

bool perch_info_exists(std::string_view id) { return exists_at(common::info_file(id)); }

bool psyche_listener_alive(std::string_view psyche_id) {
  if (!exists_at(common::ready_file(psyche_id))) return false;
  auto record = common::read_perch_record(common::perch_dir(psyche_id));
  // A missing record gives no pid, so an existing ready file alone counts as a live listener.
  auto pid = record ? record->pid.as_number() : std::nullopt;
  if (!pid) return true;
  if (platform::is_process_alive(*pid)) return true;
  // The record is present here, since a pid was read from it.
  return record->parent_pid && platform::is_process_alive(*record->parent_pid);
}

common::Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
  std::string_view trimmed = common::trim(body);
  if (trimmed.empty()) return common::fail("empty commune body");
  // The id becomes two perch folders and a registry entry: refuse it before any of them is touched.
  if (auto ok = check_live_agent_id(self_id); !ok) return std::unexpected(ok.error());

  const std::string psyche_id = psyche_perch_id(self_id);
  std::string envelope = compose_commune_payload(common::format_timestamp(), common::stamp(), trimmed);

  if (exists_at(common::ready_file(psyche_id)) && psyche_listener_alive(psyche_id)) {
    // Every delivery road except Lost counts as stored, and the outcome is reported as live.
    if (zelk::deliver_message(psyche_id, "", envelope) == zelk::DeliveryRoad::Lost) {
      return common::fail(fmt::format("commune not stored: {} could neither be woken nor its spool written", psyche_id));
    }
    record_commune(self_id);
    return CommuneOutcome{psyche_id, true};
  }
  if (perch_info_exists(psyche_id)) {
    // Spooled into the zelkery directory when the listener is down but the perch exists.
    if (auto stored = common::spool_message(psyche_id, "", envelope, common::zelkery_dir()); !stored) {
      return common::fail(fmt::format("commune not stored: {}", stored.error().message));
    }
    record_commune(self_id);
    return CommuneOutcome{psyche_id, false};
  }
  return common::fail(fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche_id));
}

}  // namespace live

namespace zelk {

// The agent is SELF_ID, else the session's own perch; the body is all of standard input.
int run_live_commune(const cli::LiveCommuneArgs& args) {
  const auto given = given_or_own_perch_id(args.self_id);
  if (!given) {
    std::fputs("NO_PERCH: no active perch belongs to this session (give a SELF_ID)\n", stderr);
    return 1;
  }
  const std::string& self_id = *given;
  if (auto ok = live::check_live_agent_id(self_id); !ok) {
    fmt::print(stderr, "{}\n", ok.error().message);
    return 1;
  }
  // Returns 1 when the agent is unknown; refuse_unknown_agent does the reporting.
  if (live::refuse_unknown_agent(self_id, "commune with")) return 1;
  // The cap is the largest size_t, so standard input is read whole.
  auto read = zelk::read_all_capped(stdin, std::numeric_limits<std::size_t>::max());
  if (!read) {
    std::fputs("commune body could not be read from standard input\n", stderr);
    return 1;
  }
  const std::string body = std::move(*read);
  // Checked on the untrimmed body, before commune_result trims it.
  if (!common::is_valid_utf8(body)) {
    std::fputs("commune body is not valid UTF-8 text\n", stderr);
    return 1;
  }
  auto outcome = live::commune_result(self_id, body);
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().message);
    return 1;
  }
  fmt::print("COMMUNED: {} ({})\n", outcome->psyche_id, outcome->live ? "live" : "spooled");
  return 0;
}

}  // namespace zelk
