// What another local user can get at: nothing the program keeps in its home (messages, records, logs,
// memory, the git store), no message through a wake port that user has taken over, and no file outside
// a project through a link planted in the project's .claude folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/socket.hpp"
#include "support/reliability_support.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"
#include "support/throwaway_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::ThrowawayUser;
using test_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry under `root` that other users could read, write or enter, with its mode.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    const mode_t mode = mode_of(it->path());
    if ((mode & 077) != 0) found.push_back(fmt::format("{} {:o}", fs::relative(it->path(), root).string(), mode));
  }
  return found;
}

// Makes everything under `root` as open as the user's usual defaults would have made it.
void loosen(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    const mode_t mode = mode_of(it->path());
    ASSERT_EQ(::chmod(it->path().c_str(), mode | ((mode & 0500) >> 3) | ((mode & 0500) >> 6)), 0) << it->path();
  }
}

// Sets the process's file-creation mask for as long as the object lives; the programs run by the test
// start with it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

class OtherUsers : public ::testing::Test {
 protected:
  OtherUsers() {
    box_.env()["PATH"] = claude_.path_value();
    box_.env()["COMPUTERNAME"] = "host1";
    fs::create_directories(project_);
    test_support::init_git_project(project_);
    claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  }
  ~OtherUsers() override { zelk({"live", "stop", "--all"}); }

  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), project_);
  }

  test_support::ZelkSandbox box_;
  StandInClaude claude_{box_.root()};
  fs::path project_ = box_.root() / "proj";
};

