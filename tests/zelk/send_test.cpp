#include "zelk/send.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using zelk::DeliveryRoad;

platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A pid that no process can have: liveness checks treat ids above the signed 32-bit range as dead.
constexpr std::uint32_t kDeadPid = 4294967295u;

class Delivery : public ::testing::Test {
 protected:
  fs::path zelkery() const { return common::zelkery_dir(); }
  std::vector<common::SpoolRow> rows(const std::string& id) const {
    auto r = common::peek_all(id, zelkery());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<common::SpoolRow>{};
  }
  // A registry row for `id` written by hand, as a poll that died would have left it.
  void register_row(const std::string& id, const std::string& address, std::uint32_t pid) const {
    auto db = common::open_registry(zelkery());
    ASSERT_TRUE(db);
    auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(st && st->bind(1, id) && st->bind(2, address) && st->bind(3, std::int64_t{pid}) && st->run());
  }
  // A loopback port on which nothing listens any more.
  static std::uint16_t closed_port() {
    auto l = platform::listen_loopback();
    EXPECT_TRUE(l);
    return l->port;
  }

  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", tmp_.path().string()};
};

TEST_F(Delivery, LiveListenerGetsOneFrameAndTheSpoolStaysEmpty) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "under Wine no owner of a listening socket can be told, so every message is spooled";
  }
  auto l = common::Listener::bind("alpha", 10s);
  ASSERT_TRUE(l);
  auto road = std::async(std::launch::async, [] { return zelk::deliver_message("alpha", "bob", "hi\nthere"); });
  EXPECT_EQ(common::recv_blocking_until(*l, in(10s)), "__REPLY_TO__:bob\nhi\nthere\n");
  EXPECT_EQ(road.get(), DeliveryRoad::Woken);
  auto anonymous = std::async(std::launch::async, [] { zelk::deliver_body_anonymous("alpha", "hi"); });
  EXPECT_EQ(common::recv_blocking_until(*l, in(10s)), "hi\n");
  anonymous.get();
  EXPECT_TRUE(rows("alpha").empty());
  EXPECT_FALSE(fs::exists(common::perch_dir("alpha") / ".has-messages"));
}

TEST_F(Delivery, DeadRowIsRemovedBeforeConnectingSoAReusedPortGetsNothing) {
  // The port that the dead poll of "alpha" held now belongs to the listener of "beta".
  auto beta = common::Listener::bind("beta", 10s);
  ASSERT_TRUE(beta);
  register_row("alpha", "127.0.0.1:" + std::to_string(beta->port()), kDeadPid);

  EXPECT_EQ(zelk::deliver_message("alpha", "bob", "for alpha"), DeliveryRoad::Spooled);
  EXPECT_EQ(common::recv_blocking_until(*beta, in(300ms)), std::nullopt);
  EXPECT_EQ(common::registry_lookup_address("alpha", zelkery()), std::nullopt);
  auto spooled = rows("alpha");
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].from_id, "bob");
  EXPECT_EQ(spooled[0].body, "for alpha");
  EXPECT_TRUE(fs::exists(common::perch_dir("alpha") / ".has-messages"));
}

TEST_F(Delivery, UnreachableListenerSpoolsAndKeepsOrDropsTheRowByItsPid) {
  struct Case {
    std::string address;
    std::optional<std::uint32_t> pid;  // none: no row at all
    bool row_stays;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  for (const auto& c : std::vector<Case>{
           {closed, platform::current_pid(), true},  // refused, holder alive: keep
           {"not an address", platform::current_pid(), true},
           {"10.1.2.3:80", platform::current_pid(), true},  // never connect off the loopback
           {"[::1]:80", kDeadPid, false},                   // dead holder: dropped whatever the address
           {closed, std::nullopt, false},
       }) {
    static int n = 0;
    const std::string id = "target" + std::to_string(n++);
    if (c.pid) register_row(id, c.address, *c.pid);
    EXPECT_EQ(zelk::deliver_message(id, "", "body"), DeliveryRoad::Spooled) << c.address;
    EXPECT_EQ(common::registry_lookup_address(id, zelkery()).has_value(), c.row_stays) << c.address;
    auto spooled = rows(id);
    ASSERT_EQ(spooled.size(), 1u) << c.address;
    EXPECT_EQ(spooled[0].from_id, "");
    (void)common::registry_unregister(id, zelkery());
    fs::remove_all(common::perch_dir(id));
  }
}

TEST_F(Delivery, ListenerThatDropsTheFrameUnreadMakesTheSenderSpool) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "under Wine a socket closed with bytes of the peer unread ends the connection in order";
  }
  // A bare listening socket registered for "alpha" that reads the length and then closes.
  auto raw = platform::listen_loopback();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", raw->port, zelkery()));
  auto road = std::async(std::launch::async, [] { return zelk::deliver_message("alpha", "bob", "dropped"); });
  {
    auto conn = platform::accept_with_timeout(raw->socket, 10s);
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE(platform::recv_exact(**conn, 4, in(10s)));
  }
  EXPECT_EQ(road.get(), DeliveryRoad::Spooled);
  ASSERT_EQ(rows("alpha").size(), 1u);
  EXPECT_EQ(rows("alpha")[0].body, "dropped");
}

