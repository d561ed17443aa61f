/*
 * Checks how pending messages become the text a hook shows. format_zelk_messages wraps each
 * message in an escaped element carrying its priority and closes the block with the instruction
 * for the strongest priority present. render_zelk_messages keeps the result within 9500 bytes by
 * taking whole messages from the front, or a cut head when even the first will not fit whole.
 * Other tests cover splitting drained texts into sender and body, and, under a temporary QEV_HOME,
 * how a session finds its perch: by parent pid, by the record's session id, through
 * .session-cache, and by patching session_id into info.json.
 */
#include "common/hook_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

using common::PendingMessage;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

// kHigh follows any high message, kInfo a block of only informational ones, and a block of only
// psyche reports, or of no messages, gets an empty instruction.
constexpr std::string_view kHigh =
    "[ZELK SYSTEM - HIGHEST PRIORITY] You have received high-priority zelk messages above. STOP your current task "
    "and acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
constexpr std::string_view kInfo =
    "[ZELK SYSTEM] Informational zelk messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";
// kTruncation goes after the block when messages were left out.
constexpr std::string_view kTruncation = "\n[Messages truncated. Run $ZELK poll to see remaining.]";

// The sender and body must be passed already escaped, since this helper inserts them as given.
std::string line(const std::string& from, const std::string& priority, const std::string& body) {
  return "<zelk_message from=\"" + from + "\" priority=\"" + priority + "\">" + body + "</zelk_message>\n";
}

// A blank line separates the closing tag from the instruction, even when the instruction is empty.
std::string block(const std::string& lines, std::string_view instruction) {
  return "<zelk_messages>\n" + lines + "</zelk_messages>\n\n" + std::string(instruction);
}

TEST(ZelkMessages, PrioritiesAndClosingInstruction) {
  struct Case {
    const char* what;
    std::vector<PendingMessage> messages;
    std::string want;
  };
  // Priority comes from sender and body. A body holding the notice marker gives info, even from a
  // psyche. Otherwise a sender ending in -psyche, even the bare suffix, gives normal, and anything
  // else gives high.
  const std::vector<Case> cases = {
      {"no messages", {}, "<zelk_messages>\n</zelk_messages>\n\n"},
      {"notice from the perch itself",
       {{"self", "[WORKING_PERCH_NOTICE] Your perch is self-w1"}},
       block(line("self", "info", "[WORKING_PERCH_NOTICE] Your perch is self-w1"), kInfo)},
      {"ordinary message", {{"bob", "hello"}}, block(line("bob", "high", "hello"), kHigh)},
      {"psyche reporting", {{"alpha-psyche", "digest"}}, block(line("alpha-psyche", "normal", "digest"), "")},
      {"the bare suffix counts as a psyche", {{"-psyche", "x"}}, block(line("-psyche", "normal", "x"), "")},
      {"psyche then agent",
       {{"alpha-psyche", "a"}, {"bob", "b"}},
       block(line("alpha-psyche", "normal", "a") + line("bob", "high", "b"), kHigh)},
      {"notice from a psyche stays info",
       {{"alpha-psyche", "x [WORKING_PERCH_NOTICE] y"}},
       block(line("alpha-psyche", "info", "x [WORKING_PERCH_NOTICE] y"), kInfo)},
      {"info and high: the high instruction wins",
       {{"a", "[WORKING_PERCH_NOTICE]"}, {"b", "hi"}},
       block(line("a", "info", "[WORKING_PERCH_NOTICE]") + line("b", "high", "hi"), kHigh)},
      {"version notice is high",
       {{"zelk", "<qev-version-changelog old=\"1\">x</qev-version-changelog>"}},
       block(line("zelk", "high", "&lt;qev-version-changelog old=\"1\"&gt;x&lt;/qev-version-changelog&gt;"), kHigh)},
      {"anonymous message", {{"", "hi"}}, block(line("", "high", "hi"), kHigh)},
      {"body escaping in order, quotes and newlines kept",
       {{"bob", "a & b <c> &lt; \"q\"\nnext"}},
       block(line("bob", "high", "a &amp; b &lt;c&gt; &amp;lt; \"q\"\nnext"), kHigh)},
      {"the sender is escaped as an attribute",
       {{"b\"o<b>&", "x"}},
       block(line("b&quot;o&lt;b&gt;&amp;", "high", "x"), kHigh)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::format_zelk_messages(c.messages), c.want) << c.what;
  }
}

