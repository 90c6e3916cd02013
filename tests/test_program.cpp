// The program as a process: its command line, its start with a configuration,
// its UDP port under a stream of malformed datagrams, its stop on SIGINT
// and SIGQUIT (exit status 0, nothing reported by the sanitizers) also while
// an index query waits on a name server that never answers or on the index
// server, and its refusal to start without a wake-up descriptor for its loop.
//
// The program's name look-ups go to the stand-in name server of
// NameServerStandIn.h, on 127.0.0.1 of this test program's own namespaces,
// and it finds its index host through this program's private hosts file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "IndexServerStandIns.h"
#include "MessageSockFixture.h"
#include "NameServerStandIn.h"
#include "Runner.h"
#include "UserInfo.h"
#include "TestSupport.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::BuiltProgram;
using testsupport::ProcessResult;
using testsupport::RunProcess;

const std::string kProgram = BuiltProgram("console/meshwave");

const auto* const kResolver = ::testing::AddGlobalTestEnvironment(new testsupport::PrivateResolver);

std::string Usage(const std::string& prog) {
  return "Usage:<" + prog + "> [-c] [-f <config file>] [-?]\n" +
         "-c: to configure the config file,if without \"-f\",the file is /etc/stun_client.conf\n"
         "-v: to show the version\n"
         "-f: to configure the certain config file\n"
         "-t: test mode\n"
         "-g: set group name for test mode\n"
         "-u: set user name for test mode\n"
         "-p: set password for test mode\n"
         "-w: write user info to config file\n"
         "-?: the usage itself\n"
         "NOTICE: if without any parameters, it means to run the main program.\n";
}

// What a sanitizer prints when it finds something (leaks included).
void ExpectCleanExit(const ProcessResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

// A UDP socket on 127.0.0.1 that talks to the program's port.
class Peer {
 public:
  explicit Peer(uint16_t target) : target_(target) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~Peer() { close(fd_); }

  void Send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target_);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // The next datagram within `ms`, or false.
  bool Receive(std::string* out, int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return false;
    out->assign(buf, n);
    return true;
  }

  // Sends valid reliable messages, 200 ms apart, until one is acknowledged
  // or `withinMs` (scaled) have passed.
  bool Acknowledged(int withinMs) {
    const auto deadline = testsupport::DeadlineAfterMs(withinMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const unsigned seq = nextSeq_++;
      Send(Datagram(seq, 'R', "Hello;user;"));
      const std::string ack = Datagram(seq, 'A', "");
      std::string got;
      while (Receive(&got, 200))
        if (got == ack) return true;
    }
    return false;
  }

  // "STUN;<9 digits>;<type>;" + body + NUL.
  static std::string Datagram(unsigned seq, char type, const std::string& body) {
    char head[32];
    snprintf(head, sizeof(head), "STUN;%.9u;%c;", seq, type);
    std::string d = head + body;
    d.push_back('\0');
    return d;
  }

 private:
  int fd_;
  uint16_t target_;
  unsigned nextSeq_ = 424200;
};

// A configuration in its own directory on a port that is free right now.
class RunningProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    port_ = testsupport::FreeUdpPort();
    ASSERT_NE(port_, 0);
    conf_ = dir_.write("stun_client.conf", "LocalPortOffset=" + std::to_string(port_ - 19800) +
                                               "\ngroupname=grp\nusername=usr\npasswd=x\nbase_dir=" +
                                               dir_.path() + "\n");
  }

  bool StartAndWaitUntilServing(BackgroundProcess& p, std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    if (!p.Start(args)) return false;
    return Peer(port_).Acknowledged(10000);
  }

  // Configuration lines after the start's.
  void Configure(const std::string& lines) { std::ofstream(conf_, std::ios::app) << lines; }

  testsupport::TempDir dir_;
  uint16_t port_ = 0;
  std::string conf_;
};

TEST(ProgramCommandLine, VersionBannerAndNothingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v"},
      {"-t", "-v", "-x"},              // options after -v are not read
      {"-f", "/nonexistent/x", "-v"},  // the configuration is not read either
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv);
    SCOPED_TRACE(args.front() + " ...");
    EXPECT_EQ(r.out, "Pelko Meshwave for Linux Version 3.3.0\n");
    ExpectCleanExit(r);
  }
}

