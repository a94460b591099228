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
// Standard error is only measured, never shown; beyond this it is not kept.
constexpr std::size_t kMaxStderrKept = 16 * 1024;

}  // namespace

// Walks the text once, collecting characters in `word`. `in_word` is kept apart from the word's
// length so that an empty pair of quotes still yields an empty argument.
Result<std::vector<std::string>> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // Puts the moved-from string back into a known empty state before the next word.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < command.size()) word.push_back(command[++i]);
      continue;
    }
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return Error::invalid_input("credential_process: unclosed single quote");
      // Appends to the current word rather than starting a new one, so 'a b'c gives the single
      // argument "a bc". Setting `i` to the closing quote lets the loop step past it.
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Skips the backslash only before a double quote or another backslash; before anything
        // else, as in "\n", both characters are kept.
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
  // Text with nothing but white space ends here, so a successful result has at least one word and
  // process_credentials may call front().
  if (words.empty()) return Error::invalid_input("credential_process: empty command");
  return words;
}

Result<TimedCredential> parse_process_output(std::string_view output) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails the next check along with arrays and plain values.
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_object()) return Error::invalid_data("credential_process: the output is not a JSON object");
  auto version = json.find("Version");
  // The type is tested before get(), which would throw on a string. Both "1" in quotes and 1.0 are
  // refused.
  if (version == json.end() || !version->is_number_integer() || version->get<long long>() != 1) {
    return Error::invalid_data("credential_process: the output's Version is not 1");
  }
  // Separates two outcomes: an absent or null key is a success holding nullopt, while a value of
  // another type is an error. Hence the double dereference below.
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
  // The two keys are mandatory, and an empty string counts as missing; SessionToken and Expiration
  // may be absent.
  if (!*id || (*id)->empty()) return Error::invalid_data("credential_process: the output has no AccessKeyId");
  if (!*secret || (*secret)->empty()) return Error::invalid_data("credential_process: the output has no SecretAccessKey");
  TimedCredential out{Credential{**id, **secret, *token}, std::nullopt};
  if (*expiration) {
    // Without an Expiration `expires` stays nullopt, whereas one that cannot be parsed fails the
    // whole answer instead of passing as a credential without expiry.
    auto secs = parse_rfc3339(**expiration);
    if (!secs) return Error::invalid_data("credential_process: Expiration is not an RFC 3339 time");
    out.expires = TimePoint(std::chrono::seconds(*secs));
  }
  return out;
}

std::string stderr_summary(std::string_view err) {
  if (err.empty()) return {};
  // The caller caps the captured text at kMaxStderrKept, so a size that reaches the cap is only a
  // lower bound: 31 bytes reads "31 bytes", a full buffer "16384 or more bytes".
  return fmt::format("it wrote {}{} bytes to standard error, not shown: they may hold secrets", err.size(),
                     err.size() >= kMaxStderrKept ? " or more" : "");
}

// Splits the command, runs it without a shell-style expansion step, then parses its standard
// output. `command` is held by value in the coroutine, but `ctx` is a reference that the caller
// must keep alive.
boost::asio::awaitable<Result<TimedCredential>> process_credentials(std::string command, const SourceContext& ctx) {
  auto argv = split_command_line(command);
  if (!argv) co_return argv.error();
  // The program's name is not secret and helps the operator; its arguments may be.
  const std::string program = argv->front();
  SubprocessOptions options;
  options.timeout = ctx.process_timeout;
  options.max_stdout = kMaxProcessOutput;
  options.max_stderr = kMaxStderrKept;
  // `argv` is moved away here, so later messages rely on the copy in `program`.
  auto run = co_await run_subprocess(std::move(*argv), options);
  if (!run) {
    // Keeps the original error kind and only adds the program's name to the text.
    co_return Error(run.error().kind(), fmt::format("credential_process {}: {}", program, run.error().message()));
  }
  if (run->exit_code != 0) {
    // Output of a failed command is not parsed, even if it holds valid JSON. A nonzero
    // `term_signal` takes precedence over the exit status in the message.
    std::string text = run->term_signal != 0
                           ? fmt::format("credential_process {} was ended by signal {}", program, run->term_signal)
                           : fmt::format("credential_process {} exited with status {}", program, run->exit_code);
    if (std::string err = stderr_summary(run->err); !err.empty()) text += fmt::format(" ({})", err);
    co_return Error::other(std::move(text));
  }
  auto parsed = parse_process_output(run->out);
  if (!parsed) co_return Error(parsed.error().kind(), fmt::format("{} ({})", parsed.error().message(), program));
  co_return parsed;
}

}  // namespace dravik::aws
