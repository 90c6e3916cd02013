/*
 * Process and environment helpers for tests: temporary directories, child programs with captured
 * output, a free UDP port, one system call made to fail through seccomp, and private mount and
 * network namespaces. BackgroundProcess forks and execs, then a reader thread drains the child's
 * stdout and stderr into buffers under mu_. Wait reaps the child, joins that thread and copies the
 * buffers into the result. EnterPrivateTmpAndRun and EnterPrivateNetwork change the whole process,
 * so their effects hold for every later test in it.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Clock.h"
#include "PrivateNetwork.h"

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the X's with a unique suffix and creates the directory; a failure throws, so
  // every TempDir has a real path.
  char tmpl[] = "/tmp/meshwave-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Removes the whole tree through the shell; a failure is only reported on stderr, never thrown
  // from the destructor.
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) perror("rm -rf");
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  // Truncates any existing file of that name; write errors are not reported, and the path is
  // returned for handing to the program under test.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Names come in readdir's order, unsorted; a directory that cannot be opened yields an empty list.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

namespace {

// A directory of the tree (the program, its i386 libraries) that must stay
// visible when fresh tmpfs covers the one it lies under: the tree may itself
// have been cloned below /tmp.
class KeptDirectory {
 public:
  explicit KeptDirectory(const std::string& path) : path_(path) {
    // Only paths below /tmp or /run get covered by the fresh tmpfs; the O_PATH handle keeps the
    // original directory reachable once it is hidden.
    if (Under("/tmp") || Under("/run")) fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~KeptDirectory() {
    if (fd_ >= 0) close(fd_);
  }
  // After the covering mount: the same path again, bound to what it was.
  bool Restore() const {
    if (fd_ < 0) return true;
    std::string made;
    std::stringstream parts(path_);
    // Recreates each component in the empty tmpfs. For "/tmp/w/build" it makes "/tmp", "/tmp/w",
    // "/tmp/w/build"; the first fails as existing, and such errors are ignored.
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      made += "/" + part;
      mkdir(made.c_str(), 0755);
    }
    // /proc/self/fd/N names the hidden directory through the held handle, so the bind mount
    // reattaches the original tree at its old path.
    const std::string source = "/proc/self/fd/" + std::to_string(fd_);
    return mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

 private:
  // Compares with top plus "/", so "/tmpx/a" is not under "/tmp" and neither is "/tmp" itself.
  bool Under(const std::string& top) const { return path_.compare(0, top.size() + 1, top + "/") == 0; }
  std::string path_;
  int fd_ = -1;
};

}  // namespace

bool EnterPrivateTmpAndRun() {
  // Making / recursively private keeps the mounts below from propagating back to the parent
  // namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Opened inside the new namespace: a bind mount takes its source only from
  // the caller's own namespace.
  const KeptDirectory source(MW_SOURCE_DIR);
  const KeptDirectory binary(MW_BINARY_DIR);
  // Both tmpfs mounts come before any Restore, since either may hide a kept directory; /tmp gets
  // the sticky world-writable mode, /run 755.
  return mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 && mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0 &&
         source.Restore() && binary.Restore();
}

std::string BuiltProgram(const std::string& relative) {
#ifdef MW_BINARY_DIR
  return std::string(MW_BINARY_DIR) + "/" + relative;
#else
  return relative;
#endif
}

std::string SystemProgram(const std::string& name) {
  const char* path = getenv("PATH");
  // Searches PATH, then /usr/sbin and /sbin, returning the first executable match; "" when none is
  // found or every entry is empty.
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input, int timeoutMs,
                         InChild inChild) {
  BackgroundProcess p;
  // A child that cannot be started yields a default ProcessResult without waiting.
  if (!p.Start(argv, input, inChild)) return ProcessResult();
  return p.Wait(timeoutMs);
}

bool FailSystemCall(long nr, int error) {
  // The filter loads the system call number, returns the errno for a match and allows everything
  // else; the error is masked to the 16 bits SECCOMP_RET_DATA holds.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter; once installed it cannot
  // be removed and is inherited by children forked afterwards.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

uint16_t FreeUdpPort(uint16_t low, uint16_t high) {
  // Port 0 lets the kernel pick a port, read back by getsockname; up to 200 picks are tried until
  // one falls within [low, high], else 0.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port >= low && port <= high) return port;
  }
  return 0;
}

BackgroundProcess::~BackgroundProcess() {
  // An unreaped child goes through Wait with a zero time-out before the reader thread is joined.
  if (pid_ > 0 && !reaped_) Wait(0);
  if (reader_.joinable()) reader_.join();
}

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& input, InChild inChild) {
  // One child per object; an empty argv is refused.
  if (pid_ > 0 || argv.empty()) return false;
  int in[2], out[2], err[2];
  if (pipe(in)) return false;
  if (pipe(out)) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  if (pipe(err)) {
    // Each failure closes the pipe ends already made.
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return false;
  }
  std::vector<char*> args;
  // The argument array is built before fork so the child does no allocation before execv; the
  // pointers refer into argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // 126 marks an inChild hook that refused, 127 an execv that failed; execv does not search
    // PATH, so argv[0] must be a path.
    if (inChild != nullptr && !inChild()) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  // Small inputs only: they must fit in the pipe before the child reads.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) perror("write to child");
  close(in[1]);
  // Closing the parent's copies of the write ends lets the reader see end-of-file once the child
  // exits.
  close(out[1]);
  close(err[1]);
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  reader_ = std::thread([this] { Collect(); });
  return true;
}

void BackgroundProcess::Collect() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Blocks until either pipe is readable or hung up; a read of zero or an error closes that
    // pipe, and the loop ends when both are closed.
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof(buf));
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        (f.fd == outFd_ ? out_ : err_).append(buf, n);
      }
    }
  }
  // Closes whatever is still open when poll failed with something other than EINTR.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
}

bool BackgroundProcess::Signal(int sig) {
  // No signal once reaped, since the pid may then belong to another process.
  if (pid_ <= 0 || reaped_) return false;
  return kill(pid_, sig) == 0;
}

std::string BackgroundProcess::OutputSoFar() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

ProcessResult BackgroundProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return result_;
  if (!reaped_) {
    // Real time on purpose: a test may have frozen the clock facility.
    auto deadline = DeadlineAfterMs(timeoutMs);
    int st = 0;
    pid_t r = 0;
    // Polls every 5 ms until the deadline; on time-out SIGKILL and a blocking waitpid follow. A
    // signal death becomes 128 plus its number, so SIGKILL gives 137.
    while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      usleep(5000);
    if (r == 0) {
      kill(pid_, SIGKILL);
      r = waitpid(pid_, &st, 0);
    }
    reaped_ = true;
    if (r == pid_) result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Joined before copying, so the buffers hold everything the child wrote; later calls return
    // this cached result.
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mu_);
    result_.out = out_;
    result_.err = err_;
  }
  return result_;
}

namespace {
// Set only by a successful EnterPrivateNetwork and never cleared.
bool g_inPrivateNetwork = false;
}  // namespace

bool InPrivateNetwork() { return g_inPrivateNetwork; }

bool UnderCI() {
  const char* ci = getenv("CI");
  // Only the exact value "true" counts.
  return ci != nullptr && strcmp(ci, "true") == 0;
}

bool EnterPrivateNetwork() {
  // Repeated calls after success do nothing; a failed attempt is tried again on the next call.
  if (g_inPrivateNetwork) return true;
  g_inPrivateNetwork = EnterLoopbackOnlyNetwork();
  return g_inPrivateNetwork;
}

}  // namespace testsupport
