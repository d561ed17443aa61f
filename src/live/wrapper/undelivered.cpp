#include "live/wrapper/undelivered.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/log.hpp"
#include "platform/fs.hpp"
#include "zelk/poll.hpp"
#include "zelk/send.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

fs::path in_flight_path(std::string_view psyche_id) { return common::perch_dir(psyche_id) / IN_FLIGHT_FILE; }
fs::path undelivered_path(std::string_view psyche_id) { return common::perch_dir(psyche_id) / UNDELIVERED_FILE; }

// One line of JSON; bytes that are not UTF-8 are replaced rather than failing the whole record.
std::string dump_line(const json& row) { return row.dump(-1, ' ', false, json::error_handler_t::replace); }

// Replaces the file whole, through a temporary copy that only its owner can read: both files hold other
// agents' messages.
common::Result<void> replace_private(const fs::path& file, std::string_view text) {
  const fs::path tmp = common::unique_atomic_temp_path(file);
  std::error_code ec;
  fs::remove(tmp, ec);
  if (auto written = platform::append_private(tmp, text); !written) {
    fs::remove(tmp, ec);
    return written;
  }
  fs::rename(tmp, file, ec);
  if (!ec) return {};
  const std::string why = ec.message();
  fs::remove(tmp, ec);
  return common::fail(fmt::format("rename failed: {}", why));
}

// A kept line as it reads: its message and identity, whether it has been offered again, and whether
// Self has been told of it.
struct KeptLine {
  KeptMessage kept;
  bool offered = false;
  bool told = false;
};

std::optional<KeptLine> read_kept_row(const json& row) {
  if (!row.is_object() || !row.contains("message") || !row["message"].is_string()) return std::nullopt;
  return KeptLine{KeptMessage{row["message"].get<std::string>(), row.value("reason", std::string()),
                              row.value("ts", std::string()), row.value("id", std::string())},
                  row.value("offered", false) == true, row.value("told", false) == true};
}

std::optional<KeptLine> read_kept_line(std::string_view line) {
  return read_kept_row(json::parse(line, nullptr, false));
}

std::optional<KeptMessage> unoffered(std::string_view line) {
  auto read = read_kept_line(line);
  if (!read || read->offered) return std::nullopt;
  return std::move(read->kept);
}

// Each line of `text`, without its line feed; a last line without one counts.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    visit(text.substr(at, lf - at));
    at = lf + 1;
  }
}

// What names a message in its in-flight record, carried over when the record is written again.
struct Identity {
  std::string id;
  std::string kept_ts;
  std::optional<std::int64_t> spool_row;
};

json in_flight_record(std::string_view message, std::string_view session_uuid, const Identity& identity) {
  json record = {{"ts", common::now_iso_utc()},
                 {"from", zelk::parse_event_from_attr(message).value_or("")},
                 {"session_uuid", std::string(session_uuid)},
                 {"message", std::string(message)},
                 {"id", identity.id}};
  if (identity.spool_row) record["spool_row"] = *identity.spool_row;
  if (!identity.kept_ts.empty()) record["kept_ts"] = identity.kept_ts;
  return record;
}

common::Result<void> write_in_flight(std::string_view psyche_id, std::string_view message,
                                     std::string_view session_uuid, const Identity& identity) {
  return replace_private(in_flight_path(psyche_id), dump_line(in_flight_record(message, session_uuid, identity)));
}

// The identity of the record on file when it is of `message` (written by the inner poll, or earlier in
// this run); a new one otherwise.
Identity identity_on_file(std::string_view psyche_id, std::string_view message) {
  if (const auto before = read_in_flight(psyche_id); before && before->message == message) {
    return Identity{before->id.empty() ? common::new_message_id() : before->id, before->kept_ts, before->spool_row};
  }
  return Identity{common::new_message_id(), {}, std::nullopt};
}

