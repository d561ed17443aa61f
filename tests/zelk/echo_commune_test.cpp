/*
 * Tests the echo commune pieces. keep_line filters transcript lines against a cursor time.
 * extract_excerpt writes the newest kept lines that fit a byte budget, and classify_excerpt sorts
 * its result into ok, missing or io_err. Other tests cover building and running the haiku command
 * and accepting its answer, pulling briefs, composing and dispatching EVENT envelopes, and routing
 * an answer's live and project slices into a git-tracked store. The excerpt is checked against a
 * plain reference that parses every line in order, across tricky lines, cutoffs and budgets.
 */
#include "zelk/echo_commune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// A cursor in whole seconds, as older versions wrote it: the end of 2024-04-20T08:00:00Z.
constexpr common::PreciseTime CUTOFF{1713600000, 999'999'999};

// Builds one assistant transcript line; items is spliced raw into the content array, so a caller
// passes one or more JSON objects.
std::string assistant(const std::string& ts, const std::string& items) {
  return R"({"timestamp":")" + ts + R"(","type":"assistant","message":{"role":"assistant","content":[)" + items + "]}}";
}
// Builds one user line; content is spliced raw, so any JSON value can stand as the message
// content.
std::string user(const std::string& ts, const std::string& content) {
  return R"({"timestamp":")" + ts + R"(","type":"user","message":{"role":"user","content":)" + content + "}}";
}

// A line is kept only when it is one JSON object whose string timestamp is strictly later than the
// cutoff, with offsets honoured. A user line also needs string, object or tool_result-free array
// content. An assistant line needs a text or thinking item in an array. Types are matched
// case-sensitively.
TEST(KeepLine, ConversationalTurnsNewerThanTheCutoff) {
  struct Case {
    std::string line;
    bool keep;
  };
  const std::string later = "2024-04-20T08:00:01Z";
  for (const auto& c : std::vector<Case>{
           {user(later, R"("hello world")"), true},
           {user("2024-04-20T08:00:00Z", R"("hello world")"), false},
           {user("2024-04-20T08:00:00.9Z", R"("hello world")"), false},
           {user("2024-04-20T10:00:01+02:00", R"("same instant as the cutoff plus one")"), true},
           {user("2024-04-20T09:59:59+02:00", R"("before the cutoff")"), false},
           {user(later, R"("")"), true},
           {user(later, R"({"note":"object"})"), true},
           {user(later, "[]"), true},
           {user(later, R"([{"type":"text","text":"hi"}])"), true},
           {user(later, R"([{"type":"text","text":"hi"},{"type":"tool_result","content":"x"}])"), false},
           {user(later, "null"), false},
           {user(later, "true"), false},
           {user(later, "7"), false},
           {R"({"timestamp":"2024-04-20T08:00:01Z","type":"user","message":{}})", false},
           {assistant(later, R"({"type":"text","text":"hi"})"), true},
           {assistant(later, R"({"type":"thinking","thinking":"hmm"})"), true},
           {assistant(later, R"({"type":"tool_use","name":"Bash","input":{}})"), false},
           {R"({"timestamp":"2024-04-20T08:00:01Z","type":"assistant","message":{"content":"text only"}})", false},
           {R"({"timestamp":"2024-04-20T08:00:01Z","type":"system","content":"x"})", false},
           {R"({"timestamp":"2024-04-20T08:00:01Z","type":"User","message":{"content":"x"}})", false},
           {R"({"type":"user","message":{"content":"no time"}})", false},
           {R"({"timestamp":1713600001,"type":"user","message":{"content":"x"}})", false},
           {R"({"timestamp":"yesterday","type":"user","message":{"content":"x"}})", false},
           {user(later, R"("x")") + " trailing", false},
           {"", false},
           {"not json", false},
           {"[1,2]", false},
       }) {
    // CUTOFF ends its second at 999999999 nanos, so a stamp .9 into that second is not later and
    // is dropped.
    EXPECT_EQ(zelk::keep_line(c.line, CUTOFF), c.keep) << c.line;
  }
}

