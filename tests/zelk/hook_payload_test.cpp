/*
 * Tests the hook-input side of zelk: parsing a hook's JSON payload into HookPayload, reading
 * chosen string keys with payload_strings, reading a stream under a byte cap, and finding where
 * the first JSON value ends. It also tests reading hook input through an InputReader with
 * deadlines. It checks the single JSON line written back as the hook's answer and the event name
 * that line carries. ScriptedInput stands in for the real input, so a test can script pieces, an
 * end of input or a stream left open, and record each deadline the reader is given.
 */
#include "zelk/hook_payload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using zelk::HookPayload;

TEST(HookPayload, ReadsTheKeysItKnows) {
  // Keys are read from the top level; transcript_path, cwd and tool_input are present here but not
  // checked.
  auto p = zelk::parse_hook_payload(
      R"({"session_id":"s-1","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"PreToolUse",)"
      R"("agent_id":"a-9","tool_input":{"command":"ls"},"notification_type":"idle_prompt"})");
  EXPECT_EQ(p.session_id, "s-1");
  EXPECT_EQ(p.hook_event_name, "PreToolUse");
  EXPECT_EQ(p.agent_id, "a-9");
  EXPECT_EQ(p.notification_type, "idle_prompt");
}

// What a tool's input holds is the tool's business: keys repeated there, or very many of them, leave the
// hook's own keys readable.
TEST(HookPayload, NestedValuesAreCheckedOnlyToBeJson) {
  // Builds a tool_input with 50000 keys, each holding a one-element array, to show that a very
  // wide nested object still parses.
  std::string many = R"({"session_id":"s-1","tool_input":{)";
  for (int i = 0; i < 50000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[1]";
  many += "}}";
  // The three inputs are a repeated key inside tool_input, the name session_id repeated inside a
  // nested array, and the very wide object; in each, the top-level session_id stays s-1.
  for (const std::string& text : {std::string(R"({"tool_input":{"a":1,"a":2},"session_id":"s-1"})"),
                                  std::string(R"({"session_id":"s-1","x":[{"session_id":"other"}]})"), many}) {
    EXPECT_EQ(zelk::parse_hook_payload(text).session_id, "s-1") << text.substr(0, 80);
  }
}

TEST(HookPayload, AnythingElseReadsAsAbsent) {
  // 200 opening brackets then 200 closing ones make JSON that is well formed but, going by the
  // "too deep" case, nested deeper than the parser accepts.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // Each case must leave every key absent: the text is not a JSON object, session_id is not a
  // non-empty string, or the document breaks a rule such as no duplicate top-level keys, no
  // byte-order mark, no trailing text and no NUL. The NUL case passes a length of 20 so the string
  // keeps the 18 bytes of the object, the NUL and the x; without it the literal would stop at the
  // NUL.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"white space", " \n\t"},
      {"not JSON", "not json"},
      {"null", "null"},
      {"array", R"(["session_id","s"])"},
      {"string", R"("s")"},
      {"number", "42"},
      {"cut short", R"({"session_id":"s")"},
      {"number id", R"({"session_id":123})"},
      {"null id", R"({"session_id":null})"},
      {"empty id", R"({"session_id":""})"},
      {"object id", R"({"session_id":{"x":"s"}})"},
      {"duplicate key", R"({"session_id":"a","session_id":"b"})"},
      {"not UTF-8", "{\"session_id\":\"\xff\xfe\"}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"session_id\":\"s\"}"},
      {"trailing text", R"({"session_id":"s"} }})"},
      {"NUL inside", std::string("{\"session_id\":\"s\"}\0x", 20)},
      {"too deep", R"({"session_id":"s","x":)" + deep + "}"},
      {"single quotes", "{'session_id':'s'}"},
  };
  for (const auto& [what, text] : cases) {
    HookPayload p = zelk::parse_hook_payload(text);
    // agent_id is checked alongside session_id to show that a rejected payload leaves every field
    // absent, not just the one that failed.
    EXPECT_EQ(p.session_id, std::nullopt) << what;
    EXPECT_EQ(p.agent_id, std::nullopt) << what;
  }
}

