// The modules of src/ depend only downward: a file may include headers of
// its own module and of modules on a lower floor, never of one beside or
// above it. A new module has to be given its floor here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {
namespace {

namespace fs = std::filesystem;

// Higher floors may include lower ones.
const std::map<std::string, int>& floors() {
  static const std::map<std::string, int> kFloors = {
      {"app", 10},     {"tools", 10},                    // entry points
      {"check", 9},                                      // a configuration checked as a run would
      {"task", 8},     {"scheduler", 8},                 // one run; when runs start
      {"pipeline", 7}, {"restore", 7},                   // backing up; reading back
      {"format", 6},                                     // what a backup is, for both
      {"couch", 5},    {"target", 5},                    // the two peers
      {"http", 4},                                       // the transport under both
      {"template", 3},                                   //
      {"config", 2},                                     //
      {"util", 1},     {"log", 1},                       // the floor
  };
  return kFloors;
}

struct Violation {
  std::string file;
  std::string include;
  bool operator==(const Violation&) const = default;
};

// The module a `#include "module/..."` line names, or "" for any other line.
std::string included_module(std::string_view line) {
  const auto skip_spaces = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_spaces();
  if (!line.starts_with('#')) return "";
  line.remove_prefix(1);
  skip_spaces();
  if (!line.starts_with("include")) return "";
  line.remove_prefix(7);
  skip_spaces();
  if (!line.starts_with('"')) return "";
  line.remove_prefix(1);
  const std::size_t slash = line.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  const std::string_view module = line.substr(0, slash);
  for (char c : module) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "";
  }
  return std::string(module);
}

std::vector<Violation> violations(const fs::path& src) {
  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
    const std::string module = path.lexically_relative(src).begin()->string();
    const auto own = floors().find(module);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const std::string target = included_module(line);
      if (target.empty() || target == module) continue;
      const auto other = floors().find(target);
      if (own == floors().end() || other == floors().end() || other->second >= own->second) {
        out.push_back({path.lexically_relative(src).string(), line});
      }
    }
  }
  return out;
}

TEST(ModuleOrder, EveryIncludePointsDownward) {
  const fs::path src = fs::path(DRAVIK_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src));
  std::string report;
  for (const auto& v : violations(src)) report += v.file + ": " + v.include + "\n";
  EXPECT_TRUE(report.empty()) << "includes against the module order:\n" << report;
}

// The check itself catches what it must: an upward include, one beside, and
// a module without a floor.
TEST(ModuleOrder, CatchesIncludesAgainstTheOrder) {
  const fs::path root = fs::temp_directory_path() / ("module_order_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto write = [&](const std::string& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  };
  write("util/a.h", "#include \"util/b.h\"\n#include <string>\n// #include \"app/x.h\"\n");
  write("couch/c.cpp", "#include \"couch/c.h\"\n#include \"http/client.h\"\n#include \"target/x.h\"\n");
  write("log/log.cpp", "  #  include \"app/log.h\"\n");
  write("newmod/n.h", "#include \"util/text.h\"\n");
  std::vector<Violation> got = violations(root);
  std::sort(got.begin(), got.end(), [](const Violation& a, const Violation& b) { return a.file < b.file; });
  fs::remove_all(root);
  const std::vector<Violation> expected = {
      {"couch/c.cpp", "#include \"target/x.h\""},
      {"log/log.cpp", "  #  include \"app/log.h\""},
      {"newmod/n.h", "#include \"util/text.h\""},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace dravik