// With the cursor 250000000 nanos into its second, a stamp one nanosecond later is kept. A tenth
// fractional digit is dropped, so .2500000009 equals the cursor and is not later.
TEST(KeepLine, ACursorInsideASecondKeepsWhatCameAfterItInThatSecond) {
  const common::PreciseTime cursor{1713600000, 250'000'000};  // 2024-04-20T08:00:00.25Z
  for (const auto& [stamp, keep] : std::vector<std::pair<std::string, bool>>{
           {"2024-04-20T08:00:00.251Z", true},
           {"2024-04-20T08:00:00.250000001Z", true},
           {"2024-04-20T08:00:00.2500000009Z", false},  // past the ninth digit is dropped
           {"2024-04-20T08:00:00.25Z", false},
           {"2024-04-20T08:00:00.1Z", false},
           {"2024-04-20T08:00:00Z", false},
           {"2024-04-20T10:00:00.3+02:00", true},
           {"2024-04-20T07:59:59.9Z", false},
           {"2024-04-20T08:00:01Z", true},
       }) {
    EXPECT_EQ(zelk::keep_line(user(stamp, R"("x")"), cursor), keep) << stamp;
  }
}

// Both files live in a fresh temporary folder per test; the excerpt is overwritten by each
// extract_excerpt call.
class Excerpt : public ::testing::Test {
 protected:
  fs::path transcript() const { return tmp_ / "t.jsonl"; }
  fs::path excerpt() const { return tmp_ / "echo-input-1.jsonl"; }
  test_support::TempDir tmp_;
};

// Each line costs its size plus one newline. The trailing tool_use line is never kept, so the full
// excerpt has three lines.
TEST_F(Excerpt, KeepsTheNewestLinesThatFitTheBudget) {
  const std::string first = assistant("2024-04-20T08:00:01Z", R"({"type":"text","text":"first"})");
  const std::string middle = assistant("2024-04-20T08:00:02Z", R"({"type":"text","text":"middle"})");
  const std::string last = assistant("2024-04-20T08:00:03Z", R"({"type":"text","text":"last"})");
  const std::string tool = assistant("2024-04-20T08:00:04Z", R"({"type":"tool_use","name":"Bash","input":{}})");
  write_file(transcript(), first + "\n" + middle + "\n" + last + "\n" + tool + "\n");

  auto all = zelk::extract_excerpt(transcript(), excerpt(), CUTOFF, 65536);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (zelk::ExcerptStats{3, first.size() + middle.size() + last.size() + 3, 0}));
  EXPECT_EQ(read_file(excerpt()), first + "\n" + middle + "\n" + last + "\n");

  // Room for the newest line alone: the older ones leave from the front.
  auto newest = zelk::extract_excerpt(transcript(), excerpt(), CUTOFF, last.size() + middle.size() + 1);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, (zelk::ExcerptStats{1, last.size() + 1, 0}));
  EXPECT_EQ(read_file(excerpt()), last + "\n");

  // A budget of 0, or one byte short of last plus its newline, keeps nothing. The excerpt file is
  // still created, empty.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{last.size()}}) {
    auto none = zelk::extract_excerpt(transcript(), excerpt(), CUTOFF, budget);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, (zelk::ExcerptStats{0, 0, 0})) << budget;
    EXPECT_TRUE(fs::exists(excerpt()));
    EXPECT_EQ(read_file(excerpt()), "");
  }
}

// CRLF endings are written as LF, and the invalid UTF-8 line is counted as unreadable and not
// written. The unterminated last line is kept and given a newline.
TEST_F(Excerpt, CrlfInvalidUtf8AndAnUnterminatedLastLine) {
  const std::string a = user("2024-04-20T08:00:01Z", R"("a")");
  const std::string b = user("2024-04-20T08:00:02Z", R"("b")");
  const std::string c = user("2024-04-20T08:00:03Z", R"("c")");
  write_file(transcript(), a + "\r\n" + "{\"x\":\"\xff\xfe\"}\r\n" + b + "\r\n" + c);
  auto stats = zelk::extract_excerpt(transcript(), excerpt(), CUTOFF, 65536);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->lines_unreadable, 1u);
  EXPECT_EQ(stats->lines_written, 3u);
  EXPECT_EQ(read_file(excerpt()), a + "\n" + b + "\n" + c + "\n");
}

// A missing transcript gives an error, creates no excerpt, is tagged "missing" and does not
// advance the cursor.
TEST_F(Excerpt, AMissingTranscriptIsClassifiedMissingAndCreatesNothing) {
  auto r = zelk::extract_excerpt(tmp_ / "gone.jsonl", excerpt(), CUTOFF, 65536);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(excerpt()));
  const auto source = zelk::classify_excerpt(r);
  EXPECT_EQ(zelk::excerpt_source_tag(source), "missing");
  EXPECT_FALSE(zelk::excerpt_advances_cursor(source));

  // A transcript that is a folder fails otherwise: io_err, which advances.
  fs::create_directories(tmp_ / "dir.jsonl");
  const auto other = zelk::classify_excerpt(zelk::extract_excerpt(tmp_ / "dir.jsonl", excerpt(), CUTOFF, 10));
  EXPECT_EQ(zelk::excerpt_source_tag(other), "io_err");
  EXPECT_TRUE(zelk::excerpt_advances_cursor(other));

  write_file(transcript(), user("2024-04-20T08:00:01Z", R"("a")") + "\n");
  const auto ok = zelk::classify_excerpt(zelk::extract_excerpt(transcript(), excerpt(), CUTOFF, 65536));
  EXPECT_EQ(zelk::excerpt_source_tag(ok), "ok");
  // An ok result carries the count of lines written.
  EXPECT_EQ(std::get<zelk::ExcerptOk>(ok).lines, 1u);
}

