#include "target/aws_config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dravik::aws {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string expand_home(std::string path) {
  if (path.rfind("~/", 0) == 0) {
    if (auto home = env("HOME")) path = *home + path.substr(1);
  }
  return path;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::map<std::string, std::map<std::string, std::string>> parse_profile_file(std::string_view text,
                                                                             bool config_file) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Indented lines continue a nested setting ("s3 =\n  addressing_style = path"); not used here.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      current = nullptr;
      if (config_file) {
        if (name.rfind("profile ", 0) == 0 || name.rfind("profile\t", 0) == 0) {
          name = trim(name.substr(8));
        } else if (name != "default") {
          continue;
        }
      }
      if (!name.empty()) current = &out[std::string(name)];
      continue;
    }
    if (current == nullptr || indented) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // Inline comments need white space before them.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = trim(value.substr(0, i));
        break;
      }
    }
    (*current)[lower(trim(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

std::map<std::string, std::string> load_profile() {
  const std::string profile = env("AWS_PROFILE").value_or("default");
  const std::string config_path = expand_home(env("AWS_CONFIG_FILE").value_or("~/.aws/config"));
  const std::string creds_path = expand_home(env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
  std::map<std::string, std::string> settings;
  if (auto text = read_file(config_path)) {
    auto sections = parse_profile_file(*text, true);
    if (auto it = sections.find(profile); it != sections.end()) settings = it->second;
  }
  if (auto text = read_file(creds_path)) {
    auto sections = parse_profile_file(*text, false);
    if (auto it = sections.find(profile); it != sections.end()) {
      for (const auto& [k, v] : it->second) settings[k] = v;
    }
  }
  return settings;
}

std::optional<std::string> configured_region() {
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  auto profile = load_profile();
  if (auto it = profile.find("region"); it != profile.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

std::optional<unsigned> configured_max_attempts() {
  auto text = env("AWS_MAX_ATTEMPTS");
  if (!text) {
    auto profile = load_profile();
    if (auto it = profile.find("max_attempts"); it != profile.end()) text = it->second;
  }
  if (!text) return std::nullopt;
  unsigned value = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || p != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace dravik::aws
