// The plugin as a user meets it under the host: its slash commands, the picker that takes a stored live
// agent up, the end of a session, and the primer of a new installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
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
using test_support::write_file;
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

  // Whether the perch takes deliveries for its session: set up, and neither stopped nor cleaned up.
  bool in_service(const std::string& id) { return fs::exists(perch_path(host().qev_home(), id) / "ready"); }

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
  bool in_service_meanwhile = false;
  FakeModel model({{"Bash", {{"command", "$ZELK setup dana"}, {"description", "make the perch"}}},
                   {.before = [&] { in_service_meanwhile = in_service("dana"); }}});
  host().use_model(model);
  const std::string session = new_session_id();
  auto run = host().run({"--session-id", session, "--allowedTools", "Bash"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_TRUE(in_service_meanwhile);
  EXPECT_TRUE(in_service("dana"));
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
  bool in_service_meanwhile = false;
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    if (!offers_tools(request)) return {};
    if (!last_tool_results(request).empty()) {
      in_service_meanwhile = in_service("dana");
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
  EXPECT_TRUE(in_service_meanwhile);
  EXPECT_FALSE(in_service("dana"));
  EXPECT_THAT(zelk({"list", "--all"}).out, HasSubstr("OFFLINE:dana"));
  bool exited = false;
  for (const auto& h : again.hook_runs()) exited = exited || (h.name == "SessionEnd:prompt_input_exit" && h.status == 0);
  EXPECT_TRUE(exited) << again.debug_log;
}

// --------------------------------------------------------------------------------------------------------
// Permissions: in the host's default permission mode a call that no rule allows is put to the user, and
// a print-mode run, with nobody to ask, refuses it. The commands run the program as `zelk`, which the
// host finds in the plugin's bin folder, and allow those calls themselves.

// PATH without the folders that hold `name`.
std::string path_without(const std::string& name, const std::string& path) {
  std::string kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) != 0) kept += (kept.empty() ? "" : ":") + dir;
    start = end + 1;
  }
  return kept;
}

FakeModel::Reply bash_call(const std::string& command) {
  return {.tool = "Bash", .input = {{"command", command}, {"description", "run the plugin's program"}}};
}

// The read /qev:signoff's steps make, as its text says to run it: with the long time-out of the signoff.
const std::string kSignoffReadStep =
    "run `zelk live psyche-download <id> --for-signoff` with Bash, its `timeout` set to 600000";
FakeModel::Reply signoff_read(const std::string& id) {
  return {.tool = "Bash",
          .input = {{"command", "zelk live psyche-download " + id + " --for-signoff"},
                    {"description", "read the agent's memory"},
                    {"timeout", 600000}}};
}

// The signoff a session runs with its final words, as /qev:signoff's steps write it.
FakeModel::Reply signoff_call(const std::string& words) {
  return bash_call("zelk live signoff alpha -m \"$(cat <<'QEV_SIGNOFF'\n<live-context>" + words +
                   "</live-context>\nQEV_SIGNOFF\n)\"");
}

// The ways the host refuses a call it would have asked about.
bool refused(const std::string& result) {
  return result.find("requires approval") != std::string::npos ||
         result.find("can't be checked before it runs") != std::string::npos ||
         result.find("haven't granted") != std::string::npos ||
         result.find("Auto mode is unavailable") != std::string::npos;
}

// A model that makes `calls` one after the other, then ends its turn; what each call gave is kept.
struct Scripted {
  std::vector<FakeModel::Reply> calls;
  std::vector<std::string> results;
  std::size_t next = 0;

  FakeModel::Reply operator()(const json& request) {
    if (!offers_tools(request)) return {};
    if (next > 0 && results.size() < next) results.push_back(last_tool_results(request));
    if (next < calls.size()) return calls[next++];
    return {.text = "done"};
  }
};

