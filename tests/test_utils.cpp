/*
 * Unit tests for the shared utility layer: result and message texts, string and number helpers,
 * network and host helpers, the IPMaskPair type, the CVXTailQ queue and the hashlittle hash. Tests
 * on the message texts share process-wide state, so the ResultTextTest fixture clears the
 * installed message configuration and the cached result texts before and after each test. Expected
 * GBK bytes come from iconv rather than from literals, so they check the code's own tables
 * independently. Tests that need a machine with no outside network run their body in a forked
 * child inside a fresh network namespace, get the answer back through a pipe, and skip when the
 * namespace cannot be created.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CConfigFile.h"
#include "CMD5.h"
#include "TestSupport.h"
#include "Utils.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

// UTF-8 text converted to GBK by the C library, independently of the tables.
bool ToGbk(const std::string& utf8, std::string* gbk) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> in(utf8.begin(), utf8.end());
  // GBK output never needs more bytes than the UTF-8 input: four CJK characters take 12 UTF-8
  // bytes but 8 GBK bytes. The factor of two plus 8 is a generous margin on top of that.
  std::vector<char> out(utf8.size() * 2 + 8);
  char* inp = in.data();
  char* outp = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  // A single call converts the whole text. A character with no GBK form, or a bad sequence,
  // returns (size_t)-1, and the caller then skips the test.
  const size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return false;
  // The converted bytes run from the start of the buffer up to where iconv left outp.
  gbk->assign(out.data(), outp);
  return true;
}

// Turns the out-parameter of LoginResultText into a return value so that one expression can
// compare it; IndexText below does the same for IndexResultText.
std::string LoginText(const char* code) {
  std::string text;
  LoginResultText(code, text);
  return text;
}

std::string IndexText(const char* code) {
  std::string text;
  IndexResultText(code, text);
  return text;
}

// Runs `body` in a child process inside a new, empty network namespace (no
// eth0, no routes: nothing can leave the machine). `setup` is a shell command
// run there first. Returns false (with the reason in *out) when the namespace
// or the set-up cannot be had here.
bool RunInFreshNetns(const std::string& setup, const std::function<std::string()>& body, std::string* out) {
  // The pipe carries one string from the child to the parent. An "OK:" prefix means the body ran;
  // "SKIP:" means it did not, followed by the reason.
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    // The new namespace belongs only to the child, so the test process keeps its own network.
    // Without the needed privilege unshare fails, and the test is skipped rather than failed.
    if (unshare(CLONE_NEWNET) != 0) {
      result = "SKIP: no network namespace";
    } else if (!setup.empty() && system((setup + " >/dev/null 2>&1").c_str()) != 0) {
      result = "SKIP: set-up failed: " + setup;
    } else {
      result = "OK:" + body();
    }
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    close(fds[1]);
    // _exit leaves without running atexit handlers or static destructors, so the forked copy
    // neither tears down gtest state nor flushes stdio buffers it inherited from the parent.
    _exit(0);
  }
  // The parent closes its own write end; otherwise read would never see end-of-file once the child
  // exits.
  close(fds[1]);
  std::string result;
  char buf[512];
  pollfd pfd{fds[0], POLLIN, 0};
  // Bounded: a child that hangs (it should not) is killed after 30 s.
  for (;;) {
    // A zero return (no data for 30 s) or an error kills the child and ends the read. The timeout
    // starts again for each chunk that arrives.
    int r = poll(&pfd, 1, 30000);
    if (r <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  // waitpid reaps the child, including one killed above, so no zombie is left behind.
  waitpid(pid, &status, 0);
  // An empty or cut-short result fails this prefix test and becomes "child failed". A "SKIP: no
  // network namespace" text is passed back unchanged as the skip reason.
  if (result.compare(0, 3, "OK:") != 0) {
    *out = result.empty() ? "child failed" : result;
    return false;
  }
  *out = result.substr(3);
  return true;
}

// ---------------------------------------------------------------------------
// Result-text tables and "KERNEL" texts

class ResultTextTest : public testing::Test {
 protected:
  // Resetting in both SetUp and TearDown means each test starts from the initial texts, and no
  // configuration installed here reaches a later test.
  void SetUp() override {
    ReplaceMsgTextConfig(nullptr);
    ResetResultMessages();
  }
  void TearDown() override {
    ReplaceMsgTextConfig(nullptr);
    ResetResultMessages();
  }

  // Each call writes a new file (msg0.conf, msg1.conf, and so on), so a second install never
  // rewrites the file of a first. release() hands the object to ReplaceMsgTextConfig.
  void InstallTexts(const std::string& content) {
    auto config = std::make_unique<CConfigFile>(dir_.write("msg" + std::to_string(n_++) + ".conf", content).c_str());
    config->LoadConfig();
    ReplaceMsgTextConfig(config.release());
  }

  // Holds the written configuration files for the lifetime of the test; n_ numbers them.
  testsupport::TempDir dir_;
  int n_ = 0;
};

struct CodeCase {
  const char* code;
  const char* expected;
};

// Only the first two characters select the text, so "11xyz" reads as "11". A code shorter than two
// characters, an empty or null code, or an unlisted code all get the fallback text.
TEST_F(ResultTextTest, LoginCodesMatchOnTheirFirstTwoCharacters) {
  const CodeCase cases[] = {
      {"00", "Normal"},
      {"11", "Beyond Max Member Number"},
      {"11xyz", "Beyond Max Member Number"},
      {"50", "User Login Already"},
      {"56", "Your group is not allowed in this server, try other;"},
      {"5", "Unknow error"},
      {"", "Unknow error"},
      {nullptr, "Unknow error"},
      {"77", "Unknow error"},
      {"99", "Unknow error"},
      {"1", "Unknow error"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "(null)");
    EXPECT_EQ(LoginText(c.code), c.expected);
  }
}

TEST_F(ResultTextTest, InitialChineseTextsAreGbkEncoded) {
  struct GbkCase {
    bool login;
    const char* code;
    const char* utf8;
  };
  const GbkCase cases[] = {
      {true, "01", "密码错误"},
      {true, "02", "组名未开通"},
      {false, "00", "正常"},
      {false, "01", "用户名或密码错误!"},
      {false, "02", "您所在的组没有可用服务器!"},
  };
  for (const GbkCase& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::string gbk;
    // GTEST_SKIP returns from the whole test, not just from this iteration.
    if (!ToGbk(c.utf8, &gbk)) GTEST_SKIP() << "no GBK converter in this C library";
    EXPECT_EQ(c.login ? LoginText(c.code) : IndexText(c.code), gbk);
  }
}

// Installing even an empty configuration replaces the login and index texts with configured
// defaults. The index "00" text keeps its initial GBK form, as the last check shows.
TEST_F(ResultTextTest, TextsAreReplacedOnceTheMessageConfigurationExists) {
  const std::string initialIndex01 = IndexText("01");
  EXPECT_NE(initialIndex01, "Wrong username or password!");

  InstallTexts("");
  const CodeCase login[] = {
      {"01", "Wrong username or password!"},     {"02", "Group is unavailable now!"},
      {"11", "Beyond max online member number!"}, {"99", "Unknow error!"},
      {"42", "Unknow error!"},                    {"50", "User Login Already"},
      {"00", "Normal"},
  };
  for (const CodeCase& c : login) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(LoginText(c.code), c.expected);
  }
  const CodeCase index[] = {
      {"01", "Wrong username or password!"},
      {"02", "No available server for your group!"},
      {"03", "Unknow error!"},
  };
  for (const CodeCase& c : index) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IndexText(c.code), c.expected);
  }
  std::string normal;
  if (ToGbk("正常", &normal)) EXPECT_EQ(IndexText("00"), normal);
}

// Only keys under [KERNEL] count: the same key written before the section header is ignored.
// Spaces around "=" are dropped, and "%s" stays literal. Login "02" reads a key not set here, so
// it keeps its default.
TEST_F(ResultTextTest, KernelSectionTextsReplaceTheDefaults) {
  InstallTexts(
      "ErrorMsgWrongPasswd=not in KERNEL\n"
      "[KERNEL]\n"
      "ErrorMsgWrongPasswd = Bad credentials %s\n"
      "ErrorMsgNoAvailableServer=Nothing free\n");
  EXPECT_EQ(LoginText("01"), "Bad credentials %s");
  EXPECT_EQ(IndexText("01"), "Bad credentials %s");
  EXPECT_EQ(IndexText("02"), "Nothing free");
  EXPECT_EQ(LoginText("02"), "Group is unavailable now!");
}

// The 200-character value keeps only its first 127 characters. The unknown code "zz" and a null
// index code both land on ErrorMsgUnknownError.
TEST_F(ResultTextTest, LongKernelTextIsCutTo127Characters) {
  const std::string text(200, 'T');
  InstallTexts("[KERNEL]\nErrorMsgUnknownError=" + text + "\n");
  EXPECT_EQ(LoginText("zz"), text.substr(0, 127));
  EXPECT_EQ(IndexText(nullptr), text.substr(0, 127));
}

// After the first lookup the texts are fixed: a later install changes the configuration but not
// the texts. Only ResetResultMessages allows a second replacement, as the concurrent test uses.
TEST_F(ResultTextTest, ReplacementHappensOnlyOnce) {
  InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=first\n");
  EXPECT_EQ(LoginText("01"), "first");
  InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=second\n");
  EXPECT_EQ(LoginText("01"), "first");
  EXPECT_EQ(IndexText("01"), "first");
}

// Both result lookups may be the first at the same moment, one on the loop
// thread and one on the index worker: every caller must get a whole,
// replaced text.
TEST_F(ResultTextTest, ConcurrentFirstLookupsSeeTheReplacedTexts) {
  // 127 characters is the longest text that survives the cut, so a partly copied text shows up as
  // a mismatch.
  const std::string custom(127, 'c');
  for (int round = 0; round < 30; round++) {
    // Resetting each round makes all 30 rounds race on a first lookup again.
    ResetResultMessages();
    InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=" + custom + "\n");
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        // Busy-waiting on go lets all eight threads start their lookups at nearly the same moment.
        while (!go.load()) {
        }
        // Odd threads take the index path and even ones the login path, so both first-lookup paths
        // race against each other.
        const std::string text = (t % 2) ? IndexText("01") : LoginText("01");
        if (text != custom) bad++;
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
  }
}

// Keys are read only from [KERNEL], so "LoginSucc=outside" is ignored. An empty or null key
// returns the default, and a null default returns an empty text.
TEST_F(ResultTextTest, GetConfigTextDefaultsAndKernelLookup) {
  EXPECT_EQ(GetConfigText("LoginSucc", "Login Success!"), "Login Success!");
  EXPECT_EQ(GetConfigText("LoginSucc", nullptr), "");
  InstallTexts("LoginSucc=outside\n[KERNEL]\nLoginFailed=Nope\n");
  EXPECT_EQ(GetConfigText("LoginFailed", "Login failed!"), "Nope");
  EXPECT_EQ(GetConfigText("LoginSucc", "Login Success!"), "Login Success!");
  EXPECT_EQ(GetConfigText("", "dflt"), "dflt");
  EXPECT_EQ(GetConfigText(nullptr, "dflt"), "dflt");
  // A null default is a default, not a required key: nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetConfigText("IndexServerUnknownError", nullptr), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The default was stored under section "KERNEL".
  std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
  // Reading the name "KERNELLoginSucc" with no section shows that a stored entry is keyed by
  // section name followed by key.
  EXPECT_EQ(g_MsgTextConfig->GetString("KERNELLoginSucc", "x"), "Login Success!");
}

// Lookups store defaults in the shared map; from several threads at once,
// racing for the same keys, they must neither corrupt it nor lose a default.
TEST_F(ResultTextTest, ConcurrentConfigTextLookupsAreSerialised) {
  // Each thread visits the keys in its own order, k((i·7 + t·1237) mod 3000). Because 7 and 3000
  // share no factor, every thread still touches all 3000 keys: thread 1 starts at k1237, then
  // k1244.
  constexpr int kKeys = 3000;
  InstallTexts("");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kKeys; i++) {
        const std::string key = "k" + std::to_string((i * 7 + t * 1237) % kKeys);
        GetConfigText(key.c_str(), key.c_str());
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
  for (int i = 0; i < kKeys; i++) {
    const std::string key = "k" + std::to_string(i);
    // Every key must survive with its own name as the value stored in section "KERNEL".
    ASSERT_EQ(g_MsgTextConfig->GetString(key.c_str(), "lost", "KERNEL"), key);
  }
}

// ---------------------------------------------------------------------------
// Strings and numbers

TEST(ReplaceAll, Cases) {
  struct Case {
    const char* text;
    const char* search;
    const char* replacement;
    const char* expected;
  };
  // Matches are replaced left to right without overlap, and the scan goes on after the inserted
  // text. So "aa" with a→aa gives "aaaa" rather than looping, "xxx" with xx→y gives "yx", and an
  // empty search changes nothing.
  const Case cases[] = {
      {"aa", "a", "aa", "aaaa"},
      {"abc", "", "x", "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"xxx", "xx", "y", "yx"},
      {"hello", "l", "", "heo"},
      {"&amp;amp;", "&amp;", "&", "&amp;"},
      {"", "a", "b", ""},
      {"abab", "ab", "ab", "abab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    ReplaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected);
  }
}

// Only ASCII letters change; bytes at or above 0x80, such as C3 A9 and C9, stay as they are. Null
// pointers are accepted without effect.
TEST(CaseConversion, AsciiOnlyAndNullSafe) {
  std::string s = "Mixed Case 123 \xC3\xA9";
  StrToUpper(s);
  EXPECT_EQ(s, "MIXED CASE 123 \xC3\xA9");
  StrToLower(s);
  EXPECT_EQ(s, "mixed case 123 \xC3\xA9");

  char c1[] = "GroupA\xC9";
  CStrToLower(c1);
  EXPECT_STREQ(c1, "groupa\xC9");
  CStrToUpper(c1);
  EXPECT_STREQ(c1, "GROUPA\xC9");
  CStrToLower(nullptr);
  CStrToUpper(nullptr);
  char empty[] = "";
  CStrToLower(empty);
  EXPECT_STREQ(empty, "");
}

// Every byte value moves by amount modulo 256. With 1000, byte 30 becomes (30 + 1000) & 0xFF = 6.
// INT_MIN + 1 is used so that negating it for the way back cannot overflow.
TEST(ShiftStringBytes, WrapsModulo256AndRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (int amount : {1, -1, 3, 127, -128, 255, 256, 1000, INT_MIN + 1}) {
    SCOPED_TRACE(amount);
    std::string s = all;
    ShiftStringBytes(s, amount);
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(static_cast<unsigned char>(s[i]), static_cast<unsigned char>((i + amount) & 0xFF)) << i;
    }
    ShiftStringBytes(s, -amount);
    EXPECT_EQ(s, all);
  }
}

TEST(InternetChecksum, Ipv4HeaderChecksums) {
  // 20-byte IPv4 header whose checksum field (bytes 10-11) is b8 61.
  const unsigned char header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // At an odd address too: words are read as they lie in memory.
  for (size_t offset : {0, 1}) {
    SCOPED_TRACE(offset);
    std::vector<unsigned char> buf(offset + sizeof(header));
    memcpy(buf.data() + offset, header, sizeof(header));
    unsigned char* h = buf.data() + offset;
    // The count is in 16-bit words: 10 words cover the 20 bytes. Summed over a header that already
    // holds its correct checksum, the result is 0.
    EXPECT_EQ(InternetChecksum(h, 10), 0);

    // With the field zeroed, the computed value is copied back in memory order. Because words are
    // also read in memory order, the same bytes b8 61 come out on either byte order.
    h[10] = h[11] = 0;
    const uint16_t sum = InternetChecksum(h, 10);
    memcpy(h + 10, &sum, 2);
    EXPECT_EQ(h[10], 0xb8);
    EXPECT_EQ(h[11], 0x61);
    EXPECT_EQ(InternetChecksum(h, 10), 0);
  }
}

TEST(InternetChecksum, CarriesFoldBackIn) {
  const uint16_t twoCarries[] = {0xFFFF, 0x0001};  // 0x10000 folds to 0x0001
  // 0xFFFF + 0x0001 = 0x10000 folds to 0x0001, whose complement is 0xFFFE. A zero or negative
  // count sums nothing, giving ~0 = 0xFFFF.
  EXPECT_EQ(InternetChecksum(twoCarries, 2), 0xFFFE);
  const uint16_t one[] = {0x1234};
  EXPECT_EQ(InternetChecksum(one, 1), static_cast<uint16_t>(~0x1234));
  EXPECT_EQ(InternetChecksum(one, 0), 0xFFFF);
  EXPECT_EQ(InternetChecksum(one, -5), 0xFFFF);
  // A sum whose folded value carries once more: the ones are -0 in one's
  // complement, so the checksum is that of the single word 0x0001.
  std::vector<uint16_t> many(66533, 0xFFFF);
  many[0] = 0x0001;
  EXPECT_EQ(InternetChecksum(many.data(), static_cast<int>(many.size())), 0xFFFE);
}

// The result is 1 only when a is strictly newer; equal or older gives 0. Positions compare as
// numbers, so 1.10 beats 1.9, and missing positions count as 0, so 3.3 equals 3.3.0. A null a
// gives 0, and the 11-digit position exceeds 2147483646.
TEST(CompareVersion, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"3.4.0", "3.3.10", 1},
      {"3.3.10", "3.4.0", 0},
      {"3.3", "3.3.0", 0},
      {"3.3.0", "3.3", 0},
      {"3.3.1", "3.3", 1},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", 0},
      {"10", "9", 1},
      {"2.0", "10", 0},
      {"1.0.9", "0.9.9", 1},
      {"x.1", "0.0", 1},
      {"1.x2", "1.1", 0},
      {"", "", 0},
      {"1", "", 1},
      {nullptr, "0.1", 0},
      {"99999999999.0", "2147483646.9", 1},
      // More positions than a weight of ten per position could count.
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", 1},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", "0.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + c.b);
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected);
    // The repeated call must give the same answer once the pair is cached.
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected);  // answered again, from the cache
  }
}

// The cache must tell pairs apart that glue to the same text.
TEST(CompareVersion, CacheDistinguishesPairsWithTheSameConcatenation) {
  // "1" with "2" and "12" with "" both glue to "12" but answer 0 and 1; "3.4" with "0.1" and "3."
  // with "40.1" both glue to "3.40.1".
  EXPECT_EQ(CompareVersion("1", "2"), 0);
  EXPECT_EQ(CompareVersion("12", ""), 1);
  EXPECT_EQ(CompareVersion("3.4", "0.1"), 1);
  EXPECT_EQ(CompareVersion("3.", "40.1"), 0);
}

TEST(SplitVersion, Cases) {
  // Empty positions become 0 and characters after the digits are dropped. The empty text gives
  // {0}, a trailing dot adds a 0, a value too large clamps to INT_MAX, and null gives an empty
  // vector.
  EXPECT_EQ(SplitVersion("3.4.0"), (std::vector<int>{3, 4, 0}));
  EXPECT_EQ(SplitVersion("3..4"), (std::vector<int>{3, 0, 4}));
  EXPECT_EQ(SplitVersion("1a.2b"), (std::vector<int>{1, 2}));
  EXPECT_EQ(SplitVersion(""), (std::vector<int>{0}));
  EXPECT_EQ(SplitVersion("7."), (std::vector<int>{7, 0}));
  EXPECT_EQ(SplitVersion("99999999999999999999"), (std::vector<int>{INT_MAX}));
  EXPECT_TRUE(SplitVersion(nullptr).empty());
}

// ---------------------------------------------------------------------------
// Network and host

TEST(ResolveHostToIp, TextsThatNeedNoResolution) {
  const char* dotted = "10.0.0.1";
  // EXPECT_EQ on two const char* compares pointers, so a dotted address or a name starting with a
  // digit comes back as the very same pointer, unresolved.
  EXPECT_EQ(ResolveHostToIp(dotted), dotted);
  const char* digitFirst = "1host.example";
  EXPECT_EQ(ResolveHostToIp(digitFirst), digitFirst);
  EXPECT_STREQ(ResolveHostToIp(""), "0.0.0.0");
  EXPECT_STREQ(ResolveHostToIp(nullptr), "0.0.0.0");
}

// Relies on the hosts file mapping localhost to 127.0.0.1.
TEST(ResolveHostToIp, NameFromTheHostsFile) { EXPECT_STREQ(ResolveHostToIp("localhost"), "127.0.0.1"); }

TEST(ResolveHostToIp, UnresolvableNameGivesZeros) {
  // In an empty network namespace no query can leave the machine.
  std::string out;
  // With no set-up command, the child's answer is the address text sent back through the pipe.
  if (!RunInFreshNetns("", [] { return std::string(ResolveHostToIp("meshwave-no-such-host.invalid")); }, &out))
    GTEST_SKIP() << out;
  EXPECT_EQ(out, "0.0.0.0");
}

TEST(IsPrivateLanAddress, Cases) {
  struct Case {
    const char* ip;
    int expected;
  };
  const Case cases[] = {
      {"10.0.0.0", 0},    {"10.255.255.255", 0}, {"10.1.2.3", 1},     {"10.0.0.1", 1},
      {"10.255.255.254", 1}, {"172.16.0.0", 1},  {"172.31.0.1", 1},   {"172.31.255.255", 1},
      {"172.15.255.255", 0}, {"172.32.0.1", 0},  {"192.168.1.1", 0},  {"11.0.0.1", 0},
      {"9.255.255.255", 0},  {"0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // inet_addr gives the address in network order. The cases show 10.x counts except its first
    // and last address, 172.16 to 172.31 counts including both ends, and 192.168.x does not.
    EXPECT_EQ(IsPrivateLanAddress(inet_addr(c.ip)), c.expected);
  }
}

// 96 upper-case hex digits followed by six colon-separated upper-case hex pairs: 96 + 17 = 113
// characters.
const std::regex kMachineIdPattern("[0-9A-F]{96}[0-9A-F]{2}(:[0-9A-F]{2}){5}");

TEST(GetMachineId, FormatAndStableOnEveryCore) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::set<std::string> ids;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &original)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // A CPU the process may not be pinned to is skipped; the original affinity is restored after
    // the loop.
    if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
    std::string id;
    GetMachineId(id);
    EXPECT_TRUE(std::regex_match(id, kMachineIdPattern)) << id;
    EXPECT_EQ(id.size(), 96u + 17u);
    ids.insert(id);
  }
  sched_setaffinity(0, sizeof(original), &original);
  // The identifier (and the login digest made from it) must not depend on
  // the core the calling thread happens to run on.
  EXPECT_EQ(ids.size(), 1u);
}

TEST(GetMachineId, NoEth0GivesZeroHardwareAddress) {
  std::string host;
  GetMachineId(host);
  std::string out;
  if (!RunInFreshNetns("", [] {
        std::string id;
        GetMachineId(id);
        return id;
      }, &out))
    GTEST_SKIP() << out;
  // In the empty namespace there is no eth0, so the hardware part is all zeros, while the 96-digit
  // part must equal the host's.
  ASSERT_EQ(out.size(), 96u + 17u);
  EXPECT_EQ(out.substr(96), "00:00:00:00:00:00");
  EXPECT_EQ(out.substr(0, 96), host.substr(0, 96));
}

TEST(GetMachineId, Eth0HardwareAddressInUpperCaseHex) {
  std::string out;
  // Creates a veth pair whose eth0 end has a lower-case address; the identifier must show it in
  // upper case. Without the privilege to add links, the set-up fails and the test skips.
  if (!RunInFreshNetns("ip link add eth0 address 02:ab:0c:de:f0:19 type veth peer name mwpeer0", [] {
        std::string id;
        GetMachineId(id);
        return id;
      }, &out))
    GTEST_SKIP() << out;
  ASSERT_EQ(out.size(), 96u + 17u);
  EXPECT_EQ(out.substr(96), "02:AB:0C:DE:F0:19");
}

TEST(SaltedMd5Hex, DigestOfSaltFollowedByText) {
  for (const char* text : {"", "secret", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(text);
    char out[33];
    // Pre-filling with 'X' makes a missing terminator or a short write show up as a mismatch.
    memset(out, 'X', sizeof(out));
    ASSERT_EQ(SaltedMd5Hex(text, out), 32);
    const std::string salted = std::string("plvkd)(*&^%") + text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The reference digest is MD5, computed by OpenSSL, of the salt text followed by the input
    // text.
    ASSERT_EQ(EVP_Digest(salted.data(), salted.size(), digest, &len, EVP_md5(), nullptr), 1);
    char hex[33];
    // Each snprintf writes two hex digits and a NUL, which the next pair overwrites; the last NUL
    // lands in hex[32].
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(out, hex);
  }
  char out[33];
  // A null text digests like the empty text, and a null output buffer returns 0.
  SaltedMd5Hex(nullptr, out);
  char empty[33];
  SaltedMd5Hex("", empty);
  EXPECT_STREQ(out, empty);
  EXPECT_EQ(SaltedMd5Hex("x", nullptr), 0);
}

// ---------------------------------------------------------------------------
// IPMaskPair

TEST(IPMaskPair, ConstructionKeepsBothOrNeither) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* expectedIp;
    const char* expectedMask;
  };
  const Case cases[] = {
      {"10.1.0.2", "255.255.0.0", "10.1.0.2", "255.255.0.0"},
      {"10.1.0.2", "", "0.0.0.0", "0.0.0.0"},
      {"", "255.0.0.0", "0.0.0.0", "0.0.0.0"},
      {nullptr, "255.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"10.1.0.2", nullptr, "0.0.0.0", "0.0.0.0"},
      {nullptr, nullptr, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    IPMaskPair pair(c.ip, c.mask);
    EXPECT_STREQ(pair.GetIP(), c.expectedIp);
    EXPECT_STREQ(pair.GetSecondAddress(), c.expectedMask);
  }
}

TEST(IPMaskPair, EqualityAssignAndAddresses) {
  IPMaskPair a("10.1.0.2", "255.255.0.0");
  IPMaskPair b("10.1.0.2", "255.255.0.0");
  IPMaskPair c("10.1.0.2", "255.0.0.0");
  IPMaskPair d("10.1.0.3", "255.255.0.0");
  // Equality compares both the address and the mask. Assign copies both, and the Addr getters
  // return the inet_addr network-order value, which is 0 for a default pair.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_TRUE(a != c);

  IPMaskPair e;
  e.Assign(c);
  EXPECT_TRUE(e == c);
  EXPECT_EQ(a.GetIPAddr(), inet_addr("10.1.0.2"));
  EXPECT_EQ(a.GetMaskAddr(), inet_addr("255.255.0.0"));
  EXPECT_EQ(IPMaskPair().GetIPAddr(), 0u);
}

TEST(IPMaskPair, IsValidIP) {
  struct Case {
    const char* ip;
    bool valid;
  };
  // Valid means exactly four dotted parts, each 0 to 255, with nothing after them; a trailing
  // space fails.
  const Case cases[] = {{"10.1.0.2", true},  {"0.0.0.0", true},   {"255.255.255.255", true},
                        {"10.1.0", false},   {"300.1.1.1", false}, {"host", false},
                        {"10.1.0.2 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IPMaskPair(c.ip, "255.0.0.0").IsValidIP(), c.valid);
  }
}

// ---------------------------------------------------------------------------
// CVXTailQ

// Data pointers of the queue front to back, and back to front.
std::vector<int> Forward(const CVXTailQ& q) {
  // Forward walks First and Next. Backward walks Last and Prev and inserts each value at the
  // front, so with consistent links both give the same front-to-back vector.
  std::vector<int> v;
  for (CVXTailQEntry* e = q.First(); e != nullptr; e = q.Next(e)) v.push_back(*static_cast<int*>(q.GetData(e)));
  return v;
}
std::vector<int> Backward(const CVXTailQ& q) {
  std::vector<int> v;
  for (CVXTailQEntry* e = q.Last(); e != nullptr; e = q.Prev(e)) v.insert(v.begin(), *static_cast<int*>(q.GetData(e)));
  return v;
}

TEST(CVXTailQ, InsertMoveRemoveKeepBothDirectionsConsistent) {
  int v[5] = {0, 1, 2, 3, 4};
  CVXTailQ q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.First(), nullptr);
  EXPECT_EQ(q.Last(), nullptr);

  CVXTailQEntry* e1 = q.InsertTail(&v[1]);
  EXPECT_EQ(q.First(), e1);
  EXPECT_EQ(q.Last(), e1);
  CVXTailQEntry* e2 = q.InsertTail(&v[2]);
  CVXTailQEntry* e0 = q.InsertHead(&v[0]);
  CVXTailQEntry* e3 = q.InsertTail(&v[3]);
  EXPECT_EQ(q.Count(), 4);
  EXPECT_EQ(Forward(q), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Backward(q), Forward(q));
  EXPECT_EQ(q.Prev(e0), nullptr);
  EXPECT_EQ(q.Next(e3), nullptr);

  // MoveToHead and MoveToTail relink an entry and return 1; moving the current head to the head
  // still returns 1 and changes nothing.
  EXPECT_EQ(q.MoveToHead(e3), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(Backward(q), Forward(q));
  EXPECT_EQ(q.MoveToTail(e3), 1);
  EXPECT_EQ(q.MoveToTail(e0), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(Backward(q), Forward(q));
  EXPECT_EQ(q.MoveToHead(q.First()), 1);
  EXPECT_EQ(Forward(q), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(q.Count(), 4);

  // Removing the tail and then the head must update Last and First, as the next checks show.
  EXPECT_EQ(q.Remove(e0), 1);  // the last one
  EXPECT_EQ(q.Last(), e3);
  EXPECT_EQ(Backward(q), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Remove(e1), 1);  // the first one
  EXPECT_EQ(q.First(), e2);
  EXPECT_EQ(q.Remove(e2), 1);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.Remove(e3), 1);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Last(), nullptr);

  // Usable again after it ran empty.
  CVXTailQEntry* e4 = q.InsertHead(&v[4]);
  EXPECT_EQ(q.First(), e4);
  EXPECT_EQ(q.Last(), e4);
  EXPECT_EQ(q.SetData(e4, &v[2]), 1);
  EXPECT_EQ(q.GetData(e4), &v[2]);
  // The destructor frees the entry still queued (the leak checker watches).
}

TEST(CVXTailQ, NullArgumentsAreRefused) {
  CVXTailQ q;
  // A null data pointer is refused: nothing is queued and the count stays 0.
  EXPECT_EQ(q.InsertHead(nullptr), nullptr);
  EXPECT_EQ(q.InsertTail(nullptr), nullptr);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Remove(nullptr), 0);
  EXPECT_EQ(q.MoveToHead(nullptr), 0);
  EXPECT_EQ(q.MoveToTail(nullptr), 0);
  EXPECT_EQ(q.SetData(nullptr, &q), 0);
  EXPECT_EQ(q.GetData(nullptr), nullptr);
  EXPECT_EQ(q.Next(nullptr), nullptr);
  EXPECT_EQ(q.Prev(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// lookup3

// Copies `key` to a heap block of exactly its size at the given misalignment,
// so every read path of the hash runs and a read past the end is caught.
uint32_t HashAt(const std::string& key, size_t misalign, uint32_t initval) {
  // For the empty key with misalignment 0 this is new char[0], a valid block of zero size.
  std::unique_ptr<char[]> block(new char[misalign + key.size()]);
  char* start = block.get() + misalign;
  memcpy(start, key.data(), key.size());
  return hashlittle(start, key.size(), initval);
}

TEST(Hashlittle, PublishedValuesAtEveryAlignment) {
  struct Case {
    std::string key;
    uint32_t initval;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0xdeadbeefu},
      {"", 0xdeadbeefu, 0xbd5b7ddeu},
      {"Four score and seven years ago", 0, 0x17770551u},
      {"Four score and seven years ago", 1, 0xcd628161u},
  };
  for (const Case& c : cases) {
    for (size_t misalign = 0; misalign < 4; misalign++) {
      SCOPED_TRACE(c.key + " initval " + std::to_string(c.initval) + " misalign " + std::to_string(misalign));
      // The same key and initval must give the same hash at offsets 0 to 3.
      EXPECT_EQ(HashAt(c.key, misalign, c.initval), c.expected);
    }
  }
}

TEST(Hashlittle, ConsoleCommandSlots) {
  const std::pair<const char*, uint32_t> slots[] = {
      {"stat", 45}, {"path", 63}, {"ip", 23}, {"server", 19}, {"neighs", 18}};
  for (const auto& s : slots) {
    SCOPED_TRACE(s.first);
    // Each command name, hashed with initval 0 and reduced modulo 64, must land in the slot
    // listed.
    EXPECT_EQ(hashlittle(s.first, strlen(s.first), 0) % 64, s.second);
  }
}

// The 32-bit, 16-bit and byte read paths must agree for every tail length.
TEST(Hashlittle, ReadPathsAgreeForEveryLength) {
  std::string key;
  for (int len = 0; len <= 64; len++) {
    SCOPED_TRACE(len);
    const uint32_t aligned = HashAt(key, 0, 7);
    for (size_t misalign = 1; misalign < 4; misalign++) EXPECT_EQ(HashAt(key, misalign, 7), aligned);
    // The key grows one byte per round, each byte being (len·53 + 11) cut to a char, so lengths 0
    // to 64 are covered, every tail length of each block included.
    key += static_cast<char>(len * 53 + 11);
  }
}

}  // namespace
