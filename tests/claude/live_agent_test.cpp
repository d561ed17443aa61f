// A whole live agent the way a user runs one: the real host CLI runs Self's session and every psyche
// run, the loopback model answers both, and the test then breaks the agent: the wrapper killed while
// messages arrive, the model endpoint refusing connections, a newer executable installed mid-run, the
// echo commune killed mid-run. Every connection goes to loopback: each test watches the TCP connections
// of the agent's processes and fails on one whose peer is elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = std::chrono::seconds(90);

// The text of the last user turn of a model request.
std::string last_user_text(const json& request) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  const auto& messages = request["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const json& content = (*it)["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content) {
      if (part.value("type", "") == "text") out += part.value("text", "") + "\n";
      if (part.value("type", "") == "tool_result") out += "[tool_result] " + part.dump() + "\n";
    }
    return out;
  }
  return {};
}

struct Event {
  std::string from;
  std::string body;
};

// The last message event of a text, as the inner poll printed it for the psyche.
std::optional<Event> last_message_event(const std::string& text) {
  static const std::regex event(R"re(<EVENT type="msg" from="([^"]*)"[^>]*>(.*?)</EVENT>)re");
  std::optional<Event> found;
  for (std::sregex_iterator it(text.begin(), text.end(), event), end; it != end; ++it) {
    found = Event{(*it)[1].str(), (*it)[2].str()};
  }
  return found;
}

// Whether a remote address of /proc/net/tcp or tcp6 (hex, in the kernel's byte order) is loopback or
// none at all.
bool loopback_or_none(const std::string& hex) {
  if (hex.size() == 8) return hex == "00000000" || hex.ends_with("7F");  // 127.0.0.0/8
  if (hex.size() == 32) {
    return hex == std::string(32, '0') || hex == "00000000000000000000000001000000" ||  // ::1
           (hex.starts_with("0000000000000000FFFF0000") && hex.ends_with("7F"));        // ::ffff:127.x
  }
  return false;
}

// The TCP sockets, by inode, whose peer is neither loopback nor unset, as "address:port" texts.
std::map<std::string, std::string> foreign_tcp_sockets() {
  std::map<std::string, std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.find(':');
      if (state == "0A" || colon == std::string::npos || loopback_or_none(remote.substr(0, colon))) continue;
      found[inode] = remote;
    }
  }
  return found;
}

// The loopback model of the whole agent: Self's session starts the agent with a Bash call, the psyche
// answers each message with a REPLY marker, the echo commune gets tagged slices and a brief. Counts
// which messages the psyche was given.
class AgentModel {
 public:
  AgentModel() : model_({}, [this](const json& request) { return respond(request); }) {}

  FakeModel& model() { return model_; }

  // How many psyche runs were given the message with this body.
  int runs_given(const std::string& body) const {
    std::lock_guard lock(mutex_);
    auto it = given_.find(body);
    return it == given_.end() ? 0 : it->second;
  }
  int echo_runs() const { return echo_runs_.load(); }
  int psyche_requests() const { return psyche_requests_.load(); }
  std::string last_psyche_input() const {
    std::lock_guard lock(mutex_);
    return last_psyche_input_;
  }

  // The echo commune's model waits at its answer until released (or 60 s pass).
  void hold_echo() { hold_echo_ = true; }
  void release_echo() {
    {
      std::lock_guard lock(mutex_);
      hold_echo_ = false;
    }
    released_.notify_all();
  }
  bool echo_waiting() const { return echo_waiting_.load(); }

  // Self's session waits for the model's answer after its tool call until released (or 120 s pass).
  void hold_self() { hold_self_ = true; }
  void release_self() {
    {
      std::lock_guard lock(mutex_);
      hold_self_ = false;
    }
    released_.notify_all();
  }
  bool self_waiting() const { return self_waiting_.load(); }

  void set_echo_answer(std::string text) {
    std::lock_guard lock(mutex_);
    echo_answer_ = std::move(text);
  }

  // From now on the echo commune's model keeps facts: its answer is the memory it was shown plus every
  // "FACT-…: …" line of the excerpt file that the prompt names (in `tracked_root`), each once.
  void keep_facts(const fs::path& tracked_root) {
    std::lock_guard lock(mutex_);
    facts_root_ = tracked_root;
  }

 private:
  FakeModel::Reply respond(const json& request) {
    const std::string last = last_user_text(request);
    if (last.find("You keep the durable memory of the live agent") != std::string::npos) {
      ++echo_runs_;
      std::unique_lock lock(mutex_);
      if (hold_echo_) {
        echo_waiting_ = true;
        released_.wait_for(lock, 60s, [&] { return !hold_echo_; });
        echo_waiting_ = false;
      }
      if (facts_root_) return {.text = fact_memory(last, *facts_root_)};
      return {.text = echo_answer_};
    }
    if (request.dump().find("# Psyche of alpha") == std::string::npos) {
      if (last.find("[tool_result]") != std::string::npos) {
        std::unique_lock lock(mutex_);
        self_waiting_ = hold_self_;
        released_.wait_for(lock, 100s, [&] { return !hold_self_; });
        self_waiting_ = false;
      }
      return self_turn(last, request.dump());
    }
    ++psyche_requests_;
    {
      std::lock_guard lock(mutex_);
      last_psyche_input_ = last;
    }
    if (last.find("# Psyche of alpha") != std::string::npos) return {.text = "ready"};
    if (auto event = last_message_event(last)) {
      {
        std::lock_guard lock(mutex_);
        ++given_[event->body];
      }
      return {.text = "Seen.\n@@REPLY\nack " + event->body + "\n@@END"};
    }
    return {.text = "nothing to tidy"};
  }