// Each call also reaches the plugin's own program, although the user's PATH has another `zelk` (an older
// copy put there by hand) ahead of the plugin's bin folder, which the host appends at the end.
TEST_F(Commands, EachCommandsCallsRunInDefaultPermissionModeWithNoRuleOfTheUsers) {
  struct Case {
    std::string typed;
    std::vector<FakeModel::Reply> calls;
    std::vector<std::string> shows;  // one piece of each call's result, to know it ran
  };
  const fs::path decoy = host().root() / "decoy";
  write_file(decoy / "zelk", "#!/bin/sh\necho \"DECOY zelk $*\"\n");
  fs::permissions(decoy / "zelk", fs::perms::owner_all);
  // No `claude` to start a psyche with: the live start below ends at once.
  host().env()["PATH"] = decoy.string() + ":" + path_without("claude", host().env()["PATH"]);
  // The stop waits for the Monitor's poll to hold the perch.
  FakeModel::Reply stop_dana = bash_call("zelk stop dana");
  stop_dana.before = [&] {
    EXPECT_TRUE(eventually([&] { return zelk({"list"}).out.find("LISTENER:dana") != std::string::npos; }, kWait));
  };
  const FakeModel::Reply listen = {.tool = "Monitor",
                                   .input = {{"command", "zelk poll dana 2>&1"},
                                             {"description", "qev event"},
                                             {"timeout_ms", 1800000}}};
  const std::vector<Case> cases = {
      {"/qev:list-agents --all",
       {bash_call("zelk list --all"), bash_call("zelk live list"), bash_call("zelk whoami")},
       {"", "", "NO_PERCH"}},
      // The stop ends the Monitor's poll, and with it the run.
      {"/qev:listen dana", {bash_call("zelk whoami"), listen, stop_dana}, {"NO_PERCH", "Monitor", "STOPPED: dana"}},
      {"/qev:force-stop dana", {bash_call("zelk stop dana")}, {"dana"}},
      {"/qev:live alpha",
       {bash_call("zelk live pick-spec --resolve alpha"), bash_call("zelk live pick-spec"),
        bash_call("zelk live start alpha"), bash_call("zelk session-resume")},
       {R"("kind":"resolve")", R"("kind":"prompt-new")", "LIVE-START", ""}},
      {"/qev:commune the demo is on monday",
       {bash_call("zelk whoami"), bash_call("zelk live commune alpha <<'QEV_COMMUNE'\nthe demo is on monday\nQEV_COMMUNE")},
       {"NO_PERCH", "alpha"}},
      {"/qev:signoff alpha",
       {signoff_call("bye")},
       {"alpha"}},
      {"/qev:send alice hi", {bash_call("zelk send alice nobody <<'QEV_MESSAGE'\nhi\nQEV_MESSAGE")}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Scripted script{.calls = c.calls, .results = {}, .next = 0};
    FakeModel model({}, std::ref(script));
    host().use_model(model);
    auto run = host().run({"--session-id", new_session_id(), "--permission-mode", "default"}, {}, c.typed);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_EQ(script.results.size(), c.calls.size()) << run.out << run.err;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_FALSE(refused(script.results[i])) << c.calls[i].input.dump() << " gave " << script.results[i];
      EXPECT_THAT(script.results[i], HasSubstr(c.shows[i])) << c.calls[i].input.dump();
      EXPECT_THAT(script.results[i], ::testing::Not(HasSubstr("DECOY"))) << c.calls[i].input.dump();
    }
  }
}

