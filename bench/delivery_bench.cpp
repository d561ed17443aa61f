// The road of one message, measured: a send to a listening poll (from the sender's process start to
// the poll's EVENT line), a send that is spooled, and draining 1,000 spooled messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/event.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::BackgroundProcess;
using test_support::ZelkSandbox;

// Points this process's home at the sandbox, for the in-process set-up steps.
void use_home(const ZelkSandbox& box) { setenv("QEV_HOME", box.home().c_str(), 1); }

// Inserts n waiting messages in one transaction: the set-up is not what is measured.
void fill_spool(const std::string& id, int n) {
  (void)common::pending_count(id, common::zelkery_dir());  // creates the spool with its table
  auto db = common::Db::open(common::zelkery_dir() / id / "spool.db", 5000);
  if (!db) return;
  auto tx = common::Transaction::begin_immediate(*db);
  auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', ?1, 0)");
  if (!tx || !insert) return;
  for (int i = 0; i < n; ++i) {
    insert->reset();
    (void)insert->bind(1, "message number " + std::to_string(i));
    (void)insert->run();
  }
  (void)tx->commit();
}

// `zelk send` to a perch whose stream poll is listening: process start to the EVENT line.
void BM_SendToListeningPoll(benchmark::State& state) {
  ZelkSandbox box;
  use_home(box);
  auto poll = std::make_unique<BackgroundProcess>(box.argv({"poll", "alpha"}), box.env());
  if (!test_support::eventually(
          [&] { return common::registry_lookup_pid("alpha", common::zelkery_dir()).has_value(); })) {
    state.SkipWithError("poll never registered");
    return;
  }
  const auto argv = box.argv({"send", "alpha", "bob"});
  for (auto _ : state) {
    auto r = test_support::run_process(argv, "ping", box.env());
    auto line = poll->next_line();
    if (r.exit_code != 0 || !line) {
      state.SkipWithError("send or poll failed");
      break;
    }
  }
}
BENCHMARK(BM_SendToListeningPoll)->UseRealTime()->Unit(benchmark::kMillisecond);

// `zelk send` to a perch without a listener: the message goes to its spool.
void BM_SendToSpool(benchmark::State& state) {
  ZelkSandbox box;
  const auto argv = box.argv({"send", "beta", "bob"});
  for (auto _ : state) {
    auto r = test_support::run_process(argv, "ping", box.env());
    if (r.exit_code != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
}
BENCHMARK(BM_SendToSpool)->UseRealTime()->Unit(benchmark::kMillisecond);

// A poll that finds 1,000 messages waiting prints them all (then pulses out at once).
void BM_PollDrains1000Spooled(benchmark::State& state) {
  ZelkSandbox box;
  use_home(box);
  const auto argv = box.argv({"poll", "alpha", "--pulse-interval", "0"});
  for (auto _ : state) {
    state.PauseTiming();
    fill_spool("alpha", 1000);
    state.ResumeTiming();
    auto r = test_support::run_process(argv, "", box.env());
    if (r.exit_code != 0 || std::count(r.out.begin(), r.out.end(), '\n') != 1001) {
      state.SkipWithError("poll did not print 1,000 lines and a pulse");
      break;
    }
  }
}
BENCHMARK(BM_PollDrains1000Spooled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The drain itself, in process: 1,000 rows handed out and turned into EVENT lines.
void BM_Drain1000InProcess(benchmark::State& state) {
  ZelkSandbox box;
  use_home(box);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_spool("alpha", 1000);
    state.ResumeTiming();
    auto drained = common::drain_non_deferred_with_metadata("alpha", common::zelkery_dir());
    if (!drained || drained->size() != 1000) {
      state.SkipWithError("drain did not give 1,000 messages");
      break;
    }
    for (const auto& m : *drained) bytes += common::assemble_event_line("alpha", m.from_id, m.body)->size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Drain1000InProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
