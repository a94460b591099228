/*
 * Looks up AWS settings in environment variables and in the INI-style config and credentials
 * files. One line-by-line parser serves both files, with the section kind deciding which headings
 * count. Loading runs it over each file and lays the credentials settings over the config ones;
 * the region and attempt lookups try the environment first and load the selected profile only if
 * that gives nothing. No state survives between calls, and a variable set to an empty string
 * counts as unset.
 */
#include "target/aws_config.h"

#include <charconv>
#include <cstdlib>

#include "util/read_file.h"

namespace dravik::aws {
namespace {

// Strips carriage returns too, because the parser splits on newline alone and a CRLF file leaves
// one at the end of each line.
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

// Larger than any real configuration; a bigger file is treated as absent.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Drops the reason for a failed read, so a missing, unreadable or oversized file looks the same to
// callers: no sections.
std::optional<std::string> read_config_file(const std::string& path) {
  auto text = read_small_file(path, kMaxConfigFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

namespace {

enum class SectionKind { Profiles, CredentialsProfiles, SsoSessions };

// `current` is the section that receives settings, or null while a skipped section or the text
// before the first heading is being read.
std::map<std::string, Settings> parse_sections(std::string_view text, SectionKind kind) {
  std::map<std::string, Settings> out;
  Settings* current = nullptr;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line without a newline leaves `text` empty, which ends the loop after that line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Indented lines continue a nested setting ("s3 =\n  addressing_style = path"); not used here.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name, so "[default" still reads as
      // "default".
      std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      // Cleared before the heading is judged; otherwise the settings of a skipped section would
      // land in the section before it.
      current = nullptr;
      // Needs a blank and then more text after the prefix: "profile dev" becomes "dev", while
      // "profiles" and a bare "profile" are refused and leave `name` unchanged.
      auto strip_prefix = [&](std::string_view prefix) {
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
        const char sep = name[prefix.size()];
        if (sep != ' ' && sep != '\t') return false;
        name = trim(name.substr(prefix.size() + 1));
        return true;
      };
      if (kind == SectionKind::Profiles) {
        // "[default]" and "[profile default]" both end up as "default" and share one entry.
        if (!strip_prefix("profile") && name != "default") continue;
      } else if (kind == SectionKind::SsoSessions) {
        if (!strip_prefix("sso-session")) continue;
      }
      // A repeated heading reopens the same entry, so its later keys overwrite earlier ones. The
      // pointer stays valid as sections are added because std::map does not move its elements.
      if (!name.empty()) current = &out[std::string(name)];
      continue;
    }
    if (current == nullptr || indented) continue;
    // Splits at the first "=", so a value may itself contain "=".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // Inline comments need white space before them.
    for (std::size_t i = 1; i < value.size(); ++i) {
      // "us-east-1 # home" is cut at index 10 and trimmed to "us-east-1"; "a#b" stays whole
      // because no blank precedes the "#".
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = trim(value.substr(0, i));
        break;
      }
    }
    (*current)[lower(trim(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

}  // namespace

std::map<std::string, Settings> parse_profile_file(std::string_view text, bool config_file) {
  return parse_sections(text, config_file ? SectionKind::Profiles : SectionKind::CredentialsProfiles);
}

std::map<std::string, Settings> parse_sso_sessions(std::string_view text) {
  return parse_sections(text, SectionKind::SsoSessions);
}

std::string expand_home(std::string path) {
  if (path.rfind("~/", 0) == 0) {
    // The substring keeps the slash: with HOME=/home/a, "~/.aws/config" becomes
    // "/home/a/.aws/config". Without HOME the path is returned with its "~/" intact.
    if (auto home = env("HOME")) path = *home + path.substr(1);
  }
  return path;
}

// The pointer refers into this object's map, so it must not outlive the ConfigFiles.
const Settings* ConfigFiles::profile(const std::string& name) const {
  auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

std::string selected_profile_name() { return env("AWS_PROFILE").value_or("default"); }

std::string config_file_path() { return expand_home(env("AWS_CONFIG_FILE").value_or("~/.aws/config")); }

std::string credentials_file_path() {
  return expand_home(env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
}

ConfigFiles load_config_files() {
  ConfigFiles files;
  if (auto text = read_config_file(config_file_path())) {
    files.profiles = parse_profile_file(*text, true);
    files.sso_sessions = parse_sso_sessions(*text);
  }
  if (auto text = read_config_file(credentials_file_path())) {
    for (auto& [name, settings] : parse_profile_file(*text, false)) {
      // Merges key by key, so config file settings that the credentials file does not name
      // survive. Indexing by name also creates profiles found only in the credentials file.
      for (auto& [k, v] : settings) files.profiles[name][k] = std::move(v);
    }
  }
  return files;
}

Settings load_profile() {
  const ConfigFiles files = load_config_files();
  const Settings* settings = files.profile(selected_profile_name());
  // Returns a copy, since `settings` points into the local `files`.
  return settings ? *settings : Settings{};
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
  // The whole text must be digits: "3x" stops before the end, "-1" does not parse as unsigned, and
  // an overflowing number sets `ec`. Zero is refused as well.
  if (ec != std::errc() || p != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace dravik::aws