std::optional<std::string> optional_text(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> optional_row(const json& record) {
  const auto it = record.find("spool_row");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The kept lines that wait to be offered again.
std::size_t count_unoffered(std::string_view psyche_id) {
  const auto text = common::read_file_bytes(undelivered_path(psyche_id));
  std::size_t count = 0;
  if (text) for_each_line(*text, [&](std::string_view line) { count += unoffered(line).has_value(); });
  return count;
}

// Marks the kept lines that wait to be offered again as told to Self, so that a later wrapper does not
// tell of them again. Lines that do not read stay as they are.
void mark_told(const WrapperState& state) {
  const fs::path file = undelivered_path(state.psyche_id);
  const auto text = common::read_file_bytes(file);
  if (!text) return;
  std::string out;
  bool marked = false;
  for_each_line(*text, [&](std::string_view line) {
    if (line.empty()) return;
    json row = json::parse(line, nullptr, false);
    if (const auto kept = read_kept_row(row); kept && !kept->offered && !kept->told) {
      row["told"] = true;
      out.append(dump_line(row)).push_back('\n');
      marked = true;
      return;
    }
    out.append(line).push_back('\n');
  });
  if (!marked) return;
  if (auto written = replace_private(file, out); !written) {
    log(state, fmt::format("[PSYCHE] {} not marked as told: {}", common::path_to_utf8(file), written.error().message));
  }
}

// The reason of the newest kept line that waits to be offered again and that Self has not been told of.
std::optional<std::string> untold_reason(std::string_view psyche_id) {
  const auto text = common::read_file_bytes(undelivered_path(psyche_id));
  std::optional<std::string> reason;
  if (!text) return reason;
  for_each_line(*text, [&](std::string_view line) {
    if (const auto kept = read_kept_line(line); kept && !kept->offered && !kept->told) reason = kept->kept.reason;
  });
  return reason;
}

// Whether messages wait in the psyche spool for the psyche: more runs, perhaps more kept messages, to come.
bool messages_wait(const WrapperState& state) {
  const auto base = common::try_zelkery_dir();
  if (!base) return false;
  const auto waiting = common::pending_count_non_deferred(state.psyche_id, *base);
  return waiting && *waiting > 0;
}

}  // namespace

std::string record_in_flight(const WrapperState& state, std::string_view message) {
  Identity identity = identity_on_file(state.psyche_id, message);
  if (auto written = write_in_flight(state.psyche_id, message, state.session_uuid, identity); !written) {
    log(state, fmt::format("[PSYCHE] in-flight record not written: {}", written.error().message));
  }
  return std::move(identity.id);
}

common::Result<void> record_handed_over(std::string_view psyche_id, std::string_view message,
                                        std::optional<std::int64_t> spool_row) {
  return write_in_flight(psyche_id, message, {}, Identity{common::new_message_id(), {}, spool_row});
}

void take_over_spool_row(const WrapperState& state, const InFlight& in_flight) {
  if (!in_flight.spool_row) return;
  const auto base = common::try_zelkery_dir();
  if (!base) return;
  const std::int64_t rows[] = {*in_flight.spool_row};
  if (auto marked = common::mark_delivered(state.psyche_id, rows, *base); !marked) {
    log(state, fmt::format("[PSYCHE] spool row {} not marked delivered: {}", *in_flight.spool_row,
                           marked.error().message));
  }
}

void record_run_outcome(const WrapperState& state, std::string_view message,
                        const std::optional<std::string>& answer, std::string_view failure) {
  // The identity stays, and so does the kept line the message came from, so that a later wrapper keeps
  // it once, and as offered.
  json record = in_flight_record(message, state.session_uuid, identity_on_file(state.psyche_id, message));
  if (answer) {
    record["answer"] = *answer;
  } else {
    record["failure"] = std::string(failure);
  }
  if (auto written = replace_private(in_flight_path(state.psyche_id), dump_line(record)); !written) {
    log(state, fmt::format("[PSYCHE] run outcome not recorded: {}", written.error().message));
  }
}

void clear_in_flight(const WrapperState& state) { clear_in_flight(state.psyche_id); }

void clear_in_flight(std::string_view psyche_id) {
  std::error_code ec;
  fs::remove(in_flight_path(psyche_id), ec);
}

std::optional<InFlight> read_in_flight(std::string_view psyche_id) {
  const fs::path path = in_flight_path(psyche_id);
  const auto text = common::read_file_bytes(path);
  if (!text) return std::nullopt;
  const json record = json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("message") || !record["message"].is_string()) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  return InFlight{record["message"].get<std::string>(), record.value("session_uuid", std::string()),
                  record.value("id", std::string()),          record.value("kept_ts", std::string()),
                  optional_row(record),                       optional_text(record, "answer"),
                  optional_text(record, "failure")};
}