  static std::string fact_memory(const std::string& prompt, const fs::path& root) {
    std::vector<std::string> facts;
    const std::regex fact(R"(FACT-[A-Z]+: [^"\\\n]*)");
    auto collect = [&](const std::string& text) {
      for (std::sregex_iterator it(text.begin(), text.end(), fact), end; it != end; ++it) {
        if (std::find(facts.begin(), facts.end(), it->str()) == facts.end()) facts.push_back(it->str());
      }
    };
    const auto memory_at = prompt.find("Here is what the agent's memory holds now:");
    const auto memory_end = prompt.find("Fold what is new");
    if (memory_at != std::string::npos) collect(prompt.substr(memory_at, memory_end - memory_at));
    std::smatch named;
    const std::string head = prompt.substr(0, memory_at);
    if (std::regex_search(head, named, std::regex(R"(echo-input-[0-9]+\.jsonl)"))) {
      collect(read_file(root / named.str()));
    }
    std::string memory = "<live-context>\n";
    for (const auto& f : facts) memory += "- " + f + "\n";
    return memory + "</live-context>";
  }

  // Self's session. Asked to start the agent, it runs the command through its Bash tool (and, when told
  // to, its listener as a background task, as the start's LISTEN line says). Asked to take up the agent
  // the picker offers, it starts the agent that SessionStart's auto-pick names, if any. A start that
  // names the command printing the stored context leads it to run that command.
  FakeModel::Reply self_turn(const std::string& last, const std::string& request_body) {
    if (last.find("[tool_result]") != std::string::npos) {
      if (last.find("CONTEXT: alpha has stored context") != std::string::npos) {
        return {.tool = "Bash", .input = {{"command", "$LIVE psyche-download alpha"}, {"description", "read alpha"}}};
      }
      if (listen_in_background_ && last.find("LISTEN: zelk poll alpha listen --live") != std::string::npos) {
        return {.tool = "Bash",
                .input = {{"command", "$ZELK poll alpha listen --live"},
                          {"description", "listen as alpha"},
                          {"run_in_background", true}}};
      }
      return {.text = "alpha is live"};
    }
    if (last.find("start the live agent alpha") != std::string::npos) {
      return {.tool = "Bash", .input = {{"command", "$LIVE start alpha --period 3600"}, {"description", "start alpha"}}};
    }
    if (last.find("take up the agent the picker offers") != std::string::npos) {
      if (request_body.find(R"({\"kind\":\"auto\",\"id\":\"alpha\"})") == std::string::npos) {
        return {.text = "the picker offers no agent to take up"};
      }
      return {.tool = "Bash", .input = {{"command", "$LIVE start alpha --period 3600"}, {"description", "take up alpha"}}};
    }
    return {};
  }

 public:
  // Self's session starts its listener in the background after the agent's start.
  void listen_in_background() { listen_in_background_ = true; }

 private:
  std::atomic<bool> listen_in_background_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, int> given_;
  std::string last_psyche_input_;
  std::string echo_answer_;
  std::optional<fs::path> facts_root_;
  std::atomic<int> echo_runs_{0};
  std::atomic<int> psyche_requests_{0};
  std::atomic<bool> echo_waiting_{false};
  std::atomic<bool> self_waiting_{false};
  bool hold_echo_ = false;
  bool hold_self_ = false;
  FakeModel model_;  // last: its threads call respond(), which uses the members above
};

// Self's session running on a thread of its own; it is released and joined at the latest on scope exit.
class SessionThread {
 public:
  SessionThread(AgentModel& model, std::function<void()> run) : model_(model), thread_(std::move(run)) {}
  ~SessionThread() { finish(); }
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  void finish() {
    model_.release_self();
    if (thread_.joinable()) thread_.join();
  }

 private:
  AgentModel& model_;
  std::thread thread_;
};

class LiveAgentUnderTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = find_cli();
    if (!cli_.claude) GTEST_SKIP() << cli_.why_not;
    host_ = std::make_unique<Host>(*cli_.claude);
    fs::create_directories(host_->root() / "bin");
    fs::create_symlink(*cli_.claude, host_->root() / "bin" / "claude");
    auto& env = host_->env();
    env["PATH"] = (host_->root() / "bin").string() + ":" + env["PATH"];
    // A refused connection then fails a run within seconds instead of after minutes of retries.
    env["CLAUDE_CODE_MAX_RETRIES"] = "1";
    env["COMPUTERNAME"] = "host1";
    host_->use_model(agent_.model());
    test_support::git_out({"commit", "-q", "--allow-empty", "-m", "first"}, host_->project());
    watcher_ = std::thread([this] { watch_connections(); });
  }

  void TearDown() override {
    if (!host_) return;
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
    {
      std::lock_guard lock(foreign_mutex_);
      EXPECT_THAT(foreign_, ::testing::IsEmpty()) << "a process of the agent opened a connection off loopback";
    }
    (void)zelk({"live", "stop", "--all"});
    self_.reset();
    // Whatever still runs in this world (a psyche run the wrapper left behind when it was killed, an
    // inner poll) ends with it.
    for (int pid : world_processes()) ::kill(pid, SIGKILL);
  }

  // The processes that run in this test's world, or those among them whose environment also holds
  // `variable`.
  std::vector<int> world_processes(const std::string& variable = "") const {
    const std::string home = "QEV_HOME=" + host_->qev_home().string();
    auto holds = [](const std::string& environ, const std::string& entry) {
      return environ.find(entry + '\0') != std::string::npos || environ.ends_with(entry);
    };
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid == getpid() || !test_support::process_running(pid)) continue;
      const std::string environ = read_file(entry.path() / "environ");  // empty when it is gone meanwhile
      if (holds(environ, home) && (variable.empty() || holds(environ, variable))) pids.push_back(pid);
    }
    return pids;
  }

  // Until the test ends, looks a few times a second for a TCP connection of any process of this world
  // whose peer is not on loopback.
  void watch_connections() {
    while (watching_) {
      const auto foreign = foreign_tcp_sockets();
      if (!foreign.empty()) {
        for (int pid : world_processes()) {
          std::error_code ec;
          for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (ec || !target.starts_with("socket:[")) continue;
            auto it = foreign.find(target.substr(8, target.size() - 9));
            if (it == foreign.end()) continue;
            std::string comm = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
            if (comm.ends_with('\n')) comm.pop_back();
            std::lock_guard lock(foreign_mutex_);
            foreign_.insert(fmt::format("{} ({}) to {}", pid, comm, it->second));
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  Host& host() { return *host_; }
  fs::path zelkery() const { return host_->qev_home() / "zelkery"; }
  fs::path psyche_dir() const { return zelkery() / "alpha-psyche"; }
  fs::path agent_dir() const { return host_->qev_home() / "psyches" / "tracked" / "agents" / "alpha"; }
  fs::path pid_file() const { return host_->qev_home() / "status" / ".psyche-wrapper-alpha.pid"; }
  std::string wrapper_log() const { return read_file(psyche_dir() / "wrapper.log"); }

  test_support::RunResult zelk(const std::vector<std::string>& args, const std::string& input = "",
                               const std::optional<fs::path>& cwd = std::nullopt) {
    std::vector<std::string> argv = {test_support::zelk_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, host_->env(), cwd.value_or(host_->project()));
  }

  int wrapper_pid() const {
    std::error_code ec;
    if (!fs::exists(pid_file(), ec)) return 0;
    const std::string text = read_file(pid_file());
    return text.empty() ? 0 : std::stoi(text);
  }

  std::string session_uuid() const {
    auto j = json::parse(read_file(psyche_dir() / "wrapper-state.json"), nullptr, false);
    return j.is_object() ? j.value("session_uuid", "") : "";
  }

  // The wrapper's inner poll holds the psyche perch and the wrapper waits on it.
  bool psyche_listening() const {
    auto info = json::parse(read_file(psyche_dir() / "info.json"), nullptr, false);
    return info.is_object() && info["pid"].is_number() && test_support::process_running(info["pid"].get<int>()) && test_support::process_running(wrapper_pid());
  }

  // Self listens on its perch as a live agent does; its printed lines are collected.
  void start_self_listener(const std::optional<fs::path>& cwd = std::nullopt) {
    std::vector<std::string> argv = {test_support::zelk_binary(), "poll", "alpha", "listen", "--live"};
    self_ = std::make_unique<BackgroundProcess>(argv, host_->env(), cwd.value_or(host_->project()));
    ASSERT_TRUE(eventually([&] {
      return common::registry_lookup_pid("alpha", zelkery()) == std::optional<std::uint32_t>(self_->pid());
    }, kWait)) << "Self's poll never registered";
  }
  // Every line Self's poll printed so far.
  const std::vector<std::string>& self_lines() {
    while (auto line = self_->next_line(100ms)) self_seen_.push_back(*line);
    return self_seen_;
  }
  bool self_saw(const std::string& part) {
    for (const auto& line : self_lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  void start_agent(const std::string& period, const std::optional<fs::path>& cwd = std::nullopt) {
    const auto r = zelk({"live", "start", "alpha", "--period", period}, "", cwd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << wrapper_log();
  }

  void expect_clear_fires_the_echo_commune(const std::optional<fs::path>& subfolder);

  // What waits in a perch's spool, undelivered.
  std::vector<common::SpoolRow> waiting(const std::string& perch) const {
    auto rows = common::peek_all(perch, zelkery());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }
  // How often the psyche's answer to the message `body` reached its sender `to`.
  int acks(const std::string& to, const std::string& body) const {
    int n = 0;
    for (const auto& row : waiting(to)) n += row.from_id == "alpha-psyche" && row.body == "ack " + body;
    return n;
  }
  void send_to_psyche(const std::string& from, const std::string& body) {
    const auto r = zelk({"send", "alpha-psyche", from}, body);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The context files of the agent and the project, by path, with their texts.
  std::map<std::string, std::string> context_files() const {
    std::map<std::string, std::string> files;
    const fs::path tracked = host_->qev_home() / "psyches" / "tracked";
    std::error_code ec;
    for (const fs::path& dir : {tracked / "agents", tracked / "projects"}) {
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!it->is_regular_file() || name == "sessions.log" || name.starts_with(".")) continue;
        files[it->path().lexically_relative(tracked).string()] = read_file(it->path());
      }
    }
    return files;
  }

  // The last request of Self's model whose conversation holds `text`.
  std::string last_request_with(const std::string& text) {
    std::string found;
    for (const auto& body : agent_.model().requests()) {
      if (body.find(text) != std::string::npos) found = body;
    }
    return found;
  }
  bool requested(const std::string& text) { return !last_request_with(text).empty(); }

  std::optional<int> self_parent() const {
    auto info = json::parse(read_file(zelkery() / "alpha" / "info.json"), nullptr, false);
    if (!info.is_object() || !info.contains("parent_pid") || !info["parent_pid"].is_number()) return std::nullopt;
    return info["parent_pid"].get<int>();
  }

  // A session of Self's that takes its turn on a thread of its own: the model starts (or takes up)
  // alpha and then Self's listener as a background task. Print mode waits for that task, so the
  // session stays open as a user's does, until the user ends it as one ends a terminal session
  // (SIGINT); the host then ends what it started.
  class ListeningSession {
   public:
    ListeningSession(LiveAgentUnderTheHost& test, const std::string& prompt) : test_(test) {
      thread_ = std::thread([this, prompt] {
        result_ = test_.host().run({"--session-id", new_session_id(), "--allowedTools", "Bash"},
                                   [this](int pid) { host_pid_ = pid; }, prompt);
      });
    }
    ~ListeningSession() { end(); }
    ListeningSession(const ListeningSession&) = delete;
    ListeningSession& operator=(const ListeningSession&) = delete;

    int host_pid() const { return host_pid_.load(); }
    // Self's listener runs, started by this session.
    bool listening() const {
      const auto pid = common::registry_lookup_pid("alpha", test_.zelkery());
      return pid && test_support::process_running(static_cast<int>(*pid)) && test_support::process_running(host_pid());
    }
    const claude_host::RunResult& end() {
      if (thread_.joinable()) {
        if (host_pid() > 0) ::kill(host_pid(), SIGINT);
        thread_.join();
      }
      return result_;
    }

   private:
    LiveAgentUnderTheHost& test_;
    std::atomic<int> host_pid_{0};
    claude_host::RunResult result_;
    std::thread thread_;
  };

  // Session 1 starts alpha and listens, then ends without a signoff. With `psyche_noticed` the psyche is
  // given a message meanwhile, finds Self's session gone and ends. Session 2 then takes alpha up through
  // the picker and listens: the psyche answers a message well past its grace for a Self that is gone.
  // Every record is the product's own.
  void take_up_after_a_session_that_ended_without_a_signoff(bool psyche_noticed) {
    agent_.listen_in_background();
    auto first = std::make_unique<ListeningSession>(*this, "start the live agent alpha");
    ASSERT_TRUE(eventually([&] { return first->listening(); }, kWait)) << wrapper_log();
    ASSERT_TRUE(requested("LIVE-START: alpha gen=1 ")) << wrapper_log();
    const int first_host = first->host_pid();
    EXPECT_EQ(first->end().exit_code, 0);
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_host); }, kWait));
    ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << wrapper_log();
    const int first_wrapper = wrapper_pid();
    // What the session left: Self's perch still in service, naming the session's ended host.
    EXPECT_EQ(self_parent(), first_host);
    EXPECT_TRUE(fs::exists(zelkery() / "alpha" / "ready"));
    if (psyche_noticed) {
      send_to_psyche("bob", "anyone there?");
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_wrapper); }, kWait)) << wrapper_log();
      EXPECT_THAT(wrapper_log(), HasSubstr("orphan confirmed, breaking inner-poll loop"));
    }

    ListeningSession second(*this, "take up the agent the picker offers");
    ASSERT_TRUE(eventually([&] { return second.listening(); }, kWait))
        << "session 2 never took alpha up: " << last_request_with("take up the agent the picker offers");
    ASSERT_TRUE(requested(psyche_noticed ? "LIVE-START: alpha gen=2 " : "LIVE-START: alpha already running"))
        << wrapper_log();
    EXPECT_EQ(self_parent(), second.host_pid()) << "Self's perch names session 2 now";
    ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << wrapper_log();

    std::this_thread::sleep_for(30s);
    send_to_psyche("bob", "still with us?");
    ASSERT_TRUE(eventually([&] { return acks("bob", "still with us?") == 1; }, kWait)) << wrapper_log();
    EXPECT_TRUE(test_support::process_running(wrapper_pid()));
    EXPECT_EQ(self_parent(), second.host_pid());
    EXPECT_EQ(second.end().exit_code, 0);
  }

  Cli cli_;
  AgentModel agent_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<BackgroundProcess> self_;
  std::vector<std::string> self_seen_;
  std::atomic<bool> watching_{true};
  std::thread watcher_;
  std::mutex foreign_mutex_;
  std::set<std::string> foreign_;
};

