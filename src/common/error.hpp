#pragma once
// The error value that fallible operations return instead of throwing.
#include <expected>
#include <string>
#include <utility>

namespace common {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace common
