// The AWS shared configuration as the SDKs read it: environment variables and
// the shared config and credentials files with their profiles.
//
// Settings read: AWS_PROFILE (default "default"), AWS_CONFIG_FILE (default
// ~/.aws/config, sections "[default]", "[profile name]" and
// "[sso-session name]"),
// AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials, sections
// "[name]"), AWS_REGION, AWS_DEFAULT_REGION, AWS_MAX_ATTEMPTS. Everything is read anew on each
// call; nothing is cached. Thread-safe as long as nobody changes the
// environment concurrently.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::aws {

/// The public domain shared by the AWS service endpoints.
inline constexpr std::string_view kServiceDomain = "amazonaws.com";

/// The value of environment variable `name` when set and not empty.
std::optional<std::string> env(const char* name);

using Settings = std::map<std::string, std::string>;

/// The sections of both shared files. A profile's settings are its config
/// file section merged with its credentials file section (the latter wins).
/// Keys are lower-cased.
struct ConfigFiles {
  std::map<std::string, Settings> profiles;
  std::map<std::string, Settings> sso_sessions;

  /// The named profile's settings, nullptr when no file has that profile.
  const Settings* profile(const std::string& name) const;
};

/// The name of the selected profile: AWS_PROFILE, else "default".
std::string selected_profile_name();

/// The shared config file: AWS_CONFIG_FILE, else ~/.aws/config, with "~/"
/// expanded.
std::string config_file_path();

/// The shared credentials file: AWS_SHARED_CREDENTIALS_FILE, else
/// ~/.aws/credentials, with "~/" expanded.
std::string credentials_file_path();

/// Reads both shared files. Missing or unreadable files give no sections.
ConfigFiles load_config_files();

/// The selected profile's settings (see ConfigFiles); empty when it has none.
Settings load_profile();

/// `path` with a leading "~/" replaced by HOME.
std::string expand_home(std::string path);

/// The region of the configuration chain: AWS_REGION, AWS_DEFAULT_REGION,
/// then the profile's "region"; nullopt when none names one.
std::optional<std::string> configured_region();

/// The number of attempts per request that the configuration chain names:
/// AWS_MAX_ATTEMPTS, then the profile's "max_attempts"; nullopt when none
/// names a whole number of at least 1.
std::optional<unsigned> configured_max_attempts();

/// Parses one AWS INI file into section name -> key -> value. In the config
/// file ("[profile x]" names profile x, "[default]" the default profile);
/// other sections (sso-session, services) are skipped.
std::map<std::string, Settings> parse_profile_file(std::string_view text, bool config_file);

/// The "[sso-session name]" sections of a config file.
std::map<std::string, Settings> parse_sso_sessions(std::string_view text);

}  // namespace dravik::aws
