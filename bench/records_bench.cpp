// Reading and writing the perch record and the JSON that reaches a hook on stdin: every hook and
// every listing parses one record per perch.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/json.hpp"
#include "common/types.hpp"
#include "zelk/hook_payload.hpp"

namespace {

constexpr std::string_view kHookPayload =
    R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","transcript_path":"/home/dev/.claude/projects/)"
    R"(-home-dev-zelk/0f8fad5b-d9cb-469f-a165-70867728950e.jsonl","cwd":"/home/dev/zelk","permission_mode":)"
    R"("default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la src",)"
    R"("description":"List the sources"}})";

void BM_RecordParse(benchmark::State& state) {
  const std::string text = bench_support::sample_record("agent-0001", 4242);
  for (auto _ : state) {
    auto info = common::InfoJson::from_json(text);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordParse);

void BM_RecordWrite(benchmark::State& state) {
  auto info = common::InfoJson::from_json(bench_support::sample_record("agent-0001", 4242));
  for (auto _ : state) {
    auto text = info->to_json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecordWrite);

void BM_HookPayloadParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = common::parse_json_strict(kHookPayload);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_HookPayloadParse);

// A tool call's input may carry any number of keys (an MCP tool's arguments): reading the payload must
// stay linear in them.
void BM_HookPayloadManyKeys(benchmark::State& state) {
  std::string text = R"({"session_id":"s","hook_event_name":"PreToolUse","tool_input":{)";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}}";
  for (auto _ : state) {
    auto payload = zelk::parse_hook_payload(text);
    benchmark::DoNotOptimize(payload);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HookPayloadManyKeys)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
