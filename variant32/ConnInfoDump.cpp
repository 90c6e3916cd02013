#include "ConnInfoDump.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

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

// Opens the file for writing without following a link, waiting for a FIFO's
// reader (O_NONBLOCK: no reader, ENXIO) or taking a terminal. A file that is
// there is opened without O_CREAT: where fs.protected_regular is set, an
// O_CREAT open of another user's file in a sticky directory such as /tmp
// fails before the file can be examined. A missing file is made only while
// it is still missing (O_EXCL). A file past 2 GiB opens in a 32-bit build
// only with O_LARGEFILE.
int OpenListFile(const std::string& path) {
  const int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_LARGEFILE;
  const int fd = open(path.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  return open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
}

// Why `path` did not open with `error`, in the words of the other refusals
// where what lies there tells, else the system's own text.
std::string ReasonNotOpened(const std::string& path, int error) {
  struct stat64 st;
  if (lstat64(path.c_str(), &st) == 0) {
    if (error == ELOOP && S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (error == ENXIO && S_ISFIFO(st.st_mode)) return "it is a FIFO without a reader";
    if (error == EACCES && st.st_uid != geteuid()) return "it belongs to another user";
  }
  return std::string("it can not be opened: ") + strerror(error);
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
  // hold the thread in open() nor receive the list (a link, a FIFO, a
  // device, another user's file). Every refusal leaves a line. Truncated
  // only once it is known to be the program's own.
  const int fd = OpenListFile(m_Path);
  if (fd < 0) {
    Refuse(ReasonNotOpened(m_Path, errno).c_str());
    return false;
  }
  const char* refused = ReasonToRefuse(fd);
  if (refused != nullptr) {
    Refuse(refused);
    close(fd);
    return false;
  }
  FILE* out = ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    Refuse((std::string("it can not be written: ") + strerror(errno)).c_str());
    close(fd);
    return false;
  }
  WriteConnInfo(out, m_pBase->m_StunNodeMaps);
  fclose(out);
  return true;
}

void ConnInfoDumper::Refuse(const char* reason) const {
  VXLOG(kMainCategory, WARN, "Peer list %s refused: %s\n", m_Path.c_str(), reason);
}
