// The tests that need root, run without it: they skip, except under CI=true
// (CI runs them as root), where they fail, so that a CI that lost its root
// cannot go green while running none of them. A test program of this tree is
// run as user 65534 for that.
//
// That user may not be able to reach the tree: a clone under a directory that
// only its owner may enter (root's home, a private temporary directory) keeps
// everyone else out of it. The program is therefore run from a copy in a
// directory of its own that every user may enter. The tree's libraries are
// linked in statically, so the copy needs nothing from the tree.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

const char* const kProgram = "tests/test_status_machine";
constexpr uid_t kNobody = 65534;

// In the child: user and group 65534 with no other groups, working in "/"
// (the directory the test runs in may be out of that user's reach).
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && chdir("/") == 0;
}

// Copies the file `from` to `to` with the mode `mode`; false on any failure.
bool CopyProgram(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out || !(out << in.rdbuf())) return false;
  out.close();
  return out.good() && chmod(to.c_str(), mode) == 0;
}

// A copy of a program in a directory of its own that every user may enter.
class CopyForEveryone {
 public:
  explicit CopyForEveryone(const std::string& program) {
    const std::string copy = dir_.file("program");
    if (chmod(dir_.path().c_str(), 0755) == 0 && CopyProgram(program, copy, 0755)) path_ = copy;
  }
  // "" when the copy could not be made.
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

// Runs `program` with CI=`ci` as user 65534, its tests filtered to the status
// machine's, which need root.
testsupport::ProcessResult RunAsNobody(const std::string& program, const char* ci) {
  return testsupport::RunProcess({testsupport::SystemProgram("env"), std::string("CI=") + ci, program,
                                  "--gtest_filter=StatusMachineTest.*"},
                                 "", 60000, &BecomeNobody);
}

TEST(WithoutRoot, TestsThatNeedRootSkipOrFailUnderCI) {
  if (geteuid() != 0) SKIP_WITHOUT_ROOT("a test program is run as another user");
  // The same program in a directory that only its owner may enter, as in a
  // tree cloned there.
  testsupport::TempDir closed;
  ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
  const std::string closedProgram = closed.file("test_status_machine");
  ASSERT_TRUE(CopyProgram(testsupport::BuiltProgram(kProgram), closedProgram, 0755));
  // Run where it lies, it does not even start for that user: env cannot
  // reach it.
  const testsupport::ProcessResult inPlace = RunAsNobody(closedProgram, "");
  EXPECT_EQ(inPlace.status, 126) << inPlace.out << inPlace.err;
  EXPECT_NE(inPlace.err.find("Permission denied"), std::string::npos) << inPlace.err;

  struct Case {
    const char* ci;
    int status;
    const char* shows;
  };
  const Case cases[] = {
      {"", 0, "[  SKIPPED ] StatusMachineTest."},
      {"true", 1, "needs root (and CI runs as root): a client is only built in a network namespace of its own"},
  };
  const std::vector<std::string> programs = {testsupport::BuiltProgram(kProgram), closedProgram};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const CopyForEveryone copy(program);
    ASSERT_NE(copy.path(), "") << "no copy of " << program;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("CI=") + c.ci);
      const testsupport::ProcessResult r = RunAsNobody(copy.path(), c.ci);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
  }
}

}  // namespace
