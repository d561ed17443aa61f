// `doctor` and `doctor --fix` run as the built binary over a perch home and a tracked store broken in
// every way the checks look for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/tracked.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::lines_of;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ScopedEnv;
using test_support::write_file;

using Tree = std::map<std::string, std::string>;  // relative path -> bytes ("<dir>" for a folder)

// Every file and folder under `root` with its bytes, leaving out SQLite's shared-memory index (readers
// mark their reads there) and whatever `skip` names.
Tree snapshot(const fs::path& root, const std::vector<std::string>& skip = {}) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    bool skipped = rel.ends_with("-shm");
    for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
    if (skipped) continue;
    tree[rel] = it->is_directory() ? "<dir>" : test_support::read_file(it->path());
  }
  return tree;
}

bool has_line(const std::string& text, const std::string& line) {
  auto v = lines_of(text);
  return std::find(v.begin(), v.end(), line) != v.end();
}

bool has_line_starting(const std::string& text, const std::string& head) {
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(head)) return true;
  }
  return false;
}

void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A process id that named a process a moment ago and names none now.
std::uint32_t dead_pid() {
  BackgroundProcess p({"/bin/true"}, {});
  EXPECT_TRUE(p.wait().has_value());
  return static_cast<std::uint32_t>(p.pid());
}

// The store's git queries are bounded at 500 ms, so on a loaded machine one run may see less of the
// store. A run without --fix changes nothing, so it is simply run again until `seen` holds.
test_support::RunResult doctor_until(const test_support::ZelkSandbox& box, const std::vector<std::string>& args,
                                     const std::function<bool(const std::string&)>& seen) {
  test_support::RunResult r;
  for (int i = 0; i < 10; ++i) {
    r = box.zelk(args);
    if (seen(r.out)) break;
  }
  return r;
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    z_ = box_.home() / "zelkery";
    fs::create_directories(z_);
    dead_ = std::to_string(dead_pid());
    const std::string me = std::to_string(getpid());

    // A live Self with an orphaned worker and its psyche nested beneath it.
    make_perch(z_ / "alpha", perch_record("alpha", me, "live"), true);
    make_perch(z_ / "alpha" / "nested" / "alpha-w2", perch_record("alpha-w2", dead_, "working"), false);
    make_perch(z_ / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", R"("BUSY")", "psyche"), true);
    // Its flat copy, unused for an hour: the one thing --fix removes.
    make_perch(z_ / "alpha-psyche", perch_record("alpha-psyche", dead_, "psyche"), false);
    age(z_ / "alpha-psyche" / "info.json");

    // A dead listener.
    make_perch(z_ / "beta", perch_record("beta", dead_, "listener"), false);

    // A flat copy as old and as dead, but with a message waiting in its spool.
    make_perch(z_ / "gamma", perch_record("gamma", R"("BUSY")", "live"), true);
    make_perch(z_ / "gamma" / "nested" / "gamma-psyche", perch_record("gamma-psyche", R"("BUSY")", "psyche"), true);
    make_perch(z_ / "gamma-psyche", perch_record("gamma-psyche", dead_, "psyche"), false);
    {
      ScopedEnv home("QEV_HOME", box_.home().string());
      ASSERT_TRUE(common::spool_message("gamma-psyche", "alpha", "still waiting", z_));
    }
    age(z_ / "gamma-psyche" / "info.json");

    // A perch whose spool is not a database, and a flat copy whose spool is not either.
    make_perch(z_ / "delta", perch_record("delta", R"("BUSY")", "listener"), true);
    write_file(z_ / "delta" / "spool.db", "this is not a database, it is a note\n");
    make_perch(z_ / "eps", perch_record("eps", R"("BUSY")", "live"), true);
    make_perch(z_ / "eps" / "nested" / "eps-psyche", perch_record("eps-psyche", R"("BUSY")", "psyche"), true);
    make_perch(z_ / "eps-psyche", perch_record("eps-psyche", dead_, "psyche"), false);
    write_file(z_ / "eps-psyche" / "spool.db", std::string(4096, '\x07'));
    age(z_ / "eps-psyche" / "info.json");

    // A folder under another perch's nested folder is no copy of "beta".
    make_perch(z_ / "delta" / "nested" / "beta", perch_record("beta", dead_, "listener"), false);

    // A perch in use by a listening poll, with a nested perch of the same name beside it.
    make_perch(z_ / "omega", perch_record("omega", R"("BUSY")", "live"), true);
    make_perch(z_ / "omega" / "nested" / "omega-psyche", perch_record("omega-psyche", R"("BUSY")", "psyche"), true);
    poll_ = box_.start_zelk({"poll", "omega-psyche"});
    ASSERT_TRUE(test_support::eventually([&] {
      return common::registry_lookup_pid("omega-psyche", z_) == std::optional<std::uint32_t>(poll_->pid());
    })) << poll_->stderr_text();

    // A registry row whose holder is gone.
    {
      auto db = common::open_registry(z_);
      ASSERT_TRUE(db);
      auto stmt = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES ('ghost', '127.0.0.1:9', ?1, 't')");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind(1, static_cast<std::int64_t>(std::stoul(dead_))));
      ASSERT_TRUE(stmt->run());
    }

    // A tracked store with an unpushed seal, a deleted worktree and an entry that lost its gitdir file.
    {
      ScopedEnv home("QEV_HOME", box_.home().string());
      ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
      ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
      for (const char* id : {"alpha", "gone", "lost"}) ASSERT_TRUE(common::ensure_agent_worktree(id));
      write_file(root() / "agents" / "alpha" / "sessions.log", "sealed\n");
      ASSERT_TRUE(common::commit_agent_payload_with_timeout("alpha", {"sessions.log"}, "seal: alpha sessions",
                                                            std::chrono::seconds(30)));
    }
    fs::remove_all(root() / "agents" / "gone");
    fs::remove(root() / "seed" / "worktrees" / "lost" / "gitdir");
  }

  void TearDown() override {
    if (poll_) {
      poll_->kill(15);
      poll_->wait();
    }
  }

  fs::path root() const { return box_.home() / "psyches" / "tracked"; }

  test_support::ZelkSandbox box_;
  fs::path z_;
  std::string dead_;
  std::unique_ptr<BackgroundProcess> poll_;
};