// A step reads its own keys only: what other keys hold never makes the payload unreadable for it, and
// a bad value of one of its keys makes all of them absent.
TEST(HookPayload, EachStepReadsItsOwnKeys) {
  using Values = std::vector<std::optional<std::string>>;
  // A nullopt expectation means the whole call gives nothing. Otherwise the values come back in
  // the order the keys were asked for, with absent or null keys as nullopt and an empty string
  // kept as empty. Only duplicates of an asked key at the top level fail the call; duplicates of
  // other keys, or of nested keys, do not.
  const std::vector<std::pair<std::string, std::optional<Values>>> cases = {
      {R"({"source":"startup"})", Values{"startup", std::nullopt}},
      {R"({"source":"startup","agent_type":null})", Values{"startup", std::nullopt}},
      {R"({"source":"","agent_type":"psyche"})", Values{"", "psyche"}},
      {R"({"source":"clear","session_id":5,"session_id":[1],"x":{"y":{}}})", Values{"clear", std::nullopt}},
      {R"({"source":"startup","agent_type":5})", std::nullopt},
      {R"({"source":{"a":"startup"}})", std::nullopt},
      {R"({"source":"startup","source":"startup"})", std::nullopt},
      {R"({"x":{"source":"a","source":"b"},"source":"clear"})", Values{"clear", std::nullopt}},
      {R"(["source","startup"])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{\"source\":\"\xff\"}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(zelk::payload_strings(text, {"source", "agent_type"}), expected) << text;
  }
}

// With 200000 bytes in the file, a cap equal to the size returns them all, while a cap one byte
// smaller returns nullopt rather than a cut copy.
TEST(HookPayload, StdinBeyondTheCapIsDroppedWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string text(200000, 'x');
  std::fwrite(text.data(), 1, text.size(), f);
  // Rewinding lets the second call read the same bytes from the start.
  std::rewind(f);
  EXPECT_EQ(zelk::read_all_capped(f, text.size()), text);
  std::rewind(f);
  EXPECT_EQ(zelk::read_all_capped(f, text.size() - 1), std::nullopt);
  // The whole input was read, not left for the writer to block on.
  EXPECT_NE(std::feof(f), 0);
  std::fclose(f);
}

// FirstJsonValueEnd is fed the input piece by piece, and done() says whether a complete first
// value has been seen. Some splits fall between tokens and one falls inside a string, so the
// scanner's state must carry across feeds. A bare number or literal is never done, since only the
// end of input could close it.
TEST(HookInput, TheFirstJsonValueEndsWhereItsBracketsClose) {
  struct Case {
    std::vector<std::string> pieces;
    bool whole;
  };
  const std::vector<Case> cases = {
      {{R"({"session_id":"S"})"}, true},
      {{"  \n{", R"("a":[1,{"b":"}"}],)", R"("c":"\"}"})"}, true},  // brackets inside strings do not count
      {{R"({"a":"x\\")", "}"}, true},                                 // an escaped backslash ends the escape
      {{R"({"a":"x\")", "}"}, false},                                  // an escaped quote does not end the text
      {{R"({"a":{"b":1})"}, false},
      {{R"(["a",)", R"("b"])"}, true},
      {{R"("text")"}, true},
      {{"12"}, false},  // a number ends only with the input
      {{"nul"}, false},
      {{"", " \t\r\n"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // A fresh scanner for each case, so no string or bracket state leaks between cases.
    zelk::FirstJsonValueEnd end;
    std::string all;
    for (const auto& piece : c.pieces) {
      end.feed(piece);
      all += piece;
    }
    EXPECT_EQ(end.done(), c.whole) << all;
  }
}

// An input read from pieces given one at a time; past them, the end of the input, or, when the input
// stays open, the deadline. Each call's deadline is kept.
struct ScriptedInput {
  // Pieces handed out in order, one per call; next is the index of the next piece to hand out.
  std::vector<std::string> pieces;
  bool stays_open = false;
  std::size_t next = 0;
  // Every deadline passed to the reader, in call order, for the tests to compare with
  // HOOK_INPUT_WAIT and HOOK_INPUT_GRACE.
  std::vector<std::chrono::steady_clock::time_point> deadlines;

  zelk::InputReader reader() {
    // The lambda captures this, so the ScriptedInput must outlive the reader it returns, as it
    // does in each test below.
    return [this](std::span<char> into, std::chrono::steady_clock::time_point deadline)
               -> common::Result<std::optional<std::size_t>> {
      deadlines.push_back(deadline);
      // Once the pieces run out, nullopt stands for the deadline passing with the input still
      // open, and a count of 0 stands for the end of input.
      if (next == pieces.size()) {
        if (stays_open) return std::nullopt;
        return std::size_t{0};
      }
      const std::string& piece = pieces[next++];
      // Each piece is copied to the start of the buffer and its length returned, like a read of
      // that many bytes.
      std::copy(piece.begin(), piece.end(), into.begin());
      return piece.size();
    };
  }
};

TEST(HookInput, ReadsToTheEndOrBrieflyPastTheFirstValue) {
  using std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool stays_open;
    std::optional<std::string> want;
    bool waits_briefly;  // the last wait is the short one after a whole value
  };
  // With the cap of 16 used below, the two 9-byte pieces make 18 bytes, so that case gives
  // nullopt. Text past a whole first value, like the trailing x, is still returned whole for the
  // parser to reject.
  const std::vector<Case> cases = {
      {"closed after the payload", {R"({"a":)", R"("b"})"}, false, R"({"a":"b"})", true},
      {"left open after the payload", {R"({"a":"b"})"}, true, R"({"a":"b"})", true},
      {"more after the value is kept for the parser to judge", {R"({"a":1} x)"}, false, R"({"a":1} x)", true},
      {"left open with half a payload", {R"({"a":)"}, true, R"({"a":)", false},
      {"left open with nothing", {}, true, "", false},
      {"closed at once", {}, false, "", false},
      {"over the cap", {"123456789", "123456789"}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScriptedInput input;
    input.pieces = c.pieces;
    input.stays_open = c.stays_open;
    const auto before = steady_clock::now();
    // The second argument is the byte cap; each scripted piece here is within it.
    EXPECT_EQ(zelk::read_hook_input(input.reader(), 16), c.want) << c.what;
    ASSERT_FALSE(input.deadlines.empty());
    // The first deadline lies HOOK_INPUT_WAIT after the call began: no earlier than the start plus
    // the wait, and no later than now plus the wait.
    EXPECT_LE(input.deadlines.front(), steady_clock::now() + zelk::HOOK_INPUT_WAIT) << c.what;
    EXPECT_GE(input.deadlines.front(), before + zelk::HOOK_INPUT_WAIT) << c.what;
    // After a whole value the reader waits only HOOK_INPUT_GRACE more, so its last deadline is at
    // most that far past now.
    if (c.waits_briefly) {
      EXPECT_LE(input.deadlines.back(), steady_clock::now() + zelk::HOOK_INPUT_GRACE) << c.what;
    }
  }
}

// A read error is not passed on: read_hook_input gives nullopt, the same result as an input over
// the cap.
TEST(HookInput, AReadFailureReadsAsNoPayload) {
  auto failing = [](std::span<char>, std::chrono::steady_clock::time_point)
      -> common::Result<std::optional<std::size_t>> { return common::fail("Failed to read the input: EIO"); };
  EXPECT_EQ(zelk::read_hook_input(failing), std::nullopt);
}

// The answer is one line of JSON ending in a newline, with the context text escaped: the newline
// inside it becomes \n and each quote becomes \".
TEST(HookPayload, ContextLine) {
  EXPECT_EQ(zelk::hook_context_line("PreToolUse", "<zelk_messages>\n\"x\"</zelk_messages>"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":"
            "\"<zelk_messages>\\n\\\"x\\\"</zelk_messages>\"}}\n");
  // Bytes that are not UTF-8 still give a line of valid JSON.
  auto line = zelk::hook_context_line("UserPromptSubmit", "a\xff");
  ASSERT_TRUE(line.ends_with("\n"));
  // The trailing newline is cut off before the strict parse, which shows that the rest is a single
  // valid JSON value.
  EXPECT_TRUE(common::parse_json_strict(line.substr(0, line.size() - 1)));
}

// The payload's event name is used when it is one that takes context, here PostToolUse. The given
// default is used when the name is absent, is Stop, or differs only in letter case.
TEST(HookPayload, AnswerCarriesAnEventThatTakesContext) {
  HookPayload p;
  EXPECT_EQ(zelk::answer_event_name(p, "PreToolUse"), "PreToolUse");
  p.hook_event_name = "PostToolUse";
  EXPECT_EQ(zelk::answer_event_name(p, "PreToolUse"), "PostToolUse");
  p.hook_event_name = "Stop";
  EXPECT_EQ(zelk::answer_event_name(p, "PreToolUse"), "PreToolUse");
  p.hook_event_name = "pretooluse";
  EXPECT_EQ(zelk::answer_event_name(p, "UserPromptSubmit"), "UserPromptSubmit");
}

}  // namespace
