/*
 * Checks how secrets lists are read from files and from memory, and how the secrets and
 * configuration loaders turn away paths they must not read. Table tests write each YAML text to a
 * temporary directory, load it and compare either the entries in order or the error text with its
 * position. The last test runs both loaders on a detached thread with a time bound, since some of
 * its paths could block a reader for good. Error texts are compared literally, so a reworded
 * message breaks these tests.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "config/config.h"
#include "support/temp_dir.h"

namespace dravik {
namespace {

using testing::TempDir;

struct Expected {
  std::string name;
  Secret secret;
};

TEST(SecretsFile, Loads) {
  struct Case {
    std::string label;
    std::string yaml;
    std::vector<Expected> entries;
  };
  // Quoting matters for `pass`: '1234' in quotes is text and loads, while a bare number is
  // refused, as ErrorsNeverShowCredentials relies on. A name may hold a dot, which a login may
  // not, and the extra key `note` is ignored.
  const std::vector<Case> cases = {
      {"empty sequence", "[]\n", {}},
      {"order kept", "- {name: b, login: lb, pass: pb}\n- {name: a, login: la, pass: pa}\n",
       {{"b", {"lb", "pb"}}, {"a", {"la", "pa"}}}},
      {"untrimmed pass", "- name: main\n  login: admin\n  pass: '  s3cret '\n", {{"main", {"admin", "  s3cret "}}}},
      {"dotted name and extra keys", "- {name: a.b, login: u, pass: p, note: x}\n", {{"a.b", {"u", "p"}}}},
      {"repeated key keeps later", "- {name: a, login: u1, login: u2, pass: p}\n", {{"a", {"u2", "p"}}}},
      {"numeric-looking pass quoted", "- {name: a, login: u, pass: '1234'}\n", {{"a", {"u", "1234"}}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto secrets = load_secrets_file(dir.write("secrets.yaml", c.yaml));
    ASSERT_TRUE(secrets) << secrets.error().message();
    // Fatal, so that the indexing below cannot run past the end of a shorter list.
    ASSERT_EQ(secrets->size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(secrets->at(i).first, c.entries[i].name);
      EXPECT_EQ(secrets->at(i).second, c.entries[i].secret);
      ASSERT_NE(secrets->get(c.entries[i].name), nullptr);
    }
  }
}

// A secrets document in memory reads exactly as the same bytes in a file would.
TEST(SecretsFile, TextLoadsLikeTheFile) {
  // Two documents load and three fail (empty, missing `pass`, malformed), so both branches below
  // run.
  const std::vector<std::string> documents = {
      "- {name: b, login: lb, pass: pb}\n- {name: a, login: la, pass: ' pa '}\n",
      "[]\n",
      "",
      "- {name: a, login: u}\n",
      "- [\n",
  };
  TempDir dir;
  for (const auto& yaml : documents) {
    SCOPED_TRACE(yaml);
    auto from_file = load_secrets_file(dir.write("secrets.yaml", yaml));
    auto from_text = load_secrets_text(yaml);
    ASSERT_EQ(from_text.ok(), from_file.ok());
    if (from_file) {
      EXPECT_EQ(*from_text, *from_file);
    } else {
      // Equal texts also mean that the file loader must not put the path into a YAML error.
      EXPECT_EQ(from_text.error().message(), from_file.error().message());
    }
  }
}

TEST(SecretsFile, Failures) {
  struct Case {
    std::string label;
    std::string yaml;
    std::string message;  // the whole error text
  };
  // Item indexes count from 0, lines and columns from 1. In `- {name: a, login: u@x, pass: p}` the
  // brace is column 3, where faults of the whole item are placed, and the login value starts at
  // column 20, where its own fault is placed. The second duplicate case also lacks `login` and
  // `pass`, which pins the order: the name is compared with earlier entries before the other
  // fields are checked.
  const std::vector<Case> cases = {
      {"empty file", "", "the file holds no YAML document"},
      // The position yaml-cpp reports for the second document's start varies
      // between the "---" line and the first token; only the text is checked.
      {"two documents", "[]\n---\n[]\n", "the file holds more than one YAML document at line "},
      {"mapping at top", "name: a\n", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null at top", "~\n", "invalid type: null, expected a sequence at line 1 column 1"},
      {"bare text item", "- hello\n", "[0]: expected object at line 1 column 3"},
      {"missing name", "- {login: u, pass: p}\n", "[0]: missing 'name' key at line 1 column 3"},
      {"numeric name", "- {name: 12, login: u, pass: p}\n",
       "[0].name: invalid type: integer, expected a string at line 1 column 10"},
      {"duplicate", "- {name: a, login: u, pass: p}\n- {name: a, login: u, pass: p}\n",
       "[1]: duplicate name in list at line 2 column 3"},
      {"duplicate before its own errors", "- {name: a, login: u, pass: p}\n- {name: a}\n",
       "[1]: duplicate name in list at line 2 column 3"},
      {"login with at sign", "- {name: a, login: u@x, pass: p}\n",
       "[0].login: string must contain only letters, digits, underscore, and hyphen at line 1 column 20"},
      {"login with dot", "- {name: a, login: u.x, pass: p}\n",
       "[0].login: string must contain only letters, digits, underscore, and hyphen at line 1 column 20"},
      {"pass of spaces", "- {name: a, login: u, pass: '   '}\n",
       "[0].pass: string cannot be empty or whitespace at line 1 column 29"},
      {"missing login", "- {name: a, pass: p}\n", "[0]: missing field `login` at line 1 column 3"},
      {"missing pass", "- {name: a, login: u}\n", "[0]: missing field `pass` at line 1 column 3"},
      {"malformed", "- {name: a\n", "end of map flow not found at line 2 column 1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto secrets = load_secrets_file(dir.write("secrets.yaml", c.yaml));
    ASSERT_FALSE(secrets);
    // Compares only as many characters as the case gives, which lets the two-document message
    // leave out its line number.
    EXPECT_EQ(secrets.error().message().substr(0, c.message.size()), c.message);
  }
}

TEST(SecretsFile, ErrorsNeverShowCredentials) {
  TempDir dir;
  // Each text is refused for a different reason: a character a login may not have, a number where
  // text is expected, and a sequence where text is expected.
  for (std::string yaml : {"- {name: a, login: hunter2@x, pass: p}\n", "- {name: a, login: u, pass: 918273645}\n",
                           "- {name: a, login: u, pass: [918273645]}\n"}) {
    auto secrets = load_secrets_file(dir.write("s.yaml", yaml));
    ASSERT_FALSE(secrets);
    EXPECT_EQ(secrets.error().message().find("hunter2"), std::string::npos) << secrets.error().message();
    EXPECT_EQ(secrets.error().message().find("918273645"), std::string::npos) << secrets.error().message();
  }
}

TEST(SecretsFile, UnreadablePaths) {
  TempDir dir;
  auto missing = load_secrets_file(dir.file("absent.yaml"));
  ASSERT_FALSE(missing);
  // The numbers are Linux errno values: 2 is ENOENT and, below, 21 is EISDIR.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = load_secrets_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

// Loads `path` with both loaders on a thread of its own, so that a loader
// that blocks fails the test instead of hanging it. The error texts, or "ok".
// A file that is never read to its end (a FIFO nobody writes, a device)
// would hold the load for ever; the bound is far above any real load, even
// on a busy machine.
std::vector<std::string> load_both_within_a_minute(const std::string& path) {
  // Shared with the thread, which may outlive this call after a timeout and still set the value; a
  // promise on this stack would be gone by then. The path is copied into the thread for the same
  // reason.
  auto result = std::make_shared<std::promise<std::vector<std::string>>>();
  auto done = result->get_future();
  std::thread([path, result] {
    std::vector<std::string> texts;
    auto secrets = load_secrets_file(path);
    texts.push_back(secrets ? "ok" : secrets.error().message());
    auto config = Config::from_yaml_file(path, {});
    texts.push_back(config ? "ok" : config.error().message());
    result->set_value(texts);
  }).detach();
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "loading " << path << " took more than a minute";
    return {};
  }
  return done.get();
}

TEST(SecretsAndConfigFiles, OnlyBoundedRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.yaml");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large.yaml");
  {
    // Sparse: 100 MB of size without 100 MB of disk.
    std::ofstream(large).put('[');
    // The stream is a temporary, closed at the end of its statement, so its byte is written before
    // the size is set to 104857600.
    std::filesystem::resize_file(large, 100u << 20);
  }
  // Exactly at the limit still loads.
  const std::string at_limit = dir.write("at-limit.yaml", "[]" + std::string(kMaxConfigFileBytes - 2, '\n'));
  const std::string over_limit = dir.write("over-limit.yaml", "[]" + std::string(kMaxConfigFileBytes - 1, '\n'));
  const std::string too_large = "the file is larger than the limit of 4194304 bytes";
  struct Case {
    std::string path;
    std::string error;  // for both loaders; "ok" for none
  };
  // /dev/null would read as empty at once, yet it is refused for its type, just like /dev/zero,
  // which has no end.
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {large, too_large},
      {over_limit, too_large},
      {dir.path(), "Is a directory (os error 21)"},
      {dir.file("absent.yaml"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(load_both_within_a_minute(c.path), (std::vector<std::string>{c.error, c.error}));
  }
  // Only the secrets loader is tried at the limit, as `[]` is a valid empty secrets list.
  auto secrets = load_secrets_file(at_limit);
  EXPECT_TRUE(secrets) << secrets.error().message();
}

}  // namespace
}  // namespace dravik
