// The URL parser's state machine for absolute URLs. With no base URL to
// resolve against, the states that consult one reduce to failing or to
// their no-base branch, so each remaining state is a short loop over its
// part of the input. Components are percent-encoded straight into the
// fields of the Url being built.
#include "util/url.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"
#include "util/url_internal.h"

namespace dravik {

using url_detail::EncodeSet;

namespace {

struct SchemeInfo {
  bool special = false;
  int default_port = -1;  // -1: none
};

SchemeInfo scheme_info(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return {true, 80};
  if (scheme == "https" || scheme == "wss") return {true, 443};
  if (scheme == "ftp") return {true, 21};
  if (scheme == "file") return {true, -1};
  return {};
}

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot_segment(std::string_view s) noexcept { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) noexcept {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

Error relative_without_base() { return Error::invalid_input("relative URL without a base"); }

class Parser {
 public:
  Parser(std::string_view input, Url& url) : in_(input), url_(url) {}

  Status run() {
    if (in_.empty() || !is_alpha(at(0))) return relative_without_base();
    size_t i = 1;
    while (i < in_.size() && (is_alpha(at(i)) || is_digit(at(i)) || in_[i] == '+' || in_[i] == '-' || in_[i] == '.')) {
      ++i;
    }
    if (i == in_.size() || in_[i] != ':') return relative_without_base();
    url_.scheme_.reserve(i);
    for (size_t k = 0; k < i; ++k) url_.scheme_.push_back(to_ascii_lower(in_[k]));
    const SchemeInfo info = scheme_info(url_.scheme_);
    special_ = info.special;
    default_port_ = info.default_port;
    file_ = url_.scheme_ == "file";
    p_ = i + 1;

    if (file_) return file_state();
    if (special_) {
      // With no base, any run of slashes and backslashes leads to the authority.
      while (at(p_) == '/' || at(p_) == '\\') ++p_;
      return authority_state();
    }
    if (at(p_) == '/') {
      ++p_;
      if (at(p_) == '/') {
        ++p_;
        return authority_state();
      }
      path_state({});
      return {};
    }
    opaque_path_state();
    return {};
  }

 private:
  int at(size_t i) const noexcept { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  bool is_slash(int c) const noexcept { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const noexcept { return c == -1 || is_slash(c) || c == '?' || c == '#'; }

  Status authority_state() {
    size_t end = p_;
    while (!ends_authority(at(end))) ++end;
    std::string_view authority = in_.substr(p_, end - p_);
    p_ = end;

    // Only the last "@" ends the user information; earlier ones are data,
    // and the first ":" before it separates user name and password.
    if (size_t at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at_sign);
      size_t colon = userinfo.find(':');
      url_detail::append_percent_encoded(url_.username_, userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        url_detail::append_percent_encoded(url_.password_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      }
      authority.remove_prefix(at_sign + 1);
      if (authority.empty()) return Error::invalid_input("empty host");
    }

    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) {
      return Error::invalid_input("empty host");
    }
    auto host = url_detail::parse_host(host_text, special_);
    if (!host) return std::move(host).error();
    url_.host_ = std::move(*host);

    if (colon != std::string_view::npos) {
      std::string_view digits = authority.substr(colon + 1);
      for (char c : digits) {
        if (!is_digit(static_cast<unsigned char>(c))) return Error::invalid_input("invalid port number");
      }
      if (!digits.empty()) {
        size_t first = digits.find_first_not_of('0');
        digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
        unsigned port = 0;
        constexpr unsigned kMaxPort = 65535;
        if (digits.size() > 5 || std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() ||
            port > kMaxPort) {
          return Error::invalid_input("port number out of range");
        }
        if (static_cast<int>(port) != default_port_) url_.port_ = static_cast<std::uint16_t>(port);
      }
    }
    path_start_state();
    return {};
  }

  Status file_state() {
    url_.host_.emplace();
    if (at(p_) != '/' && at(p_) != '\\') {
      path_state({});
      return {};
    }
    ++p_;
    if (at(p_) != '/' && at(p_) != '\\') {
      path_state({});
      return {};
    }
    ++p_;
    size_t end = p_;
    while (!ends_authority(at(end))) ++end;
    std::string_view buffer = in_.substr(p_, end - p_);
    p_ = end;
    // "file://C:/x" names a drive, not a host.
    if (is_windows_drive_letter(buffer)) {
      path_state(buffer);
      return {};
    }
    if (!buffer.empty()) {
      auto host = url_detail::parse_host(buffer, true);
      if (!host) return std::move(host).error();
      if (*host != "localhost") url_.host_ = std::move(*host);
    }
    path_start_state();
    return {};
  }

  void path_start_state() {
    const int c = at(p_);
    if (special_) {
      if (c == '/' || c == '\\') ++p_;
      path_state({});
    } else if (c == '?') {
      ++p_;
      query_state();
    } else if (c == '#') {
      ++p_;
      fragment_state();
    } else if (c != -1) {
      if (c == '/') ++p_;
      path_state({});
    }
  }

  // The path is kept in its serialised form, each segment preceded by "/";
  // a segment is written in place and taken back when it turns out to be
  // "." or "..".
  void path_state(std::string_view first_segment) {
    std::string& path = url_.path_;
    for (;;) {
      path.push_back('/');
      const size_t seg = path.size();
      path.append(first_segment);
      first_segment = {};
      int c;
      while ((c = at(p_)) != -1 && !is_slash(c) && c != '?' && c != '#') {
        const auto byte = static_cast<unsigned char>(c);
        if (url_detail::needs_encoding(byte, EncodeSet::Path)) {
          url_detail::append_percent_encoded(path, in_.substr(p_, 1), EncodeSet::Path);
        } else {
          path.push_back(static_cast<char>(byte));
        }
        ++p_;
      }
      const std::string_view segment(path.data() + seg, path.size() - seg);
      const bool slash = is_slash(c);
      if (is_double_dot_segment(segment)) {
        path.resize(seg - 1);
        shorten_path();
        if (!slash) path.push_back('/');
      } else if (is_single_dot_segment(segment)) {
        path.resize(seg - 1);
        if (!slash) path.push_back('/');
      } else if (file_ && seg == 1 && is_windows_drive_letter(segment)) {
        path[seg + 1] = ':';
      }
      if (c == -1) return;
      ++p_;
      if (c == '?') {
        query_state();
        return;
      }
      if (c == '#') {
        fragment_state();
        return;
      }
    }
  }

  void shorten_path() {
    std::string& path = url_.path_;
    // A file URL's drive letter is never removed by "..".
    if (file_ && path.size() == 3 && is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':') return;
    size_t last = path.rfind('/');
    if (last != std::string::npos) path.resize(last);
  }

  void opaque_path_state() {
    size_t end = p_;
    while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
    // A space just before "?" or "#" is encoded, so that the path keeps it
    // even when the query or fragment is later dropped.
    const bool space_before_end = end < in_.size() && end > p_ && in_[end - 1] == ' ';
    url_detail::append_percent_encoded(url_.path_, in_.substr(p_, end - p_ - (space_before_end ? 1 : 0)),
                                       EncodeSet::C0Control);
    if (space_before_end) url_.path_ += "%20";
    p_ = end;
    if (at(p_) == -1) return;
    ++p_;
    if (in_[p_ - 1] == '?') query_state();
    else fragment_state();
  }

  void query_state() {
    size_t end = in_.find('#', p_);
    if (end == std::string_view::npos) end = in_.size();
    url_.query_.emplace();
    url_detail::append_percent_encoded(*url_.query_, in_.substr(p_, end - p_),
                                       special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
    p_ = end;
    if (p_ < in_.size()) {
      ++p_;
      fragment_state();
    }
  }

  void fragment_state() {
    url_.fragment_.emplace();
    url_detail::append_percent_encoded(*url_.fragment_, in_.substr(p_), EncodeSet::Fragment);
    p_ = in_.size();
  }

  std::string_view in_;
  Url& url_;
  size_t p_ = 0;
  bool special_ = false;
  bool file_ = false;
  int default_port_ = -1;
};

void serialise(Url& url) {
  std::string& out = url.href_;
  out.reserve(url.scheme_.size() + url.path_.size() + 16 + (url.host_ ? url.host_->size() : 0) +
              (url.query_ ? url.query_->size() + 1 : 0) + (url.fragment_ ? url.fragment_->size() + 1 : 0) +
              url.username_.size() + url.password_.size());
  out += url.scheme_;
  out.push_back(':');
  if (url.host_) {
    out += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      out += url.username_;
      if (!url.password_.empty()) {
        out.push_back(':');
        out += url.password_;
      }
      out.push_back('@');
    }
    out += *url.host_;
    if (url.port_) {
      out.push_back(':');
      out += std::to_string(*url.port_);
    }
  } else if (url.path_.size() > 1 && url.path_[0] == '/' && url.path_[1] == '/') {
    // Without this a path starting with an empty segment would read as an authority.
    out += "/.";
  }
  out += url.path_;
  if (url.query_) {
    out.push_back('?');
    out += *url.query_;
  }
  if (url.fragment_) {
    out.push_back('#');
    out += *url.fragment_;
  }
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped, and tabs and
  // newlines anywhere are ignored.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    input = cleaned;
  }
  Url url;
  Parser parser(input, url);
  if (Status st = parser.run(); !st) return std::move(st).error();
  serialise(url);
  return url;
}

std::string decoded_path(const Url& url) { return url_detail::percent_decode(url.path()); }

bool has_ambiguous_url_bytes(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '\\';
  });
}

std::string redact_url(std::string_view text) {
  if (has_ambiguous_url_bytes(text)) return strip_user_info(text);
  auto url = parse_url(text);
  // Without a host the parser reads "admin:s3cret@couch" as scheme "admin"
  // and an opaque path, while a person, or curl, sees user information.
  if (!url || !url->host_ || url->host_->empty()) return strip_user_info(text);
  // Nothing to leave out: the text stays as written, which is what a reader
  // of the message will look for.
  if (url->username_.empty() && url->password_.empty()) return std::string(text);
  url->username_.clear();
  url->password_.clear();
  url->href_.clear();
  serialise(*url);
  return std::move(url->href_);
}

std::string strip_user_info(std::string_view text) {
  // Only a real scheme counts: in "u:p@h/x://y" the "://" is after the "@".
  std::size_t scheme_end = 0;
  while (scheme_end < text.size() && (is_alpha(static_cast<unsigned char>(text[scheme_end])) ||
                                      (scheme_end > 0 && (is_digit(static_cast<unsigned char>(text[scheme_end])) ||
                                                          text[scheme_end] == '+' || text[scheme_end] == '-' ||
                                                          text[scheme_end] == '.')))) {
    ++scheme_end;
  }
  const bool has_scheme = scheme_end > 0 && text.substr(scheme_end, 3) == "://";
  const std::size_t start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(at + 1));
  return out;
}

std::optional<std::string> file_url_to_path(const Url& url) {
  if (url.scheme() != "file" || !url.host() || (!url.host()->empty() && *url.host() != "localhost")) {
    return std::nullopt;
  }
  std::string path = decoded_path(url);
  // An encoded NUL would silently cut the path short at the system call.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::string> path_to_file_url(std::string_view absolute_path, bool directory) {
  if (absolute_path.empty() || absolute_path.front() != '/') return std::nullopt;
  std::string out = "file://";
  out.reserve(out.size() + absolute_path.size() + 1);
  for (char ch : absolute_path) {
    // "%" and "\" are encoded too, so that parsing the URL gives this path back.
    if (ch == '%' || ch == '\\') {
      url_detail::append_percent_encoded(out, std::string_view(&ch, 1), EncodeSet::Component);
    } else {
      url_detail::append_percent_encoded(out, std::string_view(&ch, 1), EncodeSet::Path);
    }
  }
  if (directory && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace dravik