// At a terminal a call that no rule allows waits for the user's answer to a question; a command's own
// calls are asked about nowhere, and its turn ends with its answer.
TEST_F(Commands, AtATerminalACommandsCallsRunWithoutAskingTheUser) {
  Scripted script{.calls = {bash_call("zelk list --all"), bash_call("zelk whoami")}, .results = {}, .next = 0};
  FakeModel model({}, std::ref(script));
  host().use_model(model);
  auto run = host().run_at_terminal(new_session_id(), {"/qev:list-agents"}, {"--permission-mode", "default"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(script.results.size(), 2u) << run.out;
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(script.results[1], HasSubstr("NO_PERCH"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Do you want to proceed?")));
}

// Outside the commands (a listener started again after its time ran out, an answer to a message) the
// user's own rule allows the program: "Bash(zelk:*)". A command that starts with $ZELK can be allowed by
// no rule. In auto mode, the host's own default at a terminal, a command's allowance does not count:
// each call goes to auto mode's check (which this offline world cannot reach), unless the rule allows it.
TEST_F(Commands, OutsideTheCommandsTheAllowRuleOfTheReadmeLetsZelkRun) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string prompt;
    std::string command;
    bool runs;
  };
  const std::string rule = R"js({"permissions":{"allow":["Bash(zelk:*)"]}})js";
  const std::vector<Case> cases = {
      {"default", {}, "who am I?", "zelk whoami", false},
      {"default", {"--settings", rule}, "who am I?", "zelk whoami", true},
      {"default", {"--settings", rule}, "who am I?", "$ZELK whoami", false},
      {"auto", {}, "/qev:list-agents", "zelk whoami", false},
      {"auto", {"--settings", rule}, "/qev:list-agents", "zelk whoami", true},
      {"auto", {"--settings", rule}, "who am I?", "zelk whoami", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " mode, " + c.prompt + ": " + c.command +
                 (c.args.empty() ? " without the rule" : " with the rule"));
    Scripted script{.calls = {bash_call(c.command)}, .results = {}, .next = 0};
    FakeModel model({}, std::ref(script));
    host().use_model(model);
    std::vector<std::string> args = {"--session-id", new_session_id(), "--permission-mode", c.mode};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = host().run(args, {}, c.prompt);
    // A print-mode run in auto mode whose call its check never judged ends with an error.
    EXPECT_EQ(run.exit_code, c.mode == "auto" && !c.runs ? 1 : 0) << run.out << run.err;
    ASSERT_EQ(script.results.size(), 1u) << run.out << run.err;
    EXPECT_EQ(refused(script.results[0]), !c.runs) << script.results[0];
    if (c.runs) {
      EXPECT_THAT(script.results[0], HasSubstr("NO_PERCH"));
    }
  }
}

// A session without a perch sends with a name: the command gives it a perch first, so that the answer
// has somewhere to go, and the target sees who sent it. With nobody to ask (a print-mode run), the name
// comes with the arguments.
TEST_F(Commands, SendFromASessionWithoutAPerchGivesItOneFirst) {
  ASSERT_EQ(zelk({"setup", "alice"}).exit_code, 0);
  int step = 0;
  std::vector<std::string> results;
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    if (!offers_tools(request)) return {};
    if (step > 0) results.push_back(last_tool_results(request));
    switch (step++) {
      case 0:
        return bash_call("zelk whoami");
      case 1:
        // What the command says to do without a perch: take the name the arguments give, make the perch.
        if (results.back().find("NO_PERCH") == std::string::npos ||
            user_side(request).find("run `zelk setup <name>`") == std::string::npos) {
          return {.text = "the command never said to make a perch"};
        }
        return bash_call("zelk setup bob");
      case 2:
        return bash_call("zelk send alice bob <<'QEV_MESSAGE'\nhi\nQEV_MESSAGE");
      default:
        return {.text = "sent"};
    }
  });
  host().use_model(model);
  auto run = host().run({"--session-id", new_session_id(), "--permission-mode", "default"}, {},
                        "/qev:send --as bob alice hi");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "sent\n");
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) EXPECT_FALSE(refused(result)) << result;

  auto poll = zelk({"poll", "alice", "--once"});
  EXPECT_EQ(poll.exit_code, 0) << poll.err;
  EXPECT_EQ(poll.out, "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n");
}

