// The program as a process: its command line, its start with a configuration,
// its UDP port under a stream of malformed datagrams, and its stop on SIGINT
// and SIGQUIT (exit status 0, nothing reported by the sanitizers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Runner.h"
#include "TestSupport.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::BuiltProgram;
using testsupport::ProcessResult;
using testsupport::RunProcess;

const std::string kProgram = BuiltProgram("console/meshwave");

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

  // Sends valid reliable messages until one is acknowledged (at most `tries`
  // of them, 200 ms apart).
  bool Acknowledged(int tries) {
    for (int i = 0; i < tries; ++i) {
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
    return Peer(port_).Acknowledged(50);
  }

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

// "-w" and "-c": the write request needs the whole identity and wins over the
// dialogue; neither prints the usage nor runs the client.
TEST(ProgramCommandLine, WriteAndConfigureRequests) {
  testsupport::TempDir dir;
  const std::string keys = dir.file("keys.conf");
  const std::string conf = dir.file("stun_client.conf");
  const std::string please = "please user -g|u|p option add the valid parameter\n";
  struct Case {
    std::vector<std::string> args;
    bool refused;  // the identity is incomplete: the "please" line, nothing written
  };
  const std::vector<Case> cases = {
      {{"-w", keys}, true},
      {{"-g", "g", "-u", "u", "-w", keys}, true},
      {{"-g", "g", "-p", "p", "-w", keys}, true},
      {{"-u", "u", "-p", "p", "-w", keys}, true},
      {{"-g", "g", "-u", "u", "-p", "p", "-w", ""}, true},
      {{"-c", "-w", keys}, true},  // no dialogue either
      {{"-w", keys, "-c", "-f", conf}, true},
      {{"-g", "g", "-u", "u", "-p", "p", "-w", keys}, false},
      {{"-c", "-g", "g", "-u", "u", "-p", "p", "-w", keys}, false},
      {{"-c", "-f", conf}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Standard input is closed at once: a dialogue, if any, gets no answer.
    ProcessResult r = RunProcess(argv, "", 20000);
    if (c.refused) {
      EXPECT_EQ(r.out, please);
    } else {
      // Until the user-keys file and the dialogue exist, a complete request
      // gets the usage rather than a silent "done".
      EXPECT_EQ(r.out.find("please user"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.rfind("Usage:<", 0), 0u) << r.out;
    }
    EXPECT_NE(access(keys.c_str(), F_OK), 0);
    EXPECT_EQ(r.err.find("Fail to configure"), std::string::npos) << r.err;
    ExpectCleanExit(r);
  }
  // The configuration file named with "-f" is never the one "-w" writes.
  EXPECT_NE(access(conf.c_str(), F_OK), 0);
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

  EXPECT_TRUE(Peer(port_).Acknowledged(25));
  ASSERT_TRUE(p.Signal(SIGINT));
  ProcessResult r = p.Wait(20000);
  ExpectCleanExit(r);
}

}  // namespace
