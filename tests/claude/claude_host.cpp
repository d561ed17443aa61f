/*
 * Drives the real host command-line program against the built plugin for end-to-end tests.
 * find_cli reads where an installation test recorded the executable, and read_registrations reads
 * the plugin's hooks.json so tests can check it against wiring. FakeModel is a loopback HTTP
 * server that answers the host's model requests with scripted event streams, and it can go down
 * and come back on the same port. Host builds an isolated home, configuration and git project with
 * an environment kept off the network. It runs the host either in print mode behind a FIFO gate or
 * at a pseudo-terminal through Terminal, then reads back debug logs, transcripts and session
 * environment files. The last helpers write perch records and spool rows in the folder layout the
 * program reads.
 */
#include "claude/claude_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/types.hpp"

#ifndef ZELK_PLUGIN_DIR
// Build-time paths. These defaults are relative, so they resolve against the test's working
// directory.
#define ZELK_PLUGIN_DIR "plugin"
#endif
#ifndef ZELK_CLAUDE_RECORD
#define ZELK_CLAUDE_RECORD "claude-code.txt"
#endif

namespace claude_host {

using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

namespace {

// Strips ASCII white space from both ends, which also removes the record file's trailing newline.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent key and a non-string value both read as "", so callers cannot tell them from an empty
// string.
std::string string_at(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The record holds either the path of the installed executable or "skip: " and a reason. A path is
// accepted only while it is still executable. The second field says why there is no path, and it
// is empty on success.
Cli find_cli() {
  const fs::path record = ZELK_CLAUDE_RECORD;
  if (!fs::exists(record)) {
    return {std::nullopt, "the Claude Code CLI was never installed here: run the claude_code_install test first"};
  }
  std::string line = trim(read_file(record));
  // rfind at position 0 is a prefix test, and substr(6) drops the "skip: " prefix.
  if (line.rfind("skip: ", 0) == 0) return {std::nullopt, "the Claude Code CLI is not installed: " + line.substr(6)};
  if (line.empty() || access(line.c_str(), X_OK) != 0) {
    return {std::nullopt, "the recorded Claude Code CLI '" + line + "' is gone: run the claude_code_install test again"};
  }
  return {fs::path(line), ""};
}

fs::path built_plugin() { return ZELK_PLUGIN_DIR; }

// Two levels above the plugin directory.
fs::path built_marketplace() { return built_plugin().parent_path().parent_path(); }

// One row per hook the plugin must register: event, matcher (empty for none) and zelk subcommand.
// The rows are built once and shared by every caller.
const std::vector<Wiring>& wiring() {
  static const std::vector<Wiring> rows = {
      {"SessionStart", "", "plugin-session-start"},
      {"PreToolUse", "", "hook-check"},
      {"UserPromptSubmit", "", "hook-prompt"},
      {"SubagentStart", "", "hook-subagent-start"},
      {"SubagentStop", "", "hook-subagent-stop"},
      {"Notification", "idle_prompt", "hook-idle"},
      {"Stop", "", "hook-stop"},
      {"SessionEnd", "", "hook-session-end"},
  };
  return rows;
}

// Flattens hooks.json into one row per command hook. Each malformed level is reported as a test
// failure and skipped, so the sound rows are still returned. A group without "matcher" gives an
// empty one.
std::vector<Registration> read_registrations(const fs::path& plugin) {
  std::vector<Registration> out;
  const fs::path file = plugin / "hooks" / "hooks.json";
  json doc = json::parse(read_file(file), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("hooks") || !doc["hooks"].is_object()) {
    ADD_FAILURE() << file << " is not an object with a \"hooks\" object";
    return out;
  }
  for (const auto& [event, groups] : doc["hooks"].items()) {
    if (!groups.is_array()) {
      ADD_FAILURE() << file << ": the registrations of " << event << " are not a list";
      continue;
    }
    for (const auto& group : groups) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
        ADD_FAILURE() << file << ": a group of " << event << " has no \"hooks\" list: " << group.dump();
        continue;
      }
      for (const auto& hook : group["hooks"]) {
        if (!hook.is_object() || string_at(hook, "type") != "command" || string_at(hook, "command").empty()) {
          ADD_FAILURE() << file << ": a hook of " << event << " is not a command hook: " << hook.dump();
          continue;
        }
        out.push_back({event, string_at(group, "matcher"), string_at(hook, "command")});
      }
    }
  }
  return out;
}

// The exact command text hooks.json must hold: for "hook-stop", the quoted
// ${CLAUDE_PLUGIN_ROOT}/zelk path, a space, then hook-stop. is_registered compares it byte for
// byte.
std::string command_line_for(const std::string& command) { return "\"${CLAUDE_PLUGIN_ROOT}/zelk\" " + command; }

bool is_registered(const fs::path& plugin, const std::string& event, const std::string& command) {
  for (const auto& r : read_registrations(plugin)) {
    if (r.event == event && r.command_line == command_line_for(command)) return true;
  }
  return false;
}

// A command counts as built when `--help` exits 0 and running it bare prints no "not available
// yet" on stderr. Each probe runs in a fresh sandbox, and the answers are cached for the whole
// test process.
bool command_built(const std::string& command) {
  static std::map<std::string, bool> known;
  if (auto it = known.find(command); it != known.end()) return it->second;
  test_support::ZelkSandbox sandbox;
  const std::string zelk = (built_plugin() / "zelk").string();
  auto help = test_support::run_process({zelk, command, "--help"}, "", sandbox.env());
  bool built = help.exit_code == 0;
  if (built) {
    auto run = test_support::run_process({zelk, command}, "", sandbox.env());
    built = run.err.find("not available yet") == std::string::npos;
  }
  return known[command] = built;
}

// A random version-4 UUID in its usual 8-4-4-4-12 hex form.
std::string new_session_id() {
  std::random_device seed;
  std::mt19937_64 gen(seed());
  std::uint64_t hi = gen();
  std::uint64_t lo = gen();
  // Forces the first hex digit of the third group to 4.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  // Forces the top two bits of the fourth group to binary 10, so its first hex digit is 8, 9, a or
  // b.
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // hi gives the first three groups (32, 16 and 16 bits), and lo gives the last two (16 and 48
  // bits).
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                     lo & 0xffffffffffffULL);
}