TEST(ZelkMessages, InformationalAndClassify) {
  // The marker counts only whole and in exact case; a missing closing bracket or lower case leaves
  // an ordinary high message.
  for (const char* body : {"hello world", "", "an ordinary message", "[WORKING_PERCH_NOTICE", "working_perch_notice"}) {
    EXPECT_FALSE(common::is_informational(body)) << body;
    EXPECT_EQ(common::classify_priority(body), "high") << body;
  }
  // The marker is found anywhere in the body, not only at its start.
  EXPECT_TRUE(common::is_informational("x[WORKING_PERCH_NOTICE]"));
  EXPECT_EQ(common::classify_priority("[WORKING_PERCH_NOTICE] x"), "info");
  // classify_priority knows no senders: a psyche's ordinary report is still "high" there.
  EXPECT_EQ(common::message_priority("p-psyche", "x"), "normal");
}

// A message list whose block is exactly `size` bytes: one message whose body fills the gap.
std::vector<PendingMessage> list_of_size(std::size_t size) {
  // The empty block for bob carries the high instruction. The body is padded with ASCII that needs
  // no escaping, so each byte of padding adds exactly one byte. size must not be below the empty
  // block's length.
  std::string fixed = common::format_zelk_messages({{"bob", ""}});
  return {{"bob", std::string(size - fixed.size(), 'x')}};
}

TEST(ZelkMessages, ByteLimit) {
  // A block of exactly 9500 bytes is kept whole, so the limit includes its last byte.
  auto exact = common::render_zelk_messages(list_of_size(9500), "alpha");
  EXPECT_EQ(exact.text.size(), 9500u);
  EXPECT_EQ(exact.whole, 1u);
  EXPECT_FALSE(exact.head);

  // One byte more, and the message no longer fits whole with its instruction: its head stands for it,
  // and the instruction stays whole inside the limit.
  auto over = list_of_size(9501);
  // At 9501 bytes the body is cut. The note inside the element gives the full body size and the
  // poll command for this perch.
  auto cut = common::render_zelk_messages(over, "alpha");
  EXPECT_EQ(cut.whole, 0u);
  EXPECT_TRUE(cut.head);
  EXPECT_LE(cut.text.size(), 9500u);
  const std::string note = " of " + std::to_string(over[0].body.size()) +
                           " bytes shown. It waits whole for: zelk poll alpha --once]</zelk_message>\n";
  EXPECT_NE(cut.text.find(note), std::string::npos) << cut.text.substr(cut.text.size() - 500);
  // The instruction is still kept whole after the closing tag, even though the body was cut.
  EXPECT_TRUE(cut.text.ends_with("</zelk_messages>\n\n" + std::string(kHigh)));
}

