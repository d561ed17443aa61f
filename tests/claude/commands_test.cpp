// The plugin as a user meets it under the host: its slash commands, the picker that takes a stored live
// agent up, the end of a session, and the primer of a new installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "support/test_support.hpp"

// Named, not anonymous: the unity build puts this file beside the other host tests.
namespace plugin_commands {

namespace fs = std::filesystem;
using namespace claude_host;
using nlohmann::json;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(90);

// Every text a model request gives the model besides its own earlier answers (typed text, what commands
// and hooks added, tool results), in order, one block a line. With `tools_only`, the tool results alone.
std::string given_text(const json& messages, bool tools_only = false) {
  std::string out;
  if (!messages.is_array()) return out;
  for (const auto& message : messages) {
    if (!message.is_object() || message.value("role", "") == "assistant") continue;
    const json& content = message["content"];
    if (content.is_string()) {
      if (!tools_only) out += content.get<std::string>() + "\n";
      continue;
    }
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (part.value("type", "") == "text" && !tools_only) out += part.value("text", "") + "\n";
      if (part.value("type", "") != "tool_result" || !part.contains("content")) continue;
      if (part["content"].is_string()) out += part["content"].get<std::string>() + "\n";
      if (part["content"].is_array()) {
        for (const auto& piece : part["content"]) out += piece.value("text", "") + "\n";
      }
    }
  }
  return out;
}

std::string user_side(const json& request) {
  return request.is_object() && request.contains("messages") ? given_text(request["messages"]) : std::string();
}

// What the request gives the model since its last answer; with `tools_only`, what its tool calls gave.
std::string since_last_answer(const json& request, bool tools_only) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  json since = json::array();
  for (const auto& message : request["messages"]) {
    if (message.is_object() && message.value("role", "") == "assistant") {
      since = json::array();
    } else {
      since.push_back(message);
    }
  }
  return given_text(since, tools_only);
}

std::string last_tool_results(const json& request) { return since_last_answer(request, true); }

// A request of the session's own turn, not one the host makes on the side (such as a session title).
bool offers_tools(const json& request) {
  return request.is_object() && request.contains("tools") && request["tools"].is_array() && !request["tools"].empty();
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// The instructions a command file of the built plugin gives the model, its arguments filled in.
std::string command_instructions(const std::string& name, const std::string& arguments) {
  std::string text = read_file(built_plugin() / "commands" / (name + ".md"));
  const auto fence = text.find("\n---\n", 4);
  EXPECT_TRUE(text.starts_with("---\n") && fence != std::string::npos) << name << " has no front matter";
  text = text.substr(fence + 5);
  for (auto at = text.find("$ARGUMENTS"); at != std::string::npos; at = text.find("$ARGUMENTS", at)) {
    text.replace(at, 10, arguments);
    at += arguments.size();
  }
  return trim(text);
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = find_cli();
    if (!cli_.claude) GTEST_SKIP() << cli_.why_not;
    host_ = std::make_unique<Host>(*cli_.claude);
  }
  Host& host() { return *host_; }

  // The program as a user runs it beside the sessions, in the project.
  test_support::RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {test_support::zelk_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, host().env(), host().project());
  }

  Cli cli_;
  std::unique_ptr<Host> host_;
};

// The names the program's texts give the commands: the perch blocks and the picker's text name them
// with the plugin's prefix, the primer without it. Each reaches the model as its command's instructions.
TEST_F(Commands, EveryNameTheTextsUseRunsItsCommand) {
  struct Case {
    std::string typed;
    std::string command;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"/qev:live", "live", ""},
      {"/live", "live", ""},
      {"/qev:listen", "listen", ""},
      {"/qev:force-stop dana", "force-stop", "dana"},
      {"/qev:commune", "commune", ""},
      {"/commune the demo is on monday", "commune", "the demo is on monday"},
      {"/qev:list-agents --all", "list-agents", "--all"},
      {"/qev:send bob are you there?", "send", "bob are you there?"},
      {"/send bob are you there?", "send", "bob are you there?"},
      {"/qev:signoff", "signoff", ""},
      {"/signoff alpha", "signoff", "alpha"},
  };
  FakeModel model({});
  host().use_model(model);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string session = new_session_id();
    auto run = host().run({"--session-id", session}, {}, c.typed);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto requests = model.requests();
    ASSERT_GT(requests.size(), seen) << "the command never reached the model";
    std::string asked;
    for (std::size_t i = seen; i < requests.size(); ++i) asked += user_side(json::parse(requests[i], nullptr, false));
    seen = requests.size();
    EXPECT_THAT(asked, HasSubstr("<command-name>/qev:" + c.command + "</command-name>"));
    EXPECT_THAT(asked, HasSubstr(command_instructions(c.command, c.arguments)));
  }

  // The primer's /list-agents is also the name of a command of the host's own, which wins: the plugin's
  // is /qev:list-agents.
  auto own = host().run({"--session-id", new_session_id()}, {}, "/list-agents");
  EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
  const auto after = model.requests();
  for (std::size_t i = seen; i < after.size(); ++i) {
    EXPECT_THAT(after[i], ::testing::Not(HasSubstr("List who can be messaged")));
  }
}