// Picks the attachment lines whose attachment type starts with "hook_". Missing fields stay empty,
// exit_code is set only for an integer, and only the string items of "content" become context.
std::vector<HookEntry> Transcript::hooks() const {
  std::vector<HookEntry> out;
  for (const auto& line : lines) {
    if (string_at(line, "type") != "attachment" || !line.contains("attachment") || !line["attachment"].is_object()) {
      continue;
    }
    const json& a = line["attachment"];
    HookEntry e;
    e.type = string_at(a, "type");
    if (e.type.rfind("hook_", 0) != 0) continue;
    e.event = string_at(a, "hookEvent");
    e.name = string_at(a, "hookName");
    e.command = string_at(a, "command");
    e.stdout_text = string_at(a, "stdout");
    e.stderr_text = string_at(a, "stderr");
    if (a.contains("exitCode") && a["exitCode"].is_number_integer()) e.exit_code = a["exitCode"].get<int>();
    if (a.contains("content") && a["content"].is_array()) {
      for (const auto& c : a["content"]) {
        if (c.is_string()) e.context.push_back(c.get<std::string>());
      }
    }
    if (a.contains("blockingError") && a["blockingError"].is_object()) e.blocking = string_at(a["blockingError"], "blockingError");
    e.raw = line.dump();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Transcript::contexts(std::string_view event) const {
  std::vector<std::string> out;
  for (const auto& h : hooks()) {
    // Collects, in transcript order, the additional context every hook of `event` gave.
    if (h.type == "hook_additional_context" && h.event == event) out.insert(out.end(), h.context.begin(), h.context.end());
  }
  return out;
}

std::vector<HookEntry> Transcript::failures() const {
  std::vector<HookEntry> out;
  for (auto& h : hooks()) {
    // Any other hook_ type counts as a failure, including types this code does not name.
    if (h.type != "hook_success" && h.type != "hook_additional_context") out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> Transcript::blocks() const {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // System lines whose content mentions "hook" in any letter case, kept as raw JSON.
    if (string_at(line, "type") == "system" && lower(string_at(line, "content")).find("hook") != std::string::npos) {
      out.push_back(line.dump());
    }
  }
  return out;
}

std::vector<HookRun> RunResult::hook_runs() const {
  // For example, "Hooks: Stop [cmd] (plugin qev@x) finished with status 0" gives event "Stop",
  // command "cmd" and status 0.
  static const std::regex finished(R"(Hooks: (\S+) \[(.*)\] \(plugin qev@[^)]+\) finished with status (-?\d+))");
  // The host logs its SessionEnd hooks, which it runs while it shuts down, in a form of their own.
  static const std::regex ended(R"((SessionEnd:\S+) \[(.*)\] (?:completed with status (-?\d+)|cancelled)$)");
  std::vector<HookRun> out;
  std::istringstream in(debug_log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, finished)) {
      out.push_back({m[1].str(), m[2].str(), std::stoi(m[3].str())});
    } else if (std::regex_search(line, m, ended)) {
      // A cancelled SessionEnd hook has no status and is recorded as -1.
      out.push_back({m[1].str(), m[2].str(), m[3].matched ? std::stoi(m[3].str()) : -1});
    }
  }
  return out;
}

std::vector<std::string> RunResult::contexts_provided() const {
  // Only the hook name, the first group, is kept.
  static const std::regex provided(R"(Hook (\S+) \((.*)\) provided additionalContext)");
  std::vector<std::string> out;
  std::istringstream in(debug_log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, provided)) out.push_back(m[1].str());
  }
  return out;
}