TEST(ProgramCommandLine, UsageCases) {
  struct Case {
    std::vector<std::string> args;
    const char* diagnostic;  // expected on standard error, or null
  };
  const std::vector<Case> cases = {
      {{"-?"}, nullptr},
      {{"-x"}, "invalid option"},
      {{"-g", "grp", "-Z"}, "invalid option"},
      {{"-f"}, "requires an argument"},
      {{"-w"}, "requires an argument"},
      {{"-f", ""}, nullptr},
      {{"-f", "a.conf", "-w", ""}, nullptr},  // the later option empties the file name
      {{"-c", "-f", ""}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.out, Usage(kProgram));
    if (c.diagnostic != nullptr) EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
    ExpectCleanExit(r);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += "[" + a.substr(0, 40) + "]";
  return joined;
}

// The user-keys file "-w" writes for this identity.
std::string KeysFile(const std::string& group, const std::string& user, const std::string& password) {
  char stored[kStoredPasswordSize];
  HashPassword(password.c_str(), stored);
  return "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\nUserKey1=" +
         std::string(DefaultUserKey1()) + "\nUserKey2=1800\ngroupname=" + group + "\nusername=" + user +
         "\npasswd=" + stored + "\n";
}

// "-w" without the whole identity: the "please" line, nothing written, no
// dialogue even with "-c".
TEST(ProgramCommandLine, IncompleteWriteRequestsAreRefused) {
  testsupport::TempDir dir;
  const std::string keys = dir.file("keys.conf");
  const std::string conf = dir.file("stun_client.conf");
  const std::vector<std::vector<std::string>> cases = {
      {"-w", keys},
      {"-g", "g", "-u", "u", "-w", keys},
      {"-g", "g", "-p", "p", "-w", keys},
      {"-u", "u", "-p", "p", "-w", keys},
      {"-g", "", "-u", "u", "-p", "p", "-w", keys},
      {"-g", "g", "-u", "u", "-p", "p", "-w", ""},
      {"-c", "-w", keys},
      {"-w", keys, "-c", "-f", conf},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(Joined(args));
    ProcessResult r = RunProcess(argv, "g u p y\n", 20000);
    EXPECT_EQ(r.out, "please user -g|u|p option add the valid parameter\n");
    EXPECT_NE(access(keys.c_str(), F_OK), 0);
    EXPECT_NE(access(conf.c_str(), F_OK), 0);
    ExpectCleanExit(r);
  }
}

// A complete "-w" writes the user-keys file it names, without a question,
// and wins over "-c"; "-f" and "-w" share the file name, the later wins.
TEST(ProgramCommandLine, WriteRequestWritesTheNamedFile) {
  const std::string g40(40, 'G'), u25(25, 'U'), p99(99, 'p');
  struct Case {
    std::vector<std::string> args;  // "A" and "B" stand for two files
    const char* written;            // "A" or "B"
    std::string file;               // what it holds
  };
  const std::vector<Case> cases = {
      {{"-g", "sales", "-u", "bob", "-p", "secret", "-w", "B"}, "B", KeysFile("sales", "bob", "secret")},
      {{"-c", "-g", "g", "-u", "u", "-p", "p", "-w", "B"}, "B", KeysFile("g", "u", "p")},
      {{"-f", "A", "-g", "g", "-u", "u", "-p", "p", "-w", "B"}, "B", KeysFile("g", "u", "p")},
      {{"-w", "B", "-g", "g", "-u", "u", "-p", "p", "-f", "A"}, "A", KeysFile("g", "u", "p")},
      {{"-g", g40, "-u", u25, "-p", "p", "-w", "B"}, "B", KeysFile(std::string(31, 'G'), std::string(19, 'U'), "p")},
      {{"-g", "g", "-u", "u", "-p", p99, "-w", "B"}, "B", KeysFile("g", "u", p99)},
      {{"-g", "g=h", "-u", "#u", "-p", "p w", "-w", "B"}, "B", KeysFile("g=h", "#u", "p w")},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.conf"), b = dir.file("b.conf");
    std::vector<std::string> argv = {kProgram};
    for (const std::string& arg : c.args) argv.push_back(arg == "A" ? a : arg == "B" ? b : arg);
    SCOPED_TRACE(Joined(c.args));
    ProcessResult r = RunProcess(argv, "x y z y\n", 20000);
    EXPECT_EQ(r.out, "");  // no usage, no dialogue
    EXPECT_EQ(r.err, "");
    ExpectCleanExit(r);
    const std::string& written = std::string(c.written) == "A" ? a : b;
    const std::string& other = std::string(c.written) == "A" ? b : a;
    EXPECT_EQ(ReadFile(written), c.file);
    EXPECT_NE(access(other.c_str(), F_OK), 0);
  }
}

// What "-w" and "-c" would write wrongly is refused, with the reason on
// standard error, and the old file stays; exit status 0 all the same.
TEST(ProgramCommandLine, WriteAndConfigureRefusals) {
  testsupport::TempDir dir;
  const std::string old = "groupname=keep\n";
  const std::string keys = dir.write("keys.conf", old);
  const std::string plain = dir.write("plain", old);
  // File names of exactly the longest length kept, and one longer.
  const std::string longest255 = dir.path() + "/" + std::string(255 - dir.path().size() - 1, 'n');
  const std::string over255 = longest255 + "x";
  const std::string over99 = dir.path() + "/" + std::string(100 - dir.path().size() - 1, 'c');
  const std::string fail = "Fail to configure the file,please contact the administrator!\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-g", "g", "-u", "u", "-p", std::string(100, 'p'), "-w", keys},
       "The password is longer than 99 characters: nothing is written.\n"},
      {{"-g", "g", "-u", "u", "-p", "p", "-w", over255},
       "The file name is longer than 255 characters: nothing is written.\n"},
      {{"-g", "a b", "-u", "u", "-p", "p", "-w", keys}, "The group name must be one word: nothing is written.\n"},
      {{"-g", "g", "-u", "u\npasswd=x", "-p", "p", "-w", keys},
       "The user name must be one word: nothing is written.\n"},
      {{"-g", "g", "-u", "u", "-p", "p", "-w", plain + "/keys.conf"}, fail},
      {{"-g", "g", "-u", "u", "-p", "p", "-w", dir.path()}, fail},
      {{"-c", "-f", over99}, "The file name is longer than 99 characters: nothing is written.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(Joined(c.args));
    ProcessResult r = RunProcess(argv, "g u p y\n", 20000);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    ExpectCleanExit(r);
    EXPECT_EQ(ReadFile(keys), old);
    EXPECT_EQ(ReadFile(plain), old);
  }
  EXPECT_NE(access(over255.substr(0, 255).c_str(), F_OK), 0);  // not written under a cut name either
  EXPECT_NE(access(over99.substr(0, 99).c_str(), F_OK), 0);

  // The longest name that is kept whole is written.
  ProcessResult r = RunProcess({kProgram, "-g", "g", "-u", "u", "-p", "p", "-w", longest255});
  ExpectCleanExit(r);
  EXPECT_EQ(ReadFile(longest255), KeysFile("g", "u", "p"));
}

