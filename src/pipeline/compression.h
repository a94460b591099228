// Compression of batch objects before they are written to a destination.
//
// `compress` applies a job's Compression choice to a shared, immutable byte
// buffer: none hands the same buffer back, gzip writes one RFC 1952 member
// whose bytes depend only on the input and the level, zstd is refused.
// All functions are pure and safe to call from any thread at once.
//
//   auto out = compress(bytes, Compression::Gzip, std::nullopt);
//   if (!out) return Error::invalid_data(out.error().display_text());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/config.h"
#include "format/gzip.h"
#include "target/object_store.h"
#include "util/error.h"

namespace dravik {

/// The failure of the compression step.
class CompressionError {
 public:
  enum class Kind {
    Io,           ///< The encoder failed; carries the underlying error.
    Unsupported,  ///< The choice is accepted by configuration but not implemented.
  };

  static CompressionError io(Error cause) { return CompressionError(Kind::Io, std::move(cause)); }
  static CompressionError unsupported(std::string text) {
    return CompressionError(Kind::Unsupported, Error::other(std::move(text)));
  }

  Kind kind() const noexcept { return kind_; }
  /// Io: the underlying error's own text; Unsupported: "unsupported: " and the text.
  std::string display_text() const;
  /// The variant name with its payload in parentheses: "Unsupported(zstd: ...)".
  std::string debug_string() const;
  /// The underlying error of Io, nullptr for Unsupported.
  const Error* cause() const noexcept { return kind_ == Kind::Io ? &payload_ : nullptr; }
  /// As an Error of `kind` whose text is the display text, with the Io cause kept.
  Error to_error(ErrorKind kind) const;

 private:
  CompressionError(Kind kind, Error payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Error payload_;
};

/// Either the compressed bytes or a CompressionError.
class [[nodiscard]] CompressionResult {
 public:
  CompressionResult(Bytes bytes) : v_(std::move(bytes)) {}              // NOLINT: implicit by design
  CompressionResult(CompressionError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const Bytes& value() const& { return std::get<0>(v_); }
  Bytes&& value() && { return std::get<0>(std::move(v_)); }
  const Bytes& operator*() const& { return value(); }
  const Bytes* operator->() const { return &value(); }
  const CompressionError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<Bytes, CompressionError> v_;
};

/// Applies `choice` to `input`. None returns `input` itself (no copy); gzip
/// returns gzip::compress's result; zstd fails with Unsupported without
/// looking at the input. `level` is only used by gzip.
CompressionResult compress(const Bytes& input, Compression choice, std::optional<std::uint32_t> level);

}  // namespace dravik
