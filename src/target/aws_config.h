// The AWS shared configuration as the SDKs read it: environment variables and
// the shared config and credentials files with their profiles.
//
// Settings read: AWS_PROFILE (default "default"), AWS_CONFIG_FILE (default
// ~/.aws/config, sections "[default]" and "[profile name]"),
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

/// The selected profile's settings: the config file's section merged with
/// the credentials file's section of the same profile (the latter wins).
/// Keys are lower-cased. Missing or unreadable files give no settings.
std::map<std::string, std::string> load_profile();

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
std::map<std::string, std::map<std::string, std::string>> parse_profile_file(std::string_view text,
                                                                             bool config_file);

}  // namespace dravik::aws