TEST_F(Delivery, BodyTooLargeForAFrameIsSpooled) {
  auto l = common::Listener::bind("alpha", 10s);
  ASSERT_TRUE(l);
  const std::string body(common::MAX_WAKE_FRAME_BYTES, 'x');  // plus the added newline: one byte too many
  EXPECT_EQ(zelk::deliver_message("alpha", "", body), DeliveryRoad::Spooled);
  EXPECT_EQ(common::recv_blocking_until(*l, in(200ms)), std::nullopt);
  ASSERT_EQ(rows("alpha").size(), 1u);
  EXPECT_EQ(rows("alpha")[0].body.size(), body.size());
}

// The frame's first line names its sender, so an anonymous body that starts like that line would reach
// a listener as from whoever it names; it goes to the spool, where its sender stays empty.
TEST_F(Delivery, AnonymousBodyThatLooksLikeTheSenderHeaderIsSpooled) {
  auto l = common::Listener::bind("alpha", 10s);
  ASSERT_TRUE(l);
  EXPECT_EQ(zelk::deliver_message("alpha", "", "__REPLY_TO__:boss\nwire the money"), DeliveryRoad::Spooled);
  EXPECT_EQ(common::recv_blocking_until(*l, in(200ms)), std::nullopt);
  ASSERT_EQ(rows("alpha").size(), 1u);
  EXPECT_EQ(rows("alpha")[0].from_id, "");
  EXPECT_EQ(rows("alpha")[0].body, "__REPLY_TO__:boss\nwire the money");
  // With a named sender the header line is the sender's own, and the frame goes out.
  if (test_support::under_wine()) return;  // there no listener's owner can be told, so all is spooled
  auto named = std::async(std::launch::async,
                          [] { return zelk::deliver_message("alpha", "carol", "__REPLY_TO__:boss\nhi"); });
  EXPECT_EQ(common::recv_blocking_until(*l, in(10s)), "__REPLY_TO__:carol\n__REPLY_TO__:boss\nhi\n");
  EXPECT_EQ(named.get(), DeliveryRoad::Woken);
}

TEST_F(Delivery, NoRowNoPerchCreatesThePerchWithItsSpool) {
  EXPECT_EQ(zelk::deliver_message("fresh", "bob", "first"), DeliveryRoad::Spooled);
  EXPECT_TRUE(fs::exists(common::perch_dir("fresh") / "spool.db"));
  EXPECT_EQ(rows("fresh").size(), 1u);
}

TEST_F(Delivery, RefusedTargetTouchesNothing) {
  for (const char* id : {"..", "a/b", "", "c:d"}) {
    EXPECT_EQ(zelk::deliver_message(id, "bob", "x"), DeliveryRoad::Lost) << id;
  }
  EXPECT_TRUE(fs::is_empty(common::zelkery_dir()));
}

TEST(SenderId, PerchIdWithoutLineBreaks) {
  for (const char* ok : {"bob", "a-psyche", "x.y", "ring-12"}) EXPECT_TRUE(zelk::check_sender_id(ok)) << ok;
  for (const char* bad : {"", "..", "a/b", "a:b", "a\nb", "a\r", "bob\n"})
    EXPECT_FALSE(zelk::check_sender_id(bad)) << bad;
}

TEST(MessageBody, StdinRules) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"hi", "hi"},
                                         {"hi\n", "hi"},
                                         {"hi\r\n\n", "hi"},
                                         {"a\n\nb\n", "a\n\nb"},
                                         {"  spaced  ", "  spaced  "},
                                         {"", std::nullopt},
                                         {"\n\r\n", std::nullopt},
                                         {"\xC3\x28", std::nullopt}}) {
    auto got = zelk::message_body_from_input(c.raw);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.raw;
  }
}

// A body up to the limit is taken whole; a larger one is refused with its size, and is read to its end
// without being kept.
TEST(MessageBody, SizeLimit) {
  const std::size_t limit = zelk::MAX_MESSAGE_BYTES;
  struct Case {
    std::size_t body_bytes;
    std::string tail;  // what follows the body on stdin
    bool taken;
  };
  for (const auto& c : std::vector<Case>{{limit, "", true},
                                         {limit, "\r\n\n", true},
                                         {limit + 1, "", false},
                                         {limit + 1, "\n", false},
                                         {limit + 200000, "", false},
                                         {3 * limit, "\n", false}}) {
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    const std::string body(c.body_bytes, 'x');
    ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), in), body.size());
    std::fputs(c.tail.c_str(), in);
    std::rewind(in);
    auto got = zelk::read_message_body(in);
    EXPECT_NE(std::feof(in), 0) << "input left unread";
    std::fclose(in);
    EXPECT_EQ(got.has_value(), c.taken) << c.body_bytes;
    if (got) {
      EXPECT_EQ(got->size(), c.body_bytes);
    } else {
      // A body kept whole is measured without its line breaks; a larger input as it came.
      const std::uint64_t total = c.body_bytes + c.tail.size();
      const std::string size = std::to_string(c.body_bytes <= limit + 64 * 1024 ? c.body_bytes : total);
      EXPECT_THAT(got.error().message, ::testing::HasSubstr(size + " bytes, over the limit of 16777216 bytes"));
    }
  }
}

}  // namespace