TEST(ProgramCommandLine, MissingConfigurationEndsByItself) {
  testsupport::TempDir dir;
  const std::string path = dir.file("missing.conf");
  ProcessResult r = RunProcess({kProgram, "-f", path}, "", 60000);
  EXPECT_EQ(r.out, "Can not open config file: " + path + "\n");
  ExpectCleanExit(r);
}

TEST(ProgramCommandLine, HashPasswordStoredForm) {
  struct Case {
    const char* password;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Case& c : cases) {
    char out[kStoredPasswordSize + 4];
    memset(out, 'Z', sizeof(out));
    HashPassword(c.password, out);
    EXPECT_EQ(out[0], '\x01');
    EXPECT_STREQ(out + 1, c.hex);
    EXPECT_EQ(out[kStoredPasswordSize], 'Z');  // nothing written past the form
  }
}

TEST_F(RunningProgramTest, StopsCleanlyOnEachSignalInEachMode) {
  struct Case {
    int sig;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {SIGINT, {"-f", conf_}},
      {SIGQUIT, {"-f", conf_}},
      {SIGINT, {"-t", "-g", "tgrp", "-u", "tusr", "-p", "secret", "-f", conf_}},
      {SIGQUIT, {"-t", "-f", conf_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.args.front() == "-t" ? " test mode" : ""));
    BackgroundProcess p;
    ASSERT_TRUE(StartAndWaitUntilServing(p, c.args)) << p.Wait(0).err;
    ASSERT_TRUE(p.Signal(c.sig));
    ProcessResult r = p.Wait(20000);
    // No index server answers here; the client may have said so before it
    // was stopped, and says nothing else.
    std::string out = r.out;
    const std::string noServer = "Contact current login server and index server failed!\n\n";
    for (size_t at = out.find(noServer); at != std::string::npos; at = out.find(noServer)) out.erase(at, noServer.size());
    EXPECT_EQ(out, "") << r.out;
    ExpectCleanExit(r);
  }
}

