// The operator kit: the systemd unit verifies, the Debian package carries the
// program, the unit and the examples, and its scripts create the account and
// stop and start again the service and its shard instances around an
// upgrade.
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
       {"Environment=DRAVIK_SHARD_INDEX=%i", "StateDirectory=dravik/shard-%i",
        "Environment=DRAVIK_STATE_DIR=/var/lib/dravik/shard-%i"}},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.built);
    const std::string unit = test::read_file(std::string(DRAVIK_BUILD_DIR "/") + u.built);
    ASSERT_FALSE(unit.empty());
    // The settings both units share, to which the unit's own are added below. They are matched as
    // substrings: "StartLimitBurst=" accepts any number, and the command line accepts any
    // installation prefix before /bin/dravik.
    std::vector<const char*> lines = {"User=dravik", "Restart=on-failure", "NoNewPrivileges=yes",
                                      "RestartPreventExitStatus=1", "StartLimitBurst=",
                                      "EnvironmentFile=-/etc/default/dravik", "Environment=DRAVIK_LOG_STYLE=journal",
                                      "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                                      "/bin/dravik /etc/dravik/config.yaml /etc/dravik/secrets.yaml"};
    lines.insert(lines.end(), u.lines.begin(), u.lines.end());
    for (const char* line : lines) EXPECT_NE(unit.find(line), std::string::npos) << line;
    if (run_command("command -v systemd-analyze").exit_status != 0) GTEST_SKIP() << "systemd-analyze not installed";
    // verify insists that the program exists; point the copy at the built one.
    test::TempDir dir;
    // The pattern cannot cross a space, so only the program's path is replaced.
    // "ExecStart=/usr/bin/dravik /etc/dravik/config.yaml" keeps its argument and gets the built
    // program in front of it.
    const std::string copy = dir.write(
        u.verified_as, std::regex_replace(unit, std::regex("ExecStart=[^ ]*/dravik"), "ExecStart=" DRAVIK_BINARY));
    auto verified = run_command("systemd-analyze verify '" + copy + "'");
    EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  }
}

TEST(Packaging, DebianPackageHoldsProgramsUnitAndExamples) {
  // Building the package needs dpkg-shlibdeps too, since it works out the library dependencies
  // checked further down.
  if (run_command("command -v dpkg-deb && command -v dpkg-shlibdeps").exit_status != 0) {
    GTEST_SKIP() << "dpkg tools not installed";
  }
  test::TempDir dir;
  // With -B the package is written to the temporary directory, so the build tree gains no package
  // and an older one there cannot be picked up by mistake.
  auto built = run_command("cd '" DRAVIK_BUILD_DIR "' && cpack -G DEB -B '" + dir.path() + "'");
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
  std::string deb;
  // The package is found by its extension, so the test need not know how version and architecture
  // appear in the file name.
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
                           "./usr/lib/systemd/system/dravik@.service", "./usr/share/doc/dravik/scale-out.md",
                           "./usr/share/doc/dravik/monitoring.md",
                           "./usr/share/doc/dravik/examples/kubernetes/statefulset.yaml",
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
  // Extracting with -x only unpacks the files: no maintainer script runs and no root rights are
  // needed.
  ASSERT_EQ(run_command("dpkg-deb -x '" + deb + "' '" + root + "'").exit_status, 0);
  for (const char* program : {"dravik", "dravik-check", "dravik-run", "dravik-verify", "dravik-restore"}) {
    const std::string path = root + "/usr/bin/" + program;
    auto kind = run_command("file -b '" + path + "'");
    // The comma matters: file prints ", not stripped" for a program with symbols, which would
    // match a search for the bare word.
    EXPECT_NE(kind.out.find(", stripped"), std::string::npos) << program << ": " << kind.out;
    // 20 << 20 is 20 MiB, or 20971520 bytes.
    EXPECT_LT(std::filesystem::file_size(path), std::uintmax_t{20} << 20) << program;
  }

  // dpkg keeps an administrator's changes to a listed conffile across upgrades; an unlisted file
  // would be overwritten.
  auto conffiles = run_command("dpkg-deb -I '" + deb + "' conffiles");
  EXPECT_NE(conffiles.out.find("/etc/default/dravik"), std::string::npos) << conffiles.out;
  auto prerm = run_command("dpkg-deb -I '" + deb + "' prerm");
  // This looks at the script's text, so $instances is expected literally. What the scripts do when
  // they run is tested in the last test of this file.
  EXPECT_NE(prerm.out.find("deb-systemd-invoke stop dravik.service $instances"), std::string::npos) << prerm.out;
  auto postrm = run_command("dpkg-deb -I '" + deb + "' postrm");
  // The configuration, with its secrets, may be deleted only on purge; a plain removal has to
  // leave it for a later installation.
  EXPECT_NE(postrm.out.find("\"$1\" = purge"), std::string::npos) << postrm.out;
  EXPECT_NE(postrm.out.find("rm -rf /etc/dravik"), std::string::npos) << postrm.out;

  // lintian is optional, and without it the remaining checks still run.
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
  // These modes give the group read access and others none, since the directory holds the secrets
  // file.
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
  // Run without --connect, so the sample's cluster and target need not exist.
  auto checked = run_command("'" DRAVIK_CHECK_BINARY "' '" + config + "' '" + secrets + "'");
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  // Exit status 0 is not enough here, because warnings alone do not make the check fail and the
  // shipped sample should have none.
  EXPECT_NE(checked.out.find("0 errors, 0 warnings"), std::string::npos) << checked.out;
}

