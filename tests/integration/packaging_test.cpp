// The operator kit: the systemd unit verifies, the Debian package carries the
// program, the unit and the examples, and its scripts create the account.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "support/process.h"

namespace dravik {
namespace {

using test::run_command;

TEST(Packaging, SystemdUnitsVerify) {
  // The template is verified as one of its instances, shard 2.
  const struct {
    const char* built;
    const char* verified_as;
    std::vector<const char*> lines;
  } units[] = {
      {"dravik.service", "dravik.service", {"StateDirectory=dravik"}},
      {"dravik@.service",
       "dravik@2.service",
       {"Environment=DRAVIK_SHARD_INDEX=%i", "EnvironmentFile=-/etc/default/dravik",
        "StateDirectory=dravik/shard-%i", "Environment=DRAVIK_STATE_DIR=/var/lib/dravik/shard-%i"}},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.built);
    const std::string unit = test::read_file(std::string(DRAVIK_BUILD_DIR "/") + u.built);
    ASSERT_FALSE(unit.empty());
    std::vector<const char*> lines = {"User=dravik", "Restart=on-failure", "NoNewPrivileges=yes",
                                      "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                                      "/bin/dravik /etc/dravik/config.yaml /etc/dravik/secrets.yaml"};
    lines.insert(lines.end(), u.lines.begin(), u.lines.end());
    for (const char* line : lines) EXPECT_NE(unit.find(line), std::string::npos) << line;
    if (run_command("command -v systemd-analyze").exit_status != 0) GTEST_SKIP() << "systemd-analyze not installed";
    // verify insists that the program exists; point the copy at the built one.
    test::TempDir dir;
    const std::string copy = dir.write(
        u.verified_as, std::regex_replace(unit, std::regex("ExecStart=[^ ]*/dravik"), "ExecStart=" DRAVIK_BINARY));
    auto verified = run_command("systemd-analyze verify '" + copy + "'");
    EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  }
}

TEST(Packaging, DebianPackageHoldsProgramsUnitAndExamples) {
  if (run_command("command -v dpkg-deb && command -v dpkg-shlibdeps").exit_status != 0) {
    GTEST_SKIP() << "dpkg tools not installed";
  }
  test::TempDir dir;
  auto built = run_command("cd '" DRAVIK_BUILD_DIR "' && cpack -G DEB -B '" + dir.path() + "'");
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty());

  auto contents = run_command("dpkg-deb -c '" + deb + "'");
  ASSERT_EQ(contents.exit_status, 0);
  for (const char* path : {"./usr/bin/dravik", "./usr/bin/dravik-verify", "./usr/bin/dravik-restore",
                           "./usr/share/doc/dravik/restore.md", "./usr/lib/systemd/system/dravik.service",
                           "./usr/lib/systemd/system/dravik@.service", "./usr/share/doc/dravik/scale-out.md",
                           "./usr/share/doc/dravik/examples/kubernetes/statefulset.yaml",
                           "./usr/share/doc/dravik/minimal.yaml", "./usr/share/doc/dravik/nightly-s3.yaml",
                           "./usr/share/doc/dravik/configuration.md"}) {
    EXPECT_NE(contents.out.find(path), std::string::npos) << path << "\n" << contents.out;
  }

  auto control = run_command("dpkg-deb -f '" + deb + "' Package Version Depends");
  ASSERT_EQ(control.exit_status, 0);
  EXPECT_NE(control.out.find("Package: dravik"), std::string::npos);
  EXPECT_NE(control.out.find("Version: 0.1.0"), std::string::npos);
  // Library dependencies come from the linked libraries (dpkg-shlibdeps).
  for (const char* dep : {"libc6", "libstdc++6", "adduser", "ca-certificates"}) {
    EXPECT_NE(control.out.find(dep), std::string::npos) << dep << "\n" << control.out;
  }

  auto postinst = run_command("dpkg-deb -I '" + deb + "' postinst");
  ASSERT_EQ(postinst.exit_status, 0);
  EXPECT_NE(postinst.out.find("adduser --system"), std::string::npos);
  EXPECT_NE(postinst.out.find("-m 0750 /etc/dravik"), std::string::npos);
  EXPECT_NE(postinst.out.find("chmod 0640"), std::string::npos);
}

}  // namespace
}  // namespace dravik