std::vector<std::string> RunResult::plugin_complaints() const {
  std::vector<std::string> out;
  std::istringstream in(debug_log);
  for (std::string line; std::getline(in, line);) {
    // A line counts when it has a [WARN] or [ERROR] tag and names the plugin in any letter case.
    bool loud = line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos;
    if (loud && lower(line).find("plugin qev") != std::string::npos) out.push_back(line);
  }
  return out;
}

FakeModel::FakeModel(std::vector<Reply> plan, Responder responder)
    : plan_(std::move(plan)), responder_(std::move(responder)) {
  // The pipe exists before the server thread, so the destructor, go_down and come_back can always
  // wake it. Listening starts here too, so url() is valid once the constructor returns.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake model: no pipe");
  listen_on_port();
  server_ = std::thread([this] { serve(); });
}

// Listens on a loopback port: a new one the first time, the same one when the endpoint comes back.
void FakeModel::listen_on_port() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port_ and then reading back the bound address is what keeps the port across go_down
  // and come_back. SO_REUSEADDR lets that port be bound again right after it was closed.
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake model: cannot listen on a loopback port");
  }
  // port_ now holds the port actually bound, which url() reports.
  port_ = ntohs(addr.sin_port);
}

FakeModel::~FakeModel() {
  // The byte "s" makes serve() return. Connection threads are joined only after that, since
  // serve() is what adds them.
  if (write(stop_pipe_[1], "s", 1) != 1) {
  }
  server_.join();
  for (auto& c : connections_) c.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void FakeModel::go_down() {
  {
    std::lock_guard lock(mutex_);
    want_down_ = true;
  }
  // The "w" byte wakes serve(), which reads want_down_ under the same lock and closes or reopens
  // the socket.
  if (write(stop_pipe_[1], "w", 1) != 1) throw std::runtime_error("fake model: cannot wake the server");
  // Down means refused from the moment this returns.
  (void)test_support::eventually([&] {
    std::lock_guard lock(mutex_);
    return listen_fd_ < 0;
  }, std::chrono::seconds(10));
}

void FakeModel::come_back() {
  {
    std::lock_guard lock(mutex_);
    want_down_ = false;
  }
  if (write(stop_pipe_[1], "w", 1) != 1) throw std::runtime_error("fake model: cannot wake the server");
  // serve() rebinds the old port. If that fails it leaves listen_fd_ at -1, and this wait runs
  // out.
  const bool back = test_support::eventually([&] {
    std::lock_guard lock(mutex_);
    return listen_fd_ >= 0;
  }, std::chrono::seconds(10));
  if (!back) ADD_FAILURE() << "the fake model could not listen on its port " << port_ << " again";
}

std::string FakeModel::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> FakeModel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeModel::serve() {
  for (;;) {
    // Taken under the lock, because go_down and come_back read listen_fd_ from other threads.
    int listening = -1;
    {
      std::lock_guard lock(mutex_);
      listening = listen_fd_;
    }
    // While down the socket is -1, which poll ignores, so only the pipe can wake the loop.
    pollfd fds[2] = {{listening, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char what = 's';
      // A failed read or an "s" ends the server. A "w" makes the listening state follow
      // want_down_.
      if (read(stop_pipe_[0], &what, 1) != 1 || what == 's') return;
      std::lock_guard lock(mutex_);
      if (want_down_ && listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
      } else if (!want_down_ && listen_fd_ < 0) {
        try {
          listen_on_port();
        } catch (const std::runtime_error&) {
          listen_fd_ = -1;  // the port was taken meanwhile: come_back() reports it
        }
      }
      continue;
    }
    if (listening < 0 || !fds[0].revents) continue;
    // Each accepted connection is answered on its own thread, and those threads are joined only by
    // the destructor.
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The host talks to the model on several connections at once (a subagent beside its parent).
    connections_.emplace_back([this, fd] {
      answer(fd);
      close(fd);
    });
  }
}

namespace {

// Reads one HTTP request (headers and a Content-Length body); nothing when the peer goes quiet or away.
std::optional<std::pair<std::string, std::string>> read_request(int fd) {
  // Returns the request line and the body. Data is read until the blank line after the headers
  // appears. The body is then complete once Content-Length bytes follow it, or 0 bytes when the
  // header is missing.
  std::string data;
  std::size_t body_at = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (body_at == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        body_at = end + 4;
        std::string head = lower(data.substr(0, end));
        auto cl = head.find("\r\ncontent-length:");
        // The header is looked up in the lowercased head, after a line break. 17 is the length of
        // "\r\ncontent-length:", and stoul skips the space that follows it.
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
      }
    }
    if (body_at != std::string::npos && data.size() >= body_at + length) {
      return std::pair{data.substr(0, data.find("\r\n")), data.substr(body_at, length)};
    }
    pollfd p{fd, POLLIN, 0};
    // Ten seconds with no data gives up on the request.
    if (poll(&p, 1, 10000) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(got));
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; any error simply
    // stops writing.
    ssize_t w = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

// One server-sent event: an event line, a data line with the JSON, and the blank line that ends
// it.
std::string sse(const char* type, const json& data) { return fmt::format("event: {}\ndata: {}\n\n", type, data.dump()); }

}  // namespace

void FakeModel::answer(int fd) {
  auto request = read_request(fd);
  if (!request) return;
  const auto& [line, body] = *request;
  // Requests that are not message requests, and token-count requests, get a fixed small JSON count
  // and use no turn.
  if (line.find("/v1/messages") == std::string::npos || line.find("count_tokens") != std::string::npos) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
                  "{\"input_tokens\":1}");
    return;
  }
  json req = json::parse(body, nullptr, false);
  Reply reply;
  // turn is the counter before this request and numbers the ids: for example, 3 gives msg_0003 and
  // toolu_0003.
  std::size_t turn = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(body);
    turn = next_;
    // With a responder the counter only advances and the responder picks the reply. Otherwise
    // planned replies are used in order, and a request past the end of the plan gets a default
    // Reply.
    if (responder_) {
      ++next_;
    } else if (next_ < plan_.size()) {
      reply = plan_[next_++];
    }
  }
  const bool has_tools = !req.is_discarded() && req.contains("tools") && req["tools"].is_array() && !req["tools"].empty();
  if (responder_) reply = responder_(req);
  // before runs outside the lock and ahead of the response, so a test can act while the host is
  // still waiting for it.
  if (reply.before) reply.before();
  // Without a responder, a request that offers no tools gets an empty reply, whose text below
  // becomes "done". The planned entry was already taken for it.
  if (!has_tools && !responder_) reply = {};
  const std::string model = req.is_discarded() ? "claude" : req.value("model", "claude");

  // A single content block at index 0. It is either an empty text block filled by one text delta,
  // or a tool_use block with empty input that one input_json_delta fills with reply.input.
  json block = reply.tool.empty() ? json{{"type", "text"}, {"text", ""}}
                                  : json{{"type", "tool_use"}, {"id", fmt::format("toolu_{:04}", turn)},
                                         {"name", reply.tool}, {"input", json::object()}};
  json delta = reply.tool.empty() ? json{{"type", "text_delta"}, {"text", reply.text.empty() ? "done" : reply.text}}
                                  : json{{"type", "input_json_delta"}, {"partial_json", reply.input.dump()}};
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  out += sse("message_start",
             {{"type", "message_start"},
              {"message", {{"id", fmt::format("msg_{:04}", turn)}, {"type", "message"}, {"role", "assistant"},
                           {"model", model}, {"content", json::array()}, {"stop_reason", nullptr},
                           {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
  out += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  out += sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  // stop_reason tool_use tells the host to run the tool, and end_turn ends the turn.
  out += sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", reply.tool.empty() ? "end_turn" : "tool_use"},
                                          {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 1}}}});
  out += sse("message_stop", {{"type", "message_stop"}});
  write_all(fd, out);
}

