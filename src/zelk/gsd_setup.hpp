#pragma once
// `gsd-setup`: prepares what the live-agent workflow needs on this machine and in the current project,
// and says what it found. Safe to run again: a second run changes nothing.
#include <string>
#include <vector>

#include "cli/records.hpp"

namespace zelk {

// One thing the workflow needs: "ok" (was there), "created" (made now) or "FAILED", a name and a detail.
struct SetupItem {
  std::string outcome;
  std::string name;
  std::string detail;
};

// Makes sure of, in this order: the home's zelkery, status, pulses and psyches/tracked folders, the
// tracked store's seed, the project's .claude folder (in the current directory) and a `claude` on PATH
// (looked for, never installed).
std::vector<SetupItem> prepare_gsd();

// Prints one "<outcome> <name>: <detail>" line per item; exit code 1 when any item FAILED.
int run_gsd_setup(const cli::GsdSetupArgs& args);

}  // namespace zelk