// A print-mode run ends its session, which its caller resumes with the next run: the session's end
// leaves its perch in service for that run. (At a terminal, the end takes the perch down: below.)
TEST_F(Commands, APrintModeRunLeavesItsPerchForTheNextRun) {
  std::string listed_meanwhile;
  FakeModel model({{"Bash", {{"command", "$ZELK setup dana"}, {"description", "make the perch"}}},
                   {.before = [&] { listed_meanwhile = zelk({"list"}).out; }}});
  host().use_model(model);
  const std::string session = new_session_id();
  auto run = host().run({"--session-id", session, "--allowedTools", "Bash"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_THAT(listed_meanwhile, HasSubstr("LISTENER:dana"));
  EXPECT_THAT(zelk({"list"}).out, HasSubstr("LISTENER:dana"));
  bool ended_cleanly = false;
  for (const auto& h : run.hook_runs()) {
    if (h.name.starts_with("SessionEnd:") && h.command.ends_with(" hook-session-end")) ended_cleanly = h.status == 0;
  }
  EXPECT_TRUE(ended_cleanly) << run.debug_log;
}

// The primer of a new installation is no hook problem and never takes the place of an answer: a first
// print-mode run prints the model's answer, and the offer waits for a session that a user attends.
TEST_F(Commands, TheFirstPrintModeRunAnswersAndReportsNoHookProblem) {
  FakeModel model({{.text = "hello there"}});
  host().use_model(model);
  const std::string session = new_session_id();
  auto run = host().run({"--session-id", session}, {}, "hi");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "hello there\n");

  const auto transcript = host().transcript(session);
  EXPECT_FALSE(transcript.lines.empty());
  for (const auto& f : transcript.failures()) ADD_FAILURE() << "the host records a hook problem: " << f.raw;
  for (const auto& b : transcript.blocks()) ADD_FAILURE() << "the host reports a blocking hook: " << b;
  for (const auto& h : run.hook_runs()) EXPECT_EQ(h.status, 0) << h.name << " ran " << h.command;
  for (const auto& body : model.requests()) EXPECT_THAT(body, ::testing::Not(HasSubstr("<qev-primer>")));
  EXPECT_FALSE(fs::exists(host().qev_home() / "last-seen-version.json")) << "the offer is still to be made";
}

// At a terminal, where a user sits: the primer comes once, as context at the first session's start and
// never as a hook problem, and /exit takes the session's perch down.
TEST_F(Commands, AtATerminalThePrimerComesOnceAndExitTakesThePerchDown) {
  std::string listed_meanwhile;
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    if (!offers_tools(request)) return {};
    if (!last_tool_results(request).empty()) {
      listed_meanwhile = zelk({"list"}).out;
      return {.text = "dana is set up"};
    }
    if (since_last_answer(request, false).find("set up the perch dana") != std::string::npos) {
      return {.tool = "Bash", .input = {{"command", "$ZELK setup dana"}, {"description", "make the perch"}}};
    }
    return {};
  });
  host().use_model(model);

  const std::string first = new_session_id();
  auto run = host().run_at_terminal(first, {"hi"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const auto transcript = host().transcript(first);
  const auto contexts = transcript.contexts("SessionStart");
  EXPECT_EQ(std::count_if(contexts.begin(), contexts.end(), [](const std::string& c) { return c.starts_with("<qev-primer>"); }),
            1);
  for (const auto& f : transcript.failures()) ADD_FAILURE() << "the host records a hook problem: " << f.raw;
  for (const auto& b : transcript.blocks()) ADD_FAILURE() << "the host reports a blocking hook: " << b;
  for (const auto& h : run.hook_runs()) EXPECT_EQ(h.status, 0) << h.name << " ran " << h.command;
  // What the user saw: no word of a hook problem, which is how the host shows a hook's trouble.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("problem")));
  bool offered = false;
  for (const auto& body : model.requests()) offered = offered || body.find("<qev-primer>") != std::string::npos;
  EXPECT_TRUE(offered) << "the primer never reached the model";
  EXPECT_EQ(read_file(host().qev_home() / "last-seen-version.json"), R"({"version":"1.11.0"})");

  const std::size_t before = model.requests().size();
  const std::string second = new_session_id();
  auto again = host().run_at_terminal(second, {"set up the perch dana"},
                                       {"--allowedTools", "Bash", "--permission-mode", "default"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  const auto requests = model.requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_THAT(requests[i], ::testing::Not(HasSubstr("<qev-primer>")));
  EXPECT_THAT(listed_meanwhile, HasSubstr("LISTENER:dana"));
  EXPECT_THAT(zelk({"list"}).out, ::testing::Not(HasSubstr("dana")));
  bool exited = false;
  for (const auto& h : again.hook_runs()) exited = exited || (h.name == "SessionEnd:prompt_input_exit" && h.status == 0);
  EXPECT_TRUE(exited) << again.debug_log;
}

// --------------------------------------------------------------------------------------------------------
// The picker: a stored agent is taken up again in a new session.

class Picker : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    if (!host_) return;
    fs::create_directories(host().root() / "bin");
    fs::create_symlink(*cli_.claude, host().root() / "bin" / "claude");
    auto& env = host().env();
    env["PATH"] = (host().root() / "bin").string() + ":" + env["PATH"];
    env["CLAUDE_CODE_MAX_RETRIES"] = "1";
    env["COMPUTERNAME"] = "host1";
    test_support::git_out({"commit", "-q", "--allow-empty", "-m", "first"}, host().project());
  }

  void TearDown() override {
    if (!host_) return;
    (void)zelk({"live", "stop", "--all"});
    // Whatever still runs in this world ends with it.
    const std::string home = "QEV_HOME=" + host().qev_home().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
      const std::string environ = read_file(entry.path() / "environ");
      if (environ.find(home + '\0') != std::string::npos || environ.ends_with(home)) ::kill(std::stoi(name), SIGKILL);
    }
  }

  fs::path psyche_dir() const { return host_->qev_home() / "zelkery" / "alpha-psyche"; }
  int wrapper_pid() const {
    const fs::path file = host_->qev_home() / "status" / ".psyche-wrapper-alpha.pid";
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::string text = read_file(file);
    return text.empty() ? 0 : std::stoi(text);
  }
  bool psyche_listening() const {
    auto info = json::parse(read_file(psyche_dir() / "info.json"), nullptr, false);
    return info.is_object() && info["pid"].is_number() && test_support::process_running(info["pid"].get<int>()) && test_support::process_running(wrapper_pid());
  }
};

