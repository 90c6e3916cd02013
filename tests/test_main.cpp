// Shared main of every test program.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>

int main(int argc, char** argv) {
  // The log ring is one System V segment per IPC namespace: give this test
  // process a namespace of its own so parallel tests neither share nor wipe
  // each other's ring. Without the privilege (not root) the tests still run,
  // sharing the host's segment.
  if (unshare(CLONE_NEWIPC) != 0) perror("unshare(CLONE_NEWIPC) (tests share the log ring)");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
