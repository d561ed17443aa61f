#pragma once
// Hands each command record to its handler; a handler returns the process's exit code.
//
// How a command gets its handler: the module that implements it defines the function declared here
// (for example `int zelk::run_send(const cli::SendArgs&)` in src/zelk/send.cpp, including this
// header) and deletes the matching stand-in line in dispatch.cpp. The mapping from records to these
// functions never changes.
#include "cli/records.hpp"

namespace zelk {

// Runs the command's handler. A Cli without a command shows the root help, like an empty command line.
int dispatch(const cli::Cli& cli);

// Top-level commands.
int run_setup(const cli::SetupArgs& args);
int run_poll(const cli::PollArgs& args);
int run_send(const cli::SendArgs& args);
int run_ring(const cli::RingArgs& args);
int run_list(const cli::ListArgs& args);
int run_whoami(const cli::WhoamiArgs& args);
int run_stop(const cli::StopArgs& args);
int run_cleanup_session(const cli::CleanupSessionArgs& args);
int run_gsd_setup(const cli::GsdSetupArgs& args);
int run_reboot(const cli::RebootArgs& args);
int run_signoff(const cli::SignoffArgs& args);
int run_stash(const cli::StashArgs& args);
int run_reply(const cli::ReplyArgs& args);
int run_session_resume(const cli::SessionResumeArgs& args);
int run_plugin_session_start(const cli::PluginSessionStartArgs& args);
int run_new_alarm(const cli::NewAlarmArgs& args);
int run_version_remind(const cli::VersionRemindArgs& args);
int run_hook_subagent_start(const cli::HookSubagentStartArgs& args);
int run_hook_subagent_stop(const cli::HookSubagentStopArgs& args);
int run_list_working(const cli::ListWorkingArgs& args);
int run_psyche_wrapper(const cli::PsycheWrapperArgs& args);
int run_spine_wrapper(const cli::SpineWrapperArgs& args);
int run_touch_wrapper(const cli::TouchWrapperArgs& args);
int run_hook_check(const cli::HookCheckArgs& args);
int run_hook_idle(const cli::HookIdleArgs& args);
int run_hook_prompt(const cli::HookPromptArgs& args);
int run_hook_stop(const cli::HookStopArgs& args);
int run_hook_session_end(const cli::HookSessionEndArgs& args);
int run_doctor(const cli::DoctorArgs& args);
int run_echo_commune(const cli::EchoCommuneArgs& args);

// The `live` group.
int run_live_start(const cli::LiveStartArgs& args);
int run_live_stop(const cli::LiveStopArgs& args);
int run_live_list(const cli::LiveListArgs& args);
int run_live_commune(const cli::LiveCommuneArgs& args);
int run_live_pulse_wait(const cli::LivePulseWaitArgs& args);
int run_live_list_psyches(const cli::LiveListPsychesArgs& args);
int run_live_psyche_download(const cli::LivePsycheDownloadArgs& args);
int run_live_clear_psyche(const cli::LiveClearPsycheArgs& args);
int run_live_suppress_drift(const cli::LiveSuppressDriftArgs& args);
int run_live_revive(const cli::LiveReviveArgs& args);
int run_live_boot_spine(const cli::LiveBootSpineArgs& args);
int run_live_signoff(const cli::LiveSignoffArgs& args);
int run_live_amend_signoff(const cli::LiveAmendSignoffArgs& args);
int run_live_fork(const cli::LiveForkArgs& args);
int run_live_pick_spec(const cli::LivePickSpecArgs& args);

}  // namespace zelk
