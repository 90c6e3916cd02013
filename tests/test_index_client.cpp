// The index-server client: the in-place tokenizer, the parser of the index
// server's reply and what it leaves in the server list, the request bytes,
// the worker's server-list path (no network), the receive and send steps over
// a socket pair, and whole queries against small HTTP servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "IndexServerStandIns.h"
#include "NameServerStandIn.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

using namespace std::string_literals;

namespace {

using ServerList = std::map<int, std::string>;
using testsupport::HeldConnectionServer;
using testsupport::NameServerStandIn;
using testsupport::OneShotHttpServer;
using testsupport::RefusingPort;
using testsupport::WriteAll;

// Names are looked up by the stand-in name server of NameServerStandIn.h.
const auto* const kResolver = ::testing::AddGlobalTestEnvironment(new testsupport::PrivateResolver);

// ---------------------------------------------------------------------------
// CTokenizer

struct TokenizerCase {
  const char* name;
  const char* text;  // null allowed
  char delimiter;
  std::vector<std::string> tokens;  // then null
};

const TokenizerCase kTokenizerCases[] = {
    {"empty token between two delimiters", "a::b", ':', {"a", "", "b"}},
    {"host and port", "10.0.0.1:8000", ':', {"10.0.0.1", "8000"}},
    {"no delimiter", "host", ':', {"host"}},
    {"trailing delimiter gives no empty token", "h:", ':', {"h"}},
    {"leading delimiter gives an empty token", ":5", ':', {"", "5"}},
    {"only delimiters", "::", ':', {"", ""}},
    {"null text", nullptr, ':', {}},
    {"empty text", "", ':', {}},
};

TEST(TokenizerTest, SplitsAsTheTableSays) {
  for (const TokenizerCase& c : kTokenizerCases) {
    SCOPED_TRACE(c.name);
    for (bool copy : {true, false}) {
      SCOPED_TRACE(copy ? "private copy" : "in place");
      std::vector<char> buffer;
      char* text = nullptr;
      if (c.text != nullptr) {
        buffer.assign(c.text, c.text + std::strlen(c.text) + 1);
        text = buffer.data();
      }
      CTokenizer tokenizer(text, c.delimiter, copy);
      std::vector<std::string> got;
      for (const char* t = tokenizer.NextToken(); t != nullptr && got.size() <= c.tokens.size();
           t = tokenizer.NextToken())
        got.push_back(t);
      EXPECT_EQ(got, c.tokens);
      EXPECT_EQ(tokenizer.NextToken(), nullptr);
    }
  }
}

TEST(TokenizerTest, InPlaceCutsTheCallersTextACopyLeavesItAlone) {
  char inPlace[] = "a:b";
  {
    CTokenizer tokenizer(inPlace, ':', false);
    char* first = tokenizer.NextToken();
    EXPECT_EQ(first, inPlace);  // the token is the caller's own text
    EXPECT_STREQ(tokenizer.NextToken(), "b");
  }
  EXPECT_EQ(std::string(inPlace, sizeof(inPlace)), "a\0b\0"s);

  char copied[] = "a:b";
  {
    CTokenizer tokenizer(copied, ':', true);
    char* first = tokenizer.NextToken();
    EXPECT_NE(first, copied);
    EXPECT_STREQ(first, "a");
  }
  EXPECT_STREQ(copied, "a:b");

  const char constant[] = "x:y";
  CTokenizer tokenizer(constant, ':');
  EXPECT_STREQ(tokenizer.NextToken(), "x");
  EXPECT_STREQ(constant, "x:y");
}

// ---------------------------------------------------------------------------
// Fixtures shared by the client tests

// One call of the report: result code, server IP, server port.
struct Report {
  std::string code, ip, port;
  bool operator==(const Report& o) const { return code == o.code && ip == o.ip && port == o.port; }
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.code << "," << r.ip << "," << r.port << "}";
}

class IndexClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kMainHost = "main.index.test";
  static constexpr const char* kBackupHost = "backup.index.test";
  static constexpr const char* kStoredPasswd = "\x01" "s3cret";

