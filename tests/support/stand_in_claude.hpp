#pragma once
// The stand-in `claude` of tests/fixtures/stand-in-claude, installed in a folder of its own: it records
// each call (name, arguments, working folder, environment, standard input) and answers from a queue of
// replies. Put bin_dir() first on PATH for the code under test to find it.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace test_support {

class StandInClaude {
 public:
  struct Reply {
    std::string out = "ok\n";
    int exit_code = 0;
    std::string err{};
    std::string delay{};          // seconds to sleep before answering, as sleep(1) reads it ("0.5", "600")
    bool read_stdin = true;       // false: exits without reading its input
    std::size_t flood_bytes = 0;  // written to stdout before the input is read
    std::string run{};            // a shell command run after the delay, before the answer
  };

  struct Call {
    std::string program;  // the name it was started under
    std::vector<std::string> args;
    std::string cwd;
    EnvMap env;
    std::string stdin_text;
    std::string excerpt;  // the echo commune excerpt its input named, as it was when the call read it
    int pid = 0;
    bool finished = false;  // false when it was ended before it answered
  };

  // Installs the stand-in as `name` in <dir>/bin, with its records and replies in <dir>/stand-in.
  explicit StandInClaude(const fs::path& dir, const std::string& name = "claude") : dir_(dir) {
    fs::create_directories(dir_ / "stand-in" / "calls");
    fs::create_directories(dir_ / "stand-in" / "replies");
    fs::create_directories(bin_dir());
    install_as(name);
    set_default(Reply{});
  }

  fs::path bin_dir() const { return dir_ / "bin"; }
  // A PATH that finds the stand-in first and the system's tools after it.
  std::string path_value() const { return bin_dir().string() + ":/usr/local/bin:/usr/bin:/bin"; }

  // Another name for the same stand-in (a fallback CLI); the calls of all names share one queue.
  void install_as(const std::string& name) const {
    fs::copy_file(fixtures_dir() / "stand-in-claude" / "claude", bin_dir() / name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin_dir() / name, fs::perms::owner_all);
  }
  void uninstall(const std::string& name) const { fs::remove(bin_dir() / name); }

  // The reply of the next call that has none queued yet; calls beyond the queue get the default.
  void queue(const Reply& reply) { write_reply(fmt::format("{}", ++queued_), reply); }
  void set_default(const Reply& reply) const { write_reply("default", reply); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 1; fs::exists(call_dir(n)); ++n) {
      const fs::path d = call_dir(n);
      Call c;
      c.program = read_file(d / "program");
      c.args = split_nul(read_file(d / "argv"));
      c.cwd = read_file(d / "cwd");
      if (!c.cwd.empty() && c.cwd.back() == '\n') c.cwd.pop_back();
      for (const auto& entry : split_nul(read_file(d / "env"))) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) c.env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      if (fs::exists(d / "stdin")) c.stdin_text = read_file(d / "stdin");
      if (fs::exists(d / "excerpt")) c.excerpt = read_file(d / "excerpt");
      c.pid = std::atoi(read_file(d / "pid").c_str());
      c.finished = fs::exists(d / "finished");
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  fs::path call_dir(int n) const { return dir_ / "stand-in" / "calls" / std::to_string(n); }

  void write_reply(const std::string& slot, const Reply& r) const {
    const fs::path d = dir_ / "stand-in" / "replies" / slot;
    fs::remove_all(d);
    fs::create_directories(d);
    write_file(d / "out", r.out);
    write_file(d / "code", std::to_string(r.exit_code));
    if (!r.err.empty()) write_file(d / "err", r.err);
    if (!r.delay.empty()) write_file(d / "delay", r.delay);
    if (!r.read_stdin) write_file(d / "stdin", "ignore");
    if (r.flood_bytes > 0) write_file(d / "flood", std::to_string(r.flood_bytes));
    if (!r.run.empty()) write_file(d / "run", r.run);
  }

  static std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
      parts.push_back(text.substr(at, nul - at));
    }
    return parts;
  }

  fs::path dir_;
  int queued_ = 0;
};

}  // namespace test_support