// Whole messages go in from the front while they fit with their instruction; the rest waits, and the
// block says so.
TEST(ZelkMessages, OnlyWholeMessagesAndTheInstructionFitTheLimit) {
  struct Case {
    const char* what;
    std::vector<PendingMessage> messages;
    std::size_t whole;
    bool head;
    bool truncated;
  };
  const std::string third(3100, 'x');  // three of them fill the block, a fourth does not fit
  const std::string huge(20000, 'y');
  // A cut head is shown only when not even the first message fits whole. Once one message has gone
  // in whole, the next that does not fit and all after it wait, and the truncation line follows.
  // Both cases that give PendingMessage a third value expect a head and no whole message, whatever
  // the body's length. A psyche report of 9400 bytes fits whole because it needs no instruction.
  const std::vector<Case> cases{
      {"four of a third each", {{"a", third}, {"b", third}, {"c", third}, {"d", third}}, 2, false, true},
      {"a small one before a huge one", {{"a", "small"}, {"b", huge}, {"c", "after"}}, 1, false, true},
      {"a huge one first", {{"b", huge}, {"c", "after"}}, 0, true, true},
      {"a huge one alone", {{"b", huge}}, 0, true, false},
      {"a head read only in part", {{"b", std::string(9000, 'z'), 100000}, {"c", "after"}}, 0, true, true},
      {"a whole message read only in part never counts whole", {{"b", "short", 1}}, 0, true, false},
      {"psyche reports need no instruction", {{"p-psyche", std::string(9400, 'n')}}, 1, false, false},
      {"a sender too long for the block", {{std::string(20000, 's'), "hi"}, {"c", "after"}}, 0, true, true},
  };
  for (const auto& c : cases) {
    const auto b = common::render_zelk_messages(c.messages, "alpha");
    EXPECT_EQ(b.whole, c.whole) << c.what;
    EXPECT_EQ(b.head, c.head) << c.what;
    EXPECT_EQ(b.text.ends_with(kTruncation), c.truncated) << c.what;
    // The truncation line lies outside the limit, so only the text before it is held to 9500 bytes
    // and must be valid UTF-8.
    const std::string kept = c.truncated ? b.text.substr(0, b.text.size() - kTruncation.size()) : b.text;
    EXPECT_LE(kept.size(), 9500u) << c.what;
    EXPECT_TRUE(common::is_valid_utf8(kept)) << c.what;
    // One element per message shown, whole or by its head.
    std::size_t elements = 0;
    // The search includes the trailing space so that the outer <zelk_messages> tag is not counted.
    for (std::size_t at = kept.find("<zelk_message "); at != std::string::npos; at = kept.find("<zelk_message ", at + 1)) {
      ++elements;
    }
    EXPECT_EQ(elements, c.whole + (c.head ? 1 : 0)) << c.what;
  }
}

TEST(ZelkMessages, AHeadNeverSplitsACharacterOrAnEscape) {
  // Bodies of three-byte characters and escaped ampersands, shifted by 0..3 ASCII bytes, put the limit
  // at every position within a character and within an escape.
  for (int shift = 0; shift < 4; ++shift) {
    std::string body = std::string(static_cast<std::size_t>(shift), 'a');
    for (int i = 0; i < 2000; ++i) body += "\xE2\x9C\x96&";  // U+2716 and an ampersand
    auto b = common::render_zelk_messages({{"bob", body}}, "bob");
    ASSERT_TRUE(b.head) << shift;
    EXPECT_LE(b.text.size(), 9500u);
    // The head must end within ten bytes of the limit, so the cut backs off only as far as a
    // character or escape boundary requires.
    EXPECT_GE(b.text.size(), 9490u) << "the head uses the room there is";
    EXPECT_TRUE(common::is_valid_utf8(b.text)) << shift;
    // The sender bob holds no quote, so the first quote followed by a bracket ends the opening
    // tag.
    const std::size_t start = b.text.find("\">") + 2;
    const std::size_t end = b.text.find("\n[Message cut: ");
    ASSERT_NE(end, std::string::npos);
    const std::string head = b.text.substr(start, end - start);
    // Each unit of the body ends in an ampersand after the character, so a clean cut ends in &amp;
    // or in the character. The third form is a head holding no unit at all.
    EXPECT_TRUE(head.ends_with("&amp;") || head.ends_with("\xE2\x9C\x96") || head == std::string(shift, 'a'))
        << shift << ": ..." << head.substr(head.size() - 8);
    // The note counts the message's own bytes: each "&amp;" in the head is one "&" of the body.
    std::size_t ampersands = 0;
    for (std::size_t at = head.find("&amp;"); at != std::string::npos; at = head.find("&amp;", at + 1)) ++ampersands;
    // With shift 3 and two units, the head is 3 + 2 × (3 + 5) = 19 bytes, and subtracting 4 for
    // each of its two &amp; gives 11, the unit's own body bytes, 3 + 2 × 4.
    EXPECT_NE(b.text.find("\n[Message cut: " + std::to_string(head.size() - 4 * ampersands) + " of " +
                          std::to_string(body.size()) + " bytes shown."),
              std::string::npos);
  }
}

