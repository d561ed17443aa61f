/*
 * Checks that compose_context_block joins an agent's live context file and its file for the
 * current project into one text, each under its own heading, with a placeholder when the live text
 * cannot be had. The fixture gives each test a fresh home through QEV_HOME and a fixed
 * COMPUTERNAME, and its helpers name the two files the block reads. Each case writes those files
 * and compares the composed string byte for byte.
 */
#include "live/context_block.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// A home of its own and a current directory "proj" outside any repository, so the project is "proj".
class ContextBlock : public ::testing::Test {
 protected:
  fs::path live_file(const std::string& id) const { return common::agent_worktree_path(id) / "live_context.md"; }
  fs::path project_file(const std::string& id) const { return common::project_worktree_path("proj") / (id + ".md"); }

  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
  // Members are built in declaration order, so the folder exists before cwd_ enters it.
  bool made_ = fs::create_directories(tmp_ / "proj");
  ScopedCwd cwd_{tmp_ / "proj"};
};

TEST_F(ContextBlock, WhatEachFileContributes) {
  struct Case {
    std::optional<std::string> live;
    std::optional<std::string> project;
    std::string want;
  };
  // Both texts are copied as they are, CRLF and head block included, and two line feeds always
  // follow the live text: an empty live file gives three in a row. A file that is not valid UTF-8
  // counts as missing, so its section drops out.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)"},
           {"PRIOR LIVE BODY MARKER\n", std::nullopt, "CURRENT_LIVE_CONTEXT:\nPRIOR LIVE BODY MARKER\n"},
           {"---\nmachine: m\nproject: p\n---\nbody\r\n", "proj notes",
            "CURRENT_LIVE_CONTEXT:\n---\nmachine: m\nproject: p\n---\nbody\r\n\n\nCURRENT_PROJECT_CONTEXT:\nproj notes"},
           {std::nullopt, "p", "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)\n\nCURRENT_PROJECT_CONTEXT:\np"},
           {"", "", "CURRENT_LIVE_CONTEXT:\n\n\nCURRENT_PROJECT_CONTEXT:\n"},
           {"bad \xFF byte", "also \xC3 bad", "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)"},
       }) {
    std::error_code ec;
    // Clearing both files first keeps a case from seeing what the previous case wrote; ec absorbs
    // the error when nothing is there.
    fs::remove(live_file("alpha"), ec);
    fs::remove(project_file("alpha"), ec);
    if (c.live) write_file(live_file("alpha"), *c.live);
    if (c.project) write_file(project_file("alpha"), *c.project);
    EXPECT_EQ(live::compose_context_block("alpha"), c.want);
  }
}

TEST_F(ContextBlock, OtherAgentsAndProjectsDoNotLeakIn) {
  write_file(live_file("beta"), "beta's");
  write_file(common::project_worktree_path("other") / "alpha.md", "other project");
  EXPECT_EQ(live::compose_context_block("alpha"), "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
  // Composing only reads: the agent's worktree must not be created.
  EXPECT_FALSE(fs::exists(common::agent_worktree_path("alpha")));
}

TEST_F(ContextBlock, AnIdThatLeavesTheStoreReadsNothing) {
  write_file(common::tracked_root() / "x" / "live_context.md", "outside");
  write_file(common::project_worktree_path("x.md"), "outside");
  // Both files sit where ../x resolves from the agent and project folders, so reading either would
  // show the id escaped the store.
  EXPECT_EQ(live::compose_context_block("../x"), "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
}

}  // namespace
