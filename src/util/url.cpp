// Minimal stand-in parser: scheme and authority split only. Replaced by the
// full WHATWG parser.
#include "util/url.h"

#include <cctype>

namespace dravik {

Result<Url> parse_url(std::string_view input) {
  Url u;
  size_t colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) {
    return Error::invalid_input("relative URL without a base");
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return Error::invalid_input("relative URL without a base");
    }
    u.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = input.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    std::string host(auth.substr(auth.rfind('@') == std::string_view::npos ? 0 : auth.rfind('@') + 1));
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = host.rfind(':'); p != std::string::npos && host.find(']') == std::string::npos) host.resize(p);
    u.host_ = host;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  u.path_ = std::string(rest.substr(0, rest.find_first_of("?#")));
  u.href_ = std::string(input);
  return u;
}

std::optional<std::string> file_url_to_path(const Url& url) {
  if (url.scheme() != "file" || (url.host() && !url.host()->empty() && *url.host() != "localhost")) return std::nullopt;
  return url.path();
}

std::optional<std::string> path_to_file_url(std::string_view absolute_path, bool directory) {
  if (absolute_path.empty() || absolute_path[0] != '/') return std::nullopt;
  std::string out = "file://" + std::string(absolute_path);
  if (directory && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace dravik
