// The agent id registry reader: the registry sits in a project folder where people and other tools
// edit files, so its text may be anything. It must read or refuse, never crash, and what it writes
// must read back as what it read (less the entries the written form cannot carry: empty ids).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/agent_ids.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  constexpr const char* FILL = "2026-01-01T00:00:00Z";
  auto registry = common::agent_ids::parse_registry(fuzz::as_text(data, size), FILL);
  if (!registry) return 0;
  common::agent_ids::LiveAgentIds expected = *registry;
  std::erase_if(expected.ids, [](const auto& entry) { return entry.id.empty(); });
  expected.version = 2;

  const std::string written = common::agent_ids::compose_registry(*registry);
  FUZZ_CHECK(common::is_valid_utf8(written));
  auto again = common::agent_ids::parse_registry(written, FILL);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == expected);
  FUZZ_CHECK(common::agent_ids::compose_registry(*again) == common::agent_ids::compose_registry(expected));
  for (const auto& entry : registry->ids) (void)common::agent_ids::iso_to_epoch(entry.last_active);
  return 0;
}