TEST_F(LiveAgentUnderTheHost, StartTalkSignoffAndTheNextSessionRemembers) {
  // 1. A session in the git project: SessionStart offers the picker, and Self starts alpha itself. The
  // session then stays in its turn, as a user's session stays open while the agent lives: the psyche
  // ends when Self's session is gone.
  const std::string self_session = new_session_id();
  agent_.hold_self();
  claude_host::RunResult first;
  SessionThread self_turn(agent_, [&] {
    first = host().run({"--session-id", self_session, "--allowedTools", "Bash"}, {}, "start the live agent alpha");
  });
  ASSERT_TRUE(eventually([&] { return agent_.self_waiting(); }, kWait)) << "Self's session never ran its Bash call";
  const auto requests = agent_.model().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.front(), HasSubstr("<qev-live-auto-pick>")) << "the picker never reached the model";
  bool started = false;
  for (const auto& body : requests) {
    started = started || body.find("LIVE-START: alpha gen=1 session=alpha-psyche-1-") != std::string::npos;
  }
  ASSERT_TRUE(started) << "the Bash call of Self's session did not start alpha; wrapper log:\n" << wrapper_log();
  // Self's perch belongs to the session that started the agent: it carries that session's id, so the
  // session's cadence and orphan echo communes can distil it from the first session on.
  EXPECT_EQ(perch_session_id(host().qev_home(), "alpha"), self_session);
  ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << wrapper_log();
  // The wrapper's fresh launch ran through the host CLI: the session is on file where resumes find it.
  const std::string uuid = session_uuid();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(host().transcript_path(uuid).empty());
  EXPECT_NE(wrapper_log().find("[PSYCHE] fresh launch (exit=0):\n>>>  ready"), std::string::npos) << wrapper_log();
  const auto registry = json::parse(read_file(host().project() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(registry["last_used"], "alpha");

  // 2. Another session writes to alpha: Self's poll prints it, and Self's answer reaches the sender.
  start_self_listener();
  ASSERT_EQ(zelk({"send", "alpha", "bob"}, "are you there?").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return self_saw(R"(from="bob")"); }, kWait));
  EXPECT_TRUE(self_saw("are you there?"));
  ASSERT_EQ(zelk({"send", "bob", "alpha"}, "yes, working on the release").exit_code, 0);
  const auto to_bob = waiting("bob");
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].from_id, "alpha");
  EXPECT_EQ(to_bob[0].body, "yes, working on the release");

  // A message to the psyche resumes its session; the model's REPLY marker reaches Self.
  send_to_psyche("alpha", "remember the release is on friday");
  ASSERT_TRUE(eventually([&] { return self_saw("ack remember the release is on friday"); }, kWait)) << wrapper_log();
  EXPECT_TRUE(self_saw(R"(from="alpha-psyche")"));
  EXPECT_EQ(session_uuid(), uuid) << "a resume is no fresh launch";
  EXPECT_THAT(agent_.last_psyche_input(), HasSubstr("[Current time: "));

  // 4. Signoff: the psyche's final run, then the wrapper ends, and the next session is given the
  // stored context.
  const int wrapper = wrapper_pid();
  const auto signoff = zelk({"live", "signoff", "alpha", "-m", "<live-context>the release is on friday</live-context>"});
  ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
  EXPECT_EQ(signoff.out, "SIGNED_OFF: alpha\n");
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << wrapper_log();
  EXPECT_NE(wrapper_log().find("[PSYCHE] final (exit=0):"), std::string::npos) << wrapper_log();
  EXPECT_NE(wrapper_log().find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_THAT(agent_.last_psyche_input(), HasSubstr(R"(<EVENT type="init_signoff")"));
  EXPECT_EQ(read_file(agent_dir() / "live_context.md"), "the release is on friday");
  self_turn.finish();
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;

  // 5. The next session takes alpha up as a user does: the picker offers alpha itself, and its start
  // names the command that prints the stored context, whose output reaches the model.
  auto next = host().run({"--session-id", new_session_id(), "--allowedTools", "Bash"}, {},
                         "take up the agent the picker offers");
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::string asked = last_request_with("take up the agent the picker offers");
  EXPECT_THAT(asked, HasSubstr("LIVE-START: alpha gen=2 "));
  EXPECT_THAT(asked, HasSubstr("CONTEXT: alpha has stored context; print it with: zelk live psyche-download alpha"));
  EXPECT_THAT(asked, HasSubstr("the release is on friday"));
}

