// Assembling the EVENT line that poll prints for each delivered message.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/event.hpp"

namespace {

// range(0) sets the body length, so the two registrations time a 100-byte body and a 2000-byte
// body.
void BM_EventAssemble(benchmark::State& state) {
  const std::string body = bench_support::message_body(1, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto line = common::assemble_event_line("alpha", "bob", body);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EventAssemble)->Arg(100)->Arg(2000);

void BM_EventEmitSplit(benchmark::State& state) {
  const auto line = common::assemble_event_line("alpha", "bob", bench_support::message_body(1, 2000));
  for (auto _ : state) {
    // The line is assembled once outside the loop, so only event_output on a 2000-byte body is
    // timed.
    auto out = common::event_output(*line, false);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EventEmitSplit);

}  // namespace
