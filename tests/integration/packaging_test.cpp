// The operator kit: the systemd unit verifies, the Debian package carries the
// program, the unit and the examples, and its scripts create the account.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/process.h"

namespace dravik {
namespace {

using test::run_command;

TEST(Packaging, SystemdUnitVerifies) {
  const std::string unit = test::read_file(DRAVIK_BUILD_DIR "/dravik.service");
  ASSERT_FALSE(unit.empty());
  for (const char* line : {"User=dravik", "StateDirectory=dravik", "Restart=on-failure", "NoNewPrivileges=yes",
                           "RestartPreventExitStatus=1", "StartLimitBurst=", "EnvironmentFile=-/etc/default/dravik",
                           "Environment=DRAVIK_LOG_STYLE=journal",
                           "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                           "/bin/dravik /etc/dravik/config.yaml /etc/dravik/secrets.yaml"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  if (run_command("command -v systemd-analyze").exit_status != 0) GTEST_SKIP() << "systemd-analyze not installed";
  // verify insists that the program exists; point the copy at the built one.
  test::TempDir dir;
  const std::string copy =
      dir.write("dravik.service", std::regex_replace(unit, std::regex("ExecStart=[^ ]*/dravik"), "ExecStart=" DRAVIK_BINARY));
  auto verified = run_command("systemd-analyze verify '" + copy + "'");
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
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
                           "./usr/bin/dravik-check", "./usr/bin/dravik-run", "./usr/share/doc/dravik/restore.md",
                           "./usr/share/doc/dravik/service.md", "./usr/share/doc/dravik/copyright",
                           "./usr/share/doc/dravik/changelog.gz", "./usr/lib/systemd/system/dravik.service",
                           "./usr/share/doc/dravik/examples/minimal.yaml",
                           "./usr/share/doc/dravik/examples/nightly-s3.yaml",
                           "./usr/share/doc/dravik/examples/service.yaml", "./usr/share/doc/dravik/configuration.md",
                           "./etc/default/dravik", "./usr/share/man/man1/dravik.1.gz",
                           "./usr/share/man/man1/dravik-check.1.gz", "./usr/share/man/man1/dravik-run.1.gz",
                           "./usr/share/man/man1/dravik-verify.1.gz", "./usr/share/man/man1/dravik-restore.1.gz"}) {
    EXPECT_NE(contents.out.find(path), std::string::npos) << path << "\n" << contents.out;
  }

  // Stripped programs: the worker is a few megabytes, not tens.
  const std::string root = dir.path() + "/root";
  ASSERT_EQ(run_command("dpkg-deb -x '" + deb + "' '" + root + "'").exit_status, 0);
  for (const char* program : {"dravik", "dravik-check", "dravik-run", "dravik-verify", "dravik-restore"}) {
    const std::string path = root + "/usr/bin/" + program;
    auto kind = run_command("file -b '" + path + "'");
    EXPECT_NE(kind.out.find(", stripped"), std::string::npos) << program << ": " << kind.out;
    EXPECT_LT(std::filesystem::file_size(path), std::uintmax_t{20} << 20) << program;
  }

  auto conffiles = run_command("dpkg-deb -I '" + deb + "' conffiles");
  EXPECT_NE(conffiles.out.find("/etc/default/dravik"), std::string::npos) << conffiles.out;
  auto prerm = run_command("dpkg-deb -I '" + deb + "' prerm");
  EXPECT_NE(prerm.out.find("systemctl stop dravik.service"), std::string::npos) << prerm.out;
  auto postrm = run_command("dpkg-deb -I '" + deb + "' postrm");
  EXPECT_NE(postrm.out.find("\"$1\" = purge"), std::string::npos) << postrm.out;
  EXPECT_NE(postrm.out.find("rm -rf /etc/dravik"), std::string::npos) << postrm.out;

  if (run_command("command -v lintian").exit_status == 0) {
    // Errors only: warnings and information are advice.
    auto linted = run_command("lintian --tag-display-limit 0 --fail-on error '" + deb + "'");
    EXPECT_EQ(linted.exit_status, 0) << linted.out << linted.err;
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

TEST(Packaging, TheSampleConfigurationPassesTheCheck) {
  test::TempDir dir;
  // The sample writes below /var/backups/dravik, which the test's user may
  // not write; everything else is checked as shipped.
  const std::string sample =
      std::regex_replace(test::read_file(DRAVIK_SOURCE_DIR "/examples/service.yaml"),
                         std::regex("/var/backups/dravik"), dir.path() + "/backups");
  const std::string config = dir.write("config.yaml", sample);
  const std::string secrets = dir.write("secrets.yaml", test::read_file(DRAVIK_SOURCE_DIR "/examples/secrets.yaml"));
  auto checked = run_command("'" DRAVIK_CHECK_BINARY "' '" + config + "' '" + secrets + "'");
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("0 errors, 0 warnings"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace dravik
