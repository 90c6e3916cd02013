// Linked into every fuzz target.
#include <sched.h>

namespace {
// A fuzz target logs like the program does; give it an IPC namespace of its
// own so it never wipes the log ring of anything else running on the host.
__attribute__((constructor)) void OwnIpcNamespace() { (void)unshare(CLONE_NEWIPC); }
}  // namespace
