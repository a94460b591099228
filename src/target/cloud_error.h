// Classification of backup failures: whether one makes the whole run
// pointless (wrong or expired credentials, refused permissions) and a short
// one-line form of its text for logs and termination requests.
//
// Both decisions are made on display texts alone, so they apply to any error
// a worker meets, not only to destination errors. Pure functions; safe to
// call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik {

/// How an S3 store's text for a refused request goes on after the method and
/// URL: this, the status ("403 Forbidden"), ": " and S3's error body.
inline constexpr std::string_view kS3StatusMarker = "Server returned non-2xx status code: ";

/// True when `error` or any of its causes marks a credential or permission
/// failure. An S3 answer (a text with kS3StatusMarker) is judged by what S3
/// says, its HTTP status (401, 403) and the `<Code>` of its error body (the
/// codes of wrong or expired credentials and refused access), never by ids,
/// bucket names or messages elsewhere in it. Any other text is fatal when,
/// lower-cased, it contains one of the fragments "expired", "token",
/// "credential", "unauthorized", "access denied", "403" or "invalid security
/// token"; every URL in it, and every occurrence of each of `locations` (the
/// object key a write concerns), are cut out before matching, so that
/// "data-000403.json.gz" or a database named "token-store" is never fatal.
bool is_fatal_cloud_error(const Error& error, std::span<const std::string_view> locations = {});

/// `text` with every URL ("scheme://" and the characters up to a space, a
/// quote, a bracket or the end) and every occurrence of each non-empty
/// `locations` entry replaced by one space.
std::string without_locations(std::string_view text, std::span<const std::string_view> locations);

/// One line for the log: "Code: Message" (or the Message alone) when the text
/// carries an S3-style XML error body with a non-empty Message; otherwise the
/// trimmed first line, cut before any XML declaration, at most 400 bytes (a
/// longer line keeps its first 397 bytes, never splitting a UTF-8 character,
/// followed by "..."). Causes are not consulted.
std::string clean_cloud_error_message(const Error& error);

/// Unicode lower-casing of UTF-8 text for the letters of ASCII, Latin-1,
/// Latin Extended-A, Greek and Cyrillic, plus the Kelvin sign (to "k") and
/// dotted capital I (to "i" and a combining dot); other characters and invalid
/// bytes are kept as they are.
std::string lower_case_utf8(std::string_view text);

}  // namespace dravik
