/*
 * Turns the two shard settings into a checked Shard and hashes database names for it.
 * shard_from_environment hands the raw variables to parse_shard_settings, which drops empty
 * values, checks the count and only then bounds the index by it. Shard::owns divides by the count,
 * so the refusal of zero here matters there.
 */
#include "task/shard.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/text.h"

namespace dravik {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
// A value longer than this is no number we accept; it is cut in the message.
constexpr std::size_t kShownValueBytes = 40;

std::string shown(std::string_view value) {
  const bool cut = value.size() > kShownValueBytes;
  return "\"" + printable(value.substr(0, kShownValueBytes)) + (cut ? "...\"" : "\"");
}

// Plain decimal digits only: no sign, blank or suffix that a looser reader
// would quietly accept.
std::optional<std::uint32_t> whole_number(std::string_view text, std::uint32_t max) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and even 9999999999 fits the
  // 64-bit sum, so the loop cannot overflow before the check against max. Leading zeros pass:
  // "007" reads as 7.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before that variable
  // changes.
  return std::string_view(value);
}

}  // namespace

std::uint64_t shard_hash(std::string_view name) noexcept {
  std::uint64_t hash = kFnvOffsetBasis;
  for (char c : name) {
    // Plain char may be signed: without the cast, byte 0xC3 could sign-extend and alter the hash's
    // upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string Shard::text() const { return fmt::format("{}/{}", index, count); }

Result<std::optional<Shard>> parse_shard_settings(std::optional<std::string_view> count,
                                                  std::optional<std::string_view> index) {
  if (count && count->empty()) count.reset();
  if (index && index->empty()) index.reset();
  if (!count && !index) return std::optional<Shard>();
  if (!count) {
    return Error::invalid_input(fmt::format("{} is set but {} is not: set both or neither", kShardIndexEnv,
                                            kShardCountEnv));
  }
  if (!index) {
    return Error::invalid_input(fmt::format("{} is set but {} is not: set both or neither", kShardCountEnv,
                                            kShardIndexEnv));
  }
  const auto n = whole_number(*count, kMaxShardCount);
  if (!n || *n == 0) {
    return Error::invalid_input(
        fmt::format("{} must be a whole number from 1 to {}, not {}", kShardCountEnv, kMaxShardCount, shown(*count)));
  }
  // With a count of 3 the index may be 0 to 2; the subtraction cannot wrap, as zero was refused
  // above.
  const auto i = whole_number(*index, *n - 1);
  if (!i) {
    return Error::invalid_input(fmt::format("{} must be a whole number from 0 to {} ({} is {}), not {}",
                                            kShardIndexEnv, *n - 1, kShardCountEnv, *n, shown(*index)));
  }
  return std::optional<Shard>(Shard{*i, *n});
}

Result<std::optional<Shard>> shard_from_environment() {
  return parse_shard_settings(variable(kShardCountEnv), variable(kShardIndexEnv));
}

}  // namespace dravik
