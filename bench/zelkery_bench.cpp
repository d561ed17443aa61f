// Walking the perch home: the enumeration behind list, the hooks' self-perch lookup and the sweep.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "bench_support.hpp"
#include "common/zelkery.hpp"

namespace {

void BM_EnumeratePerches(benchmark::State& state) {
  bench_support::TempHome home;
  // The benchmark's own pid goes into the records, so the perches point at a live process.
  bench_support::write_perches(home.path(), static_cast<int>(state.range(0)), static_cast<std::uint32_t>(getpid()));
  bench_support::use_home(home.path());
  for (auto _ : state) {
    auto entries = common::enumerate_perches();
    benchmark::DoNotOptimize(entries);
  }
  // Items count every written perch, nested workers included; with 1000 perches, 200 of them are
  // workers.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumeratePerches)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_OnlineCheck(benchmark::State& state) {
  bench_support::TempHome home;
  bench_support::write_perches(home.path(), 1, static_cast<std::uint32_t>(getpid()));
  bench_support::use_home(home.path());
  // agent-0000 is the first flat perch, and index 0 makes it live.
  const auto perch = home.path() / "zelkery" / "agent-0000";
  for (auto _ : state) benchmark::DoNotOptimize(common::is_perch_online_at(perch));
}
BENCHMARK(BM_OnlineCheck);

}  // namespace
