// Sharding one job's databases across identical instances.
//
// Several instances with the same configuration split a job's databases
// between them: an instance started with DRAVIK_SHARD_COUNT=N and
// DRAVIK_SHARD_INDEX=i keeps, after selection, the databases whose name
// hashes to i. The hash is FNV-1a 64 over the name's raw bytes (as the
// cluster lists them, not percent-encoded), taken modulo N, so an operator
// can compute which instance owns a database:
//
//   python3 -c 'import sys; h=14695981039346656037
//   for b in sys.argv[1].encode(): h=((h^b)*1099511628211)%2**64
//   print(h%int(sys.argv[2]))' orders 3
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik {

inline constexpr const char* kShardCountEnv = "DRAVIK_SHARD_COUNT";
inline constexpr const char* kShardIndexEnv = "DRAVIK_SHARD_INDEX";
/// The most instances one job can be split across.
inline constexpr std::uint32_t kMaxShardCount = 1024;

/// FNV-1a, 64 bits, over the bytes of `name`.
std::uint64_t shard_hash(std::string_view name) noexcept;

/// This instance's part of every job: index in [0, count).
struct Shard {
  std::uint32_t index = 0;
  std::uint32_t count = 1;

  /// Whether this instance backs up `database_name`.
  bool owns(std::string_view database_name) const noexcept { return shard_hash(database_name) % count == index; }
  /// "<index>/<count>", as logs, summaries and metrics show it.
  std::string text() const;
  bool operator==(const Shard&) const = default;
};

/// Reads the two settings (nullopt: the variable is unset; an empty value
/// counts as unset). Neither set: no sharding. Errors (InvalidInput), each
/// naming the variable at fault: only one of the two set; a count that is
/// not a whole number from 1 to kMaxShardCount; an index that is not a
/// whole number below the count.
Result<std::optional<Shard>> parse_shard_settings(std::optional<std::string_view> count,
                                                  std::optional<std::string_view> index);

/// parse_shard_settings over DRAVIK_SHARD_COUNT and DRAVIK_SHARD_INDEX.
Result<std::optional<Shard>> shard_from_environment();

}  // namespace dravik
