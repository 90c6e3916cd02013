// meshwave32, the i386 program, as a process under user-mode emulation
// (qemu-i386): it is a 32-bit x86 program, shows its version, runs with a
// configuration until SIGINT, leaves its file of the day, deletes week-old
// log files also on ext4, refuses a log directory planted as a link, keeps
// incomplete messages out of its text ring while other lines reach it, and
// writes its peer list on signal 51, also into a file past 2 GiB on ext4,
// never into another user's file (whatever fs.protected_regular says) or a
// second name of a file; it writes the user-keys file as meshwave does.
//
// Its files have fixed places ("/tmp/vexnet_log/", "/tmp/stun_conn_info",
// the ring's key file "/var/run/stun_client"): this test program first moves
// into a mount namespace of its own with fresh tmpfs on /tmp and /run, so
// nothing it or the program writes there, nor anything it mounts, reaches the
// host's. Like every test program it also has its own network and IPC
// namespaces (test_main.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ConnInfoDump.h"
#include "Runner.h"
#include "ShmTextRing.h"
#include "TestSupport.h"
#include "UserInfo.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::FilesIn;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::SystemProgram;

const std::string kProgram = MW_MESHWAVE32_PROGRAM;
const std::string kGuestKill = MW_GUEST_KILL;
const std::string kLogDir = "/tmp/vexnet_log/";
const std::string kLogDirName = "/tmp/vexnet_log";  // the directory itself, or a link planted there
// Under emulation the program can take seconds where natively it takes
// milliseconds: every wait is generous.
// (Both scaled by the time factor.)
constexpr int kStartMs = 30000;
constexpr int kWaitMs = 60000;
// What the program prints when its index query found no server.
const char kIndexQueryFailed[] = "Contact current login server and index server failed!";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The private /tmp and /run, made once before the first test.
class PrivateTmpAndRun : public ::testing::Environment {
 public:
  void SetUp() override {
    ok = testsupport::EnterPrivateTmpAndRun();
    if (!ok) perror("private /tmp and /run");
  }
  static bool ok;
};
bool PrivateTmpAndRun::ok = false;
const auto* const kPrivateTmp = ::testing::AddGlobalTestEnvironment(new PrivateTmpAndRun);