// The maintainer scripts as dpkg runs them, with systemctl, deb-systemd-invoke
// and the account tools replaced by stand-ins that write down what they were
// asked, in a mount namespace whose /run is its own (so a booted systemd is
// faked by a directory, and nothing of the host changes). The stand-in
// systemctl reports shard 0 running and shard 2 waiting to restart.
TEST(Packaging, UpgradeStopsAndStartsAgainTheServiceAndEveryRunningInstance) {
  // -r maps the user to root inside a user namespace, so that mounting is allowed without real
  // root rights. Some hosts forbid this, hence the trial run.
  if (run_command("unshare -rm true").exit_status != 0) GTEST_SKIP() << "no mount namespace for the scripts";
  test::TempDir dir;
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  // Each script first appends its name and arguments to $FAKE_LOG, for example "systemctl
  // daemon-reload", and then runs its body. The log therefore shows the calls in the order they
  // were made.
  const auto stand_in = [&](const std::string& name, const std::string& body) {
    const std::string path = dir.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >>\"$FAKE_LOG\"\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // Only two subcommands need a real answer: list-units prints the two instances, and is-enabled
  // succeeds when the case sets FAKE_SERVICE_ENABLED to yes. Everything else succeeds silently.
  stand_in("systemctl",
           "case \"$1\" in\n"
           "  list-units) printf '%s\\n' 'dravik@0.service loaded active running dravik backup worker, shard 0'"
           " 'dravik@2.service loaded activating auto-restart dravik backup worker, shard 2' ;;\n"
           "  is-enabled) [ \"$FAKE_SERVICE_ENABLED\" = yes ]; exit $? ;;\n"
           "esac\nexit 0\n");
  // These only record the call and succeed. For getent, success means that the account or group
  // already exists.
  for (const char* name : {"deb-systemd-invoke", "getent", "addgroup", "adduser", "install", "chown", "chmod"}) {
    stand_in(name, "exit 0\n");
  }
  const std::string scripts = DRAVIK_SOURCE_DIR "/packaging/debian/";
  // The service and both instances are stopped in a single call, in this order; an instance that
  // is waiting to restart has to be stopped as well.
  const std::string stop_all = "deb-systemd-invoke stop dravik.service dravik@0.service dravik@2.service";
  const struct {
    const char* what;
    // Decides whether /run/systemd/system is created, the directory whose presence marks a system
    // booted with systemd.
    bool systemd;
    bool service_enabled;
    // Each {} is replaced by the path of the packaging scripts before the steps run.
    std::string steps;  // maintainer script calls, as dpkg makes them
    std::vector<std::string> calls;      // each in the log, in this order
    // Matched anywhere in a line, so " start " rules out starting any unit at all.
    std::vector<std::string> not_calls;  // none in the log
  } cases[] = {
      {"upgrade of an enabled service",
       true,
       true,
       "sh {}prerm upgrade 0.2.0 && sh {}postinst configure 0.1.0",
       {stop_all, "systemctl daemon-reload", "deb-systemd-invoke start dravik.service",
        "deb-systemd-invoke start dravik@0.service dravik@2.service"},
       {}},
      {"upgrade of a disabled service with running instances",
       true,
       false,
       "sh {}prerm upgrade 0.2.0 && sh {}postinst configure 0.1.0",
       {stop_all, "deb-systemd-invoke start dravik@0.service dravik@2.service"},
       {"deb-systemd-invoke start dravik.service"}},
      {"a failed upgrade",
       true,
       true,
       "sh {}prerm upgrade 0.2.0 && sh {}postinst abort-upgrade 0.2.0",
       {stop_all, "deb-systemd-invoke start dravik.service", "deb-systemd-invoke start dravik@0.service dravik@2.service"},
       {}},
      {"removal",
       true,
       true,
       "sh {}prerm remove && test ! -e /run/dravik-upgrade-instances",
       {stop_all},
       {" start "}},
      {"first installation",
       true,
       true,
       "sh {}postinst configure",
       {"systemctl daemon-reload"},
       {" start ", " stop "}},
      {"no systemd", false, true, "sh {}prerm upgrade 0.2.0 && sh {}postinst configure 0.1.0", {}, {"systemctl", "deb-systemd-invoke"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir.path() + "/calls.log";
    // Every case starts without a log, or it would see the calls of the one before.
    std::filesystem::remove(log);
    std::string steps = c.steps;
    // Turns "sh {}prerm remove" into a call of prerm in the source tree. The search restarts from
    // the front each time and ends because the inserted path contains no {} itself.
    for (auto at = steps.find("{}"); at != std::string::npos; at = steps.find("{}")) steps.replace(at, 2, scripts);
    // The tmpfs has to be mounted first, so that the systemd directory and whatever the scripts
    // leave in /run land in the private copy. The fake commands come first in PATH and hide the
    // real ones.
    const std::string inner = std::string("mount -t tmpfs tmpfs /run && ") +
                              (c.systemd ? "mkdir -p /run/systemd/system && " : "") + "export PATH='" + bin +
                              "':\"$PATH\" FAKE_LOG='" + log + "' FAKE_SERVICE_ENABLED=" +
                              (c.service_enabled ? "yes" : "no") + " && " + steps;
    // The steps pass through an outer shell inside double quotes. A backslash is put before each
    // quote, dollar sign, backslash and backtick, so that $PATH arrives as \$PATH and is expanded
    // by the inner shell.
    auto ran = run_command("unshare -rm sh -c \"" + std::regex_replace(inner, std::regex("[\"$\\\\`]"), "\\$&") + "\"");
    // The steps are joined with &&, so any failing script fails the case. For the removal this
    // includes the test that prerm left no list of instances behind.
    ASSERT_EQ(ran.exit_status, 0) << ran.out << ran.err;
    const std::string calls = std::filesystem::exists(log) ? test::read_file(log) : std::string();
    std::size_t at = 0;
    for (const auto& call : c.calls) {
      // The newline makes the call match to the end of its line: "start dravik.service" does not
      // match a call that names further units. Searching on from the previous match is what
      // enforces the order.
      const std::size_t found = calls.find(call + "\n", at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << call << "\n" << calls;
      at = found + call.size();
    }
    // Searched over the whole log and without the newline, so a forbidden call is found wherever
    // it stands and whatever arguments follow it.
    for (const auto& call : c.not_calls) EXPECT_EQ(calls.find(call), std::string::npos) << call << "\n" << calls;
  }
}

}  // namespace
}  // namespace dravik