TEST(ZelkMessages, DrainedTextsSplitIntoSenderAndBody) {
  struct Case {
    std::string drained;
    PendingMessage want;
  };
  // The prefix counts only at the very start of the text and only when a line end follows. The
  // first newline ends the sender, and everything after it, further newlines included, is the
  // body. Any other text is all body with an empty sender.
  const std::vector<Case> cases = {
      {"__REPLY_TO__:bob\nhello", {"bob", "hello"}},
      {"__REPLY_TO__:bob\n", {"bob", ""}},
      {"__REPLY_TO__:bob\nline1\nline2", {"bob", "line1\nline2"}},
      {"plain body", {"", "plain body"}},
      {"__REPLY_TO__:no line end", {"", "__REPLY_TO__:no line end"}},
      {"x __REPLY_TO__:bob\nhi", {"", "x __REPLY_TO__:bob\nhi"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::pending_from_drained(c.drained), c.want) << c.drained;
}

// A home of its own for the tests that read perches.
class SelfPerches : public ::testing::Test {
 protected:
  // QEV_HOME points into the temporary folder, so the perch lookups scan only zelkery_.
  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  fs::path zelkery_ = tmp_ / "qev" / "zelkery";

  // Writes a perch with a record built by the record writer.
  fs::path perch(const fs::path& dir, common::PerchState state, const std::string& session,
                 std::optional<std::uint32_t> parent_pid, bool ready = true) {
    fs::create_directories(dir);
    // The record is built by InfoJson::make with the folder's name as the id, so it has the shape
    // the lookups read. Perches written without the ready file are left out of the lookups.
    common::InfoJson info = common::InfoJson::make(dir.filename().string(), "listen", 4242, session, state, parent_pid,
                                                   std::nullopt);
    write_file(dir / "info.json", info.to_json());
    if (ready) write_file(dir / "ready", "");
    return dir;
  }

  // Under Wine the test's parent is a Unix process, which the Windows process list does not hold.
  static constexpr const char* kNoParent = "this process has no parent process the system can name";

  std::uint32_t claude() {
    // Tests that use this first skip when no parent pid can be found, so the failed expectation
    // here fires only when a lookup fails mid-test.
    auto pid = common::get_parent_pid();
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(0);
  }
};

TEST_F(SelfPerches, OnlyReadyPerchesOfSessionStatesCount) {
  // Listener, Live and Working perches count, nested ones included. Psyche, Spine and Touch
  // perches do not, nor does a perch without its ready file.
  perch(zelkery_ / "listener", common::PerchState::Listener, "", std::nullopt);
  perch(zelkery_ / "live", common::PerchState::Live, "", std::nullopt);
  perch(zelkery_ / "live" / "nested" / "live-w1", common::PerchState::Working, "", std::nullopt);
  perch(zelkery_ / "live" / "nested" / "live-psyche", common::PerchState::Psyche, "", std::nullopt);
  perch(zelkery_ / "spine", common::PerchState::Spine, "", std::nullopt);
  perch(zelkery_ / "touch", common::PerchState::Touch, "", std::nullopt);
  perch(zelkery_ / "stopped", common::PerchState::Listener, "", std::nullopt, /*ready=*/false);
  std::vector<std::string> ids;
  for (const auto& e : common::list_self_perches()) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"listener", "live", "live-w1"}));
}

