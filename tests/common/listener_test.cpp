#include "common/listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::Listener;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Every test gets its own home, so registry and spools never meet another test's.
class ListenerTest : public ::testing::Test {
 protected:
  Listener bind(const std::string& id, std::chrono::milliseconds accept_timeout = 500ms) {
    auto l = Listener::bind(id, accept_timeout);
    EXPECT_TRUE(l) << l.error().message;
    return std::move(*l);
  }
  // Connects to the listener and writes raw bytes; the socket stays open until the caller drops it. The
  // bytes are written before the listener looks at the connection: Wine names a connection's owner only
  // once its process has used the socket.
  platform::Socket send_raw(const Listener& l, const std::string& bytes) {
    auto c = platform::connect_loopback(l.port(), 5s);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(platform::send_all(*c, bytes, in(10s)));
    return std::move(*c);
  }
  static std::string frame(const std::string& text) { return common::encode_wake_frame(text); }
  std::string self_pid_text() const { return std::to_string(platform::current_pid()); }

  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", tmp_.path().string()};
};

TEST(WakeFrame, TextAndBytes) {
  EXPECT_EQ(common::wake_frame_text("scout", "hi"), "__REPLY_TO__:scout\nhi\n");
  EXPECT_EQ(common::wake_frame_text("", "hi"), "hi\n");
  const std::string bytes = common::encode_wake_frame(common::wake_frame_text("scout", "hi"));
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x16", 4) + "__REPLY_TO__:scout\nhi\n");
  EXPECT_EQ(common::encode_wake_frame(std::string(772, 'x')).substr(0, 4), std::string("\x00\x00\x03\x04", 4));
  // Senders measure a frame before they build it.
  for (const auto& [from, body] : std::vector<std::pair<std::string, std::string>>{
           {"scout", "hi"}, {"", "hi"}, {"", ""}, {"s", ""}, {"a-psyche", "line\nline\n"}}) {
    EXPECT_EQ(common::wake_frame_text_size(from, body), common::wake_frame_text(from, body).size()) << from;
  }
}

TEST(WakeFrame, SplitUndoesTheWriter) {
  struct Case {
    std::string from, body;
  };
  for (const auto& c : std::vector<Case>{{"scout", "hi"},
                                         {"", "hi"},
                                         {"ops", "two\nlines"},
                                         {"ops", "ends with a newline\n"},
                                         {"ops", ""},
                                         {"", ""},
                                         {"", "__not a header"}}) {
    EXPECT_EQ(common::split_wake_frame(common::wake_frame_text(c.from, c.body)), (common::WakeMessage{c.from, c.body}))
        << c.from << " / " << c.body;
  }
  // Texts from writers that add no newline keep their body whole.
  EXPECT_EQ(common::split_wake_frame("plain"), (common::WakeMessage{"", "plain"}));
  EXPECT_EQ(common::split_wake_frame("__REPLY_TO__:bob"), (common::WakeMessage{"bob", ""}));
}

TEST_F(ListenerTest, BindRegistersLoopbackAddressAndOwnPid) {
  Listener l = bind("alpha");
  const auto zelkery = common::zelkery_dir();
  EXPECT_EQ(common::registry_lookup_address("alpha", zelkery), "127.0.0.1:" + std::to_string(l.port()));
  EXPECT_EQ(common::registry_lookup_pid("alpha", zelkery), platform::current_pid());
}

TEST_F(ListenerTest, BindRefusesIdsThatLeaveTheHome) {
  for (const char* id : {"", "..", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(Listener::bind(id, 500ms)) << id;
  }
}

TEST_F(ListenerTest, ReceivesFramesExactlyAsSent) {
  Listener l = bind("alpha");
  struct Case {
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{""}, {"hi\n"}, {"__REPLY_TO__:scout\nhi\n"}, {"caf\xC3\xA9\n"}}) {
    auto client = send_raw(l, frame(c.text));
    EXPECT_EQ(common::recv_blocking_until(l, in(10s)), c.text);
  }
}