bool already_kept(std::string_view psyche_id, const InFlight& in_flight) {
  const auto text = common::read_file_bytes(undelivered_path(psyche_id));
  if (!text) return false;
  bool found = false;
  for_each_line(*text, [&](std::string_view raw) {
    const auto line = read_kept_line(raw);
    if (found || !line || line->kept.message != in_flight.message) return;
    const bool same_id = !in_flight.id.empty() && line->kept.id == in_flight.id;
    const bool taken_from = !in_flight.kept_ts.empty() && line->kept.ts == in_flight.kept_ts && !line->offered;
    found = same_id || taken_from;
  });
  return found;
}

void keep_undelivered(WrapperState& state, std::string_view message, std::string_view reason, bool offered,
                      std::string_view id) {
  const auto file = undelivered_path(state.psyche_id);
  json row = {{"ts", common::now_iso_utc()},
              {"from", zelk::parse_event_from_attr(message).value_or("")},
              {"reason", std::string(reason)},
              {"message", std::string(message)},
              {"id", id.empty() ? common::new_message_id() : std::string(id)}};
  if (offered) row["offered"] = true;
  auto kept = platform::append_private(file, dump_line(row) + "\n");
  if (!kept) {
    log(state, fmt::format("[PSYCHE] message could not be kept: {}", kept.error().message));
    return;
  }
  log(state, fmt::format("[PSYCHE] message kept in {}: {}", common::path_to_utf8(file), reason));
  if (!state.unreported_since) state.unreported_since = std::chrono::steady_clock::now();
  state.undelivered_last_reason = std::string(reason);
}

std::optional<SteadyTime> next_notice_due(const WrapperState& state, bool burst_under_way) {
  if (!state.unreported_since) return std::nullopt;
  const auto gap = state.timings.undelivered_notice_gap;
  SteadyTime due = *state.unreported_since;
  if (state.last_undelivered_notice) due = std::max(due, *state.last_undelivered_notice + gap);
  if (burst_under_way) due = std::max(due, *state.unreported_since + gap);
  return due;
}

void report_kept_messages(WrapperState& state, bool ending) {
  if (!state.unreported_since) return;
  const auto now = std::chrono::steady_clock::now();
  if (!ending) {
    if (now < *next_notice_due(state, false)) return;
    // Only then the spool, which the check above spares most rounds.
    if (now < *next_notice_due(state, true) && messages_wait(state)) return;
  }
  state.unreported_since.reset();
  const std::size_t waiting = count_unoffered(state.psyche_id);
  if (waiting == 0) return;  // all offered again meanwhile
  zelk::deliver_body(state.self_id, state.psyche_id,
                     fmt::format("psyche could not take {} message(s): {}; kept in {}", waiting,
                                 state.undelivered_last_reason,
                                 common::path_to_utf8(undelivered_path(state.psyche_id))));
  log(state, fmt::format("[PSYCHE] Self told of {} kept message(s)", waiting));
  state.last_undelivered_notice = now;
  mark_told(state);
}

void report_untold_kept_messages(WrapperState& state) {
  const auto reason = untold_reason(state.psyche_id);
  if (!reason) return;
  if (!state.unreported_since) state.unreported_since = std::chrono::steady_clock::now();
  state.undelivered_last_reason = *reason;
  report_kept_messages(state, true);
}

std::optional<KeptMessage> take_kept_message(const WrapperState& state) {
  const fs::path file = undelivered_path(state.psyche_id);
  const auto text = common::read_file_bytes(file);
  if (!text) return std::nullopt;
  std::optional<KeptMessage> taken;
  std::string rest;
  for_each_line(*text, [&](std::string_view line) {
    if (!taken && (taken = unoffered(line))) return;
    if (!line.empty()) rest.append(line).push_back('\n');
  });
  if (!taken) return std::nullopt;
  // A line kept by an older wrapper has no identity yet: it gets one as it goes in flight.
  if (taken->id.empty()) taken->id = common::new_message_id();
  // The message leaves the file before its run: a run that fails keeps it again, marked as offered.
  // It is in flight first, so that a wrapper ended before the run leaves it to the next one.
  if (auto recorded = write_in_flight(state.psyche_id, taken->message, state.session_uuid,
                                      Identity{taken->id, taken->ts, std::nullopt});
      !recorded) {
    log(state, fmt::format("[PSYCHE] in-flight record not written: {}", recorded.error().message));
    return std::nullopt;
  }
  std::error_code ec;
  if (rest.empty()) {
    fs::remove(file, ec);
  } else if (auto written = replace_private(file, rest); !written) {
    log(state, fmt::format("[PSYCHE] {} not rewritten: {}", common::path_to_utf8(file), written.error().message));
    return std::nullopt;
  }
  return taken;
}

}  // namespace live::wrapper