TEST_F(SelfPerches, ByParentPidFindsThisSessionsPerchOnly) {
  if (!common::get_parent_pid()) GTEST_SKIP() << kNoParent;
  const std::uint32_t mine = claude();
  // A perch matches only if its parent_pid equals this process's parent, it is ready, and its
  // state is a session state. The psyche perch and the unready perch with the same pid are
  // skipped, so nothing is found until mine is written.
  perch(zelkery_ / "other", common::PerchState::Listener, "", mine + 1);
  perch(zelkery_ / "no-owner", common::PerchState::Listener, "", std::nullopt);
  perch(zelkery_ / "mine-psyche", common::PerchState::Psyche, "", mine);
  perch(zelkery_ / "mine-stopped", common::PerchState::Listener, "", mine, /*ready=*/false);
  EXPECT_EQ(common::find_perch_by_parent_pid(), std::nullopt);
  perch(zelkery_ / "mine", common::PerchState::Live, "", mine);
  EXPECT_EQ(common::find_perch_by_parent_pid(), "mine");
}

TEST_F(SelfPerches, BySessionMatchesTheRecord) {
  // The lookup compares each ready record's session_id with the given one.
  perch(zelkery_ / "a", common::PerchState::Listener, "sess-a", std::nullopt);
  perch(zelkery_ / "b", common::PerchState::Listener, "sess-b", std::nullopt);
  perch(zelkery_ / "p", common::PerchState::Psyche, "sess-p", std::nullopt);
  EXPECT_EQ(common::find_perch_by_session("sess-b"), "b");
  EXPECT_EQ(common::find_perch_by_session("sess-p"), std::nullopt);  // psyche perches never speak for a session
  EXPECT_EQ(common::find_perch_by_session("sess-none"), std::nullopt);
}

TEST_F(SelfPerches, EmptySessionMatchesNothingAndPatchesNothing) {
  if (!common::get_parent_pid()) GTEST_SKIP() << kNoParent;
  const fs::path dir = perch(zelkery_ / "mine", common::PerchState::Listener, "", claude());
  const std::string before = read_file(dir / "info.json");
  // An empty session id never matches, and the parent pid fallback must not write an empty id into
  // this session's record either.
  EXPECT_EQ(common::find_perch_by_session(""), std::nullopt);
  EXPECT_EQ(read_file(dir / "info.json"), before);
}

TEST_F(SelfPerches, FallbackToTheClaudeProcessHealsTheRecord) {
  if (!common::get_parent_pid()) GTEST_SKIP() << kNoParent;
  fs::create_directories(zelkery_ / "mine");
  // Unknown keys and the key order survive the patch.
  write_file(zelkery_ / "mine" / "info.json",
             R"({"zelk_id":"mine","started":"s","mode":"listen","pid":5,"session_id":"old","state":"live",)"
             R"("extra":{"k":[1,2]},"parent_pid":)" +
                 std::to_string(claude()) + "}");
  write_file(zelkery_ / "mine" / "ready", "");
  // No record carries new-session, so the lookup falls back to the parent pid. It then writes the
  // new id into that record in place and remembers the answer in .session-cache.
  EXPECT_EQ(common::find_perch_by_session("new-session"), "mine");
  EXPECT_EQ(read_file(zelkery_ / "mine" / "info.json"),
            R"({"zelk_id":"mine","started":"s","mode":"listen","pid":5,"session_id":"new-session","state":"live",)"
            R"("extra":{"k":[1,2]},"parent_pid":)" +
                std::to_string(claude()) + "}");
  // The cache maps a session id to an object whose id key names the perch.
  auto cache = common::parse_json_strict(read_file(zelkery_ / ".session-cache"));
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["new-session"]["id"], "mine");
}