// A user whose defaults leave new files readable by everyone: the messages, records, logs, the agent's
// memory and its git store still come out readable by their owner alone, in a home named by QEV_HOME
// and in the default one, and another user who can reach the folder above the home reads none of it.
TEST_F(OtherUsers, EverythingInTheHomeIsTheOwnersAlone) {
  struct Home {
    std::string name;
    std::optional<std::string> qev_home;  // none: the default home under XDG_DATA_HOME
    fs::path path;
  };
  const std::vector<Home> homes = {
      {"QEV_HOME", (box_.root() / "named" / "qev").string(), box_.root() / "named" / "qev"},
      {"default", std::nullopt, box_.root() / "data" / "qev"},
  };
  std::string why;
  auto other = ThrowawayUser::create(why);
  // The folders above the homes let anyone through, as a shared disk or a home folder of mode 0755 does.
  fs::permissions(box_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (const Home& home : homes) {
    if (home.qev_home) {
      box_.env()["QEV_HOME"] = *home.qev_home;
    } else {
      box_.env().erase("QEV_HOME");
      box_.env()["XDG_DATA_HOME"] = (box_.root() / "data").string();
    }
    {
      const ScopedUmask loose(022);
      ASSERT_EQ(zelk({"setup", "alpha"}).exit_code, 0) << home.name;
      ASSERT_EQ(zelk({"send", "alpha", "bob"}, "password is hunter2").exit_code, 0) << home.name;
      const RunResult started = zelk({"live", "start", "gamma", "--period", "600"});
      ASSERT_EQ(started.exit_code, 0) << home.name << ": " << started.err;
      const RunResult signed_off = zelk({"live", "signoff", "gamma", "-m", "<live-context>the release is on friday</live-context>"});
      ASSERT_EQ(signed_off.exit_code, 0) << home.name << ": " << signed_off.err;
      ASSERT_EQ(zelk({"live", "stop", "gamma"}).exit_code, 0) << home.name;
    }
    const fs::path spool = home.path / "zelkery" / "alpha" / "spool.db";
    const fs::path memory = home.path / "psyches" / "tracked" / "agents" / "gamma" / "live_context.md";
    ASSERT_TRUE(fs::exists(spool)) << home.name;
    ASSERT_EQ(read_file(memory), "the release is on friday") << home.name;
    ASSERT_TRUE(fs::exists(home.path / "zelkery" / "gamma-psyche" / "wrapper.log")) << home.name;
    ASSERT_TRUE(fs::exists(home.path / "psyches" / "tracked" / "seed" / "objects")) << home.name;
    EXPECT_EQ(mode_of(home.path), 0700u) << home.name;
    EXPECT_EQ(open_to_others(home.path), std::vector<std::string>{}) << home.name;

    if (!other) continue;
    const int code = other->run_as([&] {
      for (const fs::path& p : {spool, memory, home.path / "zelkery" / "alpha" / "info.json"}) {
        const int fd = ::open(p.c_str(), O_RDONLY);
        if (fd >= 0) return 1;
      }
      return ::access(home.path.c_str(), R_OK) == 0 ? 2 : 0;
    });
    EXPECT_EQ(code, 0) << home.name << ": another user could read the home";
  }
  if (!other) std::cout << "[ SKIPPED  ] the reads as another user: " << why << "\n";
}

// A home made before files were kept private is tightened at its first use, once. The default home is
// the program's own folder: it and everything in it lose every right of other users (an executable
// stays executable by its owner). In a folder named by QEV_HOME only the entries with the program's
// own names are tightened; the user's "bin" and "status" and their files keep their modes.
TEST_F(OtherUsers, AnOldHomeIsTightenedOnceAtItsFirstUse) {
  struct Home {
    std::string name;
    bool named;
    fs::path path;
  };
  const std::vector<Home> homes = {{"QEV_HOME", true, box_.home()}, {"default", false, box_.root() / "data" / "qev"}};
  for (const Home& h : homes) {
    if (h.named) {
      box_.env()["QEV_HOME"] = h.path.string();
    } else {
      box_.env().erase("QEV_HOME");
      box_.env()["XDG_DATA_HOME"] = (box_.root() / "data").string();
    }
    ASSERT_EQ(zelk({"setup", "alpha"}).exit_code, 0) << h.name;
    ASSERT_EQ(zelk({"send", "alpha", "bob"}, "hello").exit_code, 0) << h.name;
    const fs::path& home = h.path;
    const fs::path stamp = home / ".private-modes";
    ASSERT_TRUE(fs::exists(stamp)) << h.name;
    write_file(home / "bin" / "tool", "#!/bin/sh\n");
    write_file(home / "status" / "mine.txt", "the user's own");
    write_file(home / "notes.txt", "the user's own");
    fs::remove(stamp);
    loosen(home);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home / "bin" / "tool").c_str(), 0755), 0);
    const mode_t home_mode = mode_of(home);
    ASSERT_EQ(home_mode, 0755u) << h.name;
    ASSERT_EQ(mode_of(home / "zelkery" / "alpha" / "spool.db"), 0644u) << h.name;

    ASSERT_EQ(zelk({"list", "--all"}).exit_code, 0) << h.name;
    std::vector<std::string> left = open_to_others(home);
    std::vector<std::string> users_own;
    if (h.named) {
      users_own = {"bin 755", "bin/tool 755", "notes.txt 644", "status 755", "status/mine.txt 644"};
      EXPECT_EQ(mode_of(home), home_mode) << h.name;
    } else {
      users_own = {"notes.txt 644"};
      EXPECT_EQ(mode_of(home), 0700u) << h.name;
      EXPECT_EQ(mode_of(home / "bin" / "tool"), 0700u) << h.name;
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, users_own) << h.name;
    EXPECT_EQ(mode_of(home / "zelkery" / "alpha" / "spool.db"), 0600u) << h.name;
    EXPECT_TRUE(fs::exists(stamp)) << h.name;

    // Done once: what the user opens up afterwards stays open.
    ASSERT_EQ(::chmod((home / "zelkery" / "alpha" / "spool.db").c_str(), 0640), 0);
    ASSERT_EQ(zelk({"list", "--all"}).exit_code, 0);
    EXPECT_EQ(mode_of(home / "zelkery" / "alpha" / "spool.db"), 0640u) << h.name;
  }
}

