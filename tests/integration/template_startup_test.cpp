// The real binary stops at startup when a macro, selector pattern or target
// value does not compile.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dravik {
namespace {

// Ends in a newline and has no macros or targets key, so a case can append its own top-level
// section and the result stays valid YAML.
const char* const kBaseConfig =
    "clusters:\n"
    "  - name: main\n"
    "    url: http://127.0.0.1:9/\n"
    "db_selectors:\n"
    "  - name: all\n"
    "    regex: ['.*']\n";

TEST(TemplateStartupTest, TemplateThatDoesNotCompileEndsStartup) {
  struct Case {
    std::string section;
    std::string expected_err;
  };
  // Columns count from 1 in the template text. The target value has 12 characters before its
  // braces and 23 in all, so its missing end is reported at column 24. In the first case the
  // hyphen follows the nine characters of "{% set my", hence column 10.
  const std::vector<Case> cases = {
      {"macros:\n  - name: my-macro\n    value: \"'x'\"\n",
       "Error: template engine: failed to compile template `macro/my-macro`. "
       "syntax error at line 1, column 10: expected `=` after `set my`, found `-`\n"},
      {"macros:\n  - name: ab\n    value: '{{ a }}-{{ b }}'\n",
       "Error: template engine: failed to compile template `macro/ab`. "
       "syntax error at line 1, column 16: expected `%}`, found `}}`\n"},
      {"targets:\n  - name: local\n    type: local\n    value: 'file:///tmp/{{ job.name'\n",
       "Error: template engine template target/local: failed to compile template `target/local`. "
       "syntax error at line 1, column 24: expected `}}`, found end of template\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    test::TempDir dir;
    const std::string config = dir.write("config.yaml", std::string(kBaseConfig) + c.section);
    const std::string secrets = dir.write("secrets.yaml", "- name: reader\n  login: u\n  pass: p\n");
    const auto result = test::run_command(std::string(DRAVIK_BINARY) + " " + config + " " + secrets);
    EXPECT_EQ(result.exit_status, 1);
    // Compares stderr whole, final newline included, so one extra line logged there before the
    // exit fails the case.
    EXPECT_EQ(result.err, c.expected_err);
  }
}

}  // namespace
}  // namespace dravik