TEST_F(SelfPerches, TheCacheAnswersWhileItsPerchStillCarriesTheSession) {
  perch(zelkery_ / "a", common::PerchState::Listener, "s1", std::nullopt);
  perch(zelkery_ / "b", common::PerchState::Live, "s1", std::nullopt);
  perch(zelkery_ / "b" / "nested" / "b-w1", common::PerchState::Working, "s1", std::nullopt);
  // The cache names the nested worker and its parent. The answer is used because b-w1's record
  // still carries s1, and its path is found under b's nested folder.
  write_file(zelkery_ / ".session-cache", R"({"s1":{"id":"b-w1","parent":"b"}})");
  auto found = common::resolve_session_perch("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "b-w1");
  EXPECT_EQ(found->path, zelkery_ / "b" / "nested" / "b-w1");

  write_file(zelkery_ / ".session-cache", R"({"s1":{"id":"b"}})");
  EXPECT_EQ(common::find_perch_by_session("s1"), "b");

  // A cache entry whose perch moved on to another session, left the service, or points outside the
  // zelkery folder is passed over.
  for (const char* cache : {R"({"s1":{"id":"gone"}})", R"({"s1":{"id":".."}})", R"({"s1":{"id":"x/../../a"}})",
                            R"({"s1":"b"})", R"(not json)"}) {
    write_file(zelkery_ / ".session-cache", cache);
    auto again = common::find_perch_by_session("s1");
    EXPECT_TRUE(again == "a" || again == "b") << cache;
  }
  // A cache entry that names a perch without its ready file gives no answer.
  perch(zelkery_ / "c", common::PerchState::Listener, "s2", std::nullopt, /*ready=*/false);
  write_file(zelkery_ / ".session-cache", R"({"s2":{"id":"c"}})");
  EXPECT_EQ(common::find_perch_by_session("s2"), std::nullopt);
}

TEST_F(SelfPerches, PatchRewritesOnlyOnChangeAndOnlyWholeRecords) {
  const fs::path dir = perch(zelkery_ / "a", common::PerchState::Listener, "same", std::nullopt);
  // The file is backdated an hour, so a rewrite would show in its modification time; patching in
  // the same session id must leave that time unchanged.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(platform::set_modification_time(dir / "info.json", old));
  ASSERT_TRUE(common::patch_session_id("a", "same"));
  EXPECT_EQ(platform::modification_time(dir / "info.json").value(), old);

  // A truncated record cannot be parsed, so the patch fails and leaves the text as it was; a bad
  // id and a missing perch fail too.
  write_file(dir / "info.json", R"({"zelk_id":"a","started":"s")");
  EXPECT_FALSE(common::patch_session_id("a", "x"));
  EXPECT_EQ(read_file(dir / "info.json"), R"({"zelk_id":"a","started":"s")");
  EXPECT_FALSE(common::patch_session_id("../a", "x"));
  EXPECT_FALSE(common::patch_session_id("missing", "x"));
}

// Hooks of parallel tool calls, and a poll claiming the perch, may rewrite one record at once.
TEST_F(SelfPerches, ConcurrentPatchesNeitherFailNorTear) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "Wine refuses to replace a file another handle holds open, by name or by handle";
  }
  const fs::path dir = perch(zelkery_ / "a", common::PerchState::Listener, "start", std::nullopt);
  std::atomic<int> failed{0};
  const auto patcher = [&](std::string stem) {
    // Each thread alternates between its short stem and a longer id, so the file changes size from
    // one write to the next. Any failed patch, or a final record that cannot be parsed, fails the
    // test.
    for (int i = 0; i < 300; ++i) {
      if (!common::patch_session_id("a", i % 2 == 0 ? stem : stem + stem + std::to_string(i))) ++failed;
    }
  };
  std::jthread a(patcher, std::string(40, 's'));
  std::jthread b(patcher, "t");
  a.join();
  b.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(common::InfoJson::from_json(read_file(dir / "info.json")));
}

TEST_F(SelfPerches, ClearingTheCacheNeverFails) {
  // The first call runs with no cache file and must not fail; the second removes the file that
  // exists.
  common::clear_session_cache();
  write_file(zelkery_ / ".session-cache", "{}");
  common::clear_session_cache();
  EXPECT_FALSE(fs::exists(zelkery_ / ".session-cache"));
}

}  // namespace
