// The small command-line tools shipped beside meshwave.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::RunProcess;

TEST(ScrambleTool, WritesAndReadsUserKey3) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"index.example.org"}, 0, "UserKey3=joefy/fybnqmf/psh\n"},
      {{"10.0.0.7"}, 0, "UserKey3=21/1/1/8\n"},
      {{"meshwave-index9"}, 0, "UserKey3=nftixbwf.joefy:\n"},
      {{"-d", "joefy/fybnqmf/psh"}, 0, "index.example.org\n"},
      {{"-d", "21/1/1/8"}, 0, "10.0.0.7\n"},
      {{"bad host"}, 2, ""},
      {{"evil;rm"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("tools/meshwave-scramble")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
