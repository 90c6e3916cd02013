/*
 * Tests how CConfigFile parses `key=value` lines and `[section]` headers, and how its lookups
 * work. Each test writes text to a file in a temporary directory, calls LoadConfig, and then
 * queries GetString or GetInt. Lookups store the default they were given, and a missing file or
 * required key prints a message and sets a sticky error flag. The message texts come from a config
 * that ReplaceMsgTextConfig can swap in, so each test starts and ends with none installed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "CConfigFile.h"
#include "MessageTexts.h"
#include "TestSupport.h"

namespace {

// A default no line of the tests ever sets, so a miss is visible.
constexpr const char* kMiss = "<missing>";

class ConfigFileTest : public testing::Test {
 protected:
  // Resetting before and after each test keeps texts installed by one test from changing the
  // default "Lack config item" and "Can not open config file" output that the other tests compare
  // exactly.
  void SetUp() override { ReplaceMsgTextConfig(nullptr); }
  void TearDown() override { ReplaceMsgTextConfig(nullptr); }

  // Nothing can be looked up until LoadConfig runs: MissingFilePrintsAndSetsTheFlag shows that the
  // constructor alone neither reads the file nor sets the flag.
  std::unique_ptr<CConfigFile> Load(const std::string& content) {
    auto config = std::make_unique<CConfigFile>(dir_.write("test.conf", content).c_str());
    config->LoadConfig();
    return config;
  }

  testsupport::TempDir dir_;
};

struct LineCase {
  const char* name;
  // A std::string rather than a C string, so the NUL cases keep the bytes after the NUL by giving
  // an explicit length.
  std::string content;
  const char* key;
  // Null means the lookup passes no section. Otherwise the stored key is the section name glued to
  // the key, so "[user]" plus "username" is found as "userusername".
  const char* section;
  const char* expected;  // kMiss when the key must not be found
};

// Traced rules: for "passwd=" the line is ignored, but "passwd=   " stores "". For "== key = v"
// both leading '=' are skipped and the blank stays, giving key " key". For "[sec]" then "  =  v",
// the blanks and one '=' are skipped, no second '=' remains, and nothing is stored.
const LineCase kLineCases[] = {
    {"blanks around the equals sign", "username = alice\n", "username", nullptr, "alice"},
    {"tabs and inner blanks kept", "\tname\t=\t two  words \t\n", "name", nullptr, "two  words"},
    {"key after a section is not found without it", "[user]\nusername = alice\n", "username", nullptr, kMiss},
    {"key after a section is found with it", "[user]\nusername = alice\n", "username", "user", "alice"},
    {"section glued to the key", "[user]\nusername = alice\n", "userusername", nullptr, "alice"},
    {"nothing after the equals sign", "passwd=\n", "passwd", nullptr, kMiss},
    {"nothing after the equals sign at the end of the file", "passwd=", "passwd", nullptr, kMiss},
    {"blanks after the equals sign give an empty value", "passwd=   \n", "passwd", nullptr, ""},
    {"value keeps further equals signs", "key=a=b\n", "key", nullptr, "a=b"},
    {"leading equals signs are skipped", "==key=v\n", "key", nullptr, "v"},
    {"line without an equals sign", "username alice\n", "username alice", nullptr, kMiss},
    {"comment", "#username=alice\n", "#username", nullptr, kMiss},
    {"comment after blanks", "   \t# username=alice\n", "# username", nullptr, kMiss},
    {"section with blanks and trailing text", "[  user  ] ignored\nname=bob\n", "name", "user", "bob"},
    {"empty section keeps the current one", "[user]\n[]\nname=bob\n", "name", "user", "bob"},
    {"blank section keeps the current one", "[user]\n[   ]\nname=bob\n", "name", "user", "bob"},
    {"section without a closing bracket", "[ grp \nname=bob\n", "name", "grp", "bob"},
    {"CR LF line ending", "name=bob\r\n", "name", nullptr, "bob"},
    {"CR LF after nothing but blanks", "name=\r\n", "name", nullptr, ""},
    {"later line replaces earlier", "name=a\nname=b\n", "name", nullptr, "b"},
    {"no final newline", "a=1\nname=last", "name", nullptr, "last"},
    {"blanks then one equals sign hold no further equals sign", "[sec]\n  =  v\n", "sec", nullptr, kMiss},
    {"key of blanks is stored under the section name", "[sec]\n= = v\n", "sec", nullptr, "v"},
    {"blanks after skipped equals signs stay in the key", "== key = v\n", " key", nullptr, "v"},
    {"bytes of 0x80 and above are not trimmed",
     "name= \xC2\xA0\xB0x\xA0\xC2\x85 \n", "name", nullptr, "\xC2\xA0\xB0x\xA0\xC2\x85"},
    {"a leading byte of 0x80 and above stops the blank skip", "\xA0name=x\n", "\xA0name", nullptr, "x"},
    {"NUL ends the line's text", std::string("name=ab\0cd\n", 11), "name", nullptr, "ab"},
    {"NUL before the equals sign leaves no equals sign", std::string("na\0me=x\n", 8), "na", nullptr, kMiss},
    {"line after a NUL is read", std::string("x\0y\nname=z\n", 11), "name", nullptr, "z"},
};

TEST_F(ConfigFileTest, LineRules) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    auto config = Load(c.content);
    // Each case loads a fresh file, so one case's keys or section never carry into the next.
    EXPECT_EQ(config->GetString(c.key, kMiss, c.section), c.expected);
    // No line shape, however malformed, sets the error flag; only a failed open or a missing
    // required key does.
    EXPECT_EQ(config->GetErrorFlag(), 0);
  }
}

TEST_F(ConfigFileTest, IgnoredLineStoresTheDefaultOnLookup) {
  auto config = Load("passwd=\n");
  // The lookup stores its default "" under "passwd", which turns the ignored line into a present
  // key.
  EXPECT_EQ(config->GetString("passwd", ""), "");
  // The default is in the map now: a required lookup finds it.
  testing::internal::CaptureStdout();
  // A null default marks the key as required. It prints nothing here only because the previous
  // lookup stored the key.
  EXPECT_EQ(config->GetString("passwd", nullptr), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(config->GetErrorFlag(), 0);
}

TEST_F(ConfigFileTest, LongLineIsParsedInPiecesOf1023Bytes) {
  // 1023 bytes of "k1=vvv..." then "k2=val": one line of 1030 characters.
  const std::string value1(1020, 'v');
  // The file is read in pieces of 1023 bytes: "k1=" plus 1020 'v' fill the first piece exactly, so
  // "k2=val" is parsed as a line of its own.
  auto config = Load("k1=" + value1 + "k2=val\nk3=after\n");
  EXPECT_EQ(config->GetString("k1", kMiss), value1);
  EXPECT_EQ(config->GetString("k2", kMiss), "val");
  EXPECT_EQ(config->GetString("k3", kMiss), "after");
}

TEST_F(ConfigFileTest, LineOf1500Characters) {
  // "a=" plus 1021 'x' is 1023 bytes, one full piece. The remaining 477 bytes, "b=" plus 475 'y',
  // form the second piece.
  std::string line = "a=" + std::string(1021, 'x') + "b=" + std::string(475, 'y');
  ASSERT_EQ(line.size(), 1500u);
  auto config = Load(line + "\n");
  EXPECT_EQ(config->GetString("a", kMiss), std::string(1021, 'x'));
  EXPECT_EQ(config->GetString("b", kMiss), std::string(475, 'y'));
}

// Parsing must continue after a 300000-byte line with no '=' and a line made only of NULs, so keys
// before, between and after them are still found.
TEST_F(ConfigFileTest, VeryLongLinesWithoutNewlineOrWithNulsDoNotOverflow) {
  std::string content = "first=1\n";
  content += std::string(300000, 'z');                          // no "=" anywhere
  content += "\n" + std::string(5000, '\0') + "\nmid=2\n";      // NUL bytes only
  content += std::string(2046, 'q') + "tail=3";                 // ends without a newline
  auto config = Load(content);
  EXPECT_EQ(config->GetString("first", kMiss), "1");
  EXPECT_EQ(config->GetString("mid", kMiss), "2");
  // 2046 + 6 bytes: the last piece (after two 1023-byte pieces) is "tail=3".
  EXPECT_EQ(config->GetString("tail", kMiss), "3");
}

struct IntCase {
  const char* value;
  int expected;
};

TEST_F(ConfigFileTest, GetIntConvertsLikeAtoi) {
  const IntCase cases[] = {
      {"42", 42},       {"12abc", 12},     {"abc", 0},          {"-7", -7},
      {"+5", 5},        {"0x10", 0},       {"", 0},             {"007", 7},
      {"99999999999", INT_MAX},            {"-99999999999", INT_MIN},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.value);
    // With an empty value the line is "n= \n". Blanks after '=' store "", which converts to 0
    // rather than falling back to the default 1234.
    auto config = Load(std::string("n= ") + c.value + "\n");
    // Only leading digits with an optional sign count, "0x10" gives 0, and values out of range
    // clamp to INT_MAX or INT_MIN.
    EXPECT_EQ(config->GetInt("n", 1234), c.expected);
  }
}

TEST_F(ConfigFileTest, DefaultsAreStoredInTheMap) {
  auto config = Load("");
  EXPECT_EQ(config->GetInt("port", 5), 5);
  // An int default is stored as its decimal text, so a later GetString returns "5".
  EXPECT_EQ(config->GetString("port", kMiss), "5");
  EXPECT_EQ(config->GetInt("neg", -2), -2);
  EXPECT_EQ(config->GetString("neg", kMiss), "-2");
  EXPECT_EQ(config->GetString("vendor", "pelko"), "pelko");
  // The first stored default wins: "pelko" stays and "other" is ignored.
  EXPECT_EQ(config->GetString("vendor", "other"), "pelko");
  EXPECT_EQ(config->GetInt("mod", 3, "sec"), 3);
  // The section joins the name here too, so "sec" plus "mod" is stored as "secmod".
  EXPECT_EQ(config->GetString("secmod", kMiss), "3");
  EXPECT_EQ(config->GetErrorFlag(), 0);
}

TEST_F(ConfigFileTest, NullOrEmptyNameReturnsTheDefault) {
  auto config = Load("=x\n");
  EXPECT_EQ(config->GetString(nullptr, "d"), "d");
  EXPECT_EQ(config->GetString("", "d"), "d");
  // An empty name with a null default returns "" and prints no message, because the name check
  // comes before the required-key check.
  EXPECT_EQ(config->GetString("", nullptr), "");
  EXPECT_EQ(config->GetInt(nullptr, 9), 9);
  // Passing -1 to GetInt here does not count as required, since the empty name returns first.
  EXPECT_EQ(config->GetInt("", -1), -1);
  EXPECT_EQ(config->GetErrorFlag(), 0);
}

struct MissingCase {
  const char* name;
  const char* section;
  // Chooses GetInt, which treats -1 as required, or GetString, which treats a null default as
  // required.
  bool asInt;
  const char* printed;
};

// The printed name includes the section ("seckey"), and '%' sequences appear as plain text.
TEST_F(ConfigFileTest, MissingRequiredKeyPrintsAndSetsTheFlag) {
  const MissingCase cases[] = {
      {"missingkey", nullptr, true, "Lack config item \"missingkey\"!\n"},
      {"missingkey", nullptr, false, "Lack config item \"missingkey\"!\n"},
      {"key", "sec", false, "Lack config item \"seckey\"!\n"},
      {"%s%n%x", nullptr, false, "Lack config item \"%s%n%x\"!\n"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.printed);
    auto config = Load("other=1\n");
    testing::internal::CaptureStdout();
    if (c.asInt) {
      EXPECT_EQ(config->GetInt(c.name, -1, c.section), -1);
    } else {
      EXPECT_EQ(config->GetString(c.name, nullptr, c.section), "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(config->GetErrorFlag(), 1);
  }
}

// A later successful lookup, or a default being stored, never clears the flag once it is set.
TEST_F(ConfigFileTest, ErrorFlagStaysSet) {
  auto config = Load("a=1\n");
  testing::internal::CaptureStdout();
  config->GetString("nothere", nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(config->GetErrorFlag(), 1);
  EXPECT_EQ(config->GetString("a", nullptr), "1");
  EXPECT_EQ(config->GetInt("b", 2), 2);
  EXPECT_EQ(config->GetErrorFlag(), 1);
}

TEST_F(ConfigFileTest, LackMessageIsCutTo99Characters) {
  auto config = Load("");
  const std::string name(200, 'k');
  testing::internal::CaptureStdout();
  config->GetString(name.c_str(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string full = "Lack config item \"" + name + "\"!";
  // Output is limited to 99 characters plus a newline. With a 200-character name, the closing
  // quote and '!' are lost.
  EXPECT_EQ(out, full.substr(0, 99) + "\n");
}

TEST_F(ConfigFileTest, MissingFilePrintsAndSetsTheFlag) {
  const std::string path = dir_.file("no-such.conf");
  CConfigFile config(path.c_str());
  // The constructor does not open the file, so the flag is still clear before LoadConfig.
  EXPECT_EQ(config.GetErrorFlag(), 0);
  testing::internal::CaptureStdout();
  config.LoadConfig();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open config file: " + path + "\n");
  EXPECT_EQ(config.GetErrorFlag(), 1);
  // After a failed open the map is empty, so lookups fall back to their defaults.
  EXPECT_EQ(config.GetString("a", "dflt"), "dflt");
}

TEST_F(ConfigFileTest, PathWithPercentSignsIsPrintedUnchanged) {
  const std::string path = dir_.file("%s%n%p%d.conf");
  CConfigFile config(path.c_str());
  testing::internal::CaptureStdout();
  config.LoadConfig();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open config file: " + path + "\n");
}

TEST_F(ConfigFileTest, OpenFailureMessageIsCutTo99Characters) {
  const std::string path = dir_.file(std::string(150, 'p'));
  CConfigFile config(path.c_str());
  testing::internal::CaptureStdout();
  config.LoadConfig();
  const std::string full = "Can not open config file: " + path;
  // "Can not open config file: " plus a path of more than 150 characters exceeds 99 characters, so
  // the line is cut.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), full.substr(0, 99) + "\n");
}

TEST_F(ConfigFileTest, NullOrEmptyPathSetsTheFlagAndLoadsNothing) {
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    CConfigFile config(path);
    // A null or empty path sets the flag at construction. LoadConfig then prints nothing and
    // leaves the flag as it is.
    EXPECT_EQ(config.GetErrorFlag(), 1);
    EXPECT_EQ(config.GetPath(), "");
    testing::internal::CaptureStdout();
    config.LoadConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(config.GetErrorFlag(), 1);
  }
}

// The client loads its message texts from "<base_dir>//": a directory opens
// but reads as no lines, so every text keeps its default.
TEST_F(ConfigFileTest, DirectoryPathLoadsNoKeysWithoutError) {
  CConfigFile config((dir_.path() + "//").c_str());
  testing::internal::CaptureStdout();
  config.LoadConfig();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Unlike a missing file, a directory neither prints a message nor sets the flag.
  EXPECT_EQ(config.GetErrorFlag(), 0);
  EXPECT_EQ(config.GetString("a", "dflt"), "dflt");
}

TEST_F(ConfigFileTest, MessagesTakeTheirTextsFromSectionKernel) {
  // The replacement texts are read from section KERNEL under the names ErrorMsgLackCfgItem and
  // ErrorMsgOpenConfigFileFail.
  auto texts = std::make_unique<CConfigFile>(
      dir_.write("msg.conf",
                 "[KERNEL]\nErrorMsgLackCfgItem = Missing %s setting\nErrorMsgOpenConfigFileFail=Cannot read\n")
          .c_str());
  texts->LoadConfig();
  // release() hands the pointer over, so the unique_ptr no longer deletes it. TearDown then
  // replaces it with nullptr.
  ReplaceMsgTextConfig(texts.release());

  auto config = Load("");
  testing::internal::CaptureStdout();
  config->GetInt("port", -1);
  CConfigFile missing(dir_.file("absent.conf").c_str());
  missing.LoadConfig();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Missing %s setting \"port\"!\nCannot read: " + dir_.file("absent.conf") + "\n");
}

}  // namespace