TEST_F(ListenerTest, LargestFrameIsReadOneMoreIsRefusedUnread) {
  Listener l = bind("alpha", 30s);
  {
    const std::string bytes = frame(std::string(common::MAX_WAKE_FRAME_BYTES, 'a'));
    // The length is written before the listener looks, the rest while it reads.
    auto c = send_raw(l, bytes.substr(0, 4));
    std::jthread writer([&] { EXPECT_TRUE(platform::send_all(c, std::string_view(bytes).substr(4), in(30s))); });
    const auto got = common::recv_blocking_until(l, in(30s));
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), common::MAX_WAKE_FRAME_BYTES);
  }
  {
    const std::string text(common::MAX_WAKE_FRAME_BYTES + 1, 'a');
    std::jthread writer([&] {
      auto c = platform::connect_loopback(l.port(), 5s);
      if (c) (void)platform::send_all(*c, frame(text), in(10s));
    });
    EXPECT_EQ(common::recv_blocking_until(l, in(30s)), std::nullopt);
    writer.join();
  }
}

TEST_F(ListenerTest, BrokenFramesGiveNothingAndTheNextFrameStillArrives) {
  Listener l = bind("alpha");
  for (const std::string& bytes : {std::string("\x00\x00", 2),  // closed inside the length
                                   std::string("\x00\x00\x00\x05"
                                               "abc",
                                               7),  // closed inside the body
                                   std::string("\x00\x00\x00\x02"
                                               "\xC3\x28",
                                               6)})  // not UTF-8
  {
    { auto client = send_raw(l, bytes); }
    EXPECT_EQ(common::recv_blocking_until(l, in(10s)), std::nullopt);
  }
  auto client = send_raw(l, frame("ok\n"));
  EXPECT_EQ(common::recv_blocking_until(l, in(10s)), "ok\n");
}

TEST_F(ListenerTest, SilentClientCannotHoldTheListenerPastItsDeadline) {
  // A long accept wait and a short deadline: only a read bounded by the deadline lets this return.
  Listener l = bind("alpha", 60s);
  auto silent = platform::connect_loopback(l.port(), 5s);
  ASSERT_TRUE(silent);
  EXPECT_EQ(common::recv_blocking_until(l, in(200ms)), std::nullopt);
}

TEST_F(ListenerTest, PassedDeadlineStillReadsAPendingFrame) {
  Listener l = bind("alpha");
  EXPECT_EQ(common::recv_blocking_until(l, in(-50ms)), std::nullopt);
  auto client = send_raw(l, frame("late\n"));
  EXPECT_TRUE(test_support::eventually([&] {
    auto got = common::recv_blocking_until(l, in(-50ms));
    return got == "late\n";
  }));
}

TEST_F(ListenerTest, ReleaseUnregistersAndMarksOwnRecordBusy) {
  const auto info = common::info_file("alpha");
  write_file(info, R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":)" + self_pid_text() +
                       R"(,"session_id":"x","state":"listener","extra":[1,2]})");
  { Listener l = bind("alpha"); }
  EXPECT_EQ(common::registry_lookup_address("alpha", common::zelkery_dir()), std::nullopt);
  // Unknown keys and the key order survive; only the pid changes.
  EXPECT_EQ(
      read_file(info),
      R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"x","state":"listener","extra":[1,2]})");
  EXPECT_FALSE(fs::exists(common::atomic_temp_path(info)));
}