  void SetUp() override {
    g_TSList.clear();
    config_ = std::make_unique<CClientConfigFile>(dir_.write("client.conf", "").c_str(), nullptr, -1, "grp",
                                                  "usr", kStoredPasswd, true);
  }
  void TearDown() override { g_TSList.clear(); }

  // A client without an owner whose reports land in reports_.
  std::unique_ptr<CIndexClient> MakeClient() {
    auto client = std::make_unique<CIndexClient>(nullptr, kMainHost, kBackupHost, 5);
    CIndexClient* raw = client.get();
    client->UseWithoutOwnerForTesting(config_.get(),
                                      [this, raw](const char* code, const char* ip, const char* port) {
                                        reports_.push_back({code, ip, port});
                                        answered_.push_back(raw->AnsweredIndex());
                                      });
    return client;
  }

  // Deletes the client on a thread of its own; true when that returned
  // within 20 s (scaled). `release` then ends what a client that did not
  // abandon its query still waits for, so that the deletion returns.
  static bool DeletedInTime(std::unique_ptr<CIndexClient>& client, const std::function<void()>& release) {
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
      client.reset();
      deleted = true;
    });
    const auto deadline = testsupport::DeadlineAfterMs(20000);
    while (!deleted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool deletedInTime = deleted;
    release();
    deleter.join();
    return deletedInTime;
  }

  // Waits (at most 20 s of real time) until the worker has reported or
  // given up; the outcome may then be read.
  static bool WaitForReport(const CIndexClient& client) {
    const auto deadline = testsupport::DeadlineAfterMs(20000);
    while (client.IsBusy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<CClientConfigFile> config_;
  std::vector<Report> reports_;
  std::vector<int> answered_;  // AnsweredIndex() at each report
};


// ---------------------------------------------------------------------------
// ParseIndexSrvQueryResult

struct ParseCase {
  const char* name;
  std::string reply;
  int noHeader;
  ServerList before;  // g_TSList when the reply arrives
  int rc;
  const char* code;
  std::string ip;
  const char* port;
  ServerList after;
};

const std::string kHeader = testsupport::kHttpOkHeader;

// An answer naming `pairs` servers h0:1000, h1:1001, ...
std::string ManyServers(int pairs) {
  std::string body = "x;00;";
  for (int i = 0; i < pairs; ++i) body += "h" + std::to_string(i) + ";" + std::to_string(1000 + i) + ";";
  return kHeader + body;
}

ServerList FirstServers(int count) {
  ServerList list;
  for (int i = 0; i < count; ++i) list[i] = "h" + std::to_string(i) + ":" + std::to_string(1000 + i);
  return list;
}

std::vector<ParseCase> ParseCases() {
  const std::string longHost(200, 'a');
  return {
      {"two servers", kHeader + "x;00;10.0.0.1;8000;10.0.0.2;8001;", 0, {}, 0, "00", "10.0.0.1", "8000",
       {{0, "10.0.0.1:8000"}, {1, "10.0.0.2:8001"}}},
      {"wrong password leaves the list alone", kHeader + "x;01;", 0, {{0, "old:1"}, {4, "old:5"}}, 0, "01", "", "",
       {{0, "old:1"}, {4, "old:5"}}},
      {"no server available", kHeader + "x;02;h;1;", 0, {{2, "old:3"}}, 0, "02", "", "", {{2, "old:3"}}},
      {"success without servers", kHeader + "x;00;", 0, {}, 0, "00", "", "", {}},
      {"host without port stores nothing", kHeader + "x;00;10.0.0.1;", 0, {}, 0, "00", "", "", {}},
      {"host without port ends the list", kHeader + "x;00;a;1;b;", 0, {}, 0, "00", "a", "1", {{0, "a:1"}}},
      {"only indices written are replaced", kHeader + "x;00;n;9;", 0, {{0, "old:1"}, {1, "old:2"}, {7, "old:8"}},
       0, "00", "n", "9", {{0, "n:9"}, {1, "old:2"}, {7, "old:8"}}},
      {"first field is skipped whatever it holds", kHeader + ";00;h;1;", 0, {}, 0, "00", "h", "1", {{0, "h:1"}}},
      {"escaped separator inside a host", kHeader + "x;00;h\\;x;1;", 0, {}, 0, "00", "h;x", "1", {{0, "h;x:1"}}},
      {"blanks and line breaks around the answer", kHeader + "  x;00;h;1;\r\n", 0, {}, 0, "00", "h", "1",
       {{0, "h:1"}}},
      {"tabs and lines before, text after the answer", kHeader + "\t\r\n x;00;h;1;\r\nsecond line", 0, {}, 0, "00",
       "h", "1", {{0, "h:1"}}},
      {"answer broken over lines is cut at the first break", kHeader + "x;00;\r\nh;1;", 0, {}, 0, "00", "", "",
       {}},
      {"body of blanks only", kHeader + "   \r\n", 0, {}, 0, "", "", "", {}},
      {"empty body", kHeader, 0, {}, 0, "", "", "", {}},
      {"answer without final separator", kHeader + "x;00;h;1", 0, {}, 0, "", "", "", {}},
      {"no code field", kHeader + "x;", 0, {}, 0, "", "", "", {}},
      {"empty code", kHeader + "x;;h;1;", 0, {}, 0, "", "", "", {}},
      {"code compared exactly", kHeader + "x;000;h;1;", 0, {}, 0, "000", "", "", {}},
      {"no blank line", "HTTP/1.0 200 OK\r\nx;00;h;1;", 0, {}, -1, "", "", "", {}},
      {"bare LF blank line is no header end", "HTTP/1.0 200 OK\n\nx;00;h;1;", 0, {}, -1, "", "", "", {}},
      {"blank line at position 0", "\r\n\r\nx;00;h;1;", 0, {}, -1, "", "", "", {}},
      {"empty reply", "", 0, {}, -1, "", "", "", {}},
      {"empty reply without header", "", 1, {}, -1, "", "", "", {}},
      {"no-header flag reads the reply as the body", "x;00;h;1;", 1, {}, 0, "00", "h", "1", {{0, "h:1"}}},
      {"no-header flag keeps a header as text", kHeader + "x;00;h;1;", 1, {}, 0, "", "", "", {}},
      {"NUL ends the reply", kHeader + "x;00;h;1;\0g;2;"s, 0, {}, 0, "00", "h", "1", {{0, "h:1"}}},
      {"NUL before the blank line", "HTTP/1.0 200 OK\r\n\0\r\n\r\nx;00;h;1;"s, 0, {}, -1, "", "", "", {}},
      {"NUL at the start", "\0HTTP/1.0 200 OK\r\n\r\nx;00;h;1;"s, 0, {}, -1, "", "", "", {}},
      {"NUL inside the answer", kHeader + "x;00;h\0;1;"s, 0, {}, 0, "", "", "", {}},
      {"entry text keeps 99 characters", kHeader + "x;00;" + longHost + ";1;", 0, {}, 0, "00", longHost, "1",
       {{0, std::string(99, 'a')}}},
      {"at most 64 servers are listed", ManyServers(100), 0, {}, 0, "00", "h0", "1000", FirstServers(64)},
      {"exactly 64 servers", ManyServers(64), 0, {}, 0, "00", "h0", "1000", FirstServers(64)},
      {"reply longer than 64 KiB is read only that far",
       kHeader + std::string(70000, 'a') + ";00;h;1;", 0, {}, 0, "", "", "", {}},
  };
}

TEST_F(IndexClientTest, ParsesRepliesAsTheTableSays) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    g_TSList = c.before;
    CIndexClient client(nullptr, kMainHost, kBackupHost, 5);
    EXPECT_EQ(client.ParseIndexSrvQueryResult(c.reply, c.noHeader), c.rc);
    EXPECT_EQ(client.ResultCode(), c.code);
    EXPECT_EQ(client.ServerIP(), c.ip);
    EXPECT_EQ(client.ServerPort(), c.port);
    EXPECT_EQ(g_TSList, c.after);
    g_TSList.clear();
  }
}