Host::Host(fs::path claude) : claude_(std::move(claude)), plugin_(built_plugin()) {
  // Everything the host writes stays under root(): its home, configuration, temporary files and
  // project.
  fs::create_directories(user_home());
  fs::create_directories(config_dir());
  fs::create_directories(root() / "tmp");
  fs::create_directories(project());
  // The environment is built from scratch except for PATH, which gets a default when the test has
  // none.
  const char* path = std::getenv("PATH");
  env_ = {
      {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", user_home().string()},
      {"CLAUDE_CONFIG_DIR", config_dir().string()},
      {"QEV_HOME", (root() / "qev").string()},
      {"TMPDIR", (root() / "tmp").string()},
      {"TZ", "UTC0"},
      {"LANG", "C.UTF-8"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      // Keep the host off the network: no update checks, telemetry or error reports, and any API
      // request it might still make goes to a closed loopback port.
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
      // At a terminal the host would fetch its official plugin marketplace.
      {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
  };
  // The harness's margin on the program's time bounds reaches the hooks the host runs.
  if (const char* margin = std::getenv("ZELK_TEST_TIME_MARGIN")) env_["ZELK_TEST_TIME_MARGIN"] = margin;
#ifdef ZELK_TEST_SANITIZED
  // The host cancels SessionEnd hooks after a second and a half. A sanitized zelk pays the sanitizers'
  // start-up at every hook, which a machine loaded by the whole suite can stretch past that bound.
  env_["CLAUDE_CODE_SESSIONEND_HOOKS_TIMEOUT_MS"] = "20000";
#endif
  // The project is made a git repository, and setup throws at once if that fails.
  auto git = test_support::run_process({"git", "init", "-q", project().string()}, "", env_);
  if (git.exit_code != 0) throw std::runtime_error("git init failed: " + git.err);
}

// Points the host at the fake model, with an API key that the fake model's code never checks.
void Host::use_model(const FakeModel& model) {
  env_["ANTHROPIC_BASE_URL"] = model.url();
  env_["ANTHROPIC_API_KEY"] = "sk-offline-test";
}

// Later runs use the copy as the plugin folder, and overwrite_existing lets a second call refresh
// it.
fs::path Host::copy_plugin() {
  fs::path copy = root() / "plugins" / "qev" / built_plugin().filename();
  fs::create_directories(copy.parent_path());
  fs::copy(built_plugin(), copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  plugin_ = copy;
  return copy;
}

// Runs the host with `args` in the project directory, with no plugin folder arguments and no gate.
test_support::RunResult Host::cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {claude_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, "", env_, project());
}

namespace {

// The host's arguments that name the plugin folder, none for an installed plugin.
std::vector<std::string> plugin_dir_args(const fs::path& plugin) {
  if (plugin.empty()) return {};
  return {"--plugin-dir", plugin.string()};
}

}  // namespace

RunResult Host::run(const std::vector<std::string>& args, const std::function<void(int)>& before_start,
                    const std::string& prompt) {
  // The run counter keeps each run's debug log and gate FIFO names apart; mkfifo fails on a name
  // that already exists.
  ++runs_;
  RunResult r;
  const fs::path debug = root() / fmt::format("debug-{}.log", runs_);
  const fs::path gate = root() / fmt::format("gate-{}", runs_);
  if (mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");

  // The shell waits at the gate, then becomes the host through exec, so its pid is the host's pid before
  // the host has started.
  std::vector<std::string> argv = {"/bin/sh", "-c", "read go < \"$0\" && exec \"$@\"", gate.string(),
                                   claude_.string(), "-p", prompt, "--debug-file", debug.string()};
  // $0 is the gate path. The words after it, with the plugin folder and `args` appended here,
  // become "$@", the host's own command line.
  for (auto& a : plugin_dir_args(plugin_)) argv.push_back(std::move(a));
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::BackgroundProcess host(argv, env_, project());
  r.host_pid = host.pid();
  // before_start sees the host's pid while the shell is still blocked at the gate, for example to
  // write records that name that pid.
  if (before_start) before_start(r.host_pid);

  int fd = -1;
  // Opening a FIFO for writing without blocking fails until a reader has it open, so this waits
  // until the shell reads the gate.
  test_support::eventually([&] { return (fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                           std::chrono::seconds(30));
  if (fd < 0) {
    ADD_FAILURE() << "the host's start gate never opened";
    return r;
  }
  if (write(fd, "go\n", 3) != 3) ADD_FAILURE() << "could not open the host's start gate";
  close(fd);

  // A host still running after 120 s is killed with signal 9.
  auto code = host.wait(std::chrono::seconds(120));
  if (!code) {
    ADD_FAILURE() << "the host did not end within 120 s; killed it";
    host.kill(9);
  }
  // A killed host's exit code reads as -1. Its output is then gathered line by line, until 200 ms
  // pass with no new line.
  r.exit_code = code.value_or(-1);
  while (auto line = host.next_line(std::chrono::milliseconds(200))) r.out += *line + "\n";
  r.err = host.stderr_text();
  r.debug_log = read_file(debug);
  return r;
}

namespace {

// Answers the host's first-run questions for the world, as a user who has been through them once.
void settle_first_run(const fs::path& config_dir, const fs::path& project, const std::string& api_key) {
  const fs::path file = config_dir / ".claude.json";
  // A missing or unparsable file starts from an empty object; keys already in the file are kept.
  json state = fs::exists(file) ? json::parse(read_file(file), nullptr, false) : json::object();
  if (!state.is_object()) state = json::object();
  state["hasCompletedOnboarding"] = true;
  state["theme"] = "dark";
  state["projects"][project.string()]["hasTrustDialogAccepted"] = true;
  // The host keeps the last 20 characters of a key it was told to use.
  state["customApiKeyResponses"] = {{"approved", {api_key.substr(api_key.size() > 20 ? api_key.size() - 20 : 0)}},
                                    {"rejected", json::array()}};
  // For the 15-character key "sk-offline-test" the whole key is approved; a 30-character key would
  // keep only its last 20.
  write_file(file, state.dump());
}

// The printable text of what a terminal was sent: control sequences, control characters and blanks
// left out.
std::string visible(const std::string& drawn) {
  std::string out;
  // For example, "a\x1b[1Cb" gives "ab": the cursor step is dropped, as is any blank.
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const char c = drawn[i];
    if (c == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == '[') {  // CSI: parameters, then a final letter
      i += 2;
      while (i < drawn.size() && !(drawn[i] >= '@' && drawn[i] <= '~')) ++i;
    } else if (c == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == ']') {  // OSC: up to BEL or ESC backslash
      i += 2;
      while (i < drawn.size() && drawn[i] != '\x07' && !(drawn[i] == '\x1b' && i + 1 < drawn.size())) ++i;
      if (i < drawn.size() && drawn[i] == '\x1b') ++i;
    } else if (c == '\x1b') {
      // Any other escape drops itself and the byte after it.
      ++i;
    } else if (static_cast<unsigned char>(c) > ' ') {
      // Bytes up to 0x20, blanks and control characters, are dropped. Bytes from 0x80 up are kept,
      // so multibyte UTF-8 such as the prompt mark survives.
      out.push_back(c);
    }
  }
  return out;
}

// The host at the other end of a pseudo-terminal; what it draws is collected as it comes.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const EnvMap& env, const fs::path& cwd) {
    // Everything the child needs is made before the fork: other threads of this process may hold the
    // allocator's lock at that moment.
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) {
      if (k != "TERM") entries.push_back(k + "=" + v);
    }
    // TERM is always xterm-256color, whatever the given environment says.
    entries.push_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& a : words) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string dir = cwd.string();
    // forkpty makes the child's standard streams the terminal's other end; fd_ is the side this
    // process reads from and types into.
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // execve searches no PATH, so argv[0] must be a path. A failed chdir or exec ends the child
      // with code 127.
      if (chdir(dir.c_str()) == 0) execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    reader_ = std::thread([this] { drain(); });
  }
  // Kills a host that is still running, then stops and joins the reader before fd_ is closed, so
  // drain never polls a closed descriptor.
  ~Terminal() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(10));
    }
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int pid() const { return pid_; }
  std::size_t drawn() {
    std::lock_guard lock(mutex_);
    return screen_.size();
  }
  // Whether `text` was drawn after the first `from` bytes. The host draws with control sequences in
  // between (a cursor step may stand for a blank), so both are compared without them and without blanks.
  bool shows(const std::string& text, std::size_t from = 0) {
    // A `from` past the end is clipped, so the comparison is then made against an empty tail.
    std::lock_guard lock(mutex_);
    return visible(screen_.substr(std::min(from, screen_.size()))).find(visible(text)) != std::string::npos;
  }
  void type(const std::string& keys) {
    if (::write(fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "could not type into the host's terminal";
    }
  }
  // The status is read once and cached. A signal is reported as 128 plus its number, so SIGKILL
  // gives 137.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (exited_) return code_;
    int status = 0;
    const bool ended = test_support::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  std::string screen() {
    std::lock_guard lock(mutex_);
    return screen_;
  }

 private:
  // Until the terminal is given up: a process the host left behind may hold its other end open.
  void drain() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms poll lets the loop notice stop_ even while nothing is drawn.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return;  // the other end is closed (EIO)
      std::lock_guard lock(mutex_);
      screen_.append(buf, static_cast<std::size_t>(got));
    }
  }

  int pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string screen_;
  std::thread reader_;
};

