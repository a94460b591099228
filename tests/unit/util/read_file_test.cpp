/*
 * Runs read_small_file with a cap of 16 bytes over a table of paths: regular files around the cap,
 * missing ones, and things that are no regular file. The FIFO and the socket are made first, then
 * each case expects either the exact content or an error of a given kind and text.
 */
#include "util/read_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace dravik {
namespace {

using testing::TempDir;

// Whatever stands in place of a small file, the read ends at once: with the
// content, or with what is wrong. A FIFO without a writer would block open()
// for ever, a device would be read without end.
TEST(ReadSmallFile, OnlyRegularFilesWithinTheCap) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.file("sock");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most one byte less than the array is copied, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> content;  ///< nullopt: an error of `kind`
    ErrorKind kind = ErrorKind::Other;
    std::string text;
  };
  // The entries are built in order, and "below a file" relies on the first one having written
  // "small". A socket cannot be opened at all, so it gives Io from the open, while a directory or
  // a device opens and is refused for its type.
  const std::vector<Case> cases = {
      {"a small file", dir.write("small", "abc\n"), "abc\n", ErrorKind::Other, ""},
      {"an empty file", dir.write("empty", ""), "", ErrorKind::Other, ""},
      {"exactly the cap", dir.write("cap", std::string(16, 'x')), std::string(16, 'x'), ErrorKind::Other, ""},
      {"one byte over the cap", dir.write("over", std::string(17, 'x')), std::nullopt, ErrorKind::InvalidData,
       "the file is larger than 16 bytes"},
      {"missing", dir.file("missing"), std::nullopt, ErrorKind::NotFound, "no such file"},
      {"below a file", dir.file("small/x"), std::nullopt, ErrorKind::NotFound, "no such file"},
      {"a FIFO", fifo, std::nullopt, ErrorKind::InvalidData, "not a regular file"},
      {"a socket", socket_path, std::nullopt, ErrorKind::Io, "cannot open the file"},
      {"a directory", dir.path(), std::nullopt, ErrorKind::InvalidData, "not a regular file"},
      {"an endless device", "/dev/zero", std::nullopt, ErrorKind::InvalidData, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_small_file(c.path, 16);
    // Tests whether content is expected, not whether it is empty: the empty file must succeed with
    // an empty string.
    if (c.content) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind) << got.error().chain_text();
      EXPECT_EQ(got.error().message(), c.text);
      EXPECT_EQ(got.error().message().find(c.path), std::string::npos) << "the path is the caller's to show";
    }
  }
  ::close(sock);
}

}  // namespace
}  // namespace dravik