// The user left the store's worktree at an older commit with a line of their own in it: a session that
// takes the agent up under the real CLI is given the newest save and the line that names `zelk doctor
// --fix`, never the older memory or the user's line; the take-up's own commit goes onto the branch, and the
// worktree stays as the user left it.
TEST_F(LiveAgentUnderTheHost, ASessionTakingTheAgentUpWhileTheUserHoldsItsWorktreeIsGivenTheNewestSave) {
  start_agent("3600");
  const int wrapper = wrapper_pid();
  ASSERT_EQ(zelk({"live", "signoff", "alpha", "-m", "<live-context>MEM-ONE the release is on thursday</live-context>"})
                .exit_code,
            0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << wrapper_log();
  ASSERT_EQ(zelk({"live", "signoff", "alpha", "-m", "<live-context>MEM-TWO the release is on friday</live-context>"})
                .exit_code,
            0);
  test_support::git_out({"checkout", "-q", "--detach", "HEAD~1"}, agent_dir());
  write_file(agent_dir() / "live_context.md", read_file(agent_dir() / "live_context.md") + "\nUSER-LINE: my own\n");
  const std::string head = test_support::git_out({"rev-parse", "HEAD"}, agent_dir());

  auto next = host().run({"--session-id", new_session_id(), "--allowedTools", "Bash"}, {},
                         "take up the agent the picker offers");
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::string asked = last_request_with("take up the agent the picker offers");
  EXPECT_THAT(asked, HasSubstr("LIVE-START: alpha gen=2 "));
  EXPECT_THAT(asked, HasSubstr("MEM-TWO the release is on friday"));
  EXPECT_THAT(asked, Not(HasSubstr("MEM-ONE")));
  EXPECT_THAT(asked, Not(HasSubstr("USER-LINE")));
  EXPECT_THAT(asked, HasSubstr("so sessions are given what a-alpha holds and saves go there; run `zelk doctor --fix`"));
  EXPECT_EQ(test_support::git_out({"rev-parse", "HEAD"}, agent_dir()), head);
  EXPECT_THAT(read_file(agent_dir() / "live_context.md"), HasSubstr("USER-LINE: my own"));
  EXPECT_THAT(test_support::git_out({"log", "-1", "--format=%s", "a-alpha"}, agent_dir()), HasSubstr("sessions: alpha seal"));
}

TEST_F(LiveAgentUnderTheHost, ANewSessionTakesUpTheAgentWhileItsPsycheStillRuns) {
  take_up_after_a_session_that_ended_without_a_signoff(false);
}

TEST_F(LiveAgentUnderTheHost, ANewSessionTakesUpTheAgentAfterItsPsycheEndedAlone) {
  take_up_after_a_session_that_ended_without_a_signoff(true);
}

// Two sessions at a terminal take alpha up in turn; each says a fact and ends with /exit while the
// psyche runs on (its pulse is an hour away). The second take-up moves the agent away from the first
// session before the psyche could see it end, yet what both sessions said reaches the stored context:
// the psyche's echo commune after the second session's end echoes the first one's words too.
TEST_F(LiveAgentUnderTheHost, EverySessionsWordsReachTheStoredContextWhenTheNextOneTakesTheAgentUp) {
  agent_.keep_facts(host().qev_home() / "psyches" / "tracked");
  const std::vector<std::string> tools = {"--allowedTools", "Bash", "--permission-mode", "default"};
  const std::string first = new_session_id();
  auto one = host().run_at_terminal(
      first, {"start the live agent alpha", "FACT-ONE: the db password rotates on the 3rd"}, tools);
  ASSERT_EQ(one.exit_code, 0) << one.out;
  ASSERT_TRUE(requested("LIVE-START: alpha gen=1 ")) << wrapper_log();
  ASSERT_TRUE(eventually([&] { return psyche_listening(); }, kWait)) << wrapper_log();
  const int wrapper = wrapper_pid();

  const std::string second = new_session_id();
  auto two =
      host().run_at_terminal(second, {"start the live agent alpha", "FACT-TWO: the staging server is k9"}, tools);
  ASSERT_EQ(two.exit_code, 0) << two.out;
  ASSERT_TRUE(requested("LIVE-START: alpha already running")) << wrapper_log();
  EXPECT_EQ(wrapper_pid(), wrapper) << "the psyche ran on through both sessions";
  EXPECT_EQ(perch_session_id(host().qev_home(), "alpha"), second);

  // A message wakes the psyche, which finds the second session gone too, echoes and ends.
  send_to_psyche("bob", "anyone there?");
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << wrapper_log();
  const std::string memory = read_file(agent_dir() / "live_context.md");
  EXPECT_THAT(memory, HasSubstr("FACT-ONE: the db password rotates on the 3rd")) << wrapper_log();
  EXPECT_THAT(memory, HasSubstr("FACT-TWO: the staging server is k9")) << wrapper_log();
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-queue"));
}

// /clear in Self's session fires the forced echo commune: its run (the host CLI against the loopback
// model) stores the new live context, commits it, and its brief reaches Self. `subfolder`, when given, is
// where Self ran `live start` and listens, below the session's own folder (a `cd` in the session), where
// the session's transcript is not; Self's record then names it.
void LiveAgentUnderTheHost::expect_clear_fires_the_echo_commune(const std::optional<fs::path>& subfolder) {
  const std::string self_session = new_session_id();
  ASSERT_EQ(host().run({"--session-id", self_session}, {}, "the release moved to monday").exit_code, 0);
  if (subfolder) fs::create_directories(*subfolder);
  start_agent("3600", subfolder);
  start_self_listener(subfolder);
  agent_.set_echo_answer("<live-context>the release is on monday</live-context>\n"
                         "<brief>ask alpha whether the release went out</brief>");
  const std::string store_head = test_support::git_out({"rev-parse", "HEAD"}, agent_dir());

  const int listener = self_->pid();
  auto self_record = [&](std::uint32_t owner) {
    auto info = common::InfoJson::make("alpha", "listen", static_cast<std::uint32_t>(listener), self_session,
                                       common::PerchState::Live, owner,
                                       subfolder ? std::optional(common::to_forward_slash(*subfolder)) : std::nullopt);
    write_perch(host().qev_home(), "alpha", info.to_json());
  };
  // Self's session is the host that runs /clear: it owns the perch while it runs. A print-mode host ends
  // right after the clear, where an interactive one lives on; a slow SessionEnd hook of the user's keeps
  // it a while, and once the forced fire has reached the wrapper, the perch goes back to a live owner,
  // so the wrapper never takes Self for gone. The plugin's own SessionEnd hook, which would take Self's
  // perch down as the print-mode session ends, is left out of this copy of the plugin.
  write_file(host().config_dir() / "settings.json",
             R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "sleep 3"}]}]}})");
  const fs::path plugin = host().copy_plugin();
  auto hooks = json::parse(read_file(plugin / "hooks" / "hooks.json"));
  hooks["hooks"].erase("SessionEnd");
  write_file(plugin / "hooks" / "hooks.json", hooks.dump(2));
  std::jthread hand_back([&] {
    (void)eventually([&] { return wrapper_log().find("[FIRE-EC]") != std::string::npos; }, kWait);
    self_record(static_cast<std::uint32_t>(getpid()));
  });
  auto cleared = host().run({"--resume", self_session}, [&](int host_pid) { self_record(host_pid); }, "/clear");
  hand_back.join();
  ASSERT_EQ(cleared.exit_code, 0) << cleared.out << cleared.err;

  ASSERT_TRUE(eventually([&] { return wrapper_log().find("[FIRE-EC]") != std::string::npos; }, kWait))
      << "the clear fired no echo commune; wrapper log:\n" << wrapper_log();
  EXPECT_EQ(wrapper_log().find("[FIRE-EC] not acted on"), std::string::npos) << wrapper_log();
  ASSERT_TRUE(eventually([&] { return agent_.echo_runs() > 0; }, kWait)) << wrapper_log();
  ASSERT_TRUE(eventually([&] { return self_saw("ask alpha whether the release went out"); }, kWait)) << wrapper_log();
  EXPECT_EQ(read_file(agent_dir() / "live_context.md"), "the release is on monday");
  EXPECT_NE(test_support::git_out({"rev-parse", "HEAD"}, agent_dir()), store_head) << "the new context is committed";
}