// The plain reading of the excerpt rules, kept as the yardstick for the scan that reads from the end and
// skips lines cheaply: every line parsed in full, kept in order, the oldest dropped to fit the budget.
bool plainly_kept(const std::string& line, const common::PreciseTime& cutoff) {
  // Parsing without exceptions yields a discarded value on bad input, which fails the object
  // check.
  const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  const auto ts = value.find("timestamp");
  if (ts == value.end() || !ts->is_string()) return false;
  const auto stamped = common::parse_rfc3339_precise(ts->get<std::string>());
  // An equal stamp is dropped, matching the strict "later than" rule.
  if (!stamped || *stamped <= cutoff) return false;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const nlohmann::json::json_pointer at("/message/content");
  // contains is checked first because at throws when the pointer does not resolve.
  const nlohmann::json* content = value.contains(at) ? &value.at(at) : nullptr;
  // True when the item is an object whose string "type" equals one of kinds; nested objects are
  // not looked into.
  const auto item_is = [](const nlohmann::json& item, std::initializer_list<const char*> kinds) {
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) return false;
    return std::ranges::any_of(kinds, [&](const char* k) { return item["type"].get<std::string>() == k; });
  };
  // An empty array has no text or thinking item, so an assistant line with empty content is
  // dropped.
  if (*type == "assistant") {
    return content != nullptr && content->is_array() &&
           std::ranges::any_of(*content, [&](const auto& item) { return item_is(item, {"text", "thinking"}); });
  }
  if (*type == "user") {
    if (content == nullptr) return false;
    // String or object content is kept as is; an empty array has no tool_result and is kept too,
    // while null, booleans and numbers fall through to false.
    if (content->is_string() || content->is_object()) return true;
    return content->is_array() &&
           std::ranges::none_of(*content, [&](const auto& item) { return item_is(item, {"tool_result"}); });
  }
  return false;
}

// The lines plainly kept, in order, and the count of lines that are not text.
struct PlainCut {
  std::vector<std::string> kept;
  std::uint64_t unreadable = 0;
};

// Splits on LF, so a last piece without LF still counts as a line while a final LF adds no empty
// line. For example, "a\nb" gives a and b, and "a\n" gives only a. One trailing CR is stripped
// before the checks.
PlainCut plain_cut(const std::string& text, const common::PreciseTime& cutoff) {
  PlainCut cut;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t lf = text.find('\n', from);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(from, lf - from);
    from = lf + 1;
    if (line.ends_with('\r')) line.pop_back();
    // A line that is not UTF-8 is only counted and never parsed.
    if (!common::is_valid_utf8(line)) {
      ++cut.unreadable;
    } else if (plainly_kept(line, cutoff)) {
      cut.kept.push_back(line);
    }
  }
  return cut;
}

// The excerpt file and stats of a plain cut within `budget`: the oldest lines leave first.
std::pair<zelk::ExcerptStats, std::string> plain_excerpt(const PlainCut& cut, std::uint64_t budget) {
  std::deque<std::string> kept(cut.kept.begin(), cut.kept.end());
  std::uint64_t bytes = 0;
  // Each line costs its size plus one newline, the same count the excerpt uses.
  for (const auto& line : kept) bytes += line.size() + 1;
  // Drops from the front, the oldest line first, until the rest fits. A budget of 0 empties the
  // list.
  while (bytes > budget && !kept.empty()) {
    bytes -= kept.front().size() + 1;
    kept.pop_front();
  }
  std::string out;
  for (const auto& line : kept) out += line + "\n";
  // out.size() equals the bytes left after trimming, since every kept line is written with exactly
  // one newline.
  return {zelk::ExcerptStats{kept.size(), out.size(), cut.unreadable}, out};
}

