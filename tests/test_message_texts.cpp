// The "KERNEL" message texts and the result-text tables of the login and
// index servers.
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CConfigFile.h"
#include "MessageTexts.h"
#include "TestSupport.h"

namespace {

// UTF-8 text converted to GBK by the C library, independently of the tables.
bool ToGbk(const std::string& utf8, std::string* gbk) {
  // iconv_open returns (iconv_t)-1 when the C library has no UTF-8 to GBK converter, and the false
  // result lets callers skip the test instead of failing it.
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> in(utf8.begin(), utf8.end());
  // Twice the input plus 8 bytes leaves room for the output. If a conversion fails or runs out of
  // room, iconv returns -1 and this function returns false.
  std::vector<char> out(utf8.size() * 2 + 8);
  char* inp = in.data();
  char* outp = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  const size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return false;
  // iconv has moved outp past the last byte it wrote, so the range from out.data() to outp is
  // exactly the GBK text.
  gbk->assign(out.data(), outp);
  return true;
}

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

class ResultTextTest : public testing::Test {
 protected:
  // Dropping the message configuration and resetting the result tables makes each test start from
  // the initial texts, so a replacement made in one test is not seen by the next.
  void SetUp() override {
    ReplaceMsgTextConfig(nullptr);
    ResetResultMessages();
  }
  void TearDown() override {
    ReplaceMsgTextConfig(nullptr);
    ResetResultMessages();
  }

  // Each call writes a new file (msg0.conf, msg1.conf, ...), so an earlier configuration's file is
  // not overwritten. release() hands the pointer on, and the unique_ptr no longer deletes it.
  void InstallTexts(const std::string& content) {
    auto config = std::make_unique<CConfigFile>(dir_.write("msg" + std::to_string(n_++) + ".conf", content).c_str());
    config->LoadConfig();
    ReplaceMsgTextConfig(config.release());
  }

  testsupport::TempDir dir_;
  int n_ = 0;
};

struct CodeCase {
  const char* code;
  const char* expected;
};

TEST_F(ResultTextTest, LoginCodesMatchOnTheirFirstTwoCharacters) {
  // Only the first two characters select a text, so "11xyz" reads as "11". A code shorter than two
  // characters, an empty or null code, or a code not in the table gives the unknown-error text.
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
    // Without a converter there is nothing to compare against, so the whole test is skipped.
    if (!ToGbk(c.utf8, &gbk)) GTEST_SKIP() << "no GBK converter in this C library";
    EXPECT_EQ(c.login ? LoginText(c.code) : IndexText(c.code), gbk);
  }
}

TEST_F(ResultTextTest, TextsAreReplacedOnceTheMessageConfigurationExists) {
  // Before any configuration exists, code 01 of the index table still holds its initial Chinese
  // text.
  const std::string initialIndex01 = IndexText("01");
  EXPECT_NE(initialIndex01, "Wrong username or password!");

  // Even an empty file triggers the replacement. Every key is absent, so each text becomes its
  // English default, while login codes 50 and 00 and index code 00 keep their initial texts.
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

TEST_F(ResultTextTest, KernelSectionTextsReplaceTheDefaults) {
  // The first line lies outside the [KERNEL] section and is ignored. Spaces around '=' are
  // trimmed, and "%s" is kept as plain characters. ErrorMsgWrongPasswd serves code 01 of both
  // tables, and login 02 keeps its default because no key for it is given.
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

TEST_F(ResultTextTest, LongKernelTextIsCutTo127Characters) {
  // The 200 characters are cut to the first 127. The unknown-error text serves both a code missing
  // from the login table and a null index code.
  const std::string text(200, 'T');
  InstallTexts("[KERNEL]\nErrorMsgUnknownError=" + text + "\n");
  EXPECT_EQ(LoginText("zz"), text.substr(0, 127));
  EXPECT_EQ(IndexText(nullptr), text.substr(0, 127));
}

TEST_F(ResultTextTest, ReplacementHappensOnlyOnce) {
  InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=first\n");
  EXPECT_EQ(LoginText("01"), "first");
  // The tables were already replaced, so the second file has no effect and the first text stays
  // until ResetResultMessages runs.
  InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=second\n");
  EXPECT_EQ(LoginText("01"), "first");
  EXPECT_EQ(IndexText("01"), "first");
}

// Both result lookups may be the first at the same moment, one on the loop
// thread and one on the index worker: every caller must get a whole,
// replaced text.
TEST_F(ResultTextTest, ConcurrentFirstLookupsSeeTheReplacedTexts) {
  // 127 characters is the longest text that survives the cut, so a torn or partial copy would
  // differ from it.
  const std::string custom(127, 'c');
  for (int round = 0; round < 30; round++) {
    // Resetting each round makes the first lookups race again in every round. The threads spin on
    // go so that they start together; even-numbered threads use the login table and odd-numbered
    // ones the index table.
    ResetResultMessages();
    InstallTexts("[KERNEL]\nErrorMsgWrongPasswd=" + custom + "\n");
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        const std::string text = (t % 2) ? IndexText("01") : LoginText("01");
        if (text != custom) bad++;
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
  }
}

TEST_F(ResultTextTest, GetConfigTextDefaultsAndKernelLookup) {
  EXPECT_EQ(GetConfigText("LoginSucc", "Login Success!"), "Login Success!");
  // A null default gives an empty string.
  EXPECT_EQ(GetConfigText("LoginSucc", nullptr), "");
  InstallTexts("LoginSucc=outside\n[KERNEL]\nLoginFailed=Nope\n");
  EXPECT_EQ(GetConfigText("LoginFailed", "Login failed!"), "Nope");
  // LoginSucc sits outside [KERNEL], so the default is returned, not "outside".
  EXPECT_EQ(GetConfigText("LoginSucc", "Login Success!"), "Login Success!");
  EXPECT_EQ(GetConfigText("", "dflt"), "dflt");
  EXPECT_EQ(GetConfigText(nullptr, "dflt"), "dflt");
  // A null default is a default, not a required key: nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetConfigText("IndexServerUnknownError", nullptr), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The default was stored under section "KERNEL".
  std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
  EXPECT_EQ(g_MsgTextConfig->GetString("KERNELLoginSucc", "x"), "Login Success!");
}

// Lookups store defaults in the shared map; from several threads at once,
// racing for the same keys, they must neither corrupt it nor lose a default.
TEST_F(ResultTextTest, ConcurrentConfigTextLookupsAreSerialised) {
  constexpr int kKeys = 3000;
  InstallTexts("");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kKeys; i++) {
        // 7 and 3000 share no factor, so each thread visits every key from k0 to k2999 exactly
        // once. Each thread starts at a different offset (t * 1237), so the threads meet on keys
        // in varied order.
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
    // Every key must hold its own name, which is the default stored under section "KERNEL".
    ASSERT_EQ(g_MsgTextConfig->GetString(key.c_str(), "lost", "KERNEL"), key);
  }
}

}  // namespace
