// credential_process: a helper command (a vault client, IAM Roles Anywhere)
// that prints the credentials as JSON on its standard output.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "target/aws_credential_sources.h"
#include "util/subprocess.h"
#include "util/time.h"

namespace dravik::aws {
namespace {

// The JSON of one set of credentials is well under a kilobyte; the bound only
// stops a runaway command.
constexpr std::size_t kMaxProcessOutput = 64 * 1024;
// A longer line is cut here after redaction, so the cut cannot shorten a key until it passes as an
// ordinary word.
constexpr std::size_t kMaxStderrLine = 160;
// Words this long made only of key and token characters are treated as secrets.
constexpr std::size_t kMinSecretLikeWord = 16;

// Letters, digits and + / = _ - . cover base64, base64url and dotted tokens. Since "=" belongs to
// the set, "token=abcdefghijkl" is one run of 18 characters, while ":" or a space ends a run.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-' || c == '.';
}

}  // namespace

// One pass over the text that builds `word` piece by piece; adjoining quoted and plain pieces
// join, so a'b c'd gives the single word "ab cd". On success the list has at least one word, which
// process_credentials relies on when it takes front() as the program.
Result<std::vector<std::string>> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' or "" counts as a word although it adds no
    // characters. Testing word.empty() instead would lose empty arguments.
    in_word = true;
    if (c == '\\') {
      if (i + 1 < command.size()) word.push_back(command[++i]);
      continue;
    }
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return Error::invalid_input("credential_process: unclosed single quote");
      word.append(command.substr(i + 1, close - i - 1));
      // Leaves i on the closing quote; the loop's ++i then steps past it. The double quote branch
      // does the same with j.
      i = close;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Skips the backslash only before a quote or another backslash, so "a\"b" yields a"b while
        // "a\n" keeps both the backslash and the n.
        if (command[j] == '\\' && j + 1 < command.size() && (command[j + 1] == '"' || command[j + 1] == '\\')) ++j;
        word.push_back(command[j]);
      }
      if (j >= command.size()) return Error::invalid_input("credential_process: unclosed double quote");
      i = j;
      continue;
    }
    word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return Error::invalid_input("credential_process: empty command");
  return words;
}

// Types are checked before presence: a field of the wrong type is reported as such even when
// another one is missing. The messages name fields but never quote the output, which may hold
// secrets.
Result<TimedCredential> parse_process_output(std::string_view output) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next test catches syntax errors too.
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_object()) return Error::invalid_data("credential_process: the output is not a JSON object");
  auto version = json.find("Version");
  if (version == json.end() || !version->is_number_integer() || version->get<long long>() != 1) {
    return Error::invalid_data("credential_process: the output's Version is not 1");
  }
  // Three outcomes: an error for a value that is not a string, an empty optional for an absent or
  // null field, else the text. Hence the double dereference below, once for the Result and once
  // for the optional.
  auto str = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Error::invalid_data(fmt::format("credential_process: {} is not a string", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  auto id = str("AccessKeyId");
  if (!id) return id.error();
  auto secret = str("SecretAccessKey");
  if (!secret) return secret.error();
  auto token = str("SessionToken");
  if (!token) return token.error();
  auto expiration = str("Expiration");
  if (!expiration) return expiration.error();
  if (!*id || (*id)->empty()) return Error::invalid_data("credential_process: the output has no AccessKeyId");
  if (!*secret || (*secret)->empty()) return Error::invalid_data("credential_process: the output has no SecretAccessKey");
  TimedCredential out{Credential{**id, **secret, *token}, std::nullopt};
  // Without an Expiration `expires` stays nullopt, and the cache then decides by
  // keep_without_expiry whether to store the credential.
  if (*expiration) {
    auto secs = parse_rfc3339(**expiration);
    if (!secs) return Error::invalid_data("credential_process: Expiration is not an RFC 3339 time");
    out.expires = TimePoint(std::chrono::seconds(*secs));
  }
  return out;
}

std::string filtered_stderr(std::string_view err) {
  std::string_view line;
  while (!err.empty()) {
    const std::size_t nl = err.find('\n');
    line = err.substr(0, nl);
    err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
    if (!trim_copy(line).empty()) break;
    // Forgets a blank line, so that input of blank lines alone ends the loop with an empty `line`
    // and gives an empty result.
    line = {};
  }
  std::string printable;
  // Works byte by byte: control characters, DEL and each byte of a multi-byte UTF-8 character
  // become one "?" apiece, so nothing can disturb a log line.
  for (char c : trim_copy(line)) printable.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  std::string out;
  std::size_t i = 0;
  while (i < printable.size()) {
    std::size_t j = i;
    while (j < printable.size() && is_key_char(printable[j])) ++j;
    if (j == i) {
      out.push_back(printable[i++]);
      continue;
    }
    std::string_view word = std::string_view(printable).substr(i, j - i);
    out += word.size() >= kMinSecretLikeWord ? std::string_view("[redacted]") : word;
    i = j;
  }
  if (out.size() > kMaxStderrLine) out = out.substr(0, kMaxStderrLine) + "...";
  return out;
}

// `command` is owned by the coroutine, but `ctx` is a reference and must outlive it. Failures of
// the split, the run, the exit status and the parse each end here with an error; the last three
// also name the program.
boost::asio::awaitable<Result<TimedCredential>> process_credentials(std::string command, const SourceContext& ctx) {
  auto argv = split_command_line(command);
  if (!argv) co_return argv.error();
  // The program's name is not secret and helps the operator; its arguments may be.
  const std::string program = argv->front();
  SubprocessOptions options;
  options.timeout = ctx.process_timeout;
  options.max_stdout = kMaxProcessOutput;
  auto run = co_await run_subprocess(std::move(*argv), options);
  // The command did not run to a result; the error kind is kept so that callers can still tell the
  // cases apart.
  if (!run) {
    co_return Error(run.error().kind(), fmt::format("credential_process {}: {}", program, run.error().message()));
  }
  if (run->exit_code != 0) {
    std::string text = run->term_signal != 0
                           ? fmt::format("credential_process {} was ended by signal {}", program, run->term_signal)
                           : fmt::format("credential_process {} exited with status {}", program, run->exit_code);
    if (std::string err = filtered_stderr(run->err); !err.empty()) text += fmt::format(" (stderr: {})", err);
    co_return Error::other(std::move(text));
  }
  auto parsed = parse_process_output(run->out);
  if (!parsed) co_return Error(parsed.error().kind(), fmt::format("{} ({})", parsed.error().message(), program));
  co_return parsed;
}

}  // namespace dravik::aws
