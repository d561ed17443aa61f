#pragma once
// Helpers of the reliability suites: a bounded run of the binary, and a snapshot of a folder tree that
// shows whether a command touched anything it should not have.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace reliability {

namespace fs = std::filesystem;

// Every path under `root` with what it is: "dir", "link -> target", or the file's bytes.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshot_tree(const fs::path& root) {
  TreeSnapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root, ec).string();
    if (it->is_symlink(ec)) {
      out[rel] = "link -> " + fs::read_symlink(p, ec).string();
    } else if (it->is_directory(ec)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + test_support::read_file(p);
    }
  }
  return out;
}

// What changed between two snapshots, one line per path, for failure messages.
inline std::string tree_diff(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string out;
  for (const auto& [path, what] : after) {
    auto old = before.find(path);
    if (old == before.end()) {
      out += "  added " + path + "\n";
    } else if (old->second != what) {
      out += "  changed " + path + "\n";
    }
  }
  for (const auto& [path, what] : before) {
    if (!after.contains(path)) out += "  removed " + path + "\n";
  }
  return out;
}

// Runs the sandbox's zelk under coreutils' `timeout`, so that a command which should have ended but
// waits instead fails its test (exit 137) rather than hanging the suite.
inline test_support::RunResult run_bounded(test_support::ZelkSandbox& box, const std::vector<std::string>& args,
                                           const std::string& input = "", int seconds = 30) {
  std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(seconds)};
  const auto zelk = box.argv(args);
  argv.insert(argv.end(), zelk.begin(), zelk.end());
  return test_support::run_process(argv, input, box.env());
}

// A run that ended on its own, with a text to show for a failure: no signal, no sanitizer report, no
// uncaught exception, and a failure that says why.
inline void expect_clean_outcome(const test_support::RunResult& r, const std::string& what) {
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << what << ": exit " << r.exit_code << "\n" << r.err;
  for (const char* marker : {"Sanitizer", "terminate called", "runtime error:", "Assertion", "what():"}) {
    EXPECT_EQ(r.err.find(marker), std::string::npos) << what << ": " << r.err;
  }
  if (r.exit_code != 0) {
    EXPECT_FALSE(r.err.empty()) << what << ": failed without saying why";
  }
}

// A mount made for one test and taken away again when the test ends. Making one needs root with the
// right to mount; when that is missing the factory gives nothing and says why, for a GTEST_SKIP.
class ScopedMount {
 public:
  // A tmpfs of `kib` KiB on `dir` (made when missing): a small disk to fill.
  static std::optional<ScopedMount> tmpfs(const fs::path& dir, std::size_t kib, std::string& why) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) + "); needs root with CAP_SYS_ADMIN";
      return std::nullopt;
    }
    return ScopedMount(dir);
  }

  // `dir` mounted over itself read-only: even root cannot write below it, as for a read-only disk.
  static std::optional<ScopedMount> read_only(const fs::path& dir, std::string& why) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = "cannot bind-mount here (" + std::string(std::strerror(errno)) + "); needs root with CAP_SYS_ADMIN";
      return std::nullopt;
    }
    ScopedMount m(dir);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why = "cannot make a bind mount read-only (" + std::string(std::strerror(errno)) + ")";
      return std::nullopt;
    }
    return m;
  }

  ScopedMount(ScopedMount&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount() { release(); }

  // Unmounts now, so that the test can look at what lies below (for a bind mount, the same files).
  void release() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
  }

 private:
  explicit ScopedMount(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

}  // namespace reliability
