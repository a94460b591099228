// Keeping what we sent out of what a peer answers. Servers echo requests in
// their error answers (a proxy's "bad credentials: Basic ...", STS quoting the
// web identity token, S3 quoting the signature's key id), so any text quoted
// from an answer first loses every echo of the secrets that request carried,
// and is cut to a few hundred bytes: a peer decides the size of its answer,
// not of our output. Pure functions; safe from any thread.
//
//   const std::string_view sent[] = {password, basic_header};
//   out << quoted_answer(response.body, sent, kMaxQuotedAnswer);
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dravik {

/// What replaces each echo of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";
/// The usual length of an answer's text quoted in a message.
inline constexpr std::size_t kMaxQuotedAnswer = 300;

/// `text` with every echo of each non-empty entry of `secrets` (applied in
/// their order) replaced by kRedacted: as written, percent-encoded (also
/// twice), JSON-escaped or as XML character references. With `cut_short`,
/// `text` is the start of a longer one, and a beginning of a secret that
/// runs into its end counts as an echo too.
std::string redact_echoes(std::string_view text, std::span<const std::string_view> secrets, bool cut_short);

/// The first `max_bytes` of `answer` (fewer when the cut would split a UTF-8
/// character) with every echo of `secrets` redacted (a secret the cut splits
/// included) and each byte below 0x20 or 0x7F shown as a space, followed by
/// "..." when something was cut off.
std::string quoted_answer(std::string_view answer, std::span<const std::string_view> secrets,
                          std::size_t max_bytes = kMaxQuotedAnswer);

}  // namespace dravik
