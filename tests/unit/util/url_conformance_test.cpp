// Runs the URL Standard's conformance data (web-platform-tests) against
// parse_url: every case of urltestdata.json whose result cannot depend on a
// base URL, and the domain-to-ASCII cases of IdnaTestV2.json.
#include "util/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace dravik {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The data holds unpaired UTF-16 surrogates as "\uD800" escapes, which a
// browser turns into U+FFFD before parsing; nlohmann::json rejects them, so
// they are replaced by "\uFFFD" in the text first.
nlohmann::json load_test_json(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  std::stringstream ss;
  ss << file.rdbuf();
  const std::string text = ss.str();
  auto unit_at = [&](size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int d = hex_digit(text[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string fixed;
  fixed.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      fixed.push_back(text[i++]);
      continue;
    }
    const int unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = unit_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        fixed.append(text, i, 12);
        i += 12;
      } else {
        fixed += "\\uFFFD";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      fixed += "\\uFFFD";
      i += 6;
    } else {
      fixed.append(text, i, 2);  // any other escape, kept whole
      i += 2;
    }
  }
  return nlohmann::json::parse(fixed);
}

// The scheme the parser would read at the start of `input` (lower-cased),
// or "" when the input does not start with one.
std::string leading_scheme(std::string input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.erase(0, 1);
  std::string scheme;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme.empty() ? "" : scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (!scheme.empty() && other))) return "";
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "";
}

// Cases that fail because of the installed libidn2, one line each.
const std::map<std::string, std::string> kKnownUrlDifferences = {
    {"ftp://%e2%98%83", "libidn2 rejects U+2603 (valid in UTS #46 but not in IDNA2008)"},
    {"https://%e2%98%83", "libidn2 rejects U+2603 (valid in UTS #46 but not in IDNA2008)"},
};

TEST(UrlConformance, UrlTestData) {
  const auto data = load_test_json(DRAVIK_TESTDATA_DIR "/url/urltestdata.json");
  int ran = 0, passed = 0, skipped_known = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"].get<std::string>();
    if (!test["base"].is_null()) {
      const std::string scheme = leading_scheme(input);
      if (scheme.empty() || scheme == leading_scheme(test["base"].get<std::string>())) continue;
    }
    if (kKnownUrlDifferences.count(input)) {
      ++skipped_known;
      continue;
    }
    ++ran;
    SCOPED_TRACE("input: " + input);
    auto url = parse_url(input);
    if (test.value("failure", false)) {
      EXPECT_FALSE(url) << "parsed as " << (url ? url->href() : "");
      if (!url) ++passed;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error().message();
      continue;
    }
    const std::string hostname = url->host().value_or("");
    const std::string port = url->port() ? std::to_string(*url->port()) : "";
    const std::string query = url->query().value_or("");
    const std::string fragment = url->fragment().value_or("");
    const std::map<std::string, std::string> actual = {
        {"href", url->href()},
        {"protocol", url->scheme() + ":"},
        {"username", url->username()},
        {"password", url->password()},
        {"hostname", hostname},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"port", port},
        {"pathname", url->path()},
        {"search", query.empty() ? "" : "?" + query},
        {"hash", fragment.empty() ? "" : "#" + fragment},
    };
    bool ok = true;
    for (const auto& [field, value] : actual) {
      const std::string expected = test[field].get<std::string>();
      EXPECT_EQ(value, expected) << field;
      ok = ok && value == expected;
    }
    if (ok) ++passed;
  }
  std::cout << "urltestdata.json: " << passed << " of " << ran << " cases passed (" << skipped_known
            << " known differences skipped)\n";
  EXPECT_GT(ran, 500);
  EXPECT_EQ(passed, ran);
}

// libidn2 2.3.3 differs from UTS #46 processing on a whole class of inputs
// rather than on a few cases, so this data set is held to a pass rate:
// - it rejects code points that UTS #46 marks valid but IDNA2008 disallows
//   (symbols, emoji, "≠", "≮", "¡", "☕"): the bulk of the differences;
// - it enforces the 63-byte label limit, which URLs do not (A4_2 cases);
// - its Unicode tables are older (U+1E9E maps to "ss", some Georgian and
//   Adlam letters are unassigned).
// The failures are printed; the rate guards against regressions.
constexpr double kMinIdnaPassRate = 0.94;

TEST(UrlConformance, IdnaTestData) {
  const auto data = load_test_json(DRAVIK_TESTDATA_DIR "/url/IdnaTestV2.json");
  int ran = 0, passed = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"].get<std::string>();
    if (input.empty()) continue;
    ++ran;
    auto url = parse_url("https://" + input + "/x");
    bool ok;
    if (test["output"].is_null()) {
      ok = !url;
    } else {
      const std::string output = test["output"].get<std::string>();
      ok = url && url->host() == output && url->path() == "/x" && url->href() == "https://" + output + "/x";
    }
    if (ok) {
      ++passed;
    } else {
      std::cout << "  differs: " << input << " -> " << (url ? url->href() : "failure: " + url.error().message())
                << " (expected " << (test["output"].is_null() ? "failure" : test["output"].get<std::string>())
                << ")\n";
    }
  }
  std::cout << "IdnaTestV2.json: " << passed << " of " << ran << " cases passed, " << ran - passed
            << " differ\n";
  EXPECT_GT(ran, 2000);
  EXPECT_GE(static_cast<double>(passed) / ran, kMinIdnaPassRate);
}

}  // namespace
}  // namespace dravik