// The model's answers on file that end a turn: assistant lines that call no tool.
std::size_t answers_on_file(const Transcript& t) {
  // An assistant line with no content array also counts as an answer.
  return static_cast<std::size_t>(std::count_if(t.lines.begin(), t.lines.end(), [](const json& line) {
    if (string_at(line, "type") != "assistant") return false;
    const json* content = line.contains("message") && line["message"].is_object() && line["message"].contains("content")
                              ? &line["message"]["content"]
                              : nullptr;
    if (content == nullptr || !content->is_array()) return true;
    return std::none_of(content->begin(), content->end(),
                        [](const json& part) { return part.is_object() && string_at(part, "type") == "tool_use"; });
  }));
}

}  // namespace

namespace {

// How many Stop hooks of the plugin the host's debug log says have finished so far.
std::size_t finished_stop_hooks(const fs::path& debug_log) {
  std::error_code ec;
  if (!fs::exists(debug_log, ec)) return 0;
  std::istringstream in(read_file(debug_log));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // Each line naming a finished Stop hook of the plugin counts once.
    count += line.find("Hooks: Stop [") != std::string::npos && line.find("finished with status") != std::string::npos;
  }
  return count;
}

}  // namespace

RunResult Host::run_at_terminal(const std::string& session_id, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& args, const std::vector<Keystrokes>& replies) {
  ++runs_;
  RunResult r;
  // Without an API key in the environment, the approved key is recorded as empty.
  settle_first_run(config_dir(), project(), env_.count("ANTHROPIC_API_KEY") ? env_.at("ANTHROPIC_API_KEY") : "");
  const fs::path debug = root() / fmt::format("debug-{}.log", runs_);
  std::vector<std::string> argv = {claude_.string(), "--session-id", session_id, "--debug-file", debug.string()};
  for (auto& a : plugin_dir_args(plugin_)) argv.push_back(std::move(a));
  argv.insert(argv.end(), args.begin(), args.end());
  Terminal host(argv, env_, project());
  r.host_pid = host.pid();
  const auto wait_for = [&](const std::function<bool()>& done, const std::string& what) {
    if (test_support::eventually(done, std::chrono::seconds(60))) return true;
    ADD_FAILURE() << "the host at its terminal never " << what << "; it drew:\n" << host.screen();
    return false;
  };
  const std::string prompt = "\xE2\x9D\xAF";  // the prompt mark, U+276F
  bool ready = wait_for([&] { return host.shows(prompt); }, "showed its prompt");
  std::size_t next_reply = 0;
  // Replies are matched in order, each only against what was drawn since the previous one was
  // typed.
  std::size_t replied_at = host.drawn();
  // Typed a moment after what it answers is drawn, as a person would: the host's input handlers follow
  // a frame behind its screen, and an Enter typed in that frame submits the field as it was before.
  const auto reply_when_due = [&] {
    if (next_reply >= replies.size() || !host.shows(replies[next_reply].after, replied_at)) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    replied_at = host.drawn();
    host.type(replies[next_reply++].keys);
  };
  for (const auto& input : inputs) {
    if (!ready) break;
    // Counted before typing, so the wait below sees only the answer to this input.
    const std::size_t answers = answers_on_file(transcript(session_id));
    const std::size_t from = host.drawn();
    host.type(input);
    ready = wait_for([&] { return host.shows(input, from); }, "echoed " + input);
    if (!ready) break;
    // Counted before Enter, so the wait after the answer looks for this turn's Stop hooks.
    const std::size_t stops = finished_stop_hooks(debug);
    host.type("\r");
    ready = wait_for([&] {
      // Replies are typed while the turn runs, since the host may ask a question before it
      // answers.
      reply_when_due();
      return answers_on_file(transcript(session_id)) > answers;
    }, "answered " + input);
    // The turn ends with the Stop hooks; an /exit typed while they run would cut them off. Bounded, as a
    // turn whose hooks never ran is for the test's own checks to find.
    if (ready) test_support::eventually([&] { return finished_stop_hooks(debug) > stops; }, std::chrono::seconds(30));
  }
  const std::size_t from = host.drawn();
  host.type("/exit");
  // Enter is typed only once /exit is seen echoed.
  if (wait_for([&] { return host.shows("/exit", from); }, "echoed /exit")) host.type("\r");
  auto code = host.wait(std::chrono::seconds(60));
  if (!code) ADD_FAILURE() << "the host did not end within 60 s of /exit; it drew:\n" << host.screen();
  // A reply whose text was never drawn is reported even when the run otherwise ended well.
  if (next_reply < replies.size()) ADD_FAILURE() << "the host never drew " << replies[next_reply].after;
  r.exit_code = code.value_or(-1);
  r.out = host.screen();
  r.debug_log = read_file(debug);
  return r;
}