// Lines of every kind the rules tell apart, and lines a cheap look could misread: members named or valued
// with escapes, repeated members, a stamp hidden in a nested object, quotes and braces inside texts,
// trailing text, a byte order mark, broken and half-written JSON, text that is not UTF-8.
std::vector<std::string> tricky_lines(int n, const std::string& ts, const std::string& old) {
  // The round number goes into several texts so that lines from different rounds differ.
  const std::string id = std::to_string(n);
  return {
      user(ts, R"("question )" + id + R"(")"),
      user(ts, R"({"note":"object )" + id + R"("})"),
      user(ts, R"([{"type":"text","text":"hi )" + id + R"("}])"),
      user(ts, R"([{"type":"tool_result","content":"out )" + id + R"("}])"),
      user(ts, "[]"),
      user(ts, "null"),
      user(old, R"("old question )" + id + R"(")"),
      assistant(ts, R"({"type":"text","text":"answer )" + id + R"("})"),
      assistant(ts, R"({"type":"thinking","thinking":"hmm"},{"type":"tool_use","name":"Bash","input":{}})"),
      assistant(ts, R"({"type":"tool_use","name":"Bash","input":{"command":"ls"}})"),
      assistant(old, R"({"type":"text","text":"old answer"})"),
      R"({"timestamp":")" + ts + R"(","type":"assistant","message":{"content":"plain"}})",
      R"({"timestamp":")" + ts + R"(","type":"system","content":"x"})",
      R"({"type":"summary","summary":"no time )" + id + R"("})",
      R"({"timestamp":")" + ts + R"(","type":"user"})",
      R"({"\u0074imestamp":")" + ts + R"(","type":"user","message":{"content":"escaped name"}})",
      R"({"timestamp":")" + ts + R"(","t\u0079pe":"user","message":{"content":"escaped type name"}})",
      R"({"timestamp":")" + ts + R"(","type":"\u0075ser","message":{"content":"escaped kind"}})",
      R"({"timestamp":")" + ts + R"(","type":"\u0073ystem","message":{"content":"escaped other kind"}})",
      R"({"timestamp":")" + old + R"(","timestamp":")" + ts + R"(","type":"user","message":{"content":"twice"}})",
      R"({"timestamp":")" + ts + R"(","timestamp":")" + old + R"(","type":"user","message":{"content":"twice"}})",
      R"({"timestamp":")" + ts + R"(","type":"system","type":"user","message":{"content":"kind twice"}})",
      R"({"message":{"timestamp":")" + ts + R"(","content":"nested"},"timestamp":")" + old + R"(","type":"user"})",
      R"({"timestamp":")" + old + R"(","message":{"content":"\"timestamp\":\")" + ts + R"(\" } ] {"},"type":"user"})",
      R"({"message":{"content":"a \\"},"timestamp":")" + ts + R"(","type":"user"})",
      R"({"message":{"content":"b \\\"timestamp\":\")" + old + R"(\""},"timestamp":")" + ts + R"(","type":"user"})",
      R"({"timestamp":1713600001,"type":"user","message":{"content":"number"}})",
      R"({"timestamp":")" + ts + R"(","type":7,"message":{"content":"number kind"}})",
      R"(  { "timestamp" : ")" + ts + R"(" , "type" : "user" , "message" : { "content" : "spaced" } }  )",
      user(ts, R"([{"type":"text","inner":{"type":"tool_result"}}])"),
      user(ts, R"([{"type":"tool\u005fresult","content":"escaped kind"}])"),
      user(ts, R"([{"t\u0079pe":"text","type":"tool_result"}])"),
      user(ts, R"([{"type":"tool_result","t\u0079pe":"text"}])"),
      user(ts, R"([{"type":"tool_result","type":"text"}])"),
      user(ts, R"([{"type":"text"},"tool_result",[{"type":"tool_result"}]])"),
      user(ts, R"([ { "type" : "tool_result" , "content" : [ { "type" : "text" } ] } ] )"),
      R"({"timestamp":")" + ts + R"(","type":"user","message":{"content":[{"type":"tool_result"}],"content":"again"}})",
      R"({"timestamp":")" + ts + R"(","type":"user","message":{"c\u006fntent":[{"type":"tool_result"}]}})",
      R"({"timestamp":")" + ts + R"(","type":"user","message":[{"content":[{"type":"tool_result"}]}]})",
      R"({"timestamp":")" + ts + R"(","type":"user","message":{"content":[{"type":"tool_result"}]},"message":{"content":"b"}})",
      user(ts, R"("x")") + " trailing",
      user(old, R"("x")") + " trailing",
      "\xEF\xBB\xBF" + user(ts, R"("after a byte order mark")"),
      user(ts, R"("cut off)"),
      R"({"timestamp":")" + ts + R"(","type":"user","message":{"content":"a"}},)",
      R"({"timestamp":")" + ts + R"(","type":"user","message":{"content":"a")",
      "{}",
      "",
      "   ",
      "not json",
      "[1,2]",
      "{\"timestamp\":\"" + ts + "\",\"type\":\"user\",\"message\":{\"content\":\"bad \xFF byte\"}}",
      user(ts, R"("crlf )" + id + R"(")") + "\r",
      user(ts, R"("tab	and control )" + id + R"(")"),
  };
}