TEST_F(LiveAgentUnderTheHost, ClearInSelfsSessionFiresTheEchoCommuneThatStoresTheContext) {
  expect_clear_fires_the_echo_commune(std::nullopt);
}

TEST_F(LiveAgentUnderTheHost, ClearFiresTheEchoCommuneWhenLiveStartRanInASubfolder) {
  expect_clear_fires_the_echo_commune(host().project() / "sub" / "deeper");
}

// The number of messages the kill test sends; each costs a run of the host CLI. ZELK_LIVE_FAULT_MESSAGES
// sets another (200 for the full run).
int fault_messages() {
  const char* set = std::getenv("ZELK_LIVE_FAULT_MESSAGES");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 40;
}

TEST_F(LiveAgentUnderTheHost, WrapperKilledAtRandomWhileMessagesArriveLosesNoneAndAnswersNoneTwice) {
  start_agent("3600");
  start_self_listener();
  const int total = fault_messages();
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::set<int> kill_after;
  while (kill_after.size() < 4) kill_after.insert(static_cast<int>(random() % static_cast<unsigned>(total)));

  int kills = 0;
  for (int i = 0; i < total; ++i) {
    send_to_psyche("bob", fmt::format("m-{}", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    if (!kill_after.contains(i)) continue;
    // Somewhere in a run, a poll or between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
    const int pid = wrapper_pid();
    ASSERT_TRUE(test_support::process_running(pid)) << wrapper_log();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));
    ++kills;
    const auto revived = zelk({"live", "revive", "alpha", "--period", "3600"});
    ASSERT_EQ(revived.exit_code, 0) << revived.out << revived.err;
  }

  // Every message ends up answered, or kept in the undelivered file, or given to a run that a kill
  // interrupted; nothing stays waiting once the psyche has caught up.
  const fs::path undelivered_file = psyche_dir() / "undelivered.jsonl";
  auto kept = [&](const std::string& body) {
    std::error_code ec;
    if (!fs::exists(undelivered_file, ec)) return false;
    return read_file(undelivered_file).find(R"(<EVENT type=\"msg\" from=\"bob\">)" + body + "</EVENT>") !=
           std::string::npos;
  };
  // The psyche takes its messages in order: once a last one is answered, every earlier run has ended
  // and its markers are routed.
  send_to_psyche("bob", "last");
  ASSERT_TRUE(eventually([&] { return acks("bob", "last") == 1; }, std::chrono::seconds(60 + 10 * total)))
      << wrapper_log();
  EXPECT_TRUE(waiting("alpha-psyche").empty());

  int answered_once = 0, kept_count = 0, interrupted = 0;
  std::vector<std::string> faults, interrupted_ones;
  for (int i = 0; i < total; ++i) {
    const std::string body = fmt::format("m-{}", i);
    const int answers = acks("bob", body);
    const int runs = agent_.runs_given(body);
    if (answers == 1 && runs == 1) {
      ++answered_once;
    } else if (answers == 0 && kept(body)) {
      ++kept_count;
    } else if (runs > answers || answers > 1) {
      // Given to a run that never answered (killed with it), or run again after such a run; or its
      // answer routed again by the next wrapper, the kill having come after the routing but before the
      // run's record was cleared.
      ++interrupted;
      interrupted_ones.push_back(fmt::format("{}: {} answer(s), {} run(s)", body, answers, runs));
      if (answers > 2 || (runs > 1 && answers > runs)) {
        faults.push_back(fmt::format("{}: {} answers from {} run(s)", body, answers, runs));
      }
    } else {
      faults.push_back(fmt::format("{}: {} answer(s), {} run(s), kept {}", body, answers, runs, kept(body)));
    }
  }
  EXPECT_THAT(faults, ::testing::IsEmpty());
  // A kill interrupts at most the one run in progress.
  EXPECT_LE(interrupted, kills) << ::testing::PrintToString(interrupted_ones) << "\n" << wrapper_log();
  if (kept_count > 0) {
    EXPECT_TRUE(eventually([&] { return self_saw("psyche could not take"); }, kWait));
  }
  std::cout << fmt::format("[ note ] {} messages, {} kills: {} answered once, {} kept undelivered, {} interrupted\n",
                           total, kills, answered_once, kept_count, interrupted);
  RecordProperty("interrupted", interrupted);
}