// A UDP socket on 127.0.0.1 talking to the program's port.
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t target) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(target);
  }
  ~UdpPeer() { close(fd_); }

  // "STUN;<9 digits>;<type>;" + body + NUL.
  void Send(unsigned seq, char type, const std::string& body) {
    char head[32];
    snprintf(head, sizeof(head), "STUN;%.9u;%c;", seq, type);
    std::string datagram = head + body;
    datagram.push_back('\0');
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof(to_));
  }

  // Sends reliable messages until one is acknowledged (the program serves)
  // or `withinMs` (scaled) have passed.
  bool Acknowledged(int withinMs) {
    const auto deadline = testsupport::DeadlineAfterMs(withinMs);
    for (unsigned seq = 515000; std::chrono::steady_clock::now() < deadline; ++seq) {
      Send(seq, 'R', "Hello;user;");
      char ack[64];
      const int n = snprintf(ack, sizeof(ack), "STUN;%.9u;A;", seq);
      pollfd p = {fd_, POLLIN, 0};
      while (poll(&p, 1, 200) > 0) {
        char buf[2048];
        const ssize_t got = recv(fd_, buf, sizeof(buf), 0);
        if (got >= n && memcmp(buf, ack, n) == 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  sockaddr_in to_ = {};
};

// Polls `done` every 100 ms for at most `ms` (scaled).
bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto deadline = testsupport::DeadlineAfterMs(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(100 * 1000);
  }
  return true;
}

std::string TextRingContents() {
  const key_t key = ftok(kShmLogKeyFile, 0);
  const int id = key != -1 ? shmget(key, 0, 0) : -1;
  if (id == -1) return "";
  void* segment = shmat(id, nullptr, SHM_RDONLY);
  if (segment == reinterpret_cast<void*>(-1)) return "";
  const std::string text = ShmTextRing(static_cast<uint8_t*>(segment)).Contents();
  shmdt(segment);
  return text;
}

// How often `line` stands in `text`.
int Occurrences(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

// fs.protected_regular at a value for the life of the object, then back as
// it was, even when the test fails. The setting is the host's (no namespace
// has one of its own): test programs that change it, from this checkout or
// another, take turns by a lock in /dev/shm (this program's /tmp and /run
// are its own), so that none puts back what another one set.
class ProtectedRegular {
 public:
  explicit ProtectedRegular(int value) {
    lock_ = open("/dev/shm/meshwave-tests-protected_regular.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0)
      error_ = std::string("lock: ") + strerror(errno);
    else if (!Read(&saved_))
      error_ = std::string("read ") + kPath + ": " + strerror(errno);
    else if (!Write(value))
      error_ = std::string("write ") + kPath + ": " + strerror(errno);
  }
  ~ProtectedRegular() {
    if (saved_ >= 0 && !Write(saved_)) ADD_FAILURE() << kPath << " not put back to " << saved_;
    if (lock_ >= 0) close(lock_);  // which ends the turn
  }
  ProtectedRegular(const ProtectedRegular&) = delete;
  ProtectedRegular& operator=(const ProtectedRegular&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_regular";
  static bool Read(int* value) {
    std::ifstream in(kPath);
    return static_cast<bool>(in >> *value);
  }
  static bool Write(int value) {
    std::ofstream out(kPath);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }

  int lock_ = -1;
  int saved_ = -1;
  std::string error_;
};

bool TcpPortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  close(fd);
  return accepted;
}

std::string LocalDate(int daysAgo = 0) {
  const time_t when = time(nullptr) - static_cast<time_t>(daysAgo) * 86400;
  tm local;
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d", &local);
  return text;
}

// An ext4 file system on a loop device, mounted on `at` in this test
// program's own mount namespace; unmounted when the object dies (lazily when
// the program still holds a file there), or with the namespace when the test
// program dies. The loop device goes with the last unmount.
class Ext4Mount {
 public:
  Ext4Mount(const std::string& image, const std::string& at) : at_(at) {
    std::ofstream(image).close();
    if (truncate(image.c_str(), 16 << 20) != 0) {
      error_ = "truncate: " + std::string(strerror(errno));
      return;
    }
    ProcessResult made = RunProcess({SystemProgram("mkfs.ext4"), "-q", "-F", image}, "", kWaitMs);
    if (made.status != 0) {
      error_ = "mkfs.ext4 (status " + std::to_string(made.status) + "): " + made.out + made.err;
      return;
    }
    mkdir(at.c_str(), 0755);
    ProcessResult mounted = RunProcess({SystemProgram("mount"), "-t", "ext4", "-o", "loop", image, at}, "", kWaitMs);
    if (mounted.status != 0) {
      error_ = "mount (status " + std::to_string(mounted.status) + "): " + mounted.out + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~Ext4Mount() {
    if (!mounted_) return;
    const std::string umount = SystemProgram("umount");
    if (RunProcess({umount, at_}, "", kWaitMs).status != 0) RunProcess({umount, "-l", at_}, "", kWaitMs);
  }
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

class Meshwave32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateTmpAndRun::ok) SKIP_WITHOUT_ROOT("the program's files go to a private /tmp and /run");
    SKIP_UNLESS_PRIVATE_NETWORK();
    // Earlier tests of this process may have left the program's files, or a
    // link in place of its log directory.
    struct stat st;
    if (lstat(kLogDirName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(kLogDirName.c_str());
    remove(kConnInfoFile);
    for (const std::string& name : FilesIn(kLogDir)) remove((kLogDir + name).c_str());
    qemu_ = SystemProgram("qemu-i386");
    ASSERT_FALSE(qemu_.empty()) << "qemu-i386 not found (scripts/install-deps.sh installs qemu-user)";
  }

  std::vector<std::string> Command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qemu_, kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Starts the program on a free port with `extra` configuration lines and
  // waits until its message socket answers and its first index query has
  // reported (no index server is reachable here, so it fails).
  //
  // Signals wait for that report, so that none arrives while the program
  // sets up its first worker. (qemu-i386 7.2 gave the thread that ran a
  // signal handler the thread-local storage of the newest thread, which broke
  // the worker's join; scripts/install-deps.sh installs a qemu without that
  // fault.)
  bool StartServing(const std::string& extra = "") {
    port_ = testsupport::FreeUdpPort();
    if (port_ == 0) return false;
    const std::string conf = dir_.write("stun_client.conf", "LocalPortOffset=" + std::to_string(port_ - 19800) +
                                                                "\ngroupname=grp\nusername=usr\npasswd=x\nbase_dir=" +
                                                                dir_.path() + "\n" + extra);
    if (!program_.Start(Command({"-f", conf}))) return false;
    if (!UdpPeer(port_).Acknowledged(kStartMs)) return false;
    return WaitFor([this] { return program_.OutputSoFar().find(kIndexQueryFailed) != std::string::npos; });
  }

  // Realtime signals go from inside the emulation, which maps them onto host
  // signals in a way of its own (see guest_kill.c).
  bool SendGuestSignal(int sig) {
    ProcessResult r = RunProcess({qemu_, kGuestKill, std::to_string(program_.pid()), std::to_string(sig)}, "", kWaitMs);
    return r.status == 0;
  }

  ProcessResult StopWithSigint() {
    program_.Signal(SIGINT);
    return program_.Wait(kWaitMs);
  }

  std::string qemu_;
  testsupport::TempDir dir_;
  BackgroundProcess program_;
  uint16_t port_ = 0;
};

TEST_F(Meshwave32Test, IsA32BitX86Program) {
  const std::string header = ReadFile(kProgram).substr(0, 20);
  ASSERT_EQ(header.size(), 20u);
  EXPECT_EQ(header.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(header[4], 1) << "ELFCLASS32";
  EXPECT_EQ(static_cast<uint8_t>(header[18]) | static_cast<uint8_t>(header[19]) << 8, 3) << "EM_386";
}

TEST_F(Meshwave32Test, ShowsItsVersion) {
  ProcessResult r = RunProcess(Command({"-v"}), "", kWaitMs);
  EXPECT_EQ(r.out, "Pelko Meshwave for Linux Version 3.3.0\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// "-w" and the "-c" dialogue write the same user-keys file as meshwave's.
TEST_F(Meshwave32Test, WritesTheUserKeysFileLikeMeshwave) {
  char stored[kStoredPasswordSize];
  HashPassword("secret", stored);
  const std::string expected = std::string(kUserKeysHeader) + "\nUserKey1=" + DefaultUserKey1() +
                               "\nUserKey2=1800\ngroupname=sales\nusername=bob\npasswd=" + stored + "\n";
  const std::string written = dir_.file("w.conf"), configured = dir_.file("c.conf");
  ProcessResult w = RunProcess(Command({"-w", written, "-g", "sales", "-u", "bob", "-p", "secret"}), "", kWaitMs);
  EXPECT_EQ(w.status, 0) << w.err;
  ProcessResult c = RunProcess(Command({"-c", "-f", configured}), "sales bob secret y\n", kWaitMs);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "Your group name is []:Your user name is []:the password for the user bob is :"
                   "The program will write the new value to the config file:" + configured + "\nAre you sure?[Y/N]:");
  for (const std::string& path : {written, configured}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadFile(path), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Meshwave32Test, RunsUntilSigintWithoutConsoleAndLeavesItsFileOfTheDay) {
  const std::string dateBefore = LocalDate();
  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  EXPECT_FALSE(TcpPortAccepts(60000)) << "meshwave32 has no console";

  std::vector<std::string> files = FilesIn(kLogDir);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files.front();
  EXPECT_TRUE(name == "meshwave32_log_" + dateBefore || name == "meshwave32_log_" + LocalDate()) << name;
  // The level text at once, while the program runs: it stays there whatever
  // ends the program.
  EXPECT_EQ(ReadFile(kLogDir + name), "set log level NONE\n");

  ProcessResult r = StopWithSigint();
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The separator at the client's end; nothing else passes the threshold NONE.
  EXPECT_EQ(FilesIn(kLogDir), files);
  EXPECT_EQ(ReadFile(kLogDir + name), "set log level NONE\n\n\n------------------------------\n\n");
}

// ext4 hands out 64-bit directory offsets, which a 32-bit listing without
// large-file support cannot hold.
TEST_F(Meshwave32Test, DeletesWeekOldLogFilesOnExt4) {
  const Ext4Mount disk(dir_.file("logs.ext4"), kLogDir);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const std::string old = "meshwave32_log_" + LocalDate(8), recent = "meshwave32_log_" + LocalDate(2);
  for (const std::string& name : {old, recent}) std::ofstream(kLogDir + name) << "old\n";
  const std::string dateBefore = LocalDate();

  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  ProcessResult r = StopWithSigint();
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_FALSE(Exists(kLogDir + old));
  EXPECT_TRUE(Exists(kLogDir + recent));
  std::string today = ReadFile(kLogDir + "meshwave32_log_" + dateBefore);
  if (today.empty()) today = ReadFile(kLogDir + "meshwave32_log_" + LocalDate());
  EXPECT_NE(today.find(" INFO " + std::to_string(program_.pid()) + ":delete log_file=" + old + "\n"),
            std::string::npos)
      << today;
}

// A link planted in the log directory's place leads to another directory,
// whose dated files (logrotate's, for one) must not be deleted, and which
// must not receive the log. The program runs on without a file log.
TEST_F(Meshwave32Test, RefusesALogDirectoryPlantedAsALink) {
  const std::string victim = dir_.file("victim");
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  std::ofstream(victim + "/syslog-20200101") << "old\n";
  rmdir(kLogDirName.c_str());
  ASSERT_EQ(symlink(victim.c_str(), kLogDirName.c_str()), 0);

  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  ProcessResult r = StopWithSigint();
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(FilesIn(victim), std::vector<std::string>{"syslog-20200101"});
  EXPECT_NE(r.err.find("Log directory " + kLogDir + " refused: "), std::string::npos) << r.err;
  unlink(kLogDirName.c_str());
}

TEST_F(Meshwave32Test, IncompleteMessagesAreDroppedWithoutALine) {
  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  UdpPeer peer(port_);
  peer.Send(600001, 'U', "KickOutYou;grp;usr;");
  peer.Send(600002, 'U', "NoSuchMessage;x;");
  // Lines of the shared code reach the ring, each after its header.
  std::string ring;
  EXPECT_TRUE(WaitFor([&] {
    ring = TextRingContents();
    return ring.find("Unknown msg: NoSuchMessage") != std::string::npos;
  })) << ring;
  EXPECT_TRUE(std::regex_search(ring, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+ Unknown msg: NoSuchMessage)")))
      << ring;
  EXPECT_EQ(ring.find("Bad paras"), std::string::npos) << ring;
  EXPECT_EQ(StopWithSigint().status, 0);
}

TEST_F(Meshwave32Test, Signal51WritesThePeerList) {
  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  EXPECT_FALSE(Exists(kConnInfoFile));
  ASSERT_TRUE(SendGuestSignal(kConnInfoSignal));
  EXPECT_TRUE(WaitFor([] { return Exists(kConnInfoFile); }));
  EXPECT_EQ(ReadFile(kConnInfoFile), "");  // no peers yet
  ProcessResult r = StopWithSigint();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The peer list's file on ext4 (an image made for the test; each file is
// bound onto the list's fixed place in this test program's own mount
// namespace). A file past 2 GiB, which the 32-bit fstat cannot describe, is
// the program's own and is rewritten; a second name of another file and
// another user's file are refused with a line in the text ring and left as
// they are, the latter also where fs.protected_regular keeps a program from
// opening another user's file in /tmp with O_CREAT (systemd sets it to 1).
TEST_F(Meshwave32Test, PeerListFileOnExt4IsExaminedInFull) {
  const std::string disk = dir_.file("disk");
  const Ext4Mount mounted(dir_.file("list.ext4"), disk);
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  ASSERT_TRUE(StartServing()) << program_.OutputSoFar();
  struct Case {
    const char* what;
    off_t size;        // of the planted file
    bool secondName;   // it has another name on the disk
    bool otherOwner;   // it belongs to user 65534
    int protectedRegular;  // fs.protected_regular meanwhile; -1: as the host has it
    const char* reason;  // null: rewritten
  };
  const Case cases[] = {
      {"a file past 2 GiB", off_t{3} << 30, false, false, -1, nullptr},
      {"a second name of another file", 4, true, false, -1, "it has another name (a hard link)"},
      {"another user's file, fs.protected_regular 0", 4, false, true, 0, "it belongs to another user"},
      {"another user's file, fs.protected_regular 1", 4, false, true, 1, "it belongs to another user"},
      {"another user's file, fs.protected_regular 2", 4, false, true, 2, "it belongs to another user"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = disk + "/list" + std::to_string(++index);
    std::ofstream(file).close();
    ASSERT_EQ(truncate(file.c_str(), c.size), 0);
    if (c.secondName) ASSERT_EQ(link(file.c_str(), (file + ".other").c_str()), 0);
    if (c.otherOwner) ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    std::ofstream(kConnInfoFile).close();
    ASSERT_EQ(mount(file.c_str(), kConnInfoFile, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::unique_ptr<ProtectedRegular> setting;
    if (c.protectedRegular >= 0) {
      setting.reset(new ProtectedRegular(c.protectedRegular));
      EXPECT_TRUE(setting->ok()) << setting->error();
    }
    const std::string line = std::string("Peer list ") + kConnInfoFile + " refused: " + (c.reason ? c.reason : "");
    const int linesBefore = Occurrences(TextRingContents(), line);

    EXPECT_TRUE(SendGuestSignal(kConnInfoSignal));
    if (c.reason == nullptr) {
      EXPECT_TRUE(WaitFor([] {
        struct stat st;
        return stat(kConnInfoFile, &st) == 0 && st.st_size == 0;
      })) << "the list was not written";
    } else {
      EXPECT_TRUE(WaitFor([&] { return Occurrences(TextRingContents(), line) > linesBefore; })) << TextRingContents();
      struct stat st;
      EXPECT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
    }
    setting.reset();
    umount2(kConnInfoFile, MNT_DETACH);
  }
  ProcessResult r = StopWithSigint();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