TEST_F(ListenerTest, ReleaseLeavesAnotherProcessesClaimsAlone) {
  const auto info = common::info_file("alpha");
  const std::string record =
      R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":4242,"session_id":"x","state":"listener"})";
  write_file(info, record);
  Listener l = bind("alpha");
  // A newer poll of the same perch, another process, took the registry row over.
  {
    auto db = common::open_registry(common::zelkery_dir());
    ASSERT_TRUE(db);
    auto st = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('alpha', '127.0.0.1:9', 4242, 'x')");
    ASSERT_TRUE(st && st->run());
  }
  l.release();
  EXPECT_EQ(common::registry_lookup_address("alpha", common::zelkery_dir()), "127.0.0.1:9");
  EXPECT_EQ(read_file(info), record);
}

TEST_F(ListenerTest, ReleaseWithoutRecordCreatesNone) {
  { Listener l = bind("alpha"); }
  EXPECT_FALSE(fs::exists(common::info_file("alpha")));
  EXPECT_EQ(common::registry_lookup_pid("alpha", common::zelkery_dir()), std::nullopt);
}

// Frames still queued when the listener lets go are stored for the next reader in the order they came,
// each once, and their senders get the receipt; those it has no time left for are reset, so that their
// senders spool them. How many it takes in its time depends on the machine; the first it always takes.
TEST_F(ListenerTest, ReleaseSpoolsFramesStillQueued) {
  Listener l = bind("alpha");
  using Message = std::pair<std::string, std::string>;  // sender, body
  const std::vector<Message> sent{{"bob", "queued one"}, {"", "queued\ntwo"}};
  std::vector<platform::Socket> senders;
  for (const auto& [from, body] : sent) senders.push_back(send_raw(l, frame(common::wake_frame_text(from, body))));
  l.release();

  std::vector<Message> stored;
  auto rows = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) stored.emplace_back(row.from_id, row.body);
  ASSERT_FALSE(stored.empty());
  ASSERT_LE(stored.size(), sent.size());
  EXPECT_EQ(stored, std::vector<Message>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(stored.size())));
  EXPECT_TRUE(fs::exists(common::perch_dir("alpha") / ".has-messages"));

  // Under Wine a connection ends in order even when it was never taken, so the receipts cannot tell.
  if (test_support::under_wine()) return;
  std::vector<Message> receipted;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto end = platform::wait_for_peer_end(senders[i], in(10s));
    ASSERT_TRUE(end) << sent[i].second << ": " << end.error().message;
    if (*end == platform::PeerEnd::Closed) receipted.push_back(sent[i]);
  }
  EXPECT_EQ(receipted, stored) << "a frame is stored exactly when its sender got the receipt";
}

TEST_F(ListenerTest, MovedFromListenerReleasesNothing) {
  Listener a = bind("alpha");
  Listener b = std::move(a);
  a.release();
  EXPECT_EQ(common::registry_lookup_pid("alpha", common::zelkery_dir()), platform::current_pid());
  b.release();
  EXPECT_EQ(common::registry_lookup_pid("alpha", common::zelkery_dir()), std::nullopt);
}

// Several processes rewrite one perch record (polls claiming and releasing it, hooks giving it the
// session): no writer may fail for another's sake, and no reader may ever see a torn record.
TEST_F(ListenerTest, ConcurrentRecordEditsNeitherFailNorTear) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "Wine refuses to replace a file another handle holds open, by name or by handle";
  }
  const auto info = common::info_file("alpha");
  write_file(info, R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":7,"session_id":"x","state":"listener"})");
  std::atomic<int> failed_writes{0};
  std::atomic<int> torn_reads{0};
  constexpr int kEdits = 300;
  const auto editor = [&](std::string key, std::string filler) {
    for (int i = 0; i < kEdits; ++i) {
      // Values of different lengths, so two writes into one file could never look whole by chance.
      const std::string value = i % 2 == 0 ? filler : filler + filler + std::to_string(i);
      if (!common::edit_perch_record(info, common::Json{{key, value}})) ++failed_writes;
    }
  };
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!common::InfoJson::from_json(read_file(info))) ++torn_reads;
    }
  });
  std::jthread a(editor, "session_id", std::string(40, 's'));
  std::jthread b(editor, "mode", "m");
  a.join();
  b.join();
  reader.request_stop();
  reader.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_TRUE(common::InfoJson::from_json(read_file(info)));
}

