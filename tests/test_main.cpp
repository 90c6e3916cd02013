// Shared main of every test program.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>

#include "TestSupport.h"

int main(int argc, char** argv) {
  // The log ring is one System V segment per IPC namespace: give this test
  // process a namespace of its own so parallel tests neither share nor wipe
  // each other's ring. Without the privilege (not root) the tests still run,
  // sharing the host's segment.
  if (unshare(CLONE_NEWIPC) != 0) perror("unshare(CLONE_NEWIPC) (tests share the log ring)");
  // A client looks for its index servers and its gateway as soon as it is
  // built: in a network namespace with only loopback, nothing it does can
  // reach another host. Tests that build clients skip themselves without it.
  if (!testsupport::EnterPrivateNetwork())
    fprintf(stderr, "no private network namespace (not root): tests that build a client are skipped\n");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