// Forty rounds of tricky lines, each round's stamps one second apart with a .5 fraction; the old
// stamp lies a second before CUTOFF's second.
TEST_F(Excerpt, SameCutAsParsingEveryLineInOrder) {
  std::string text;
  for (int n = 0; n < 40; ++n) {
    const std::string ts = fmt::format("2024-04-20T08:{:02}:{:02}.5Z", n / 60 % 60, n % 60);
    for (const auto& line : tricky_lines(n, ts, "2024-04-20T07:59:59Z")) text += line + "\n";
    // Lines longer than a read block (one of them several blocks long), a kept one and a dropped one.
    if (n % 29 == 0) text += user(ts, "\"" + std::string(n == 29 ? 300000 : 70000 + n, 'y') + "\"") + "\n";
    if (n % 23 == 0) text += user(ts, R"([{"type":"tool_result","content":")" + std::string(90000, 'z') + "\"}]") + "\n";
  }
  const std::string unterminated = user("2024-04-20T09:00:00Z", R"("unterminated")");
  const std::int64_t s = CUTOFF.seconds;
  // The cutoffs run from just before every new stamp to past all of them. The middle pair sits on
  // each side of round 30's .5 stamp, so that line is kept under the first and dropped under the
  // second.
  for (const common::PreciseTime cutoff : {common::PreciseTime{s - 1, 999'999'999}, CUTOFF,
                                           common::PreciseTime{s + 30, 499'999'999}, common::PreciseTime{s + 30, 500'000'000},
                                           common::PreciseTime{s + 3600, 999'999'999}}) {
    PlainCut cut = plain_cut(text, cutoff);
    // Runs false before true: the unterminated line is added to the reference only after the
    // terminated runs, and stays in cut for the rest of this cutoff.
    for (const bool ends_unterminated : {false, true}) {
      if (ends_unterminated && plainly_kept(unterminated, cutoff)) cut.kept.push_back(unterminated);
      write_file(transcript(), ends_unterminated ? text + unterminated : text);
      // The budgets range from keeping nothing, through cuts inside and across the long lines, to
      // one far above the whole file.
      for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{200}, std::uint64_t{5000},
                                         std::uint64_t{100000}, std::uint64_t{1} << 40}) {
        const auto [want_stats, want_text] = plain_excerpt(cut, budget);
        const auto got = zelk::extract_excerpt(transcript(), excerpt(), cutoff, budget);
        const auto where = fmt::format("cutoff {}.{} budget {} unterminated {}", cutoff.seconds, cutoff.nanos, budget,
                                       ends_unterminated);
        ASSERT_TRUE(got.has_value()) << where;
        EXPECT_EQ(*got, want_stats) << where;
        EXPECT_EQ(read_file(excerpt()), want_text) << where;
      }
    }
  }
  // The fixture reaches every branch: lines are kept, and some are not text.
  const PlainCut all = plain_cut(text, common::PreciseTime{s - 1, 999'999'999});
  EXPECT_GT(all.kept.size(), 0u);
  EXPECT_GT(all.unreadable, 0u);
}

// Checks the exact argument list and that the environment drops ZELK_SESSION_ID and sets
// ZELK_ECHO_COMMUNE to 1 exactly once, with the guard cleared beforehand.
TEST(HaikuCmd, FifteenArgumentsTheStoreAsCwdAndAGuardedEnvironment) {
  test_support::ScopedEnv session("ZELK_SESSION_ID", "abc");
  test_support::ScopedEnv guard("ZELK_ECHO_COMMUNE", std::nullopt);
  const auto cmd = zelk::build_haiku_cmd("/d", "/d", "/j");
  EXPECT_EQ(cmd.program, "claude");
  EXPECT_EQ(cmd.cwd, fs::path("/d"));
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                                "--no-session-persistence", "--disable-slash-commands",
                                                "--allowed-tools",
                                                "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                                                "--add-dir", "/d", "--add-dir", "/j"}));
  // The allowed-tools list, 64 characters, travels as one argument rather than split on its
  // spaces.
  EXPECT_EQ(cmd.args[10].size(), 64u);
  int guards = 0;
  for (const auto& [name, value] : cmd.env) {
    EXPECT_NE(name, "ZELK_SESSION_ID");
    if (name == "ZELK_ECHO_COMMUNE") {
      ++guards;
      EXPECT_EQ(value, "1");
    }
  }
  EXPECT_EQ(guards, 1);
}