TEST_F(LiveAgentUnderTheHost, ModelEndpointDownThenBackRecoversWithoutTouchingTheContext) {
  start_agent("4");
  start_self_listener();
  send_to_psyche("bob", "before");
  ASSERT_TRUE(eventually([&] { return acks("bob", "before") == 1; }, kWait)) << wrapper_log();
  const std::string uuid = session_uuid();
  const auto files_before = context_files();

  agent_.model().go_down();
  // A message while the endpoint refuses: the run fails, the message is kept and Self is told.
  send_to_psyche("bob", "while down");
  ASSERT_TRUE(eventually([&] { return self_saw("psyche could not take 1 message(s)"); }, kWait)) << wrapper_log();
  EXPECT_THAT(read_file(psyche_dir() / "undelivered.jsonl"), HasSubstr("while down"));
  // A pulse that gets no answer goes through the recovery tiers: a retry, then, without a fallback
  // CLI, the next pulse.
  ASSERT_TRUE(eventually([&] {
    return wrapper_log().find("[PSYCHE] pulse recovery: no answer; waiting for the next pulse") != std::string::npos;
  }, kWait)) << wrapper_log();

  agent_.model().come_back();
  send_to_psyche("bob", "after");
  ASSERT_TRUE(eventually([&] { return acks("bob", "after") == 1; }, kWait)) << wrapper_log();
  // Once the psyche answers again, the message it could not take is offered to it once more.
  ASSERT_TRUE(eventually([&] { return acks("bob", "while down") == 1; }, kWait)) << wrapper_log();
  EXPECT_EQ(agent_.runs_given("while down"), 1) << "the run that failed never reached the model";
  EXPECT_FALSE(fs::exists(psyche_dir() / "undelivered.jsonl"));
  EXPECT_EQ(session_uuid(), uuid) << "the session outlived the outage";
  EXPECT_EQ(wrapper_log().find("[PSYCHE] fresh launch: session", wrapper_log().find("while down")), std::string::npos);

  // No error text found its way into a context file.
  EXPECT_EQ(context_files(), files_before);
  for (const auto& [path, text] : context_files()) {
    EXPECT_EQ(text.find("API Error"), std::string::npos) << path;
    EXPECT_EQ(text.find("ECONNREFUSED"), std::string::npos) << path;
  }
}