// The model of the user's session as the picker's instructions lead it, and the psyche's answers: the
// session start's pick block leads to the plugin's live command, whose steps run one by one, the pick
// taken as a user who says yes would have it.
FakeModel::Reply take_up_alpha(const json& request) {
  const std::string whole = request.dump();
  if (whole.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
  const std::string last = last_tool_results(request);
  auto bash = [](const std::string& command) {
    return FakeModel::Reply{.tool = "Bash", .input = {{"command", command}, {"description", "take alpha up"}}};
  };
  if (last.find("<psyche-context id=\"alpha\">") != std::string::npos) return {.text = "alpha is back"};
  if (last.find("LIVE-START: alpha") != std::string::npos) return bash("$ZELK session-resume");
  if (last.find(R"("kind":"auto")") != std::string::npos) return bash("$LIVE start alpha --period 3600");
  const std::string side = user_side(request);
  if (side.find("Take up a live agent in this session.") != std::string::npos) return bash("$LIVE pick-spec");
  if (side.find("<qev-live-auto-pick>") != std::string::npos && whole.find("qev:live") != std::string::npos) {
    return {.tool = "Skill", .input = {{"skill", "qev:live"}}};
  }
  return {};
}

TEST_F(Picker, ASessionTakesAStoredAgentUpAndIsGivenItsContext) {
  FakeModel model({}, take_up_alpha);
  host().use_model(model);
  // An agent that lived and signed off: its context is stored, the project knows its id.
  ASSERT_EQ(zelk({"live", "start", "alpha", "--period", "3600"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
  const int first_wrapper = wrapper_pid();
  auto signoff = zelk({"live", "signoff", "alpha", "-m", "<live-context>the release is on friday</live-context>"});
  ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_wrapper); }, kWait)) << read_file(psyche_dir() / "wrapper.log");

  const std::string session = new_session_id();
  const std::size_t before = model.requests().size();
  auto run = host().run({"--session-id", session, "--allowedTools", "Bash", "Skill"}, {}, "hello");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "alpha is back\n");

  std::vector<std::string> asked;
  const auto requests = model.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].find("# Psyche of alpha") == std::string::npos) asked.push_back(requests[i]);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_THAT(asked.front(), HasSubstr(R"(<qev-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"alpha\"}\n</qev-live-auto-pick>)"));
  const std::string& last = asked.back();
  EXPECT_THAT(last, HasSubstr("Take up a live agent in this session."));
  EXPECT_THAT(last, HasSubstr("LIVE-START: alpha gen=2"));
  EXPECT_THAT(last, HasSubstr(R"(<psyche-context id=\"alpha\">)"));
  EXPECT_THAT(last, HasSubstr("the release is on friday</psyche-context>"));

  // The print-mode run has ended its session, which the next run may resume: the agent's perch stays in
  // service, and its psyche lives on.
  EXPECT_THAT(zelk({"live", "list"}).out, HasSubstr("LIVE:alpha"));
  auto all = zelk({"live", "list", "--all", "--verbose"});
  EXPECT_THAT(all.out, HasSubstr("alive=true")) << all.err;
}

}  // namespace plugin_commands
