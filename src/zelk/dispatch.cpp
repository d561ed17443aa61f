/*
 * Routes a parsed command line to its handler and returns the handler's exit code. A two-level
 * std::visit chooses the handler by the record type held in the variant, and `live` subcommands go
 * through a second visit of their own. Before any command runs, dispatch installs
 * claim_holder_reads as the claim-holder check. Hook commands pass through hook_road, which calls
 * use_hook_home_check and then the handler, while the other commands call their handlers directly.
 */
#include "zelk/dispatch.hpp"

#include <variant>

#include "cli/cli.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "zelk/perch_hold.hpp"

namespace zelk {

namespace {

// Inherits the call operator of every lambda given to it, so one object holds an overload for each
// alternative. std::visit calls the overload whose parameter matches the held type, and a variant
// alternative with no matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Visits the `live` group's own variant, so each subcommand record maps to exactly one run_live_*
// handler.
int run_live(const cli::LiveArgs& live) {
  return std::visit(Overloaded{
      [](const cli::LiveStartArgs& args) { return run_live_start(args); },
      [](const cli::LiveStopArgs& args) { return run_live_stop(args); },
      [](const cli::LiveListArgs& args) { return run_live_list(args); },
      [](const cli::LiveCommuneArgs& args) { return run_live_commune(args); },
      [](const cli::LivePulseWaitArgs& args) { return run_live_pulse_wait(args); },
      [](const cli::LiveListPsychesArgs& args) { return run_live_list_psyches(args); },
      [](const cli::LivePsycheDownloadArgs& args) { return run_live_psyche_download(args); },
      [](const cli::LiveClearPsycheArgs& args) { return run_live_clear_psyche(args); },
      [](const cli::LiveSuppressDriftArgs& args) { return run_live_suppress_drift(args); },
      [](const cli::LiveReviveArgs& args) { return run_live_revive(args); },
      [](const cli::LiveBootSpineArgs& args) { return run_live_boot_spine(args); },
      [](const cli::LiveSignoffArgs& args) { return run_live_signoff(args); },
      [](const cli::LiveAmendSignoffArgs& args) { return run_live_amend_signoff(args); },
      [](const cli::LiveForkArgs& args) { return run_live_fork(args); },
      [](const cli::LivePickSpecArgs& args) { return run_live_pick_spec(args); },
  }, live.command);
}

// The hooks run on every tool call and prompt: their start is kept short.
template <class Args>
int hook_road(const Args& args, int (*run)(const Args&)) {
  // In this file only hook commands pass through here, so use_hook_home_check is never called for
  // any other command, and it always runs before the handler starts.
  common::use_hook_home_check();
  return run(args);
}

}  // namespace

int dispatch(const cli::Cli& cli) {
  // Installed before the empty-command check and before the visit, so every handler, and the help
  // path too, runs with this check in place.
  common::set_claim_holder_check(&claim_holder_reads);
  // An empty command line prints the root help on stdout and exits 0 rather than reporting an
  // error.
  if (!cli.command) {
    std::fputs(cli::root_help("zelk").c_str(), stdout);
    return 0;
  }
  // The hook records are sent through hook_road with the handler's address, and Args is deduced
  // from the record type. For example, HookStopArgs resolves to hook_road<HookStopArgs> calling
  // run_hook_stop.
  return std::visit(Overloaded{
      [](const cli::SetupArgs& args) { return run_setup(args); },
      [](const cli::PollArgs& args) { return run_poll(args); },
      [](const cli::SendArgs& args) { return run_send(args); },
      [](const cli::RingArgs& args) { return run_ring(args); },
      [](const cli::ListArgs& args) { return run_list(args); },
      [](const cli::WhoamiArgs& args) { return run_whoami(args); },
      [](const cli::StopArgs& args) { return run_stop(args); },
      [](const cli::CleanupSessionArgs& args) { return run_cleanup_session(args); },
      [](const cli::GsdSetupArgs& args) { return run_gsd_setup(args); },
      [](const cli::RebootArgs& args) { return run_reboot(args); },
      [](const cli::SignoffArgs& args) { return run_signoff(args); },
      [](const cli::StashArgs& args) { return run_stash(args); },
      [](const cli::ReplyArgs& args) { return run_reply(args); },
      [](const cli::SessionResumeArgs& args) { return run_session_resume(args); },
      [](const cli::PluginSessionStartArgs& args) { return run_plugin_session_start(args); },
      [](const cli::LiveArgs& args) { return run_live(args); },
      [](const cli::NewAlarmArgs& args) { return run_new_alarm(args); },
      [](const cli::VersionRemindArgs& args) { return run_version_remind(args); },
      [](const cli::HookSubagentStartArgs& args) { return hook_road(args, run_hook_subagent_start); },
      [](const cli::HookSubagentStopArgs& args) { return hook_road(args, run_hook_subagent_stop); },
      [](const cli::ListWorkingArgs& args) { return run_list_working(args); },
      [](const cli::PsycheWrapperArgs& args) { return run_psyche_wrapper(args); },
      [](const cli::SpineWrapperArgs& args) { return run_spine_wrapper(args); },
      [](const cli::TouchWrapperArgs& args) { return run_touch_wrapper(args); },
      [](const cli::HookCheckArgs& args) { return hook_road(args, run_hook_check); },
      [](const cli::HookIdleArgs& args) { return hook_road(args, run_hook_idle); },
      [](const cli::HookPromptArgs& args) { return hook_road(args, run_hook_prompt); },
      [](const cli::HookStopArgs& args) { return hook_road(args, run_hook_stop); },
      [](const cli::HookSessionEndArgs& args) { return hook_road(args, run_hook_session_end); },
      [](const cli::DoctorArgs& args) { return run_doctor(args); },
      [](const cli::EchoCommuneArgs& args) { return run_echo_commune(args); },
  }, *cli.command);
}

}  // namespace zelk