// Valid datagrams of every type and message texts the client knows, to be
// mutated.
std::vector<std::string> Templates() {
  const std::vector<std::string> texts = {
      "Hello;user;10.0.0.2;3.4.0;19800,192.168.1.5,;",
      "AuthResult;00;10.1.0.2;255.255.0.0;10;x;y;z;1.2.3.4;5000;a;b;c;d;",
      "KickOutYou;grp;usr;1;",
      "OverPoint;grp;usr;",
      "ServerQuit;",
      "PathTest;grp;peer;12;1;opaque;",
      "CryptPara;a;b;10.0.0.3;FFEE;02;",
      "UnknownName;x;",
      "a\\;b\\,c\\\\;;",
  };
  std::vector<std::string> t;
  unsigned seq = 1;
  for (const std::string& text : texts) {
    t.push_back(Peer::Datagram(seq++, 'R', text));
    t.push_back(Peer::Datagram(seq++, 'U', text));
  }
  t.push_back(Peer::Datagram(seq++, 'A', ""));
  t.push_back(Peer::Datagram(seq, 'S', "0;3;" + std::string(1300, 'x') + ";"));
  t.push_back(Peer::Datagram(seq + 2, 'S', "2;3;tail;"));
  t.push_back(Peer::Datagram(seq + 3, 'S', "0;999999999;x;"));
  t.push_back(Peer::Datagram(seq + 4, 'S', "7;3;" + std::string(1500, 'y') + ";"));
  t.push_back(Peer::Datagram(0, 'D', "usr;P;60;" + std::string(60, '\x11') + ";"));
  t.push_back(Peer::Datagram(0, 'D', "usr;E;16;" + std::string(18, '\x22') + ";"));
  t.push_back(std::string(2000, ';'));
  t.push_back("STUN;");
  t.push_back("");
  return t;
}

TEST_F(RunningProgramTest, SurvivesRandomAndMutatedDatagrams) {
  BackgroundProcess p;
  ASSERT_TRUE(StartAndWaitUntilServing(p, {"-f", conf_})) << p.Wait(0).err;

  std::mt19937 rng(20240611);
  const std::vector<std::string> templates = Templates();
  Peer peer(port_);
  for (int i = 0; i < 4000; ++i) {
    std::string d;
    switch (rng() % 4) {
      case 0: {  // random bytes, often with the right magic in front
        d.resize(rng() % 2100);
        for (char& ch : d) ch = static_cast<char>(rng());
        if (rng() % 2 && d.size() >= 5) d.replace(0, 5, "STUN;");
        break;
      }
      default: {  // a template with a few bytes changed, cut or extended
        d = templates[rng() % templates.size()];
        const int flips = 1 + rng() % 6;
        for (int f = 0; f < flips && !d.empty(); ++f) {
          const char choices[] = {';', '\0', '\\', ',', '9', 'R', 'S', 'U', 'A', 'D', '-', static_cast<char>(rng())};
          d[rng() % d.size()] = choices[rng() % sizeof(choices)];
        }
        if (rng() % 3 == 0 && !d.empty()) d.resize(rng() % (d.size() + 1));
        if (rng() % 5 == 0) d.append(rng() % 300, static_cast<char>(rng()));
        break;
      }
    }
    peer.Send(d);
    // Now and then let the program drain its socket; the point is not to
    // overflow it but to feed every datagram through the receive path.
    if (i % 200 == 199) {
      std::string ignored;
      while (peer.Receive(&ignored, 5)) {
      }
    }
  }

  EXPECT_TRUE(Peer(port_).Acknowledged(5000));
  ASSERT_TRUE(p.Signal(SIGINT));
  ProcessResult r = p.Wait(20000);
  ExpectCleanExit(r);
}

// Without a descriptor for its loop's wake-up the program does not start:
// it says so and ends, instead of running a client that would log in on the
// index worker beside the loop. Every eventfd fails here, as in a process
// out of descriptors.
bool FailEventDescriptors() {
  return testsupport::FailSystemCall(SYS_eventfd2, EMFILE) && testsupport::FailSystemCall(SYS_eventfd, EMFILE);
}

TEST_F(RunningProgramTest, WithoutAWakeUpDescriptorItDoesNotStart) {
  testsupport::NameServerStandIn names;
  const ProcessResult r = RunProcess({kProgram, "-f", conf_}, "", 20000, &FailEventDescriptors);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Can not start: the event loop's wake-up descriptor can not be made: Too many open files\n");
  EXPECT_EQ(names.Queries("meshwave-index1"), 0) << "an index query started";
}

