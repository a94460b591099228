// A URL parser following the WHATWG URL Standard, for absolute URLs only
// (there is no base URL). Used for configuration checks, templates, targets
// and object paths.
//
//   auto url = parse_url("https://User@Example.COM:443/a/../b?q#f");
//   if (!url) return Error::invalid_input("invalid URL: " + url.error().message());
//   url->href();   // "https://User@example.com/b?q#f"
//
// Url is an immutable value; parsing is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravik {

class Url {
 public:
  /// The whole serialised URL.
  const std::string& href() const noexcept { return href_; }
  /// The scheme without ":" ("https", "s3", "file").
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  /// The serialised host: lower-cased ASCII domain, dotted IPv4, "[v6]", opaque
  /// host; nullopt when the URL has no host (empty for "file:///x").
  const std::optional<std::string>& host() const noexcept { return host_; }
  /// The port when one is given and not the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  /// The serialised path ("/a/b", or the opaque path of "mailto:x").
  const std::string& path() const noexcept { return path_; }
  /// Query without "?", nullopt when absent.
  const std::optional<std::string>& query() const noexcept { return query_; }
  /// Fragment without "#", nullopt when absent.
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Fields are filled by the parser.
  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// Parses an absolute URL. The error's message names the fault (for example
/// "relative URL without a base", "invalid port number", "invalid domain character").
Result<Url> parse_url(std::string_view input);

/// The URL's path with its percent-escapes decoded: the text the author meant
/// ("/my%20backup/%C3%A9t%C3%A9" gives "/my backup/été").
std::string decoded_path(const Url& url);

/// True when `text` holds a byte that URL parsers treat differently: the
/// standard drops white space and control characters and reads a backslash
/// as "/", where curl keeps them or fails.
bool has_ambiguous_url_bytes(std::string_view text) noexcept;

/// `text` fit for an error text or a log line: a URL with its user name and
/// password left out. A text that parses to a URL with a host and has no
/// ambiguous bytes is kept as written when it has neither, and else
/// serialised again from its parts without them; for any other text,
/// strip_user_info decides.
///
///   redact_url("http://admin:s3cret@couch:5984/db")   // "http://couch:5984/db"
///   redact_url("http:admin:s3cret@couch")              // "http://couch/"
std::string redact_url(std::string_view text);

/// `text` without anything from just after its first "://" (or from its
/// start when it has none) up to and including its last "@". Whatever a
/// parser takes for user information stands before an "@", so none is left,
/// whatever the form of the text; more than that may go.
///
///   strip_user_info("http://u:p/w#x@proxy:3128")   // "http://proxy:3128"
///   strip_user_info("u:p@proxy:3128")              // "proxy:3128"
std::string strip_user_info(std::string_view text);

/// The local path of a file: URL whose host is empty or "localhost", with
/// percent-escapes decoded; nullopt for any other URL.
std::optional<std::string> file_url_to_path(const Url& url);

/// The file: URL of an absolute path, percent-encoded where URL syntax needs
/// it; with `directory` it ends with "/". nullopt for a relative path.
std::optional<std::string> path_to_file_url(std::string_view absolute_path, bool directory);

}  // namespace dravik