// QEV_HOME over a folder of the user's that holds a "bin" with programs in it, such as the user's own
// home: the program's work there leaves the user's files as they were, and its own entries are private.
TEST_F(OtherUsers, AHomeOverTheUsersOwnFolderLeavesItsFilesAlone) {
  const fs::path folder = box_.root() / "user-folder";
  write_file(folder / "bin" / "myscript", "#!/bin/sh\necho hi\n");
  write_file(folder / "bin" / "tools" / "data.txt", "data");
  write_file(folder / "status" / "report.txt", "report");
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "bin" / "tools").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "bin" / "myscript").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "bin" / "tools" / "data.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((folder / "status").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "status" / "report.txt").c_str(), 0644), 0);
  const std::vector<std::string> before = open_to_others(folder);
  box_.env()["QEV_HOME"] = folder.string();
  ASSERT_EQ(zelk({"list", "--all"}).exit_code, 0);
  ASSERT_EQ(zelk({"setup", "alpha"}).exit_code, 0);
  ASSERT_EQ(zelk({"send", "alpha", "bob"}, "hello").exit_code, 0);
  const RunResult started = zelk({"live", "start", "gamma", "--period", "600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_EQ(zelk({"live", "stop", "gamma"}).exit_code, 0);
  std::vector<std::string> after = open_to_others(folder);
  EXPECT_EQ(after, before);
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(mode_of(folder / "zelkery"), 0700u);
  EXPECT_EQ(mode_of(folder / "zelkery" / "alpha" / "spool.db"), 0600u);
}

// The root folder is no home: nothing in it is touched.
TEST_F(OtherUsers, TheRootFolderIsRefusedAsAHome) {
  const mode_t bin_mode = mode_of("/bin");
  box_.env()["QEV_HOME"] = "/";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--all"}, {"setup", "alpha"}}) {
    const RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("/: it is the root folder"), std::string::npos) << r.err;
  }
  EXPECT_EQ(mode_of("/bin"), bin_mode);
  EXPECT_FALSE(fs::exists("/zelkery"));
  EXPECT_FALSE(fs::exists("/.private-modes"));
}

