#include "live/wrapper/undelivered.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::optional<KeptMessage> unoffered(std::string_view line) {
  const json row = json::parse(line, nullptr, false);
  if (!row.is_object() || !row.contains("message") || !row["message"].is_string()) return std::nullopt;
  if (row.value("offered", false) == true) return std::nullopt;
  return KeptMessage{row["message"].get<std::string>(), row.value("reason", std::string()),
                     row.value("ts", std::string())};
}

// `kept_ts` names the undelivered line the message is taken from, when it is one.
json in_flight_record(std::string_view message, std::string_view session_uuid, std::string_view kept_ts) {
  json record = {{"ts", common::now_iso_utc()},
                 {"from", zelk::parse_event_from_attr(message).value_or("")},
                 {"session_uuid", std::string(session_uuid)},
                 {"message", std::string(message)}};
  if (!kept_ts.empty()) record["kept_ts"] = std::string(kept_ts);
  return record;
}

common::Result<void> write_in_flight(std::string_view psyche_id, std::string_view message,
                                     std::string_view session_uuid, std::string_view kept_ts = {}) {
  return replace_private(in_flight_path(psyche_id), dump_line(in_flight_record(message, session_uuid, kept_ts)));
}

std::optional<std::string> optional_text(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void record_in_flight(const WrapperState& state, std::string_view message) {
  if (auto written = write_in_flight(state.psyche_id, message, state.session_uuid); !written) {
    log(state, fmt::format("[PSYCHE] in-flight record not written: {}", written.error().message));
  }
}

common::Result<void> record_handed_over(std::string_view psyche_id, std::string_view message) {
  return write_in_flight(psyche_id, message, {});
}

void record_run_outcome(const WrapperState& state, std::string_view message,
                        const std::optional<std::string>& answer, std::string_view failure) {
  // The kept line the message came from stays named, so that a later wrapper keeps it as offered.
  const auto before = read_in_flight(state.psyche_id);
  const std::string kept_ts = before && before->message == message ? before->kept_ts : std::string();
  json record = in_flight_record(message, state.session_uuid, kept_ts);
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
                  record.value("kept_ts", std::string()), optional_text(record, "answer"),
                  optional_text(record, "failure")};
}

bool still_kept(std::string_view psyche_id, const InFlight& in_flight) {
  if (in_flight.kept_ts.empty()) return false;
  const auto text = common::read_file_bytes(undelivered_path(psyche_id));
  if (!text) return false;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t lf = text->find('\n', at);
    if (lf == std::string::npos) lf = text->size();
    const auto kept = unoffered(std::string_view(text->data() + at, lf - at));
    at = lf + 1;
    if (kept && kept->ts == in_flight.kept_ts && kept->message == in_flight.message) return true;
  }
  return false;
}

void keep_undelivered(WrapperState& state, std::string_view message, std::string_view reason, bool offered) {
  const auto file = undelivered_path(state.psyche_id);
  json row = {{"ts", common::now_iso_utc()},
              {"from", zelk::parse_event_from_attr(message).value_or("")},
              {"reason", std::string(reason)},
              {"message", std::string(message)}};
  if (offered) row["offered"] = true;
  auto kept = platform::append_private(file, dump_line(row) + "\n");
  if (!kept) {
    log(state, fmt::format("[PSYCHE] message could not be kept: {}", kept.error().message));
    return;
  }
  log(state, fmt::format("[PSYCHE] message kept in {}: {}", common::path_to_utf8(file), reason));
  ++state.undelivered_unreported;
  state.undelivered_last_reason = std::string(reason);
  report_kept_messages(state);
}

void report_kept_messages(WrapperState& state) {
  if (state.undelivered_unreported == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (state.last_undelivered_notice && now - *state.last_undelivered_notice < state.timings.undelivered_notice_gap) {
    return;
  }
  zelk::deliver_body(state.self_id, state.psyche_id,
                     fmt::format("psyche could not take {} message(s): {}; kept in {}", state.undelivered_unreported,
                                 state.undelivered_last_reason,
                                 common::path_to_utf8(undelivered_path(state.psyche_id))));
  state.undelivered_unreported = 0;
  state.last_undelivered_notice = now;
}

std::optional<KeptMessage> take_kept_message(const WrapperState& state) {
  const fs::path file = undelivered_path(state.psyche_id);
  const auto text = common::read_file_bytes(file);
  if (!text) return std::nullopt;
  std::optional<KeptMessage> taken;
  std::string rest;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t lf = text->find('\n', at);
    if (lf == std::string::npos) lf = text->size();
    const std::string_view line(text->data() + at, lf - at);
    at = lf + 1;
    if (!taken && (taken = unoffered(line))) continue;
    if (!line.empty()) rest.append(line).push_back('\n');
  }
  if (!taken) return std::nullopt;
  // The message leaves the file before its run: a run that fails keeps it again, marked as offered.
  // It is in flight first, so that a wrapper ended before the run leaves it to the next one.
  if (auto recorded = write_in_flight(state.psyche_id, taken->message, state.session_uuid, taken->ts); !recorded) {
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