TEST_F(IndexClientTest, ServerListHandsOutTheAnswerInTurn) {
  // After an answer with A, B, C the client tries A (from the answer), then
  // A, B and C from the list, and only then asks the index server again.
  auto first = MakeClient();
  ASSERT_EQ(first->ParseIndexSrvQueryResult(kHeader + "x;00;a;1;b;2;c;3;", 0), 0);
  EXPECT_EQ(first->ServerIP() + ":" + first->ServerPort(), "a:1");
  std::vector<std::string> taken;
  while (!g_TSList.empty() && taken.size() < 10) {
    auto client = MakeClient();
    client->IndexSrv_Query_Thread_Proc();
    taken.push_back(client->ServerIP() + ":" + client->ServerPort());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
}

// ---------------------------------------------------------------------------
// The request

TEST(IndexRequestTest, BytesAsSent) {
  EXPECT_EQ(CIndexClient::BuildQueryRequest("grp", "usr", "\x01" "pw", "idx.example"),
            "GET /group/client_group_ip.php?group_name=grp&user_name=usr&passwd=\x01" "pw HTTP/1.0\n"
            "Host:idx.example\n\n");
  // Values go in as they are: no URL encoding of blanks, '&' or '%'.
  EXPECT_EQ(CIndexClient::BuildQueryRequest("a b", "u&x=1", "%41", "h"),
            "GET /group/client_group_ip.php?group_name=a b&user_name=u&x=1&passwd=%41 HTTP/1.0\nHost:h\n\n");
  EXPECT_EQ(CIndexClient::BuildQueryRequest(nullptr, nullptr, nullptr, nullptr),
            "GET /group/client_group_ip.php?group_name=&user_name=&passwd= HTTP/1.0\nHost:\n\n");
}

// ---------------------------------------------------------------------------
// The worker's server-list path: no network at all (no index address is
// even set, so a query of the index server would fail and report empty).

struct ListCase {
  const char* name;
  ServerList before;
  const char* code;
  const char* ip;
  const char* port;
  ServerList after;
};

const ListCase kListCases[] = {
    {"lowest entry is taken", {{3, "c:3"}, {1, "b:2"}}, "00", "b", "2", {{3, "c:3"}}},
    {"entry without colon is consumed with empty outcome", {{0, "nocolon"}, {1, "b:2"}}, "", "", "",
     {{1, "b:2"}}},
    {"entry without port", {{0, "h:"}}, "", "", "", {}},
    {"empty entry", {{0, ""}}, "", "", "", {}},
    {"entry without host", {{0, ":5"}}, "00", "", "5", {}},
    {"port ends at the next colon", {{0, "h:1:2"}}, "00", "h", "1", {}},
};

TEST_F(IndexClientTest, WorkerTakesTheLowestListEntry) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.name);
    g_TSList = c.before;
    reports_.clear();
    answered_.clear();
    auto client = MakeClient();
    EXPECT_EQ(client->IndexSrv_Query_Thread_Proc(), 0);
    EXPECT_EQ(reports_, (std::vector<Report>{{c.code, c.ip, c.port}}));
    EXPECT_EQ(answered_, (std::vector<int>{0}));  // no index server was contacted
    EXPECT_FALSE(client->IsBusy());
    EXPECT_EQ(g_TSList, c.after);
    g_TSList.clear();
  }
}

