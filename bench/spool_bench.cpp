// The spool's open path, one insert, and draining a full spool: every send without a listener, every
// hook run and every poll goes through these.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/spool.hpp"

namespace {

void BM_SpoolOpenAndCount(benchmark::State& state) {
  bench_support::TempHome home;
  // Ten 200-byte messages are spooled before timing, so each iteration opens an existing spool and
  // counts its rows.
  bench_support::spool_messages(home.path(), "alpha", 10, 200);
  const auto zelkery = home.path() / "zelkery";
  for (auto _ : state) {
    auto n = common::pending_count("alpha", zelkery);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SpoolOpenAndCount)->Unit(benchmark::kMicrosecond);

void BM_SpoolInsert(benchmark::State& state) {
  bench_support::TempHome home;
  bench_support::use_home(home.path());
  const auto zelkery = home.path() / "zelkery";
  const std::string body = bench_support::message_body(1, 200);
  for (auto _ : state) {
    // Every iteration adds another row to the same spool, so later inserts run against a growing
    // table.
    auto ok = common::spool_message("alpha", "bob", body, zelkery);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SpoolInsert)->Unit(benchmark::kMicrosecond);

void BM_SpoolDrainAll(benchmark::State& state) {
  bench_support::TempHome home;
  const auto zelkery = home.path() / "zelkery";
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // The refill is kept out of the timing, and each iteration drains what it just spooled, so
    // only drain_all is measured.
    bench_support::spool_messages(home.path(), "alpha", count, 200);
    state.ResumeTiming();
    auto drained = common::drain_all("alpha", zelkery);
    benchmark::DoNotOptimize(drained);
  }
  // Items are iterations times count, so 5 iterations of 1000 messages report 5000.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SpoolDrainAll)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
