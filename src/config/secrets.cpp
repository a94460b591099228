// The secrets file: a named list of login/pass entries kept in file order.
#include <new>

#include "config/checks.h"
#include "config/config.h"
#include "config/named_list.h"
#include "config/yaml_reader.h"

namespace dravik {

namespace {

using config_detail::Value;

Secret read_secret(const Value& v, const std::string& path) {
  Secret secret;
  bool has_login = false;
  bool has_pass = false;
  for (const auto& [key, f] : v.fields) {
    const std::string fp = config_detail::join_path(path, key);
    if (key == "login") {
      secret.login = config_detail::checked(is_alphanumeric(config_detail::read_text(f, fp)), f, fp);
      has_login = true;
    } else if (key == "pass") {
      // Kept exactly as written: leading and trailing spaces may be part of a password.
      secret.pass = config_detail::checked(not_empty(config_detail::read_text(f, fp)), f, fp);
      has_pass = true;
    }
  }
  if (!has_login) config_detail::fail_missing_field(v, path, "login");
  if (!has_pass) config_detail::fail_missing_field(v, path, "pass");
  return secret;
}

Result<Secrets> secrets_from_document(Result<config_detail::Document> doc) {
  if (!doc) return std::move(doc).error();
  try {
    Value root = doc->to_value(doc->root(), "");
    // The rule that a key with nothing after it is an empty list applies to
    // keys, not to the document as a whole.
    root.empty = false;
    return config_detail::read_named_list<Secret>(root, "", config_detail::kSecretsList, read_secret);
  } catch (const config_detail::ReadError& e) {
    return Error::invalid_data(e.what());
  } catch (const std::bad_alloc&) {
    return Error::invalid_data("out of memory while reading the secrets file");
  }
}

}  // namespace

Result<Secrets> load_secrets_file(const std::string& path) {
  return secrets_from_document(config_detail::read_yaml_file(path));
}

Result<Secrets> load_secrets_text(std::string text) {
  return secrets_from_document(config_detail::Document::parse(std::move(text)));
}

}  // namespace dravik