fs::path Host::transcript_path(const std::string& session_id) const {
  std::error_code ec;
  // The first project folder holding <session>.jsonl wins. A missing projects folder only sets the
  // error code and gives an empty path.
  for (const auto& dir : fs::directory_iterator(config_dir() / "projects", ec)) {
    fs::path candidate = dir.path() / (session_id + ".jsonl");
    if (fs::exists(candidate)) return candidate;
  }
  return {};
}

Transcript Host::transcript(const std::string& session_id) const {
  Transcript t;
  fs::path path = transcript_path(session_id);
  if (path.empty()) return t;
  // The session's own file comes first, then its subagents' files in name order; lines that do not
  // parse are skipped.
  std::vector<fs::path> files = {path};
  std::error_code ec;
  std::vector<fs::path> subagents;
  for (const auto& f : fs::directory_iterator(path.parent_path() / session_id / "subagents", ec)) {
    if (f.path().extension() == ".jsonl") subagents.push_back(f.path());
  }
  std::sort(subagents.begin(), subagents.end());
  files.insert(files.end(), subagents.begin(), subagents.end());
  for (const auto& file : files) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
      json value = json::parse(line, nullptr, false);
      if (!value.is_discarded()) t.lines.push_back(std::move(value));
    }
  }
  return t;
}