TEST_F(LiveAgentUnderTheHost, NewerExecutableInstalledMidRunTakesOverWithoutLosingAMessage) {
  const fs::path install = host().root() / "install";
  fs::create_directories(install);
  start_agent("3600");
  start_self_listener();
  const int first_wrapper = wrapper_pid();
  const std::string uuid = session_uuid();

  constexpr int kMessages = 8;
  for (int i = 0; i < kMessages; ++i) {
    send_to_psyche("bob", fmt::format("m-{}", i));
    if (i != 2) continue;
    // While the psyche works on a message, the plugin is updated.
    ASSERT_TRUE(eventually([&] { return agent_.runs_given("m-2") > 0 || acks("bob", "m-2") > 0; }, kWait));
    fs::copy_file(test_support::zelk_binary(), install / "zelk");
    write_file(host().config_dir() / "plugins" / "installed_plugins.json",
               R"({"version": 2, "plugins": {"qev@vantrel": [{"installPath": ")" + install.string() + R"("}]}})");
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = fmt::format("m-{}", i);
    ASSERT_TRUE(eventually([&] { return acks("bob", body) > 0; }, kWait)) << body << "\n" << wrapper_log();
  }
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(acks("bob", fmt::format("m-{}", i)), 1) << i;

  EXPECT_FALSE(test_support::process_running(first_wrapper));
  const int successor = wrapper_pid();
  ASSERT_NE(successor, first_wrapper);
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(successor) / "exe"), install / "zelk");
  EXPECT_EQ(session_uuid(), uuid) << "the successor continues the session";
  EXPECT_NE(wrapper_log().find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(psyche_dir() / "undelivered.jsonl"));
}

TEST_F(LiveAgentUnderTheHost, EchoCommuneKilledMidRunLeavesContextAndCursorAsTheyWere) {
  // Self's session, whose transcript the commune reads, and a first commune that stores its memory.
  const std::string self_session = new_session_id();
  ASSERT_EQ(host().run({"--session-id", self_session}, {}, "the release is on friday").exit_code, 0);
  std::vector<std::string> argv = {test_support::zelk_binary(), "_echo-commune", "--force", self_session, "alpha",
                                   "alpha-psyche"};
  agent_.set_echo_answer("<live-context>the release is on friday</live-context>");
  const auto first = test_support::run_process(argv, "", host().env(), host().project());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(read_file(agent_dir() / "live_context.md"), "the release is on friday");
  const fs::path cursor = zelkery() / "alpha" / ".last-commune-epoch";
  const std::string cursor_before = read_file(cursor);
  const auto files_before = context_files();
  const std::string store_head = test_support::git_out({"rev-parse", "HEAD"}, agent_dir());

  // More talk, and a commune that is killed while its model run is under way.
  ASSERT_EQ(host().run({"--resume", self_session}, {}, "the release moved to monday").exit_code, 0);
  agent_.set_echo_answer("<live-context>alpha keeps the release plan</live-context>\n"
                         "<brief>ask alpha whether the release went out</brief>");
  agent_.hold_echo();
  BackgroundProcess commune(argv, host().env(), host().project());
  ASSERT_TRUE(eventually([&] { return agent_.echo_waiting(); }, kWait)) << "the commune's model run never asked";
  commune.kill(SIGKILL);
  EXPECT_EQ(commune.wait(kWait), 128 + SIGKILL);
  agent_.release_echo();
  // The model run it started may still finish; nothing it says goes anywhere.
  EXPECT_TRUE(eventually([&] { return world_processes("ZELK_ECHO_COMMUNE=1").empty(); }, kWait));

  EXPECT_EQ(context_files(), files_before);
  EXPECT_EQ(read_file(cursor), cursor_before);
  EXPECT_EQ(test_support::git_out({"rev-parse", "HEAD"}, agent_dir()), store_head);
  EXPECT_TRUE(waiting("alpha-psyche").empty());

  // The next commune takes the same excerpt and does the work.
  const auto again = test_support::run_process(argv, "", host().env(), host().project());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(agent_dir() / "live_context.md"), "alpha keeps the release plan");
  EXPECT_GT(std::stoll(read_file(cursor)), std::stoll(cursor_before));
  const auto briefs = waiting("alpha-psyche");
  ASSERT_EQ(briefs.size(), 1u);
  EXPECT_THAT(briefs[0].body, HasSubstr("ask alpha whether the release went out"));
}

}  // namespace
