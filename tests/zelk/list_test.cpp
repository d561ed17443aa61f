/*
 * Tests how perch folders under the zelkery directory are gathered, filtered and printed.
 * collect_listing builds groups, each a top-level perch with the perches nested under it, and
 * render_listing prints those groups; render_working prints only working perches. The fixture
 * points QEV_HOME at a temporary folder and lays out alpha with a live process and two nested
 * perches, beta written with false as make_perch's last argument and one nested perch, and gamma.
 * Every test reads that tree, and some add perches of their own first.
 */
#include "zelk/list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;

// Each test gets a fresh temporary home, so perches added by one test never show in another.
class Listing : public ::testing::Test {
 protected:
  // tmp_ is declared before home_, so it is built first and its path exists when QEV_HOME is set
  // from it. ZELK_SESSION_ID is unset for the test, so no session id from the running shell can
  // change what is listed.
  Listing() : home_("QEV_HOME", (tmp_ / "q").string()), session_("ZELK_SESSION_ID", std::nullopt) {}
  void SetUp() override {
    z_ = common::zelkery_dir();
    const std::string me = std::to_string(getpid());  // a live process for "online" records
    const std::string history =
        R"(,"project_history":[{"name":"zelk","branch":"main","first_seen":"t","last_seen":"t"}])";
    // Only alpha carries a project_history naming "zelk", which the Here test filters on, and an
    // unknown "extra" key, which the verbose dump must keep.
    make_perch(z_ / "alpha", perch_record("alpha", me, "live", history + R"(,"extra":"kept")"), true);
    make_perch(z_ / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", R"("BUSY")", "psyche"), true);
    make_perch(z_ / "alpha" / "nested" / "alpha-w1", perch_record("alpha-w1", "0", "working"), true);
    // beta is written with false as the last argument. Modes shows it only under All and Offline,
    // while its nested psyche still shows as online.
    make_perch(z_ / "beta", perch_record("beta", "0", "listener"), false);
    make_perch(z_ / "beta" / "nested" / "beta-psyche", perch_record("beta-psyche", R"("BUSY")", "psyche"), true);
    make_perch(z_ / "gamma", perch_record("gamma", R"("BUSY")", "capsule"), true);
  }

  test_support::TempDir tmp_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv session_;
  fs::path z_;
};

// Lines come out in listing order, which the file system picks; compare them as sorted blocks per group.
std::string listing(common::ListMode mode, const std::optional<std::vector<std::string>>& here = std::nullopt) {
  // The false asks for the terse form, with no pending count and no record dump.
  auto grouped = zelk::collect_listing(mode, false, here);
  // Sorting groups and then each group's children by id makes the expected strings independent of
  // directory order.
  std::sort(grouped.groups.begin(), grouped.groups.end(),
            [](const auto& a, const auto& b) { return a.row.id < b.row.id; });
  for (auto& g : grouped.groups) {
    std::sort(g.children.begin(), g.children.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  return zelk::render_listing(grouped, false);
}

// Orphan lines come after the grouped ones even when their id sorts earlier, as beta-psyche does
// before gamma. A child whose parent is filtered out by the mode is printed at top level with
// "(orphan of <parent>)".
TEST_F(Listing, Modes) {
  EXPECT_EQ(listing(common::ListMode::Online),
            "LIVE:alpha\n"
            "  PSYCHE:alpha-psyche\n"
            "CAPSULE:gamma\n"
            "PSYCHE:beta-psyche (orphan of beta)\n");
  EXPECT_EQ(listing(common::ListMode::All),
            "LIVE:alpha\n"
            "  PSYCHE:alpha-psyche\n"
            "  OFFLINE:alpha-w1\n"
            "OFFLINE:beta\n"
            "  PSYCHE:beta-psyche\n"
            "CAPSULE:gamma\n");
  EXPECT_EQ(listing(common::ListMode::Offline),
            "OFFLINE:beta\n"
            "OFFLINE:alpha-w1 (orphan of alpha)\n");
}

// A plain perch is listed as listening only while a poll holds it: once its one-shot poll has ended (or
// when it was only set up) it reads as a stopped one does, OFFLINE and only with --all. Other perches keep
// their state between polls.
TEST_F(Listing, APlainPerchThatNobodyPollsIsListedAsAStoppedOne) {
  const std::string me = std::to_string(getpid());
  make_perch(z_ / "polled", perch_record("polled", me, "listener"), true);
  make_perch(z_ / "ended", perch_record("ended", R"("BUSY")", "listener"), true);
  make_perch(z_ / "stopped", perch_record("stopped", R"("BUSY")", "listener"), false);
  // polled carries this process's id, ended is written with true as the last argument, and stopped
  // with false. Only polled reads as listening.
  const std::string online = listing(common::ListMode::Online);
  EXPECT_NE(online.find("LISTENER:polled\n"), std::string::npos) << online;
  EXPECT_NE(online.find("CAPSULE:gamma\n"), std::string::npos) << online;
  EXPECT_EQ(online.find("ended"), std::string::npos) << online;
  EXPECT_EQ(online.find("stopped"), std::string::npos) << online;
  const std::string offline = listing(common::ListMode::Offline);
  EXPECT_NE(offline.find("OFFLINE:ended\n"), std::string::npos) << offline;
  EXPECT_NE(offline.find("OFFLINE:stopped\n"), std::string::npos) << offline;
  EXPECT_EQ(offline.find("polled"), std::string::npos) << offline;
}

// Any one name in the list that matches alpha's project history is enough; "fork" matches nothing,
// and the perches nested under alpha come along without a history of their own.
TEST_F(Listing, HereKeepsAgentsThatWorkedInTheRepositoryWithTheirNestedPerches) {
  EXPECT_EQ(listing(common::ListMode::All, std::vector<std::string>{"fork", "zelk"}),
            "LIVE:alpha\n"
            "  PSYCHE:alpha-psyche\n"
            "  OFFLINE:alpha-w1\n");
  EXPECT_EQ(listing(common::ListMode::All, std::vector<std::string>{"other"}), "");
  // An empty list is a filter that nothing passes, not the same as passing no list at all.
  EXPECT_EQ(listing(common::ListMode::All, std::vector<std::string>{}), "");
}

TEST_F(Listing, VerboseShowsTheWholeRecordAndThePendingCount) {
  // Verbose output adds "pending=" to each line and pretty-prints the whole record under it.
  auto grouped = zelk::collect_listing(common::ListMode::Online, true, std::vector<std::string>{"zelk"});
  std::string text = zelk::render_listing(grouped, true);
  EXPECT_NE(text.find("LIVE:alpha pending="), std::string::npos) << text;
  // Top-level records are indented by two spaces; a nested perch's dump is indented further, to
  // six spaces for its keys.
  EXPECT_NE(text.find("  {\n    \"zelk_id\": \"alpha\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"extra\": \"kept\""), std::string::npos) << text;  // unknown keys are part of the dump
  EXPECT_NE(text.find("  PSYCHE:alpha-psyche pending="), std::string::npos) << text;
  EXPECT_NE(text.find("      \"zelk_id\": \"alpha-psyche\","), std::string::npos) << text;
}

// Working perches are listed by the folder they are nested in. alpha-w1 has no parent_id field,
// yet it is shown with parent=alpha.
TEST_F(Listing, WorkingPerches) {
  make_perch(z_ / "gamma" / "nested" / "gamma-w3", perch_record("gamma-w3", "0", "working", R"(,"parent_id":"gamma")"),
             true);
  make_perch(z_ / "gamma" / "nested" / "gamma-w4", perch_record("gamma-w4", "0", "working"), false);  // out of service
  make_perch(z_ / "delta-w1", perch_record("delta-w1", "0", "working"), true);                        // not nested
  // With no parent given, working perches under every top-level perch are listed.
  std::string all = zelk::render_working(std::nullopt);
  EXPECT_NE(all.find("WORKING:alpha-w1 parent=alpha started=2026-05-20 11:00:00 PDT\n"), std::string::npos) << all;
  EXPECT_NE(all.find("WORKING:gamma-w3 parent=gamma "), std::string::npos) << all;
  EXPECT_EQ(all.find("gamma-w4"), std::string::npos) << all;
  EXPECT_EQ(all.find("delta-w1"), std::string::npos) << all;
  EXPECT_EQ(zelk::render_working(std::string("gamma")), "WORKING:gamma-w3 parent=gamma started=2026-05-20 11:00:00 PDT\n");
  // beta's only nested perch is a psyche, so asking for beta's working perches yields an empty
  // string.
  EXPECT_EQ(zelk::render_working(std::string("beta")), "");
}

}  // namespace
