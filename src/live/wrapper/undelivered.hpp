#pragma once
// Messages the psyche has not taken. The message a run is working on is recorded before the run starts
// (the in-flight record); when the run ends its outcome (the answer, or why there is none) is added to
// the record before anything is done with it, and the record goes only once the answer is routed or the
// message kept. So a wrapper ended at any step leaves the next wrapper either a run to redo (cut off) or
// an outcome to finish: a finished run is never run again, and its answer is delivered at least once.
// A message whose run gave no answer is kept in the psyche perch's undelivered file, one JSON line
// each, and Self is told. Each kept message is offered to the psyche once more, oldest
// first; one that fails again stays in the file, marked as offered.
//
// A message has one identity from the moment the inner poll hands it over: the record and every kept
// line of it carry the same id, and the record names the spool row it came from. A wrapper that ends
// between two of these writes leaves the next one enough to keep the message once and to keep the spool
// from handing it out again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The file in the psyche perch where messages the psyche could not take are kept, one JSON line each:
// "ts", "from", "reason", "message", "id" (the message's identity), "offered" (true) once it has
// been offered again, and "told" (true) once Self has been told of it while it waits to be offered.
inline constexpr std::string_view UNDELIVERED_FILE = "undelivered.jsonl";
// The file in the psyche perch that holds the message of the run under way: "ts", "from",
// "session_uuid", "message" and "id", "spool_row" when the message came from the psyche's spool, and
// "kept_ts" when it came from a kept line; once the run has ended, also its "answer" or its "failure".
inline constexpr std::string_view IN_FLIGHT_FILE = "in-flight.json";

// Why a message that a wrapper left in flight is kept.
inline constexpr std::string_view CUT_OFF_REASON = "its psyche run was cut off when the wrapper ended";

struct InFlight {
  std::string message;
  std::string session_uuid;
  std::string id;       // the message's identity; empty in a record of an older wrapper
  std::string kept_ts;  // the kept line it was taken from, when it is one; else empty
  std::optional<std::int64_t> spool_row;  // the psyche spool's row the inner poll handed it out from
  // The run's outcome, once it has ended: the psyche's answer, or why there is none. Neither while the
  // run goes on.
  std::optional<std::string> answer;
  std::optional<std::string> failure;
};

struct KeptMessage {
  std::string message;
  std::string reason;
  std::string ts;
  std::string id;
};

// Records `message` as the one the run about to start works on; replaces any earlier record. A record
// the inner poll wrote for the same message keeps its identity and spool row. Gives the identity.
std::string record_in_flight(const WrapperState& state, std::string_view message);
// The same record, written by the wrapper's inner poll for the line it is about to hand over: a wrapper
// that ends before its run starts leaves the message to the next wrapper. No session is named; the
// spool row the line comes from, when it comes from one, is.
common::Result<void> record_handed_over(std::string_view psyche_id, std::string_view message,
                                        std::optional<std::int64_t> spool_row);
// The message on record is the wrapper's from now on: the spool row it came from is marked delivered, so
// that the spool does not hand it out again after an inner poll that ended before it marked the row.
void take_over_spool_row(const WrapperState& state, const InFlight& in_flight);
// The run of `message` has ended: adds its answer, or the failure when there is no answer, to the record.
void record_run_outcome(const WrapperState& state, std::string_view message,
                        const std::optional<std::string>& answer, std::string_view failure);
// The run's outcome has been dealt with (answer routed, message kept): its message is no longer in flight.
void clear_in_flight(const WrapperState& state);
void clear_in_flight(std::string_view psyche_id);
// The record a wrapper left behind, or nothing (a record that does not read is removed).
std::optional<InFlight> read_in_flight(std::string_view psyche_id);
// Whether the undelivered file holds the record's message already: a line of the same identity (the
// wrapper ended after it kept the message, before the record went), or the unoffered kept line the
// record was taken from (it ended before it took the line out). Such a message needs keeping no more.
bool already_kept(std::string_view psyche_id, const InFlight& in_flight);

// Keeps a message that the psyche did not take (as already offered again, when `offered`) under its
// identity `id` (a new one when empty). Self hears of it through report_kept_messages.
void keep_undelivered(WrapperState& state, std::string_view message, std::string_view reason, bool offered = false,
                      std::string_view id = {});
// When Self is next to be told of kept messages: nothing while none was kept since it was last told.
// A notice comes at once, but not within one notice gap of the last one; while a burst is under way
// (more messages wait in the psyche spool, whose runs may keep more) it waits for the burst to end, up
// to one notice gap after the first message it will count was kept.
std::optional<SteadyTime> next_notice_due(const WrapperState& state, bool burst_under_way);
// Tells Self how many kept messages wait to be offered again, once the notice is due (above). The count
// is read from the undelivered file when the notice goes, so messages offered meanwhile are not
// counted, and none waiting means no notice. `ending`: the wrapper ends, and what it has not told goes
// now.
void report_kept_messages(WrapperState& state, bool ending = false);
// Tells Self at once of kept messages that wait to be offered again when an earlier wrapper, ended
// before it could tell (killed while it waited in its poll, or an older program's hand-off), did not.
void report_untold_kept_messages(WrapperState& state);

// Takes the oldest kept message that has not been offered again out of the file, recording it as in
// flight (under the line's identity) first; nothing when there is none. Lines that do not read stay as
// they are.
std::optional<KeptMessage> take_kept_message(const WrapperState& state);

}  // namespace live::wrapper
