// The tests that need root, run without it: they skip, except under CI=true
// (CI runs them as root), where they fail, so that a CI that lost its root
// cannot go green while running none of them. A test program of this tree is
// run as user 65534 for that.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"

namespace {

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

TEST(WithoutRoot, TestsThatNeedRootSkipOrFailUnderCI) {
  if (geteuid() != 0) SKIP_WITHOUT_ROOT("a test program is run as another user");
  struct Case {
    const char* ci;
    int status;
    const char* shows;
  };
  const Case cases[] = {
      {"", 0, "[  SKIPPED ] StatusMachineTest."},
      {"true", 1, "needs root (and CI runs as root): a client is only built in a network namespace of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("CI=") + c.ci);
    const testsupport::ProcessResult r =
        testsupport::RunProcess({testsupport::SystemProgram("env"), std::string("CI=") + c.ci,
                                 testsupport::BuiltProgram("tests/test_status_machine"),
                                 "--gtest_filter=StatusMachineTest.*"},
                                "", 60000, &BecomeNobody);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
  }
}

}  // namespace
