#pragma once
// Delivery of one message, and the `send` and `ring` commands built on it. A message goes to the
// target's registered wake listener as one frame when that works, and into the target's spool
// otherwise; delivery never fails its caller.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelk {

// How long a sender waits for the target's listener to accept the connection.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};

// Which road a message took.
enum class DeliveryRoad {
  Woken,    // a listener read the whole frame (or holds it queued): nothing was spooled
  Spooled,  // stored in the target's spool, with the ".has-messages" marker touched
  Lost,     // neither worked: the target id was refused or the spool could not be written
};

// Delivers `body` to perch `target` from `from` (empty: anonymous). A registry row whose process is
// gone is removed before any connection is tried, so a port taken over by another listener never
// gets the message. Reports nothing; the road is for callers that care.
DeliveryRoad deliver_message(std::string_view target, std::string_view from, std::string_view body);

// The fire-and-forget forms.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// A sender id travels as the first line of a frame and is the address a reply goes to: it must be a
// valid perch id and hold no line break.
common::Result<void> check_sender_id(std::string_view id);

// The largest message body `send` and `ring` take, in bytes (16 MiB, what one wake frame carries).
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{16} << 20;

// A message body as read from standard input: well-formed UTF-8, trailing line breaks removed, not
// empty, at most MAX_MESSAGE_BYTES.
common::Result<std::string> message_body_from_input(std::string raw);

// The same read from `in`: a larger input is refused without being kept whole in memory.
common::Result<std::string> read_message_body(std::FILE* in);

// The handlers of `send` (alias `deliver`) and `ring` (alias `ask`), run_send and run_ring, are
// declared with the dispatch. `send` reads the body from standard input, and says on standard error
// when no perch of the target's id exists yet (the message is spooled all the same); `--reply-to` names where
// replies go, so it is the sender the target sees, in place of FROM; `--deferred` only spools, for the
// hooks. `ring` sends from a one-off reply perch ("{FROM}-ring-{pid}", or "ring-{pid}" without FROM),
// waits until a message reaches that perch and prints it as an EVENT line, saying on standard error
// that it waits when the target has no listener.

}  // namespace zelk