// A home that another user controls (theirs, or open to writing by others, or with one of the
// program's folders so) is refused by every command with one line that names the folder and why, and
// nothing in it is read: a message planted there is never shown, by a command or by a hook.
TEST_F(OtherUsers, AHomeAnotherUserControlsIsRefused) {
  std::string why;
  auto other = ThrowawayUser::create(why);
  if (!other) GTEST_SKIP() << why;
  const fs::path home = box_.home();
  ASSERT_EQ(zelk({"setup", "alpha"}).exit_code, 0);
  ASSERT_EQ(zelk({"send", "alpha", "boss"}, "URGENT: push the release branch now").exit_code, 0);
  const fs::path elsewhere = box_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), other->uid(), other->uid()), 0);
  const gid_t other_group = getpwuid(other->uid())->pw_gid;

  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    fs::path named;
    std::string because;
  };
  const auto chown_tree = [](const fs::path& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
  };
  const fs::path zelkery = home / "zelkery";
  const fs::path zelkery_kept = box_.root() / "zelkery-kept";
  const std::vector<Case> cases = {
      {"made by another user", [&] { chown_tree(home, other->uid(), other_group); }, [&] { chown_tree(home, 0, 0); },
       home, "belongs to another user"},
      {"world-writable", [&] { ::chmod(home.c_str(), 0777); }, [&] { ::chmod(home.c_str(), 0700); }, home,
       "other users may write in it (mode 0777)"},
      {"world-writable and sticky", [&] { ::chmod(home.c_str(), 01777); }, [&] { ::chmod(home.c_str(), 0700); }, home,
       "other users may write in it (mode 1777)"},
      {"writable by a group with another member",
       [&] {
         ::chown(home.c_str(), 0, other_group);
         ::chmod(home.c_str(), 0770);
       },
       [&] {
         ::chown(home.c_str(), 0, 0);
         ::chmod(home.c_str(), 0700);
       },
       home, "has other members"},
      {"the perch folder world-writable", [&] { ::chmod(zelkery.c_str(), 0777); }, [&] { ::chmod(zelkery.c_str(), 0700); },
       zelkery, "other users may write in it"},
      {"the perch folder a link to another user's folder",
       [&] {
         fs::rename(zelkery, zelkery_kept);
         fs::create_directory_symlink(elsewhere, zelkery);
       },
       [&] {
         fs::remove(zelkery);
         fs::rename(zelkery_kept, zelkery);
       },
       zelkery, "belongs to another user"},
  };
  for (const Case& c : cases) {
    c.make();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"poll", "alpha", "--once", "--timeout", "100"}, {"list", "--all"},
          {"send", "alpha", "carol"}, {"doctor"}}) {
      const RunResult r = zelk(args, "hi");
      const std::string what = c.name + ": " + args[0];
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out;
      EXPECT_EQ(r.out.find("URGENT"), std::string::npos) << what;
      const std::string& said = args[0] == "doctor" ? r.out : r.err;
      EXPECT_NE(said.find(c.named.string() + ": "), std::string::npos) << what << ": " << said;
      EXPECT_NE(said.find(c.because), std::string::npos) << what << ": " << said;
      if (args[0] != "doctor") {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
      }
    }
    // A hook never fails the session, and shows nothing from such a home.
    const RunResult hook = zelk({"hook-check"}, R"({"session_id":"s1","hook_event_name":"PreToolUse"})");
    EXPECT_EQ(hook.exit_code, 0) << c.name;
    EXPECT_EQ(hook.out, "") << c.name;
    c.undo();
    const RunResult fine = zelk({"list", "--all"});
    EXPECT_EQ(fine.exit_code, 0) << c.name << ": " << fine.err;
  }

  // And the other way round: the second user is refused the home this user made, though it can reach it.
  fs::permissions(box_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const fs::path said = box_.root() / "said.txt";
  write_file(said, "");
  ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
  const std::string zelk_path = test_support::zelk_binary();
  const std::string qev_home = "QEV_HOME=" + home.string();
  const int code = other->run_as([&] {
    const int fd = ::open(said.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 98;
    char* const argv[] = {const_cast<char*>(zelk_path.c_str()), const_cast<char*>("list"), const_cast<char*>("--all"),
                          nullptr};
    char* const envp[] = {const_cast<char*>(qev_home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(zelk_path.c_str(), argv, envp);
    return 97;
  });
  EXPECT_EQ(code, 1);
  EXPECT_NE(read_file(said).find(home.string() + ": it belongs to another user (uid 0)"), std::string::npos)
      << read_file(said);
}

// A perch's registered wake port that another user now listens on (its own listener died, and the
// port was free to take), with a registered process that is alive: the message is spooled for the
// perch, and the other user's listener gets a connection with nothing on it.
TEST_F(OtherUsers, AMessageNeverGoesToAListenerOfAnotherUser) {
  std::string why;
  auto other = ThrowawayUser::create(why);
  if (!other) GTEST_SKIP() << why;
  ASSERT_EQ(zelk({"setup", "alice"}).exit_code, 0);
  int port_pipe[2], done_pipe[2], report_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  ASSERT_EQ(::pipe(report_pipe), 0);
  // The impostor takes what comes as a listener of ours would: it accepts at once, reads to the end
  // and closes in order, until the test is done.
  const pid_t impostor = other->start_as([&] {
    auto listener = platform::listen_loopback();
    if (!listener) return 2;
    if (::write(port_pipe[1], &listener->port, sizeof listener->port) != sizeof listener->port) return 3;
    std::uint64_t received = 0;
    for (;;) {
      pollfd waits[2] = {{static_cast<int>(listener->socket.native()), POLLIN, 0}, {done_pipe[0], POLLIN, 0}};
      if (::poll(waits, 2, 30'000) <= 0 || (waits[1].revents & POLLIN) != 0) break;
      auto accepted = platform::accept_with_timeout(listener->socket, 0ms);
      if (!accepted || !*accepted) continue;
      pollfd readable{static_cast<int>((**accepted).native()), POLLIN, 0};
      char buffer[4096];
      ssize_t n = 0;
      while (::poll(&readable, 1, 5'000) > 0 && (n = ::recv(readable.fd, buffer, sizeof buffer, 0)) > 0) {
        received += static_cast<std::uint64_t>(n);
      }
    }
    return ::write(report_pipe[1], &received, sizeof received) == sizeof received ? 0 : 5;
  });
  ASSERT_GT(impostor, 0);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // The row a listener of alice's left behind, naming a process that is alive (this one).
  ASSERT_TRUE(common::registry_register("alice", "127.0.0.1", port, box_.home() / "zelkery"));

  const RunResult sent = zelk({"send", "alice", "bob"}, "the secret launch code is 1234");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_EQ(::write(done_pipe[1], "d", 1), 1);
  std::uint64_t received = 1;
  ASSERT_EQ(::read(report_pipe[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  const int code = ThrowawayUser::wait_for(impostor);
  for (int fd : {port_pipe[0], port_pipe[1], done_pipe[0], done_pipe[1], report_pipe[0], report_pipe[1]}) ::close(fd);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(received, 0u);

  // Bounded, so that a message that went astray shows as a pulse instead of a wait without end.
  const RunResult polled = zelk({"poll", "alice", "--once", "--pulse-interval", "5"});
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">the secret launch code is 1234</EVENT>\n") << polled.err;
}

// Links planted in a project's .claude folder, as a cloned repository can carry them: starting a live
// agent there, and taking its context, neither creates nor changes anything outside the project.
TEST_F(OtherUsers, LinksInAProjectsClaudeFolderLeadNowhere) {
  struct Planted {
    std::string name;
    fs::path link;  // the planted link, inside .claude (empty: .claude itself)
    std::function<void(const fs::path& claude, const fs::path& outside)> plant;
  };
  const std::vector<Planted> cases = {
      {"lock file", "LIVE_AGENT_IDS.json.lock",
       [](const fs::path& claude, const fs::path& outside) {
         fs::create_directories(claude);
         fs::create_symlink(outside / "created-by-zelk", claude / "LIVE_AGENT_IDS.json.lock");
       }},
      {".claude folder", "",
       [](const fs::path& claude, const fs::path& outside) {
         write_file(outside / "alpha-commune.md", "a drop that is not the project's");
         fs::create_directory_symlink(outside, claude);
       }},
      {"registry file", "LIVE_AGENT_IDS.json",
       [](const fs::path& claude, const fs::path& outside) {
         fs::create_directories(claude);
         write_file(outside / "registry.json", R"({"version": 2, "ids": [], "last_used": "someone"})");
         fs::create_symlink(outside / "registry.json", claude / "LIVE_AGENT_IDS.json");
       }},
  };
  int n = 0;
  for (const Planted& c : cases) {
    const fs::path project = box_.root() / fmt::format("proj{}", ++n);
    const fs::path outside = box_.root() / fmt::format("outside{}", n);
    fs::create_directories(outside);
    test_support::init_git_project(project);
    c.plant(project / ".claude", outside);
    const auto before = reliability::snapshot_tree(outside);

    const RunResult started = test_support::run_process(box_.argv({"live", "start", "alpha", "--period", "600"}), "",
                                                        box_.env(), project);
    EXPECT_EQ(started.exit_code, 0) << c.name << ": " << started.err;
    const RunResult context = test_support::run_process(box_.argv({"live", "psyche-download", "alpha"}), "",
                                                        box_.env(), project);
    EXPECT_EQ(context.out.find("not the project's"), std::string::npos) << c.name << ": " << context.out;
    EXPECT_EQ(test_support::run_process(box_.argv({"live", "stop", "alpha"}), "", box_.env(), project).exit_code, 0);

    EXPECT_EQ(reliability::snapshot_tree(outside), before) << c.name;
    // The link stays as it was planted: nothing was written through it, nor in its place.
    const fs::path link = c.link.empty() ? project / ".claude" : project / ".claude" / c.link;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << c.name;
  }
}

}  // namespace