// A stop signal that comes while the client is still being made (its first
// index query starts there) stops it as soon as it exists. The
// configuration comes through a FIFO, so that the test knows when the
// program reads it.
TEST_F(RunningProgramTest, StopSignalDuringStartUpIsNotLost) {
  const std::string fifo = dir_.file("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  BackgroundProcess p;
  ASSERT_TRUE(p.Start({kProgram, "-f", fifo}));
  int writer = -1;
  const auto deadline = testsupport::DeadlineAfterMs(10000);
  while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_GE(writer, 0) << "the program did not open its configuration";
  const std::string config = ReadFile(conf_);
  ASSERT_EQ(write(writer, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  // Once the program has taken it all, it is reading or still making the
  // client.
  int unread = 1;
  while (ioctl(writer, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  EXPECT_EQ(unread, 0);
  ASSERT_TRUE(p.Signal(SIGINT));
  close(writer);
  ExpectCleanExit(p.Wait(1000));
}

// ---------------------------------------------------------------------------
// An index query under way

const char kIndexHostLine[] = "127.0.0.1 meshwave-index1\n";

class QueryUnderWayTest : public RunningProgramTest {
 protected:
  void SetUp() override {
    if (!testsupport::PrivateResolver::ok) SKIP_WITHOUT_ROOT("the resolver is pointed at a stand-in");
    RunningProgramTest::SetUp();
    // Long waits of the query's own: only a stop can end them in time.
    Configure("IndexSrvTimerOut=30\n");
  }
  void TearDown() override { testsupport::WritePrivateHosts(""); }
};

// Wherever a query waits (a name server that never answers, an index server
// that keeps its answer back), the loop serves its port meanwhile, and
// SIGINT ends the program within a second.
TEST_F(QueryUnderWayTest, StopSignalEndsTheProgramWithinASecondWhereverTheQueryWaits) {
  struct Case {
    const char* point;
    bool indexHostKnown;  // the hosts file names meshwave-index1
    const char* answer;   // the index server's body; null: it keeps its answer back
    const char* asked;    // the name whose look-up never ends, or null
  };
  const Case cases[] = {
      {"looking up the index hosts", false, nullptr, "meshwave-index1"},
      {"waiting for the index server's answer", true, nullptr, nullptr},
      {"looking up the server named", true, "x;00;relay.query.test;19000;", "relay.query.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_TRUE(testsupport::WritePrivateHosts(c.indexHostKnown ? kIndexHostLine : ""));
    testsupport::NameServerStandIn names(testsupport::NameServerStandIn::Unknown::kSilent);
    ASSERT_TRUE(names.bound());
    std::unique_ptr<testsupport::HeldConnectionServer> silentIndex;
    std::unique_ptr<testsupport::OneShotHttpServer> index;
    if (c.indexHostKnown && c.answer == nullptr) silentIndex = std::make_unique<testsupport::HeldConnectionServer>(80);
    if (c.answer != nullptr) index = std::make_unique<testsupport::OneShotHttpServer>(testsupport::kHttpOkHeader + std::string(c.answer), 80);

    BackgroundProcess p;
    ASSERT_TRUE(StartAndWaitUntilServing(p, {"-f", conf_})) << p.Wait(0).err;
    if (c.asked != nullptr)
      ASSERT_TRUE(names.WaitForQuery(c.asked));
    else
      ASSERT_TRUE(silentIndex->AcceptRequest());
    EXPECT_TRUE(Peer(port_).Acknowledged(5000)) << "the loop waits for the query";
    ASSERT_TRUE(p.Signal(SIGINT));
    ExpectCleanExit(p.Wait(1000));
  }
}

// An answer that names the server to log in to by its address and three
// more by names: the login goes out at once, and none of the names is
// looked up (they would count as server hosts only by an address).
TEST_F(QueryUnderWayTest, ServersNamedBesideTheOneToLogInToAreNotLookedUp) {
  ASSERT_TRUE(testsupport::WritePrivateHosts(kIndexHostLine));
  testsupport::NameServerStandIn names(testsupport::NameServerStandIn::Unknown::kSilent);
  ASSERT_TRUE(names.bound());
  mstest::RawSocket relay;
  const std::string others[] = {"a.query.test", "b.query.test", "c.query.test"};
  std::string body = "x;00;127.0.0.1;" + std::to_string(relay.port()) + ";";
  for (const std::string& name : others) body += name + ";19000;";
  testsupport::OneShotHttpServer index(testsupport::kHttpOkHeader + body, 80);

  BackgroundProcess p;
  ASSERT_TRUE(p.Start({kProgram, "-f", conf_}));
  bool registered = false;
  const auto deadline = testsupport::DeadlineAfterMs(5000);
  while (!registered && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& datagram : relay.Drain()) registered |= datagram.find(";Register;") != std::string::npos;
    usleep(10 * 1000);
  }
  EXPECT_TRUE(registered) << "no Register at the server named";
  for (const std::string& name : others) EXPECT_EQ(names.Queries(name), 0) << name;
  ASSERT_TRUE(p.Signal(SIGINT));
  ExpectCleanExit(p.Wait(1000));
}

}  // namespace