// Accepted only with exit code 0 and a single JSON value whose is_error is not true and whose
// string result holds a live-context or project-context tag. The accepted value is that result
// text.
TEST(HaikuAnswer, OnlyACleanTaggedResultIsAccepted) {
  struct Case {
    int exit_code;
    std::string out;
    bool accepted;
  };
  const std::string tagged = R"({"type":"result","subtype":"success","is_error":false,"result":"<live-context>L</live-context>"})";
  for (const auto& c : std::vector<Case>{
           {0, tagged, true},
           {0, R"({"type":"result","result":"x <project-context>P</project-context>"})", true},
           {1, tagged, false},
           {1, R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})", false},
           {0, R"({"type":"result","subtype":"success","is_error":true,"result":"<live-context>L</live-context>"})", false},
           {0, "", false},
           {0, "<live-context>not json</live-context>", false},
           {0, R"({"type":"result","result":"plain prose without any tags"})", false},
           {0, R"({"type":"result","result":42})", false},
           {0, tagged + "\n" + tagged, false},
       }) {
    EXPECT_EQ(zelk::accept_haiku_answer(c.exit_code, c.out).has_value(), c.accepted) << c.exit_code << " " << c.out;
  }
  EXPECT_EQ(zelk::accept_haiku_answer(0, tagged).value(), "<live-context>L</live-context>");
}

TEST(HaikuRun, ARunThatHangsIsEndedAtTheTimeOut) {
  test_support::TempDir tools;
  test_support::StandInClaude claude(tools.path());
  test_support::StandInClaude::Reply slow;
  slow.delay = "60";
  claude.set_default(slow);
  auto cmd = zelk::build_haiku_cmd(tools.path(), "a", "b");
  cmd.program = (claude.bin_dir() / "claude").string();
  // Long enough for the stand-in to record its input on a loaded machine, far short of its delay.
  auto r = zelk::run_haiku(cmd, "prompt", std::chrono::milliseconds(3000));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  ASSERT_EQ(claude.calls().size(), 1u);
  EXPECT_EQ(claude.calls()[0].stdin_text, "prompt");
  EXPECT_FALSE(claude.calls()[0].finished);
}

// Bodies come back raw, whitespace and empty ones included, in order. A tag left open at the end
// gives nothing.
TEST(Briefs, EveryBriefBodyInOrderUnchanged) {
  EXPECT_EQ(zelk::extract_briefs("<brief>first</brief> x <brief> second\n</brief><brief></brief><brief>open"),
            (std::vector<std::string>{"first", " second\n", ""}));
  EXPECT_TRUE(zelk::extract_briefs("<live-context>L</live-context>").empty());
}

// Stamp fields that are nullopt leave their attributes out entirely. &, <, >, and " are escaped in
// the note and body, and a newline in the body becomes <br>.
TEST(EchoCommuneEnvelope, ExactFormAndEscaping) {
  const common::Stamp full{"m", "p", "main", "abc", "s"};
  EXPECT_EQ(zelk::compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", full, "Brief", "hello"),
            R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" machine="m" )"
            R"(project="p" branch="main" head_sha="abc" head_subject="s" note="Brief">hello</EVENT>)");
  const common::Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const auto e = zelk::compose_echo_commune("a-psyche", "t", bare, "a\"b", "a&b<c>d\"e\nf</EVENT>");
  EXPECT_EQ(e, R"(<EVENT type="echo_commune" from="a-psyche" timestamp="t" machine="m" project="p" note="a&quot;b">)"
               R"(a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>)");
}

// For each brief the psyche gets the envelope first, then Self gets the same envelope from the
// psyche. With forward false only the psyche gets it.
TEST(Dispatch, PsycheThenSelfPerBriefWithOneEnvelope) {
  struct Delivery {
    std::string sink, target, from, body;
  };
  std::vector<Delivery> seen;
  const common::Stamp stamp{"m", "p", "b", "sha", "subj"};
  auto run = [&](const std::vector<std::string>& briefs, bool forward) {
    seen.clear();
    zelk::dispatch_commune_markers(
        "alpha", "alpha-psyche", briefs, "T", stamp, forward,
        [&](std::string_view t, std::string_view b) { seen.push_back({"psyche", std::string(t), "", std::string(b)}); },
        [&](std::string_view t, std::string_view f, std::string_view b) {
          seen.push_back({"self", std::string(t), std::string(f), std::string(b)});
        });
  };
  run({"first", "second"}, true);
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> order = {"psyche", "self", "psyche", "self"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i].sink, order[i]);
  EXPECT_EQ(seen[0].target, "alpha-psyche");
  EXPECT_EQ(seen[1].target, "alpha");
  EXPECT_EQ(seen[1].from, "alpha-psyche");
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(seen[0].body, zelk::compose_echo_commune("alpha-psyche", "T", stamp, zelk::ECHO_COMMUNE_NOTE, "first"));
  EXPECT_TRUE(seen[2].body.ends_with(">second</EVENT>"));

  run({"hello"}, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sink, "psyche");
  // Only the empty brief is skipped; the blank one is still delivered.
  run({"", " "}, false);
  ASSERT_EQ(seen.size(), 1u) << "an empty brief is passed over, a blank one is not";
  EXPECT_TRUE(seen[0].body.ends_with("> </EVENT>"));
}