const std::string kDup = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

TEST_F(Doctor, ReportsEveryFaultAndWritesNothing) {
  const Tree before = snapshot(box_.home());
  auto r = doctor_until(box_, {"doctor"}, [](const std::string& out) {
    return has_line_starting(out, "Pass  tracked:agent:alpha  alpha \u2192 a-alpha \u2192 1 local") &&
           out.find("seed/worktrees/lost") != std::string::npos;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& line : std::vector<std::string>{
           "Warn  perch:beta  OFFLINE self perch (persists per D-05)",
           "Warn  perch:alpha-psyche  " + kDup + " (pid dead \u2014 pass --fix to auto-clean)",
           "Warn  perch:gamma-psyche  " + kDup + " (pid dead \u2014 pass --fix to auto-clean)",
           "Warn  perch:omega-psyche  " + kDup + " (pid alive \u2014 manual cleanup pending death)",
           "Pass  orphan psyches  all psyche perches have a present parent Self",
           "Warn  orphan workers  1 orphan worker perches detected (cleaned at next $LIVE start or signoff)",
           "Pass  tracked:agent:alpha  alpha \u2192 a-alpha \u2192 1 local",
           "Warn  tracked  orphan worktree at seed/worktrees/gone (run --fix to prune)",
           "Warn  tracked  orphan worktree at seed/worktrees/lost (run --fix to prune)",
           "Warn  registry:ghost  stale registry entry (pid " + dead_ + " not running) (pass --fix to remove it)",
       }) {
    EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(has_line_starting(r.out, "Warn  spool:delta  spool unreadable: ")) << r.out;
  EXPECT_NE(r.out.find("(left untouched, as it may hold messages; move its spool.db aside and the next message starts "
                       "a fresh spool)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(has_line_starting(r.out, "Warn  spool:eps-psyche  spool unreadable: ")) << r.out;
  // Only the perch's own psyche or workers make a flat folder a copy.
  EXPECT_FALSE(has_line_starting(r.out, "Warn  perch:beta  stale")) << r.out;
  EXPECT_TRUE(has_line_starting(r.out, "Pass  tracked  seed initialized at ")) << r.out;
  // Its commits still land, but a prune would drop it.
  EXPECT_TRUE(has_line(r.out, "Warn  tracked:agent:lost  lost is at risk: its entry in the seed does not lead back to it "
                              "(a prune would drop it) (run --fix to repair it)"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(" 0 fail\n")) << r.out;

  EXPECT_EQ(snapshot(box_.home()), before);
}

TEST_F(Doctor, FixRepairsWhatIsUnusedAndKeepsTheRest) {
  const std::vector<std::string> kept_perches = {"zelkery/gamma-psyche", "zelkery/eps-psyche", "zelkery/beta",
                                                 "zelkery/alpha", "zelkery/delta", "zelkery/gamma", "zelkery/eps"};
  Tree kept_before;
  for (const auto& [path, bytes] : snapshot(box_.home())) {
    for (const auto& k : kept_perches) {
      if (path == k || path.starts_with(k + "/")) kept_before[path] = bytes;
    }
  }

  auto fixed = box_.zelk({"doctor", "--fix"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
  EXPECT_TRUE(has_line(fixed.out, "Warn  perch:alpha-psyche  " + kDup + " (auto-cleaned)")) << fixed.out << fixed.err;
  EXPECT_TRUE(has_line(fixed.out, "Warn  perch:gamma-psyche  " + kDup)) << fixed.out;
  EXPECT_TRUE(has_line(fixed.out, "Warn  perch:eps-psyche  " + kDup)) << fixed.out;
  EXPECT_TRUE(has_line(fixed.out, "Warn  perch:omega-psyche  " + kDup)) << fixed.out;
  EXPECT_TRUE(has_line(fixed.out, "Warn  registry:ghost  stale registry entry (pid " + dead_ + " not running) (auto-cleaned)"))
      << fixed.out;
  // The entry that lost its way back is mended before the prune, which then takes only the one whose
  // worktree is gone.
  EXPECT_TRUE(has_line(fixed.out, "Pass  tracked  git worktree repair mended the links of 1 worktree(s)")) << fixed.out;
  EXPECT_TRUE(has_line(fixed.out, "Pass  tracked:agent:lost  lost \u2192 a-lost \u2192 clean")) << fixed.out;
  if (!has_line(fixed.out, "Pass  tracked  pruned 1 orphan worktree(s)")) {
    // A prune cut short by its 500 ms bound says so; the next --fix takes it up again.
    EXPECT_TRUE(has_line_starting(fixed.out, "Warn  tracked  prune failed: ")) << fixed.out;
    doctor_until(box_, {"doctor", "--fix"}, [](const std::string& out) { return out.find("pruned 1") != std::string::npos; });
  }
  EXPECT_NE(fixed.err.find("kept flat copy gamma-psyche: its spool holds undelivered messages"), std::string::npos)
      << fixed.err;
  EXPECT_NE(fixed.err.find("kept flat copy eps-psyche: its spool cannot be read"), std::string::npos) << fixed.err;

  EXPECT_FALSE(fs::exists(z_ / "alpha-psyche"));
  EXPECT_TRUE(fs::exists(z_ / "alpha" / "nested" / "alpha-psyche" / "info.json"));
  Tree kept_after;
  for (const auto& [path, bytes] : snapshot(box_.home())) {
    for (const auto& k : kept_perches) {
      if (path == k || path.starts_with(k + "/")) kept_after[path] = bytes;
    }
  }
  EXPECT_EQ(kept_after, kept_before);
  // Nothing set aside is left behind.
  for (const auto& entry : fs::directory_iterator(z_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".doctor-removed-")) << entry.path();
  }

  // The listening poll kept its perch and its registry row, and still takes messages.
  EXPECT_TRUE(fs::exists(z_ / "omega-psyche" / "ready"));
  EXPECT_EQ(common::registry_lookup_pid("omega-psyche", z_), std::optional<std::uint32_t>(poll_->pid()));
  auto sent = box_.zelk({"send", "omega-psyche", "alpha"}, "after doctor");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(poll_->next_line(), R"(<EVENT type="msg" from="alpha">after doctor</EVENT>)");

  auto again = doctor_until(box_, {"doctor"}, [](const std::string& out) {
    return out.find("1 local") != std::string::npos;
  });
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(has_line(again.out, "Pass  registry  no stale registry entries")) << again.out;
  EXPECT_FALSE(has_line_starting(again.out, "Warn  perch:alpha-psyche")) << again.out;
  EXPECT_FALSE(has_line_starting(again.out, "Warn  tracked  orphan worktree")) << again.out;
  EXPECT_TRUE(has_line(again.out, "Pass  tracked:agent:alpha  alpha \u2192 a-alpha \u2192 1 local")) << again.out;
}

// A row registered again between the read and the delete stays; an unreadable registry is reported and
// left as it is.
TEST(DoctorRegistry, RemovesOnlyTheRowItRead) {
  test_support::TempDir dir;
  {
    auto db = common::open_registry(dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO agents (id, address, pid, started) VALUES ('a', '127.0.0.1:1', 0, 't1')"));
  }
  auto rows = common::registry_rows_read_only(dir.path());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(common::registry_register("a", "127.0.0.1", 2, dir.path()));
  auto stale = common::registry_remove_row_if_unchanged(rows->front(), dir.path());
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(common::registry_lookup_pid("a", dir.path()).has_value());

  auto fresh = common::registry_rows_read_only(dir.path());
  ASSERT_TRUE(fresh);
  auto current = common::registry_remove_row_if_unchanged(fresh->front(), dir.path());
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_TRUE(*current);
  EXPECT_FALSE(common::registry_lookup_pid("a", dir.path()).has_value());
}

// A damaged registry: doctor names it and leaves it; --fix sets it aside and a fresh one starts.
TEST(DoctorRegistry, DamagedRegistryIsReportedThenSetAsideByFix) {
  test_support::ZelkSandbox box;
  const fs::path z = box.home() / "zelkery";
  const std::string junk(3000, 'j');
  write_file(z / ".registry", junk);
  const auto names_in_zelkery = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(z)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  auto looked = box.zelk({"doctor"});
  EXPECT_EQ(looked.exit_code, 0) << looked.err;
  EXPECT_TRUE(has_line_starting(looked.out, "Warn  registry  registry unreadable: ")) << looked.out;
  EXPECT_NE(looked.out.find("run doctor --fix to set it aside"), std::string::npos) << looked.out;
  EXPECT_EQ(test_support::read_file(z / ".registry"), junk);
  EXPECT_EQ(names_in_zelkery(), std::vector<std::string>{".registry"});

  auto fixed = box.zelk({"doctor", "--fix"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_TRUE(has_line_starting(fixed.out, "Warn  registry  registry damaged: ")) << fixed.out;
  const auto names = names_in_zelkery();
  const auto bad = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".registry.bad-"); });
  ASSERT_NE(bad, names.end()) << ::testing::PrintToString(names);
  EXPECT_EQ(test_support::read_file(z / *bad), junk);
  auto rows = common::registry_rows_read_only(z);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());

  auto again = box.zelk({"doctor"});
  EXPECT_TRUE(has_line(again.out, "Pass  registry  no stale registry entries")) << again.out;
}

// A home that cannot be had is the one finding, and says what stands in the way and what to do.
TEST(DoctorExit, AHomeThatIsAFileFailsTheRunWithItsPath) {
  test_support::ZelkSandbox box;
  const fs::path file = box.root() / "qev-file";
  write_file(file, "x");
  box.env()["QEV_HOME"] = file.string();
  auto r = box.zelk({"doctor"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Fail  home  Failed to create zelkery directory: " + (file / "zelkery").string() +
                       ": Not a directory (" + file.string() +
                       " is a file, not a folder; point QEV_HOME at a folder)\ndoctor: 0 pass, 0 warn, 1 fail\n");
  // Every other command names it too.
  auto list = box.zelk({"list"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.err, "Failed to create zelkery directory: " + (file / "zelkery").string() + ": Not a directory (" +
                          file.string() + " is a file, not a folder; point QEV_HOME at a folder)\n");
}

TEST(DoctorExit, GitMissingFailsTheRun) {
  test_support::ZelkSandbox box;
  test_support::TempDir empty;
  box.env()["PATH"] = empty.path().string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"}, {"doctor", "--fix"}}) {
    auto r = box.zelk(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out,
                         "Fail  tracked  git missing -- tracked-dir not versioned (commune/signoff still functional)"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(" 1 fail\n")) << r.out;
  }
}

}  // namespace
