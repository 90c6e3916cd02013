#include "ConnInfoDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "CTimerHeap.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

std::atomic<int> g_ConnInfoRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the request flag is set in a signal handler");

const char* ConnectionText(const StunNode& peer) { return peer.status == CAN_BE_REACHED ? "direct_conn" : "transfer"; }

// Why the file opened as `fd` must not receive the list, or null when it may.
// Only a regular file of the program's own user with no other name will do:
// in a directory open to all, anybody may have made the file first, or made
// it a second name of somebody else's file. The large-file fstat: a 32-bit
// build's plain one fails on a file system with 64-bit inode numbers, or on
// a file past 2 GiB. No type that crosses into ACE changes with it.
const char* ReasonToRefuse(int fd) {
  struct stat64 st;
  if (fstat64(fd, &st) != 0) return "it can not be examined";
  if (!S_ISREG(st.st_mode)) return "it is no regular file";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if (st.st_nlink != 1) return "it has another name (a hard link)";
  return nullptr;
}

}  // namespace

void DumpConnInfo(int /*sig*/) { g_ConnInfoRequested.store(1); }

bool TakeConnInfoRequest() { return g_ConnInfoRequested.exchange(0) != 0; }

void WriteConnInfo(FILE* out, const CStunBase::StunNodeMaps& groups) {
  if (out == nullptr) return;
  for (const auto& group : groups) {
    for (const auto& entry : group.second) {
      const StunNode* peer = entry.second;
      if (peer == nullptr) continue;
      fprintf(out, "<GroupName:%s, UserName:%s>: Internal:%s, External:%s/%d, ConntionStatus:%s\n",
              group.first.c_str(), peer->m_UserName.c_str(), peer->m_VirtualIP.c_str(), peer->m_PublicIP.c_str(),
              static_cast<int>(peer->m_PublicPort), ConnectionText(*peer));
    }
  }
}

ConnInfoDumper::ConnInfoDumper(CStunBase* base, std::string path) : m_pBase(base), m_Path(std::move(path)) {}

TimerHandle* ConnInfoDumper::Install() {
  if (m_pBase == nullptr || m_pBase->m_pTimerHeap == nullptr) return nullptr;
  return m_pBase->m_pTimerHeap->addTimer(kCheckMs, &ConnInfoDumper::Check_CB, this, 0);
}

void ConnInfoDumper::Check_CB(void* arg) {
  if (arg != nullptr) static_cast<ConnInfoDumper*>(arg)->Check();
}

void ConnInfoDumper::Check() {
  if (TakeConnInfoRequest()) DumpNow();
}

bool ConnInfoDumper::DumpNow() {
  if (m_pBase == nullptr) return false;
  // Runs on the loop thread with the client mutex held, and the file lies in
  // a directory open to all: whatever is planted under its name must neither
  // hold the thread in open() (a FIFO without a reader: O_NONBLOCK) nor
  // receive the list (a link, a FIFO with a reader, a device, another user's
  // file). Truncated only once it is known to be the program's own. A file
  // past 2 GiB opens in a 32-bit build only with O_LARGEFILE.
  const int fd = open(m_Path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0666);
  if (fd < 0) return false;
  const char* refused = ReasonToRefuse(fd);
  if (refused != nullptr) {
    VXLOG(kMainCategory, WARN, "Peer list %s refused: %s\n", m_Path.c_str(), refused);
    close(fd);
    return false;
  }
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    return false;
  }
  WriteConnInfo(out, m_pBase->m_StunNodeMaps);
  fclose(out);
  return true;
}