class Routing : public ::testing::Test {
 protected:
  // Makes dir a fresh git repository on branch main and returns it.
  static fs::path make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    test_support::git_out({"init", "-q", "-b", "main"}, dir);
    return dir;
  }
  fs::path live_file(const std::string& id = "alpha") const {
    return store_.root() / "agents" / id / "live_context.md";
  }
  // The project folder is named proj, after the repository made below, which is also the working
  // directory.
  fs::path project_file(const std::string& id = "alpha") const { return store_.root() / "projects" / "proj" / (id + ".md"); }
  // Subjects of the last five commits, newest first; a failing git yields an empty string.
  std::string log(const fs::path& worktree) const {
    auto r = test_support::run_git({"log", "--format=%s", "-n", "5"}, worktree);
    return r.exit_code == 0 ? r.out : "";
  }

  // Declaration order is the build order: project_ uses store_.tmp(), and cwd_ moves into
  // project_, so these three must stay in this order.
  test_support::TrackedStoreEnv store_;
  fs::path project_ = make_repo(store_.tmp() / "proj");
  test_support::ScopedCwd cwd_{project_};
};

// Each slice goes to its own file with its own commit subject of id, slice name and the run id
// given.
TEST_F(Routing, BothSlicesAreWrittenAndCommittedWithTheirSubjects) {
  ASSERT_TRUE(zelk::route_two_slice("alpha",
                                    "<live-context>AGENT BODY MARKER</live-context>"
                                    "<project-context>PROJECT BODY MARKER</project-context>",
                                    "echo", "12345678-aaaa-bbbb-cccc-1234567890ab"));
  EXPECT_EQ(read_file(live_file()), "AGENT BODY MARKER");
  EXPECT_EQ(read_file(project_file()), "PROJECT BODY MARKER");
  EXPECT_EQ(log(live_file().parent_path()),
            "echo: alpha live_context \u2014 12345678-aaaa-bbbb-cccc-1234567890ab\ninit: tracked seed\n");
  EXPECT_EQ(log(project_file().parent_path()),
            "echo: alpha project_context \u2014 12345678-aaaa-bbbb-cccc-1234567890ab\ninit: tracked seed\n");

  // The same answer again changes nothing and makes no empty commit.
  ASSERT_TRUE(zelk::route_two_slice("alpha", "<live-context>AGENT BODY MARKER</live-context>", "echo", "again"));
  // Two commits, the seed and the first routing, so the repeat committed nothing.
  EXPECT_EQ(test_support::git_out({"rev-list", "--count", "HEAD"}, live_file().parent_path()), "2");
}

// Untagged prose is trimmed and taken as the live slice. A blank live tag or an empty answer
// leaves the old file, while an empty tag with no old file writes an empty one. The old front
// matter is kept unless the new body brings its own.
TEST_F(Routing, SliceCasesAndTheFilesTheyLeave) {
  struct Case {
    std::string answer;
    std::optional<std::string> live_before;
    std::optional<std::string> live_after;  // nothing: no file
    bool project_written;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"<live-context>only live</live-context>", std::nullopt, "only live", false},
           {"<project-context>P</project-context>", "kept\n", "kept\n", true},
           {"  plain prose without any tags  ", std::nullopt, "plain prose without any tags", false},
           {"<live-context>  </live-context>", "precious\n", "precious\n", false},
           {"", "precious\n", "precious\n", false},
           {"<live-context></live-context>", std::nullopt, "", false},
           {"<live-context>new body</live-context>", "---\nmachine: m\nproject: p\n---\nold body\n",
            "---\nmachine: m\nproject: p\n---\nnew body", false},
           {"<live-context>---\nmachine: n\nproject: q\n---\nnew</live-context>", "---\nmachine: m\nproject: p\n---\nold\n",
            "---\nmachine: n\nproject: q\n---\nnew", false},
       }) {
    const std::string id = "agent" + std::to_string(++n);
    if (c.live_before) write_file(live_file(id), *c.live_before);
    ASSERT_TRUE(zelk::route_two_slice(id, c.answer, "echo", "s")) << c.answer;
    if (c.live_after) {
      EXPECT_EQ(read_file(live_file(id)), *c.live_after) << c.answer;
    } else {
      EXPECT_FALSE(fs::exists(live_file(id))) << c.answer;
    }
    EXPECT_EQ(fs::exists(project_file(id)), c.project_written) << c.answer;
  }
}

