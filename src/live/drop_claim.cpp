#include "live/drop_claim.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "zelk/stop.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> claim_counter{0};

std::string claimed_prefix(const fs::path& drop) { return fmt::format(".{}.claimed.", common::path_to_utf8(drop.filename())); }
// A claim whose text was used keeps its "<pid>.<n>.<time>" tail under this prefix instead.
std::string used_prefix(const fs::path& drop) { return fmt::format(".{}.used.", common::path_to_utf8(drop.filename())); }

// The claim's name carries its time (whole seconds, rounded up) after the claimer's pid: the pid alone
// may name another process of this program by the time someone asks whether the claimer lives.
fs::path claim_path(const fs::path& drop) {
  const auto now = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return drop.parent_path() / fmt::format("{}{}.{}.{}", claimed_prefix(drop), platform::current_pid(),
                                          ++claim_counter, now.count());
}

std::unexpected<DropClaimError> refuse(DropRefusal refusal, std::string message = {}) {
  return std::unexpected(DropClaimError{refusal, std::move(message)});
}

// Who made a claim, and when when its name says (names made before the time was kept do not).
struct DropClaimer {
  std::uint32_t pid = 0;
  std::optional<std::int64_t> claimed_at;  // seconds since the UNIX epoch
};

template <typename Number>
std::optional<Number> claim_name_number(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  Number value{};
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The claimer in a claimed name's "<pid>.<n>.<time>" tail, or the older "<pid>.<n>"; nothing when the
// tail is of neither form.
std::optional<DropClaimer> parse_claimer(std::string_view tail) {
  const auto dot = tail.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = claim_name_number<std::uint32_t>(tail.substr(0, dot));
  std::string_view rest = tail.substr(dot + 1);
  const auto time_dot = rest.find('.');
  if (!pid || !claim_name_number<std::uint64_t>(rest.substr(0, time_dot))) return std::nullopt;
  if (time_dot == std::string_view::npos) return DropClaimer{*pid, std::nullopt};
  const auto claimed_at = claim_name_number<std::int64_t>(rest.substr(time_dot + 1));
  if (!claimed_at) return std::nullopt;
  return DropClaimer{*pid, claimed_at};
}

// A pid outlives its process: after a restart or a wrap it may name any other program, or another
// process of this one, started after the claim. Only a running process of this program that was
// already running when the claim was made can be the claimer.
bool claimer_gone(const DropClaimer& claimer) {
  if (claimer.pid == platform::current_pid() || !platform::is_process_alive(claimer.pid) ||
      !zelk::is_own_program(claimer.pid)) {
    return true;
  }
  if (!claimer.claimed_at) return false;
  const std::chrono::system_clock::time_point when{std::chrono::seconds(*claimer.claimed_at)};
  return common::process_started_after(claimer.pid, when);
}

// Renames the regular file at `from` to a fresh claim name of `drop` and reads it. A file that is no
// longer at `from` is Absent: another consumer renamed it first.
std::expected<DropClaim, DropClaimError> take(const fs::path& from, const fs::path& drop,
                                              std::optional<std::uint64_t> max_bytes) {
  std::error_code ec;
  // The claim is renamed beside the drop: never into a folder a link leads to.
  if (fs::is_symlink(fs::symlink_status(drop.parent_path(), ec))) {
    return refuse(DropRefusal::NotRegular, common::path_to_utf8(drop.parent_path()) + ": a symbolic link, not a folder");
  }
  const auto status = fs::symlink_status(from, ec);
  if (!fs::exists(status)) return refuse(DropRefusal::Absent);
  if (!fs::is_regular_file(status)) return refuse(DropRefusal::NotRegular, common::path_to_utf8(from) + ": not a regular file");

  DropClaim claim{drop, claim_path(drop), {}, {}};
  if (auto moved = platform::rename_no_replace(from, claim.claimed); !moved) {
    // Gone between the look and the rename: another consumer took it.
    if (!fs::exists(fs::symlink_status(from, ec))) return refuse(DropRefusal::Absent);
    return refuse(DropRefusal::Unreadable, moved.error().message);
  }
  // What was renamed is read without following a link: a file swapped for a link after the look above
  // is refused here and goes back under the drop's name.
  auto file = platform::read_regular_file(claim.claimed, max_bytes);
  if (!file) {
    return_drop_claim(claim);
    switch (file.error().refusal) {
      case platform::RegularFileRefusal::Missing:
        return refuse(DropRefusal::Absent);
      case platform::RegularFileRefusal::NotRegular:
      case platform::RegularFileRefusal::Folder:
        return refuse(DropRefusal::NotRegular, file.error().message);
      case platform::RegularFileRefusal::TooLarge:
        return refuse(DropRefusal::TooLarge, file.error().message);
      case platform::RegularFileRefusal::Unreadable:
        break;
    }
    return refuse(DropRefusal::Unreadable, file.error().message);
  }
  claim.text = std::move(file->bytes);
  claim.modified = file->modified;
  return claim;
}

// The copies of `drop` named "<prefix><claimer>" whose claimer is no longer running, oldest first.
std::vector<fs::path> copies_of_ended_claimers(const fs::path& drop, const std::string& prefix) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(drop.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = common::path_to_utf8(it->path().filename());
    if (!name.starts_with(prefix)) continue;
    const auto claimer = parse_claimer(std::string_view(name).substr(prefix.size()));
    if (!claimer || !claimer_gone(*claimer)) continue;
    std::error_code time_ec;
    found.emplace_back(fs::last_write_time(it->path(), time_ec), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace

std::expected<DropClaim, DropClaimError> claim_drop_file(const fs::path& drop, std::optional<std::uint64_t> max_bytes) {
  return take(drop, drop, max_bytes);
}

common::Result<void> mark_drop_claim_used(DropClaim& claim) {
  const std::string name = common::path_to_utf8(claim.claimed.filename());
  const std::string prefix = claimed_prefix(claim.drop);
  if (!name.starts_with(prefix)) return common::fail(fmt::format("{}: not a claimed name", name));
  const fs::path used = claim.drop.parent_path() / common::path_from_utf8(used_prefix(claim.drop) + name.substr(prefix.size()));
  if (auto moved = platform::rename_no_replace(claim.claimed, used); !moved) return moved;
  claim.claimed = used;
  // The new name is what tells a later consumer that the text was used: it should outlast a power cut.
  (void)platform::flush_to_disk(used.parent_path());
  return {};
}

common::Result<void> finish_drop_claim(const DropClaim& claim) {
  std::error_code ec;
  fs::remove(claim.claimed, ec);
  if (ec) return common::fail(ec.message());
  return {};
}

bool return_drop_claim(const DropClaim& claim) {
  return platform::rename_no_replace(claim.claimed, claim.drop).has_value();
}

std::vector<fs::path> abandoned_claims(const fs::path& drop) {
  return copies_of_ended_claimers(drop, claimed_prefix(drop));
}

std::vector<fs::path> remove_used_claims(const fs::path& drop) {
  std::vector<fs::path> removed;
  for (auto& used : copies_of_ended_claimers(drop, used_prefix(drop))) {
    std::error_code ec;
    if (fs::remove(used, ec)) removed.push_back(std::move(used));
  }
  return removed;
}

std::expected<DropClaim, DropClaimError> reclaim_drop_file(const fs::path& abandoned, const fs::path& drop,
                                                           std::optional<std::uint64_t> max_bytes) {
  return take(abandoned, drop, max_bytes);
}

bool restore_abandoned_claim(const fs::path& abandoned, const fs::path& drop) {
  return platform::rename_no_replace(abandoned, drop).has_value();
}

}  // namespace live
