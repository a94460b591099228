/*
 * Turns error values into text: kind names, errno messages, and the walk along the cause pointers
 * that lists or joins messages from the outermost error inwards.
 */
#include "util/error.h"

#include <cstring>

#include <fmt/format.h>

namespace dravik {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Io: return "io";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "other";
}

Error Error::from_errno(int err) {
  return Error::io(fmt::format("{} (os error {})", std::strerror(err), err));
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::chain_text(std::string_view separator) const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The separator goes before each cause, so messages "a" and "b" give "a. b" with the default
    // one.
    if (e != this) out.append(separator);
    out.append(e->message());
  }
  return out;
}

}  // namespace dravik