// An answer routed with the contexts it was made from replaces no file that holds something else by
// then (another writer came in between): a changed live context keeps the whole answer out, a changed
// project context keeps its own file while the live slice goes in. An answer both files hold already
// stores nothing new.
TEST_F(Routing, AnAnswerReplacesNoContextThatChangedSinceItWasMade) {
  struct Case {
    std::string what;
    std::optional<std::string> live_seen, live_now;  // nothing: no file
    std::optional<std::string> project_seen, project_now;
    zelk::RouteOutcome outcome;
    std::string live_after;
    std::optional<std::string> project_after;
  };
  const std::string answer = "<live-context>ANSWER LIVE</live-context><project-context>ANSWER PROJECT</project-context>";
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"unchanged", "old live", "old live", "old project", "old project", zelk::RouteOutcome::Stored,
            "ANSWER LIVE", "ANSWER PROJECT"},
           {"none before and none now", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            zelk::RouteOutcome::Stored, "ANSWER LIVE", "ANSWER PROJECT"},
           {"live rewritten", "old live", "final words", "old project", "old project",
            zelk::RouteOutcome::ContextChanged, "final words", "old project"},
           {"live written first by another", std::nullopt, "final words", std::nullopt, std::nullopt,
            zelk::RouteOutcome::ContextChanged, "final words", std::nullopt},
           {"live appended to", "old live", "old live\n\n## Pending Signoff\nbye\n", std::nullopt, std::nullopt,
            zelk::RouteOutcome::ContextChanged, "old live\n\n## Pending Signoff\nbye\n", std::nullopt},
           {"project rewritten", "old live", "old live", "old project", "their project",
            zelk::RouteOutcome::ContextChanged, "ANSWER LIVE", "their project"},
           {"both held what it says", "ANSWER LIVE", "ANSWER LIVE", "ANSWER PROJECT", "ANSWER PROJECT",
            zelk::RouteOutcome::Unchanged, "ANSWER LIVE", "ANSWER PROJECT"},
       }) {
    // Each case uses its own agent id, so files and commits from earlier cases play no part.
    SCOPED_TRACE(c.what);
    const std::string id = "agent" + std::to_string(++n);
    const auto put = [&](const fs::path& file, const std::optional<std::string>& text) {
      if (text) {
        write_file(file, *text);
      } else {
        fs::remove(file);
      }
    };
    put(live_file(id), c.live_seen);
    put(project_file(id), c.project_seen);
    // Snapshots both files as they were when the answer was made; they are then changed to the
    // "now" contents before routing.
    const zelk::ContextSeen seen = zelk::read_context_seen(id);
    EXPECT_EQ(seen, (zelk::ContextSeen{c.live_seen, c.project_seen}));
    put(live_file(id), c.live_now);
    put(project_file(id), c.project_now);

    const auto routed = zelk::route_two_slice(id, answer, "echo", "s", seen);
    ASSERT_TRUE(routed.has_value()) << routed.error().message;
    EXPECT_EQ(*routed, c.outcome);
    EXPECT_EQ(read_file(live_file(id)), c.live_after);
    if (c.project_after) {
      EXPECT_EQ(read_file(project_file(id)), *c.project_after);
    } else {
      EXPECT_FALSE(fs::exists(project_file(id)));
    }
    // A commit is expected only where the answer's live slice went in and the outcome is not
    // Unchanged. find returning 0 means the newest subject is the echo commit.
    const bool committed = c.live_after == "ANSWER LIVE" && c.outcome != zelk::RouteOutcome::Unchanged;
    EXPECT_EQ(log(live_file(id).parent_path()).find("echo: " + id), committed ? 0u : std::string::npos);
  }
}

// An empty id fails before anything is written: not even the agents folder is made.
TEST_F(Routing, AnEmptyIdIsTheOnlyError) {
  auto r = zelk::route_two_slice("", "<live-context>x</live-context>", "echo", "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "route_two_slice: empty self_id");
  EXPECT_FALSE(fs::exists(store_.root() / "agents"));
}

}  // namespace
