#pragma once
// `list` and `list-working`: the perches of this home as one terse "{TAG}:{id}" line each (TAG is the
// perch's state in upper case, or OFFLINE), grouped by agent, or as full records with pending counts.
#include <optional>
#include <string>
#include <vector>

#include "cli/records.hpp"
#include "common/list_filter.hpp"

namespace zelk {

// One row per enumerated perch that `mode` shows. The verbose fields (record dump, pending count) are
// filled only when asked for, since the count opens each perch's spool. With `here_names`, only rows
// whose project history names one of them are kept, except nested rows, which follow their parent.
common::GroupedPerches collect_listing(common::ListMode mode, bool verbose,
                                       const std::optional<std::vector<std::string>>& here_names);

// The listing text: each flat perch with its nested perches indented beneath it, then the orphans
// marked with their missing parent. Empty when there is nothing to show.
std::string render_listing(const common::GroupedPerches& grouped, bool verbose);

// The working (subagent) perches that are in service, under `self_id` only when one is given, as
// "WORKING:{id} parent={parent} started={started}" lines.
std::string render_working(const std::optional<std::string>& self_id);

// The command handlers: print, and return the exit code.
int run_list(const cli::ListArgs& args);
int run_list_working(const cli::ListWorkingArgs& args);

}  // namespace zelk
