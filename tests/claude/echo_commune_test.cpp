// The echo commune's excerpt cut from a transcript that the real host wrote for a whole turn against the
// loopback model: a prompt, a Bash tool call with its result, and a final text.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;
using nlohmann::json;
using test_support::lines_of;
using test_support::read_file;

// The kinds of content items a transcript line carries ("text", "tool_use", ...), or "string" for a
// plain text content.
std::vector<std::string> item_kinds(const json& line) {
  std::vector<std::string> kinds;
  const json* content = line.contains("message") && line["message"].is_object() && line["message"].contains("content")
                            ? &line["message"]["content"]
                            : nullptr;
  if (content == nullptr) return kinds;
  if (content->is_string()) kinds.push_back("string");
  if (content->is_array()) {
    for (const auto& item : *content) kinds.push_back(item.value("type", "?"));
  }
  return kinds;
}

TEST(EchoCommuneOnARealTranscript, KeepsThePromptAndTheFinalTextAndNoToolTraffic) {
  const Cli cli = find_cli();
  if (!cli.claude) GTEST_SKIP() << cli.why_not;
  Host host(*cli.claude);
  FakeModel model({{"Bash", {{"command", "echo hi"}, {"description", "say hi"}}}});
  host.use_model(model);
  const std::string session = new_session_id();
  auto turn = host.run({"--session-id", session, "--allowedTools", "Bash"}, {}, "please say hi");
  ASSERT_EQ(turn.exit_code, 0) << turn.out << turn.err;
  const fs::path transcript = host.transcript_path(session);
  ASSERT_FALSE(transcript.empty());
  const auto all = lines_of(read_file(transcript));

  // The stand-in model of the commune holds its answer until the test has read the excerpt.
  test_support::TempDir tools;
  test_support::StandInClaude haiku(tools.path());
  haiku.set_default({.out = R"({"type":"result","is_error":false,"result":"<live-context>said hi</live-context>"})",
                     .delay = "1"});
  EnvMap env = host.env();
  env["PATH"] = haiku.path_value();
  test_support::BackgroundProcess run({test_support::zelk_binary(), "_echo-commune", "--force", session, "alpha",
                                       "alpha-psyche"},
                                      env, host.project());
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(tools / "stand-in" / "calls" / "1" / "stdin"); },
                                       std::chrono::seconds(60)));
  std::string excerpt;
  for (const auto& e : fs::directory_iterator(host.qev_home() / "psyches" / "tracked")) {
    if (e.path().filename().string().starts_with("echo-input-")) excerpt = read_file(e.path());
  }
  ASSERT_EQ(run.wait(std::chrono::seconds(120)), 0) << run.stderr_text();
  const auto kept = lines_of(excerpt);

  // Every kept line is a transcript line, unchanged and in order; the prompt and the final text are
  // among them, tool calls, tool results and bookkeeping lines are not.
  std::size_t at = 0;
  bool prompt = false, final_text = false;
  for (const auto& line : kept) {
    while (at < all.size() && all[at] != line) ++at;
    ASSERT_LT(at, all.size()) << "not a transcript line, or out of order: " << line;
    const json j = json::parse(line);
    const auto kinds = item_kinds(j);
    for (const auto& k : kinds) {
      EXPECT_NE(k, "tool_use") << line;
      EXPECT_NE(k, "tool_result") << line;
    }
    EXPECT_TRUE(j["type"] == "user" || j["type"] == "assistant") << line;
    prompt = prompt || (j["type"] == "user" && line.find("please say hi") != std::string::npos);
    final_text = final_text || (j["type"] == "assistant" && line.find("\"done\"") != std::string::npos);
  }
  EXPECT_TRUE(prompt) << excerpt;
  EXPECT_TRUE(final_text) << excerpt;

  // The transcript did hold the tool traffic that was left out.
  int tool_lines = 0;
  for (const auto& line : all) {
    for (const auto& k : item_kinds(json::parse(line, nullptr, false))) tool_lines += k == "tool_use" || k == "tool_result";
  }
  EXPECT_GE(tool_lines, 2);
  EXPECT_EQ(haiku.calls().at(0).args.at(14), transcript.parent_path().string());
  EXPECT_EQ(read_file(host.qev_home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md"), "said hi");
}

// The real CLI as the commune's model runner, offline and not logged in: it takes the fifteen arguments,
// answers with its error object and exit 1, and nothing of the agent changes.
TEST(EchoCommuneOnARealTranscript, TheRealCliNotLoggedInChangesNothing) {
  const Cli cli = find_cli();
  if (!cli.claude) GTEST_SKIP() << cli.why_not;
  Host host(*cli.claude);
  FakeModel model({});
  host.use_model(model);
  const std::string session = new_session_id();
  ASSERT_EQ(host.run({"--session-id", session}).exit_code, 0);

  test_support::TempDir tools;
  fs::create_directories(tools / "bin");
  fs::create_symlink(*cli.claude, tools / "bin" / "claude");
  EnvMap env = host.env();
  env["PATH"] = (tools / "bin").string() + ":" + env["PATH"];
  env.erase("ANTHROPIC_API_KEY");
  env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
  auto r = test_support::run_process({test_support::zelk_binary(), "_echo-commune", "--force", session, "alpha",
                                      "alpha-psyche"},
                                     "", env, host.project());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("the model run exited with 1: Not logged in"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(host.qev_home() / "psyches" / "tracked" / "agents"));
  EXPECT_FALSE(fs::exists(host.qev_home() / "zelkery" / "alpha" / ".last-commune-epoch"));
  EXPECT_FALSE(fs::exists(host.project() / ".claude" / "LIVE_AGENT_IDS.json"));
}

}  // namespace