TEST_F(ListenerTest, EditPerchRecordKeepsShapeAndSkipsNoops) {
  const auto info = common::info_file("alpha");
  const std::string record =
      R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":7,"session_id":"x","state":"listener","z":null})";
  write_file(info, record);
  auto same = common::edit_perch_record(info, common::Json{{"pid", 7}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto wrote = common::edit_perch_record(info, common::Json{{"session_id", "y"}, {"new", true}});
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(
      read_file(info),
      R"({"zelk_id":"alpha","started":"s","mode":"listen","pid":7,"session_id":"y","state":"listener","z":null,"new":true})");

  // A record that does not read as a perch record is never rewritten.
  write_file(info, R"({"zelk_id":"alpha"})");
  auto refused = common::edit_perch_record(info, common::Json{{"pid", 1}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(read_file(info), R"({"zelk_id":"alpha"})");
}

}  // namespace

namespace {

// A sender's side: writes one frame, says it is done, and reports how the listener ended the connection.
platform::PeerEnd send_and_wait(std::uint16_t port, const std::string& text) {
  auto c = platform::connect_loopback(port, 5s);
  EXPECT_TRUE(c);
  EXPECT_TRUE(platform::send_all(*c, common::encode_wake_frame(text), in(10s)));
  EXPECT_TRUE(platform::shutdown_send(*c));
  auto end = platform::wait_for_peer_end(*c, in(10s));
  EXPECT_TRUE(end) << end.error().message;
  return end.value_or(platform::PeerEnd::Closed);
}

}  // namespace

// The sender's receipt is the orderly end of the connection, and a receiver gives it only once the
// message is safe. A frame dropped unacknowledged, as by a poll killed before it printed the line,
// resets the connection, so that the sender spools the message instead of counting it delivered.
TEST_F(ListenerTest, OnlyAnAcknowledgedFrameEndsInOrder) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "under Wine a socket closed with bytes of the peer unread ends the connection in order";
  }
  Listener l = bind("alpha");
  for (bool acknowledge : {true, false}) {
    std::jthread receiver([&] {
      auto frame = common::recv_frame_until(l, in(10s));
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->text, "hi\n");
      if (acknowledge) frame->acknowledge();
    });
    EXPECT_EQ(send_and_wait(l.port(), "hi\n"), acknowledge ? platform::PeerEnd::Closed : platform::PeerEnd::Reset);
    receiver.join();
  }
#ifndef _WIN32  // the receiver is forked and killed by a signal
  // A process that dies holding the frame resets the connection as well.
  const auto port = l.port();
  const pid_t child = fork();
  if (child == 0) {
    auto frame = common::recv_frame_until(l, in(10s));
    raise(SIGKILL);
  }
  EXPECT_EQ(send_and_wait(port, "hi\n"), platform::PeerEnd::Reset);
  int status = 0;
  waitpid(child, &status, 0);
#endif
}

namespace {

std::int64_t rows_in_spool(const std::string& id) {
  auto db = common::Db::open(common::perch_dir(id) / "spool.db", 5000);
  if (!db) return -1;
  auto st = db->prepare("SELECT COUNT(*) FROM messages");
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int(0).value_or(-1);
}

}  // namespace

