#include "live/drop_claim.hpp"

#include <fmt/core.h>

#include <atomic>
#include <system_error>

#include "platform/process.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> claim_counter{0};

fs::path claim_path(const fs::path& drop) {
  return drop.parent_path() /
         fmt::format(".{}.claimed.{}.{}", drop.filename().string(), platform::current_pid(), ++claim_counter);
}

std::unexpected<DropClaimError> refuse(DropRefusal refusal, std::string message = {}) {
  return std::unexpected(DropClaimError{refusal, std::move(message)});
}

}  // namespace

std::expected<DropClaim, DropClaimError> claim_drop_file(const fs::path& drop, std::optional<std::uint64_t> max_bytes) {
  std::error_code ec;
  const auto status = fs::symlink_status(drop, ec);
  if (!fs::exists(status)) return refuse(DropRefusal::Absent);
  if (!fs::is_regular_file(status)) return refuse(DropRefusal::NotRegular, drop.string() + ": not a regular file");

  DropClaim claim{drop, claim_path(drop), {}, {}};
  if (auto moved = platform::rename_no_replace(drop, claim.claimed); !moved) {
    // Gone between the look and the rename: another consumer took it.
    if (!fs::exists(fs::symlink_status(drop, ec))) return refuse(DropRefusal::Absent);
    return refuse(DropRefusal::Unreadable, moved.error().message);
  }
  // What was renamed is read without following a link: a file swapped for a link after the look above
  // is refused here and goes back under its name.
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

void finish_drop_claim(const DropClaim& claim) {
  std::error_code ec;
  fs::remove(claim.claimed, ec);
}

bool return_drop_claim(const DropClaim& claim) {
  return platform::rename_no_replace(claim.claimed, claim.drop).has_value();
}

}  // namespace live