// The files of the session's environment folder, concatenated in name order; no folder gives an
// empty string.
std::string Host::env_file_text(const std::string& session_id) const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(config_dir() / "session-env" / session_id, ec)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += read_file(f);
  return text;
}

// Perch folders live at {qev_home}/zelkery/{id}.
fs::path perch_path(const fs::path& qev_home, const std::string& id) { return qev_home / "zelkery" / id; }

void write_perch(const fs::path& qev_home, const std::string& id, const std::string& info_json) {
  write_file(perch_path(qev_home, id) / "info.json", info_json);
  // The ready file is written after info.json, so a perch is never marked in service without its
  // record on disk.
  write_file(perch_path(qev_home, id) / "ready", "");
}

std::string listener_record(const std::string& id, std::uint32_t pid, const std::string& session_id,
                            std::optional<std::uint32_t> parent_pid) {
  // A record in the Listener state naming the given pid, session and parent pid.
  return common::InfoJson::make(id, "listen", pid, session_id, common::PerchState::Listener, parent_pid, std::nullopt)
      .to_json();
}

std::optional<std::string> perch_session_id(const fs::path& qev_home, const std::string& id) {
  // Nothing when the record is missing or does not parse.
  auto info = common::InfoJson::from_json(read_file(perch_path(qev_home, id) / "info.json"));
  if (!info) return std::nullopt;
  return info->session_id;
}

