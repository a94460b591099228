// 128-bit UUIDs: random version-4 values for task and batch ids, written in
// the lower-case hyphenated form (36 characters). A plain value; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dravik {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A fresh random version-4 (RFC 4122 variant) UUID.
  static Uuid new_v4();
  /// Parses the hyphenated form (either case); nullopt otherwise.
  static std::optional<Uuid> parse(std::string_view text);

  /// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

}  // namespace dravik

template <>
struct std::hash<dravik::Uuid> {
  std::size_t operator()(const dravik::Uuid& u) const noexcept;
};

template <>
struct fmt::formatter<dravik::Uuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dravik::Uuid& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