// At a terminal the command asks the name with the host's question tool, whose answer comes back inside
// the command's turn: the calls made after it are still the command's own, and nobody is asked to allow
// them (an answer typed at the prompt would start a turn of its own, where each call asks the user).
TEST_F(Commands, AtATerminalSendAsksTheNameInsideTheCommandAndNoPermission) {
  ASSERT_EQ(zelk({"setup", "alice"}).exit_code, 0);
  const json question = {{"questions",
                          {{{"question", "This session has no perch yet: what name should it go by?"},
                            {"header", "Perch name"},
                            {"options", {{{"label", "proj"}, {"description", "the project's name"}},
                                         {{"label", "main"}, {"description", "the branch's name"}}}},
                            {"multiSelect", false}}}}};
  std::string instructions;
  Scripted script{.calls = {bash_call("zelk whoami"),
                            {.tool = "AskUserQuestion", .input = question},
                            bash_call("zelk setup bob"),
                            bash_call("zelk send alice bob <<'QEV_MESSAGE'\nthe build is green\nQEV_MESSAGE")},
                  .results = {},
                  .next = 0};
  FakeModel model({}, [&](const json& request) {
    if (offers_tools(request) && instructions.empty()) instructions = user_side(request);
    return script(request);
  });
  host().use_model(model);
  // The user types a name of their own into the third option, "Type something else", whose field shows
  // how to edit it once it has the focus.
  const std::vector<Keystrokes> name_bob = {{"enter to select", "3"}, {"ctrl+g", "bob"}, {"bob", "\r"}};
  auto run = host().run_at_terminal(new_session_id(), {"/qev:send alice the build is green"},
                                    {"--permission-mode", "default"}, name_bob);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_THAT(instructions, HasSubstr("AskUserQuestion"));
  ASSERT_EQ(script.results.size(), 4u) << run.out;
  EXPECT_THAT(script.results[0], HasSubstr("NO_PERCH"));
  EXPECT_THAT(script.results[1], HasSubstr("bob"));
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Do you want to proceed?")));

  auto poll = zelk({"poll", "alice", "--once"});
  EXPECT_EQ(poll.exit_code, 0) << poll.err;
  EXPECT_EQ(poll.out, "<EVENT type=\"msg\" from=\"bob\">the build is green</EVENT>\n");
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

  // The session runs /qev:live alpha in the default permission mode, its model (`script`) making the
  // command's calls; alpha's psyche then listens.
  void take_alpha_up(Scripted& script, const std::string& session) {
    script = {.calls = {bash_call("zelk live pick-spec --resolve alpha"),
                        bash_call("zelk live start alpha --period 3600"), bash_call("zelk session-resume")},
              .results = {},
              .next = 0};
    auto live = host().run({"--session-id", session, "--permission-mode", "default"}, {}, "/qev:live alpha");
    ASSERT_EQ(live.exit_code, 0) << live.out << live.err;
    ASSERT_EQ(script.results.size(), 3u);
    ASSERT_THAT(script.results[1], HasSubstr("LIVE-START: alpha")) << read_file(psyche_dir() / "wrapper.log");
    ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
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
  EXPECT_THAT(last, HasSubstr(R"(the release is on friday\n</psyche-context>)"));

  // The print-mode run has ended its session, which the next run may resume: the agent's perch stays in
  // service, and its psyche lives on.
  EXPECT_THAT(zelk({"live", "list"}).out, HasSubstr("LIVE:alpha"));
  auto all = zelk({"live", "list", "--all", "--verbose"});
  EXPECT_THAT(all.out, HasSubstr("alive=true")) << all.err;
}

// /qev:commune's road is a call of the program, which the command allows: in the host's default
// permission mode, with no rule of the user's, the update reaches the agent's running psyche.
TEST_F(Picker, ACommuneReachesTheRunningPsycheAndAsksNoPermission) {
  std::atomic<bool> psyche_given{false};
  Scripted script{.calls = {}, .results = {}, .next = 0};
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    const std::string whole = request.dump();
    if (whole.find("# Psyche of alpha") != std::string::npos) {
      if (since_last_answer(request, false).find("the demo is on monday") != std::string::npos) psyche_given = true;
      return {.text = "ready"};
    }
    return script(request);
  });
  host().use_model(model);
  const std::string session = new_session_id();
  ASSERT_NO_FATAL_FAILURE(take_alpha_up(script, session));

  script = {.calls = {bash_call("zelk whoami"),
                      bash_call("zelk live commune alpha <<'QEV_COMMUNE'\n- the demo is on monday\nQEV_COMMUNE")},
            .results = {},
            .next = 0};
  auto commune = host().run({"--resume", session, "--permission-mode", "default"}, {},
                            "/qev:commune the demo is on monday");
  ASSERT_EQ(commune.exit_code, 0) << commune.out << commune.err;
  ASSERT_EQ(script.results.size(), 2u);
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(script.results[0], HasSubstr("alpha"));
  EXPECT_THAT(script.results[1], HasSubstr("COMMUNED: alpha-psyche (live)"));
  EXPECT_TRUE(eventually([&] { return psyche_given.load(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
  // Nothing was written into the project's .claude folder, where every write asks the user first.
  EXPECT_FALSE(fs::exists(host().project() / ".claude" / "alpha-commune.md"));
}

// --------------------------------------------------------------------------------------------------------
// Installed for good, as the README says: the marketplace that the build lays out around the plugin is
// added from its folder, and the plugin installed from it. The host runs a marketplace added from a
// folder in place, and keeps a copy of the plugin in its cache, which its install record names: that
// copy is the newest install, which a live agent's psyche is handed to.

// /qev:signoff first reads the agent's memory as it stands, which an echo of the session's own words
// reworded since the session was given it, and writes the final words from that: in the host's default
// permission mode, with no rule of the user's, the read and the signoff run without a question, the
// read counts as what the session was shown, and the stored context is then the final words alone.
TEST_F(Picker, ASignoffReadsTheMemoryAsItStandsFirstAndAsksNoPermission) {
  Scripted script{.calls = {}, .results = {}, .next = 0};
  std::atomic<bool> following_steps{false};
  std::atomic<bool> told_to_read{false};
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    const std::string whole = request.dump();
    if (whole.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (whole.find("You keep the durable memory of the live agent") != std::string::npos) {
      return {.text = "<live-context>- the release moved to monday (echoed)</live-context>"};
    }
    if (following_steps && !told_to_read &&
        user_side(request).find(kSignoffReadStep) != std::string::npos) {
      told_to_read = true;
      script.calls.insert(script.calls.begin(), signoff_read("alpha"));
    }
    return script(request);
  });
  host().use_model(model);
  const std::string session = new_session_id();
  ASSERT_NO_FATAL_FAILURE(take_alpha_up(script, session));
  ASSERT_EQ(host().run({"--resume", session, "--permission-mode", "default"}, {}, "the release moved to monday").exit_code, 0);
  // What the idle cadence runs for the session: its words are saved, in the echo's words.
  const auto echoed = zelk({"_echo-commune", session, "alpha", "alpha-psyche"});
  ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
  const fs::path stored = host().qev_home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md";
  ASSERT_THAT(read_file(stored), HasSubstr("(echoed)")) << echoed.err;

  const std::string words = "- the release is on monday";
  FakeModel::Reply sign = signoff_call(words);
  std::string shown_before_words;
  std::string stored_before_words;
  sign.before = [&] {
    shown_before_words = read_file(perch_path(host().qev_home(), "alpha") / ".shown" / (session + ".md"));
    stored_before_words = read_file(stored);
  };
  // The model follows the command's steps: it reads first where the command tells it to.
  script = {.calls = {sign}, .results = {}, .next = 0};
  following_steps = true;
  auto signoff = host().run({"--resume", session, "--permission-mode", "default"}, {}, "/qev:signoff alpha");
  ASSERT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  ASSERT_EQ(script.results.size(), 2u);
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(script.results[0], HasSubstr("(echoed)"));
  EXPECT_THAT(script.results[1], HasSubstr("SIGNED_OFF: alpha"));
  EXPECT_THAT(shown_before_words, HasSubstr("(echoed)"));
  EXPECT_EQ(shown_before_words, stored_before_words);
  EXPECT_EQ(read_file(stored), words);
}

// The tool results of the session that the host records as failed commands.
std::vector<std::string> failed_commands(const Transcript& transcript) {
  std::vector<std::string> failed;
  for (const auto& line : transcript.lines) {
    if (!line.is_object() || !line.contains("message") || !line["message"].is_object()) continue;
    const json& content = line["message"].value("content", json());
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "tool_result" && part.value("is_error", false)) {
        failed.push_back(part.dump());
      }
    }
  }
  return failed;
}