// A kept frame: its sender has the receipt as soon as the frame is stored, before anything is printed,
// and the stored row is out of every drain until it is dropped. A sender that gave up waiting first
// (it resets the connection and stores the message itself) leaves nothing kept behind it.
TEST_F(ListenerTest, AKeptFrameGivesTheReceiptAtOnceAndAWithdrawnOneIsNotKept) {
  Listener l = bind("alpha");
  auto sender = send_raw(l, common::encode_wake_frame("__REPLY_TO__:bob\nkept\n"));
  ASSERT_TRUE(platform::shutdown_send(sender));
  auto frame = common::recv_frame_until(l, in(10s));
  ASSERT_TRUE(frame);
  auto row = common::keep_received_frame(*frame, l);
  ASSERT_TRUE(row);
  const auto receipt = platform::wait_for_peer_end(sender, in(10s));
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(*receipt, platform::PeerEnd::Closed) << "the receipt comes while the row is still held";
  EXPECT_EQ(rows_in_spool("alpha"), 1);
  auto waiting = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty()) << "the row in hand is out of every drain";
  ASSERT_TRUE(row->drop());
  EXPECT_EQ(rows_in_spool("alpha"), 0);

  auto c = platform::connect_loopback(l.port(), 5s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(platform::send_all(*c, common::encode_wake_frame("withdrawn\n"), in(10s)));
  ASSERT_TRUE(platform::shutdown_send(*c));
  auto late = common::recv_frame_until(l, in(10s));
  ASSERT_TRUE(late);
  ASSERT_TRUE(platform::set_reset_on_close(*c, true));
  c->close();
  ASSERT_TRUE(test_support::eventually([&] { return late->withdrawn(); }));
  EXPECT_FALSE(common::keep_received_frame(*late, l));
  EXPECT_EQ(rows_in_spool("alpha"), 0);
}

// A frame that carries its message's id is stored once between the listener and its sender, whoever
// stores it first; a frame without one reads as before. A listener of this program says in the
// registry that it reads ids.
TEST_F(ListenerTest, AFrameWithAnIdIsStoredOnceWhoeverStoresItFirst) {
  Listener l = bind("alpha");
  const auto wake = common::registry_lookup_wake("alpha", common::zelkery_dir());
  ASSERT_TRUE(wake);
  EXPECT_TRUE(wake->reads_message_ids);
  const std::string bytes = common::encode_wake_frame("hi\n", std::string(common::MESSAGE_ID_CHARS, 'a'));
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & 0x80, 0x80);

  // Withdrawn by its sender after the listener stored it: the stored row is the one copy.
  const std::string first_id = common::new_message_id();
  auto c = platform::connect_loopback(l.port(), 5s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(platform::send_all(*c, common::encode_wake_frame("__REPLY_TO__:bob\nfirst\n", first_id), in(10s)));
  auto frame = common::recv_frame_until(l, in(10s));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->msg_id, first_id);
  EXPECT_EQ(frame->text, "__REPLY_TO__:bob\nfirst\n");
  ASSERT_TRUE(platform::set_reset_on_close(*c, true));
  c->close();
  ASSERT_TRUE(test_support::eventually([&] { return frame->withdrawn(); }));
  auto row = common::keep_received_frame(*frame, l);
  ASSERT_TRUE(row);
  ASSERT_TRUE(common::spool_message("alpha", "bob", "first", common::zelkery_dir(), first_id));
  ASSERT_TRUE(row->give_back());
  EXPECT_EQ(rows_in_spool("alpha"), 1);

  // Stored by its sender first: the listener does not keep it, and it waits once.
  const std::string second_id = common::new_message_id();
  ASSERT_TRUE(common::spool_message("alpha", "bob", "second", common::zelkery_dir(), second_id));
  auto d = platform::connect_loopback(l.port(), 5s);
  ASSERT_TRUE(d);
  ASSERT_TRUE(platform::send_all(*d, common::encode_wake_frame("__REPLY_TO__:bob\nsecond\n", second_id), in(10s)));
  auto late = common::recv_frame_until(l, in(10s));
  ASSERT_TRUE(late);
  EXPECT_FALSE(common::keep_received_frame(*late, l));
  EXPECT_TRUE(late->stored_by_sender);
  auto waiting = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(waiting);
  std::vector<std::string> bodies;
  for (const auto& r : *waiting) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
}
