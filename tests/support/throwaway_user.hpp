#pragma once
// A second local user, made for one test and removed afterwards, for the cases where another user of
// the machine must be kept out. POSIX only, and only root can make one.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/test_support.hpp"

namespace test_support {

class ThrowawayUser {
 public:
  static std::optional<ThrowawayUser> create(std::string& why) {
    if (geteuid() != 0) {
      why = "making a second user needs root";
      return std::nullopt;
    }
    const EnvMap env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const std::string name = "zelkt" + std::to_string(getpid());
    // Tests that run at the same time may hold the user database's lock for a moment.
    RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = run_process({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, "", env);
      if (r.exit_code == 0 || r.err.find("lock") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (r.exit_code != 0) {
      why = "useradd failed: " + r.err;
      return std::nullopt;
    }
    const passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) {
      why = "the new user cannot be looked up";
      return std::nullopt;
    }
    return ThrowawayUser(name, pw->pw_uid, pw->pw_gid);
  }
  ThrowawayUser(ThrowawayUser&& other) noexcept : name_(std::exchange(other.name_, {})), uid_(other.uid_), gid_(other.gid_) {}
  ThrowawayUser& operator=(ThrowawayUser&&) = delete;
  ~ThrowawayUser() {
    if (!name_.empty()) run_process({"userdel", name_}, "", {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  }

  uid_t uid() const { return uid_; }

  // Starts `body` in a child process that has become this user, and gives its pid at once.
  pid_t start_as(const std::function<int()>& body) const {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(99);
      _exit(body());
    }
    return pid;
  }

  // Waits for a child of start_as and gives its exit code (128 + signal when a signal ended it).
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs `body` in a child process that has become this user; gives the child's exit code.
  int run_as(const std::function<int()>& body) const { return wait_for(start_as(body)); }

 private:
  ThrowawayUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace test_support