Spool::Spool(const fs::path& qev_home, const std::string& perch_id) {
  fs::path dir = perch_path(qev_home, perch_id);
  fs::create_directories(dir);
  // Opens spool.db in the perch folder, creating the folder first and the file if needed.
  if (sqlite3_open_v2((dir / "spool.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot open the spool of " + perch_id);
  }
  // Waits up to 5 s on a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // IF NOT EXISTS leaves an existing spool and its rows as they are.
  exec(
      "CREATE TABLE IF NOT EXISTS messages (\n"
      "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "            from_id TEXT NOT NULL,\n"
      "            body TEXT NOT NULL,\n"
      "            created_at INTEGER NOT NULL,\n"
      "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
      "            delivered INTEGER NOT NULL DEFAULT 0,\n"
      "            deferred INTEGER NOT NULL DEFAULT 0\n"
      "        )");
}

Spool::~Spool() { sqlite3_close(db_); }

void Spool::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The library's message is freed before throwing; the exception text names the failing SQL.
    std::string what = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("spool: " + sql + ": " + what);
  }
}

std::int64_t Spool::add(const std::string& from, const std::string& body, bool deferred) {
  sqlite3_stmt* stmt = nullptr;
  // created_at is the current Unix time in seconds and ttl_seconds is 0. SQLITE_TRANSIENT makes
  // the library copy the bound text.
  sqlite3_prepare_v2(db_,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, strftime('%s','now'), 0, ?3)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, from.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, body.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 3, deferred ? 1 : 0);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error("spool insert failed");
  const fs::path dir = fs::path(sqlite3_db_filename(db_, "main")).parent_path();
  // Puts a .has-messages marker beside the main database file, in the perch folder.
  write_file(dir / ".has-messages", "");
  // The new row's id, to be passed to delivered().
  return sqlite3_last_insert_rowid(db_);
}

bool Spool::delivered(std::int64_t row) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, "SELECT delivered FROM messages WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, row);
  // False both for an undelivered row and for an id with no row.
  bool done = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  return done;
}

// BEGIN EXCLUSIVE holds the database's write lock until unlock(), so each lock() needs a matching
// unlock() on the same Spool.
void Spool::lock() { exec("BEGIN EXCLUSIVE"); }
void Spool::unlock() { exec("COMMIT"); }

}  // namespace claude_host