// Whether a process of this world (its QEV_HOME) runs with `needle` in its command line.
bool runs_in(const fs::path& qev_home, const std::string& needle) {
  const std::string home = "QEV_HOME=" + qev_home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline").find(needle) == std::string::npos) continue;
    const std::string environ = read_file(entry.path() / "environ");
    if (environ.find(home + '\0') != std::string::npos || environ.ends_with(home)) return true;
  }
  return false;
}

// A session that ended without a signoff (its terminal closed) leaves its words to be saved: the next
// session takes the agent up, which starts that save, a model run that takes its time (20 seconds
// here), and signs off at once. In the host's default permission mode, with no rule of the user's, the
// signoff's read runs with no question, says that it waits, waits for that save and prints the memory
// with it; the session writes its final words from it, leaving a stale fact out, and the stored context
// is then those words alone.
TEST_F(Picker, ASignoffRightAfterATakeUpReadsTheSaveStillOnItsWayAndAsksNoPermission) {
  Scripted script{.calls = {}, .results = {}, .next = 0};
  std::atomic<bool> hold_echo{false};
  std::atomic<bool> echo_running{false};
  std::atomic<bool> read_while_echo_ran{false};
  std::atomic<bool> following_steps{false};
  std::atomic<bool> told_to_read{false};
  const std::string read_line = std::string("psyche-download") + '\0' + "alpha" + '\0' + "--for-signoff";
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    const std::string whole = request.dump();
    if (whole.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (whole.find("You keep the durable memory of the live agent") != std::string::npos) {
      if (hold_echo) {
        // The save takes 20 seconds, and goes on for a while after the session's read has begun.
        echo_running = true;
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> read_began;
        eventually(
            [&] {
              const auto now = std::chrono::steady_clock::now();
              if (!read_began && runs_in(host().qev_home(), read_line)) read_began = now;
              return read_began && now - *read_began >= std::chrono::seconds(3) &&
                     now - began >= std::chrono::seconds(20);
            },
            std::chrono::minutes(5));
        read_while_echo_ran = read_began.has_value();
        echo_running = false;
      }
      return {.text = "<live-context>- the build used make (echoed)\n- the release moved to monday (echoed)</live-context>"};
    }
    if (following_steps && !told_to_read && user_side(request).find(kSignoffReadStep) != std::string::npos) {
      told_to_read = true;
      script.calls.insert(script.calls.begin(), signoff_read("alpha"));
    }
    return script(request);
  });
  host().use_model(model);
  // An agent that lived and signed off.
  ASSERT_EQ(zelk({"live", "start", "alpha", "--period", "3600"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
  const int first_wrapper = wrapper_pid();
  ASSERT_EQ(zelk({"live", "signoff", "alpha", "-m", "<live-context>- the build used make</live-context>"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_wrapper); }, kWait));

  // A session takes it up, is told something, and ends without a signoff.
  const std::string first = new_session_id();
  ASSERT_NO_FATAL_FAILURE(take_alpha_up(script, first));
  ASSERT_EQ(host().run({"--resume", first, "--permission-mode", "default"}, {}, "the release moved to monday").exit_code, 0);

  // The next one takes it up: the save of the session before starts.
  hold_echo = true;
  const std::string session = new_session_id();
  ASSERT_NO_FATAL_FAILURE(take_alpha_up(script, session));
  ASSERT_TRUE(eventually([&] { return echo_running.load(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
  const fs::path stored = host().qev_home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md";
  ASSERT_THAT(read_file(stored), ::testing::Not(HasSubstr("(echoed)")));

  // At once, /qev:signoff: the model reads where the command tells it to, then writes the words.
  const std::string words = "- the release is on monday";
  script = {.calls = {signoff_call(words)},
            .results = {},
            .next = 0};
  following_steps = true;
  auto signoff = host().run({"--resume", session, "--permission-mode", "default"}, {}, "/qev:signoff alpha");
  ASSERT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  ASSERT_EQ(script.results.size(), 2u);
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_TRUE(read_while_echo_ran);
  EXPECT_THAT(script.results[0], HasSubstr("WAITING: saves of alpha's memory are on their way"));
  EXPECT_THAT(script.results[0], HasSubstr("- the release moved to monday (echoed)"));
  EXPECT_THAT(script.results[1], HasSubstr("SIGNED_OFF: alpha"));
  EXPECT_EQ(read_file(stored), words);
  for (const auto& failed : failed_commands(host().transcript(session))) ADD_FAILURE() << "failed: " << failed;
}

// The psyche's idle cadence comes due while the session writes its final words, after its signoff's
// read: the wrapper starts an echo of the session's own transcript, which leaves the session's words to
// those final words and runs no model, so the stored context is the words alone, the stale fact they
// leave out absent. One session at the terminal takes the agent up, is told something and signs off,
// in the host's default permission mode, under its real transcript and session id.
TEST_F(Picker, AnEchoOfTheSessionBegunAfterItsSignoffsReadLeavesTheFinalWordsAlone) {
  const std::string session = new_session_id();
  // The session went idle before the signoff: its idle hook armed the cadence.
  FakeModel::Reply read = signoff_read("alpha");
  read.before = [&] {
    const std::string idle = R"({"session_id":")" + session +
                             R"(","hook_event_name":"Notification","notification_type":"idle_prompt","message":"waiting"})";
    EXPECT_EQ(zelk({"hook-idle"}, idle).exit_code, 0);
    EXPECT_TRUE(fs::exists(psyche_dir() / ".more-done"));
  };
  const std::string words = "- the release is on monday";
  FakeModel::Reply sign = signoff_call(words);
  sign.before = [&] {
    EXPECT_EQ(zelk({"send", "alpha-psyche", "bob"}, "wake up").exit_code, 0);
    const std::string fired = "[ECHO-FIRE] cadence fire session=" + session;
    EXPECT_TRUE(eventually(
        [&] {
          const std::string log = read_file(psyche_dir() / "wrapper.log");
          const auto at = log.find(fired);
          return at != std::string::npos && log.find("ready file exists: true", at) != std::string::npos;
        },
        kWait))
        << read_file(psyche_dir() / "wrapper.log");
    EXPECT_TRUE(eventually([&] { return !runs_in(host().qev_home(), std::string("_echo-commune") + '\0'); }, kWait));
  };
  Scripted script{.calls = {bash_call("zelk live pick-spec --resolve alpha"),
                            bash_call("zelk live start alpha --period 3600"), bash_call("zelk session-resume")},
                  .results = {},
                  .next = 0};
  std::atomic<int> echo_runs{0};
  bool told_to_read = false;
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    const std::string whole = request.dump();
    if (whole.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (whole.find("You keep the durable memory of the live agent") != std::string::npos) {
      ++echo_runs;
      return {.text = "<live-context>- the build used make (echoed)\n- the release moved to monday (echoed)</live-context>"};
    }
    if (!told_to_read && user_side(request).find(kSignoffReadStep) != std::string::npos) {
      told_to_read = true;
      script = {.calls = {read, sign}, .results = {}, .next = 0};
    }
    return script(request);
  });
  host().use_model(model);
  // The cadence comes due at the wrapper's first look after the session's idle prompt.
  host().env()["ZELK_TEST_ECHO_WINDOW_MS"] = "0";
  ASSERT_EQ(zelk({"live", "start", "alpha", "--period", "3600"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
  const int first_wrapper = wrapper_pid();
  ASSERT_EQ(zelk({"live", "signoff", "alpha", "-m", "<live-context>- the build used make</live-context>"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_wrapper); }, kWait));

  auto run = host().run_at_terminal(session, {"/qev:live alpha", "the release moved to monday", "/qev:signoff alpha"},
                                    {"--permission-mode", "default"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(told_to_read) << run.out;
  ASSERT_EQ(script.results.size(), 2u) << run.out;
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(script.results[0], HasSubstr("- the build used make"));
  EXPECT_THAT(script.results[1], HasSubstr("SIGNED_OFF: alpha"));
  EXPECT_EQ(echo_runs, 0) << "the session's words were left to its final words";
  EXPECT_EQ(read_file(host().qev_home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md"), words);
  for (const auto& failed : failed_commands(host().transcript(session))) ADD_FAILURE() << "failed: " << failed;
}

// A new agent's first signoff: nothing is stored yet, which the read says in words, and no command of
// the signoff shows as failed.
TEST_F(Picker, ANewAgentsFirstSignoffShowsNoFailedCommand) {
  Scripted script{.calls = {}, .results = {}, .next = 0};
  std::atomic<bool> following_steps{false};
  std::atomic<bool> told_to_read{false};
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    const std::string whole = request.dump();
    if (whole.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (following_steps && !told_to_read && user_side(request).find(kSignoffReadStep) != std::string::npos) {
      told_to_read = true;
      script.calls.insert(script.calls.begin(), signoff_read("alpha"));
    }
    return script(request);
  });
  host().use_model(model);
  const std::string session = new_session_id();
  ASSERT_NO_FATAL_FAILURE(take_alpha_up(script, session));

  const std::string words = "- the release is on friday";
  script = {.calls = {signoff_call(words)},
            .results = {},
            .next = 0};
  following_steps = true;
  auto signoff = host().run({"--resume", session, "--permission-mode", "default"}, {}, "/qev:signoff alpha");
  ASSERT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  ASSERT_EQ(script.results.size(), 2u);
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;
  EXPECT_THAT(script.results[0], HasSubstr("Nothing is stored for alpha yet"));
  EXPECT_THAT(script.results[1], HasSubstr("SIGNED_OFF: alpha"));
  EXPECT_EQ(read_file(host().qev_home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md"), words);
  for (const auto& failed : failed_commands(host().transcript(session))) ADD_FAILURE() << "failed: " << failed;
}

class Installed : public Picker {};

TEST_F(Installed, FromTheBuildsMarketplaceTheHooksTheCommandsAndALiveStartRun) {
  // Added as the README writes it, from the project's folder: a path without "./" would be taken for a
  // GitHub repository's name.
  const fs::path market = host().project() / "build" / "plugin";
  fs::create_directories(market.parent_path());
  fs::copy(built_marketplace(), market, fs::copy_options::recursive);
  auto added = host().cli({"plugin", "marketplace", "add", "./build/plugin"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  auto installed = host().cli({"plugin", "install", "qev@vantrel"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  // The record the hand-off to a newer install reads.
  auto record = json::parse(read_file(host().config_dir() / "plugins" / "installed_plugins.json"), nullptr, false);
  ASSERT_TRUE(record.is_object() && record["plugins"]["qev@vantrel"].is_array()) << record.dump();
  const fs::path install = record["plugins"]["qev@vantrel"][0].value("installPath", "");
  ASSERT_TRUE(fs::is_regular_file(install / "zelk")) << install;

  Scripted script{.calls = {bash_call("zelk live pick-spec --resolve alpha"), bash_call("zelk live start alpha"),
                            bash_call("zelk session-resume")},
                  .results = {},
                  .next = 0};
  std::string asked;
  FakeModel model({}, [&](const json& request) -> FakeModel::Reply {
    if (request.dump().find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (offers_tools(request) && asked.empty()) asked = user_side(request);
    return script(request);
  });
  host().use_model(model);
  host().use_installed_plugin();
  const std::string session = new_session_id();
  auto run = host().run({"--session-id", session, "--permission-mode", "default"}, {}, "/qev:live alpha");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // The hooks ran from the marketplace's folder, and cleanly. (The host logs a SessionEnd hook with its
  // command as registered, the plugin's folder not filled in.)
  const std::string zelk = fs::canonical(market / "qev" / "1.11.0" / "zelk").string();
  std::size_t placed = 0;
  for (const auto& h : run.hook_runs()) {
    EXPECT_EQ(h.status, 0) << h.name << " ran " << h.command;
    if (h.name.starts_with("SessionEnd:")) continue;
    EXPECT_TRUE(h.command.starts_with("\"" + zelk + "\" ")) << h.name << " ran " << h.command;
    ++placed;
  }
  EXPECT_GT(placed, 0u) << run.debug_log;
  EXPECT_TRUE(run.plugin_complaints().empty()) << run.plugin_complaints().front();
  EXPECT_THAT(host().env_file_text(session), HasSubstr("export ZELK=\"" + zelk + "\"\n"));

  // The slash command resolved to the plugin's, and its calls ran with no rule of the user's.
  EXPECT_THAT(asked, HasSubstr("<command-name>/qev:live</command-name>"));
  EXPECT_THAT(asked, HasSubstr(command_instructions("live", "alpha")));
  ASSERT_EQ(script.results.size(), 3u) << run.out << run.err;
  for (const auto& result : script.results) EXPECT_FALSE(refused(result)) << result;

  // The start handed the psyche to the installed copy at once, and says so with its wrapper's pid.
  std::smatch started;
  ASSERT_TRUE(std::regex_search(script.results[1], started, std::regex(R"(LIVE-START: alpha .*wrapper_pid=(\d+))")))
      << script.results[1];
  const int wrapper = std::stoi(started[1].str());
  EXPECT_EQ(wrapper, wrapper_pid());
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(wrapper) / "exe"), fs::canonical(install / "zelk"));
  EXPECT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << read_file(psyche_dir() / "wrapper.log");
}

}  // namespace plugin_commands