TEST_F(IndexClientTest, WithoutConfigurationNothingIsReportedOrTaken) {
  g_TSList = {{0, "h:1"}};
  CIndexClient client(nullptr, kMainHost, kBackupHost, 5);
  client.UseWithoutOwnerForTesting(nullptr, [this](const char* c, const char* i, const char* p) {
    reports_.push_back({c, i, p});
  });
  EXPECT_EQ(client.IndexSrv_Query_Thread_Proc(), 0);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(g_TSList, (ServerList{{0, "h:1"}}));
  // Nor does a query start: there is no identity to send.
  EXPECT_EQ(client.StartQueryThread(), -1);
  EXPECT_FALSE(client.IsBusy());
}

// ---------------------------------------------------------------------------
// Receive and send over a socket pair

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    CloseLocal();
    CloseRemote();
  }
  // The end the client uses, as an ACE stream that does not own it.
  ACE_SOCK_Stream Local() {
    ACE_SOCK_Stream s;
    s.set_handle(fds_[0]);
    return s;
  }
  int remote() const { return fds_[1]; }
  void CloseLocal() { Close(0); }
  void CloseRemote() { Close(1); }

 private:
  void Close(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(IndexClientTest, ReceiveKeepsTextUpToEachNulAndStopsAtTheCap) {
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  std::string big(100 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const Case cases[] = {
      {"plain reply", kHeader + "x;00;h;1;", kHeader + "x;00;h;1;"},
      {"NUL ends the piece it is in", "abc\0def"s, "abc"},
      {"peer closes at once", "", ""},
      {"longer than the cap", big, big.substr(0, CIndexClient::kMaxReplyBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::thread writer(WriteAll, pair.remote(), c.sent);
    CIndexClient client(nullptr, kMainHost, kBackupHost, 5);
    ACE_SOCK_Stream stream = pair.Local();
    std::string reply;
    EXPECT_EQ(client.RecvIndexSrvQueryResult(stream, reply), 0);
    pair.CloseLocal();  // a writer still sending past the cap gets an error
    writer.join();
    EXPECT_EQ(reply.size(), c.kept.size());
    EXPECT_TRUE(reply == c.kept);
  }
}

TEST_F(IndexClientTest, SendFailsOnEmptyRequestAndClosedPeer) {
  CIndexClient client(nullptr, kMainHost, kBackupHost, 5);
  {
    SocketPair pair;
    ACE_SOCK_Stream stream = pair.Local();
    EXPECT_EQ(client.SendIndexSrvQuery(stream, "", ""), -1);
    EXPECT_EQ(client.SendIndexSrvQuery(stream, "GET x\n\n", "GET x\n\n"), 0);
    char got[16] = {};
    EXPECT_EQ(recv(pair.remote(), got, sizeof(got), 0), 7);
    EXPECT_STREQ(got, "GET x\n\n");
  }
  {
    SocketPair pair;
    pair.CloseRemote();
    testsupport::LogCapture log;
    ACE_SOCK_Stream stream = pair.Local();
    EXPECT_EQ(client.SendIndexSrvQuery(stream, "GET x\n\n", "GET x\n\n"), -1);
    EXPECT_EQ(log.Count("Send index query string failed!\n"), 1);
  }
}

// ---------------------------------------------------------------------------
// Whole queries against HTTP servers on 127.0.0.1

TEST_F(IndexClientTest, QueryFallsBackThroughTheIndexHosts) {
  struct Case {
    const char* name;
    int listening;  // 0 main, 1 backup, 2 third; the others refuse
    uint8_t answered;
    const char* host;
  };
  const Case cases[] = {
      {"main answers", 0, 1, kMainHost},
      {"backup answers: its host text is sent", 1, 2, kBackupHost},
      {"third answers: the main host text is sent", 2, 3, kMainHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_TSList.clear();
    reports_.clear();
    answered_.clear();
    RefusingPort refusing;
    OneShotHttpServer server(kHeader + "x;00;10.0.0.1;8000;10.0.0.2;8001;\r\n");
    const ACE_INET_Addr* slots[3] = {refusing.Address(), refusing.Address(), refusing.Address()};
    slots[c.listening] = server.Address();
    auto client = MakeClient();
    client->UseIndexAddressesForTesting(slots[0], slots[1], slots[2]);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(WaitForReport(*client));
    client.reset();
    EXPECT_EQ(answered_, (std::vector<int>{c.answered}));
    EXPECT_EQ(server.Request(), CIndexClient::BuildQueryRequest("grp", "usr", kStoredPasswd, c.host));
    EXPECT_EQ(reports_, (std::vector<Report>{{"00", "10.0.0.1", "8000"}}));
    EXPECT_EQ(g_TSList, (ServerList{{0, "10.0.0.1:8000"}, {1, "10.0.0.2:8001"}}));
  }
}

TEST_F(IndexClientTest, FailedQueriesReportOnceWithEmptyOutcome) {
  // Nobody listens anywhere, and the third host was never set.
  {
    RefusingPort refusing;
    auto client = MakeClient();
    client->UseIndexAddressesForTesting(refusing.Address(), refusing.Address(), nullptr);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(WaitForReport(*client));
    client.reset();
    EXPECT_EQ(reports_, (std::vector<Report>{{"", "", ""}}));
  }
  // The server closes without an answer.
  {
    reports_.clear();
    OneShotHttpServer server("");
    auto client = MakeClient();
    client->UseIndexAddressesForTesting(server.Address(), nullptr, nullptr);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(WaitForReport(*client));
    client.reset();
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(reports_, (std::vector<Report>{{"", "", ""}}));
  }
  EXPECT_TRUE(g_TSList.empty());
}

TEST_F(IndexClientTest, AnswerNamesTheHostsOfTheGroupsServers) {
  // The client believes these servers' messages (they are its server
  // hosts), whichever of them it logs in to.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"two servers", "x;00;10.0.0.1;8000;host.example;8001;", {"10.0.0.1", "host.example"}},
      {"a host without a port ends the list", "x;00;10.0.0.1;8000;10.0.0.3;", {"10.0.0.1"}},
      {"a refusal names none", "x;05;10.0.0.1;8000;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_TSList.clear();
    CIndexClient client(nullptr, kMainHost, kBackupHost, 5);
    ASSERT_EQ(client.ParseIndexSrvQueryResult(kHeader + c.body, 0), 0);
    EXPECT_EQ(client.AnsweredHosts(), c.hosts);
  }
  const std::vector<uint32_t> expected = {inet_addr("10.0.0.1"), inet_addr("10.0.0.2")};
  EXPECT_EQ(CIndexClient::NumericAddresses({"10.0.0.1", "", "0.0.0.0", "300.1.1.1", "host.example", "10.0.0.2"}), expected);
}

TEST_F(IndexClientTest, ListedServerIsUsedWithoutContactingTheIndexServer) {
  g_TSList = {{0, "h:1"}};
  OneShotHttpServer server(kHeader + "x;00;other;2;");
  auto client = MakeClient();
  client->UseIndexAddressesForTesting(server.Address(), server.Address(), server.Address());
  ASSERT_EQ(client->StartQueryThread(), 0);
  EXPECT_EQ(client->StartQueryThread(), -1);  // one query per object
  ASSERT_TRUE(WaitForReport(*client));
  client.reset();
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_EQ(reports_, (std::vector<Report>{{"00", "h", "1"}}));
  EXPECT_TRUE(g_TSList.empty());
}

TEST_F(IndexClientTest, LoggedRequestLeavesThePasswordOut) {
  { CIndexClient registers(nullptr, kMainHost, kBackupHost, 5); }
  const int cat = GetLogManager()->FindCategory("IndexClient");
  ASSERT_GE(cat, 0);
  GetLogManager()->SetLevel(static_cast<uint8_t>(cat), TRACE);
  testsupport::LogCapture log;
  OneShotHttpServer server(kHeader + "x;00;h;1;");
  auto client = MakeClient();
  client->UseIndexAddressesForTesting(server.Address(), nullptr, nullptr);
  ASSERT_EQ(client->StartQueryThread(), 0);
  ASSERT_TRUE(WaitForReport(*client));
  client.reset();
  GetLogManager()->SetLevel(static_cast<uint8_t>(cat), VXLog::kDefaultLevel);

  // The server got the password; the log line shows the request without it.
  EXPECT_NE(server.Request().find("passwd=\x01" "s3cret "), std::string::npos);
  const std::string expected =
      "Now sending query str:\"" + CIndexClient::BuildQueryRequest("grp", "usr", "", kMainHost) + "\"\n";
  EXPECT_EQ(log.Count(expected), 1) << log.All();
  EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << log.All();
}

// ---------------------------------------------------------------------------
// Name look-ups on the worker

// The third index host, "third.index.test", as UserKey3 holds it: every
// character one code up.
const char kThirdHostKey[] = "UserKey3=uijse/joefy/uftu\n";

class IndexLookupTest : public IndexClientTest {
 protected:
  void SetUp() override {
    if (!testsupport::PrivateResolver::ok) SKIP_WITHOUT_ROOT("the resolver is pointed at a stand-in");
    IndexClientTest::SetUp();
    config_ = std::make_unique<CClientConfigFile>(dir_.write("third.conf", kThirdHostKey).c_str(), nullptr, -1,
                                                  "grp", "usr", kStoredPasswd, true);
  }

  // A client with the time-out given whose reports, and news that no query
  // could start, are counted.
  std::unique_ptr<CIndexClient> MakeLookingClient(int timeOutSec) {
    auto client = std::make_unique<CIndexClient>(nullptr, kMainHost, kBackupHost, timeOutSec);
    client->UseWithoutOwnerForTesting(
        config_.get(), [this](const char* code, const char* ip, const char* port) { reports_.push_back({code, ip, port}); },
        [this] { ++notStarted_; });
    return client;
  }

  int notStarted_ = 0;
};

// The index hosts are looked up on the worker, all at once and for one
// time-out at most, however long the name server keeps them waiting. Each
// that failed is logged as before; only when all three failed does no query
// go out (the client then retries later), else the query goes on without
// the ones that failed.
TEST_F(IndexLookupTest, IndexHostsAreLookedUpOnTheWorkerForOneTimeOut) {
  struct Case {
    const char* name;
    bool mainAnswered;  // meshwave-index1 names 127.0.0.1, where nothing listens on port 80
    int notStarted;
    std::vector<Report> reports;
    int failedLines;
  };
  const Case cases[] = {
      {"no index host answers", false, 1, {}, 2},
      {"the main index host answers", true, 0, {{"", "", ""}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    notStarted_ = 0;
    NameServerStandIn names(NameServerStandIn::Unknown::kSilent);
    ASSERT_TRUE(names.bound());
    if (c.mainAnswered) names.Answer("meshwave-index1", "127.0.0.1");
    testsupport::LogCapture log;
    auto client = MakeLookingClient(1);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(WaitForReport(*client));
    client.reset();
    EXPECT_EQ(notStarted_, c.notStarted);
    EXPECT_EQ(reports_, c.reports);
    for (const char* host : {"meshwave-index1", "meshwave-index2", "third.index.test"})
      EXPECT_EQ(names.Queries(host), 1) << host;
    const std::string timedOut = std::to_string(ETIMEDOUT);
    EXPECT_EQ(log.Count("m_IndexSrvAddress.set failed! error: " + timedOut + "\n"), c.failedLines) << log.All();
    EXPECT_EQ(log.Count("m_IndexSrvAddress.set failed! error: " + timedOut + ", try:third.index.test\n"), 1);
  }
}

// Of the servers an answer names, only the one to log in to is looked up
// (on the worker); the others are server hosts only by their addresses.
TEST_F(IndexLookupTest, OnlyTheServerToLogInToIsLookedUp) {
  struct Case {
    const char* name;
    ServerList listed;  // g_TSList before the query
    std::string answer;  // the index server's, when nothing is listed
    Report report;
    const char* address;
  };
  const Case cases[] = {
      {"a listed server by name", {{0, "relay.index.test:19000"}}, "", {"00", "relay.index.test", "19000"},
       "10.9.8.7"},
      {"an answer naming its server by name", {},
       "x;00;relay.index.test;19000;other.index.test;19001;10.0.0.5;19002;", {"00", "relay.index.test", "19000"},
       "10.9.8.7"},
      {"a name the name server does not know", {{0, "unknown.index.test:1"}}, "", {"00", "unknown.index.test", "1"},
       "0.0.0.0"},
      {"a server by its address", {}, "x;00;10.0.0.5;19002;other.index.test;19001;", {"00", "10.0.0.5", "19002"},
       "10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    g_TSList = c.listed;
    NameServerStandIn names;
    ASSERT_TRUE(names.bound());
    names.Answer("relay.index.test", "10.9.8.7");
    OneShotHttpServer server(kHeader + c.answer);
    auto client = MakeLookingClient(5);
    client->UseIndexAddressesForTesting(server.Address(), nullptr, nullptr);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(WaitForReport(*client));
    EXPECT_EQ(reports_, (std::vector<Report>{c.report}));
    EXPECT_EQ(client->ServerAddress(), c.address);
    EXPECT_EQ(names.Queries("other.index.test"), 0);
    g_TSList.clear();
  }
}

// Deleting the client while a look-up hangs returns at once, and no report
// follows: neither the index hosts' look-ups nor the server's hold it.
TEST_F(IndexLookupTest, DeletingTheClientAbandonsItsLookUps) {
  struct Case {
    const char* name;
    ServerList listed;
    const char* asked;
  };
  const Case cases[] = {
      {"looking up the index hosts", {}, "meshwave-index1"},
      {"looking up the server named", {{0, "relay.index.test:19000"}}, "relay.index.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    g_TSList = c.listed;
    NameServerStandIn names(NameServerStandIn::Unknown::kSilent);
    ASSERT_TRUE(names.bound());
    auto client = MakeLookingClient(60);
    ASSERT_EQ(client->StartQueryThread(), 0);
    ASSERT_TRUE(names.WaitForQuery(c.asked));
    // Nothing to release: a client that waits for the resolver is freed by
    // the resolver's time-out.
    EXPECT_TRUE(DeletedInTime(client, [] {})) << "the destructor waited for the resolver";
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(notStarted_, 0);
    g_TSList.clear();
  }
}

// ---------------------------------------------------------------------------
// The bound of a whole query, and abandoning one

// A server that sends one byte per time-out keeps every single receive
// alive; the query as a whole still ends after kQueryTimeOuts time-outs of
// the project clock, with what arrived by then as its (useless) answer. The
// time-out is long, so that only that bound can end the query in time. Each
// byte comes a millisecond before the time-out of the wait that follows the
// byte before, however late the worker starts that wait.
TEST_F(IndexClientTest, TricklingServerCannotKeepTheQueryAlive) {
  constexpr int kTimeOutSec = 60;
  testsupport::ManualClock clock;
  HeldConnectionServer server;
  auto client = std::make_unique<CIndexClient>(nullptr, kMainHost, kBackupHost, kTimeOutSec);
  client->UseWithoutOwnerForTesting(config_.get(), [this](const char* code, const char* ip, const char* port) {
    reports_.push_back({code, ip, port});
  });
  client->UseIndexAddressesForTesting(server.Address(), nullptr, nullptr);
  ASSERT_EQ(client->StartQueryThread(), 0);
  ASSERT_TRUE(server.AcceptRequest());
  // Twice as many time-outs as the bound allows, one byte each. Within the
  // bound every byte must be taken; past it the client may already have hung
  // up, and a refused byte is then the outcome sought, not a fault.
  for (int i = 0; i < 2 * CIndexClient::kQueryTimeOuts; ++i) {
    const bool sent = server.SendByte();
    if (i < CIndexClient::kQueryTimeOuts) ASSERT_TRUE(sent) << "byte " << i;
    if (!sent) break;
    clock.advanceMs(kTimeOutSec * 1000 - 1);
  }
  const bool reported = WaitForReport(*client);
  server.Close();  // lets an unbounded query end, so that the test does
  client.reset();
  ASSERT_TRUE(reported) << "the query still waits on the trickling server";
  EXPECT_EQ(reports_, (std::vector<Report>{{"", "", ""}}));
}

// Deleting the client abandons its query at once, wherever it waits: no
// report follows, and the destructor does not wait out the time-out.
TEST_F(IndexClientTest, DeletingTheClientAbandonsItsQuery) {
  constexpr int kTimeOutSec = 60;
  struct Case {
    const char* name;
    bool answerConnect;  // else the connect stays pending
  };
  const Case cases[] = {{"waiting for the answer", true}, {"waiting for the connection", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    HeldConnectionServer server;
    // A full accept queue leaves a further connect pending (its SYN is
    // dropped): the listener takes one connection that nobody accepts.
    int filler = -1;
    if (!c.answerConnect) {
      filler = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(server.Address()->get_port_number());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    }
    auto client = std::make_unique<CIndexClient>(nullptr, kMainHost, kBackupHost, kTimeOutSec);
    client->UseWithoutOwnerForTesting(config_.get(), [this](const char* code, const char* ip, const char* port) {
      reports_.push_back({code, ip, port});
    });
    client->UseIndexAddressesForTesting(server.Address(), nullptr, nullptr);
    ASSERT_EQ(client->StartQueryThread(), 0);
    if (c.answerConnect) ASSERT_TRUE(server.AcceptRequest());

    const bool deletedInTime = DeletedInTime(client, [&] {
      server.Close();
      server.StopListening();
      if (filler >= 0) close(filler);
    });
    EXPECT_TRUE(deletedInTime) << "the destructor waited for the network";
    EXPECT_TRUE(reports_.empty());
  }
}

}  // namespace
