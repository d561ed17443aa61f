#include "zelk/hook_payload.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using zelk::HookPayload;

TEST(HookPayload, ReadsTheKeysItKnows) {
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
  std::string many = R"({"session_id":"s-1","tool_input":{)";
  for (int i = 0; i < 50000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[1]";
  many += "}}";
  for (const std::string& text : {std::string(R"({"tool_input":{"a":1,"a":2},"session_id":"s-1"})"),
                                  std::string(R"({"session_id":"s-1","x":[{"session_id":"other"}]})"), many}) {
    EXPECT_EQ(zelk::parse_hook_payload(text).session_id, "s-1") << text.substr(0, 80);
  }
}

TEST(HookPayload, AnythingElseReadsAsAbsent) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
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
    EXPECT_EQ(p.session_id, std::nullopt) << what;
    EXPECT_EQ(p.agent_id, std::nullopt) << what;
  }
}

// A step reads its own keys only: what other keys hold never makes the payload unreadable for it, and
// a bad value of one of its keys makes all of them absent.
TEST(HookPayload, EachStepReadsItsOwnKeys) {
  using Values = std::vector<std::optional<std::string>>;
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

TEST(HookPayload, StdinBeyondTheCapIsDroppedWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string text(200000, 'x');
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  EXPECT_EQ(zelk::read_all_capped(f, text.size()), text);
  std::rewind(f);
  EXPECT_EQ(zelk::read_all_capped(f, text.size() - 1), std::nullopt);
  // The whole input was read, not left for the writer to block on.
  EXPECT_NE(std::feof(f), 0);
  std::fclose(f);
}

TEST(HookPayload, ContextLine) {
  EXPECT_EQ(zelk::hook_context_line("PreToolUse", "<zelk_messages>\n\"x\"</zelk_messages>"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":"
            "\"<zelk_messages>\\n\\\"x\\\"</zelk_messages>\"}}\n");
  // Bytes that are not UTF-8 still give a line of valid JSON.
  auto line = zelk::hook_context_line("UserPromptSubmit", "a\xff");
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_TRUE(common::parse_json_strict(line.substr(0, line.size() - 1)));
}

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
