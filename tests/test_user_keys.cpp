// The user-keys file: the key=value line reader on files of any content, the
// record read from and written to a file (replaced whole, never half-written,
// never in place of something that is not a regular file), the "-c" dialogue
// through the real program with answers on a pipe, and the written file read
// back by the client configuration.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CClientConfigFile.h"
#include "CMD5.h"
#include "KeyValueLine.h"
#include "Runner.h"
#include "TestSupport.h"
#include "UserInfo.h"

namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

// Tests the bounded line reader and the key=value helpers on files of chosen bytes, the user
// record read from and written to a file, and the built console program in its "-w" and "-c"
// modes. Helpers build each expected file text: the fixed header, then five key lines in a fixed
// order, with the password stored as a 0x01 byte followed by the MD5 hex digest. Write tests also
// check the file mode and the directory listing, so that an extra entry such as a left-over
// temporary file fails the test. Dialogue tests pipe answers into standard input and compare the
// exact prompt text on standard output.
const std::string kProgram = testsupport::BuiltProgram("console/meshwave");
const std::string kHeader = "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF";

std::string Stored(const std::string& password) { return "\x01" + std::string(CMD5(password.c_str()).GetHexDigest()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole user-keys file for this identity, with the fresh record's keys
// unless others are given.
std::string KeysFile(const std::string& group, const std::string& user, const std::string& password,
                     const std::string& key1 = DefaultUserKey1(), const std::string& key2 = "1800") {
  return kHeader + "\nUserKey1=" + key1 + "\nUserKey2=" + key2 + "\ngroupname=" + group + "\nusername=" + user +
         "\npasswd=" + Stored(password) + "\n";
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // Keeps all twelve mode bits, including setuid, setgid and sticky, so an exact 0600 or 0640
  // check fails on any extra bit; a failed stat gives 0.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in the directory, sorted, dot files included (a left-over temporary
// file would show).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A descriptor on a file of `content`, closed with the object.
class ContentFd {
 public:
  ContentFd(const TempDir& dir, const std::string& content) {
    // fd_ stays -1 if the open fails; every instance writes a file named "lines", so each case
    // uses a TempDir of its own.
    fd_ = open(dir.write("lines", content).c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ContentFd() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Line reader

TEST(KeyValueLineReader, ReadLineSplitsAndBoundsEveryLine) {
  const std::string longLine(5000, 'L');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // what each call stores, until -1
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"one line", "abc\n", {"abc"}},
      {"no final newline", "abc\ndef", {"abc", "def"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"CR stays", "a=b\r\n", {"a=b\r"}},
      {"over-long line cut, rest dropped", longLine + "\nnext\n", {std::string(3999, 'L'), "next"}},
      {"exactly the longest line", std::string(3999, 'x') + "\n", {std::string(3999, 'x')}},
      {"NUL bytes kept as bytes", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ContentFd in(dir, c.content);
    std::vector<std::string> got;
    // The extra bytes past kLineBufferSize give room to spot a write beyond the size that was
    // passed.
    char line[kLineBufferSize + 8];
    // ReadLine returns the stored length, or -1 at the end of the input, and the loop stops there;
    // an empty line returns 0 and is kept.
    for (int n; (n = ReadLine(in.fd(), line, kLineBufferSize)) >= 0;) {
      ASSERT_LE(n, 3999);
      // Each line is NUL-terminated right after its n bytes, even when it contains NUL bytes of
      // its own.
      EXPECT_EQ(line[n], '\0');
      got.emplace_back(line, n);
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(KeyValueLineReader, ReadLineNeverWritesPastASmallBuffer) {
  TempDir dir;
  ContentFd in(dir, "abcdefgh\nij\n");
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  // With size 4 at most 3 bytes and the NUL are stored, and buf[4] keeps its 'Z' sentinel.
  EXPECT_EQ(ReadLine(in.fd(), buf, 4), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'Z');
  EXPECT_EQ(ReadLine(in.fd(), buf, 4), 2);  // the rest of the long line was dropped
  EXPECT_STREQ(buf, "ij");
  EXPECT_EQ(ReadLine(in.fd(), buf, 4), -1);
  // An invalid descriptor gives the same -1 as the end of the input.
  EXPECT_EQ(ReadLine(-1, buf, 4), -1);
}

TEST(KeyValueLineReader, SplitKeyValueCases) {
  const std::string longText(5000, 'k');
  struct Case {
    std::string line;
    std::string key, value;
  };
  const std::vector<Case> cases = {
      {"key=value", "key", "value"},
      {"k=v=w", "k", "v=w"},
      {"no equals sign", "no equals sign", ""},
      {"=v", "", "v"},
      {"k=", "k", ""},
      {"", "", ""},
      {" k = v ", " k ", " v "},
      {longText + "=v", std::string(3999, 'k'), "v"},
      {"k=" + longText, "k", std::string(3999, 'k')},
      {longText, std::string(3999, 'k'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    const std::string before = c.line;
    char key[kLineBufferSize + 1], value[kLineBufferSize + 1];
    // The 'Z' sentinels at index kLineBufferSize catch a terminator written one byte past the size
    // given.
    key[kLineBufferSize] = value[kLineBufferSize] = 'Z';
    // The split happens at the first '=' only, nothing is trimmed, and a line without '=' becomes
    // the key with an empty value.
    SplitKeyValue(c.line.c_str(), key, kLineBufferSize, value, kLineBufferSize);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(key[kLineBufferSize], 'Z');
    EXPECT_EQ(value[kLineBufferSize], 'Z');
    // The input line must come back unchanged.
    EXPECT_EQ(c.line, before);
  }

  // Small outputs are bounded by their own sizes.
  char key[5] = "ZZZZ", value[6] = "ZZZZZ";
  // A size of 3 keeps two key bytes plus the NUL, and a size of 4 keeps three value bytes.
  SplitKeyValue("abcdef=uvwxyz", key, 3, value, 4);
  EXPECT_STREQ(key, "ab");
  EXPECT_STREQ(value, "uvw");
  EXPECT_EQ(key[3], 'Z');
  EXPECT_EQ(value[4], 'Z');
}

TEST(KeyValueLineReader, TrimStringCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f", ""},
      {"x", "x"},
      {"  a b  ", "a b"},
      {"\tkey\r", "key"},
      {"\x01value\x01", "\x01value\x01"},  // control bytes other than white space stay
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.first.begin(), c.first.end());
    buf.push_back('\0');
    // Trims in place at both ends; only white-space bytes count, so 0x01 stays. A null pointer is
    // accepted and does nothing.
    TrimString(buf.data());
    EXPECT_STREQ(buf.data(), c.second.c_str()) << "[" << c.first << "]";
  }
  TrimString(nullptr);
}

TEST(KeyValueLineReader, SafeStrCpyBounds) {
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  // At most size minus one bytes are copied before the NUL, so 5 gives "abcd", and the destination
  // pointer is returned.
  EXPECT_EQ(SafeStrCpy(buf, "abcdefghij", 5), buf);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], 'Z');

  strcpy(buf, "old");
  // A null source or a size of 0 leaves the destination as it was; a null destination returns
  // nullptr.
  SafeStrCpy(buf, nullptr, sizeof(buf));
  EXPECT_STREQ(buf, "old");
  SafeStrCpy(buf, "new", 0);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(SafeStrCpy(nullptr, "x", 4), nullptr);
  SafeStrCpy(buf, "", sizeof(buf));
  EXPECT_STREQ(buf, "");
}

TEST(KeyValueLineReader, GetValueByKeyCases) {
  struct Case {
    const char* name;
    std::string content;
    const char* key;
    int result;
    std::string value;
  };
  // These cases fix the lookup rules: the key matches without regard to case and with spaces
  // trimmed around '=', a line that starts with a space or holds only one character is skipped but
  // a leading tab is not, '#' lines are comments, the first match wins, and a trailing CR is
  // dropped.
  const std::vector<Case> cases = {
      {"plain", "groupname=sales\n", "groupname", 0, "sales"},
      {"spaces around =", "groupname = sales\n", "groupname", 0, "sales"},
      {"key in capitals", "GROUPNAME=sales\n", "groupname", 0, "sales"},
      {"line starting with a space is skipped", " groupname=sales\n", "groupname", -1, ""},
      {"line starting with a tab is found", "\tgroupname=sales\n", "groupname", 0, "sales"},
      {"first of two lines wins", "groupname=first\ngroupname=second\n", "groupname", 0, "first"},
      {"comment skipped", "#groupname=c\ngroupname=real\n", "groupname", 0, "real"},
      {"comment after a tab skipped", "\t#groupname=c\n", "groupname", -1, ""},
      {"other keys pass", "username=u\ngroupname=g\n", "groupname", 0, "g"},
      {"prefix of a key is not the key", "groupnamex=g\ngroup=h\n", "groupname", -1, ""},
      {"sections are not recognised", "[s]\ngroupname=g\n", "groupname", 0, "g"},
      {"CR LF line", "groupname=sales\r\n", "groupname", 0, "sales"},
      {"no final newline", "a=b\ngroupname=last", "groupname", 0, "last"},
      {"value keeps its = signs", "passwd=a=b\n", "passwd", 0, "a=b"},
      {"line without = names a key with an empty value", "groupname\n", "groupname", 0, ""},
      {"empty value", "groupname=\n", "groupname", 0, ""},
      {"one-character line skipped", "g\n", "g", -1, ""},
      {"NUL ends the line's text", std::string("group\0name=x\ngroupname=y\n", 25), "groupname", 0, "y"},
      {"found after an over-long line", std::string(10000, '=') + "\ngroupname=after\n", "groupname", 0, "after"},
      {"value cut to the size given", "groupname=" + std::string(300, 'v') + "\n", "groupname", 0, std::string(255, 'v')},
      {"empty file", "", "groupname", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ContentFd in(dir, c.content);
    char value[256 + 4];
    memset(value, 'Z', sizeof(value));
    // GetValueByKey returns 0 when found and -1 otherwise; a miss also leaves the value empty
    // rather than the 'Z' bytes.
    EXPECT_EQ(GetValueByKey(in.fd(), c.key, value, 256), c.result);
    EXPECT_EQ(std::string(value), c.value);
    EXPECT_EQ(value[256], 'Z');
    // Every lookup starts from the top of the file again.
    EXPECT_EQ(GetValueByKey(in.fd(), c.key, value, 256), c.result);
  }
}

TEST(KeyValueLineReader, GetValueByKeyOnADescriptorThatCannotSeek) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "groupname=g\n", 12), 12);
  close(p[1]);
  char value[16] = "old";
  // The lookup rewinds the descriptor first, so a pipe that cannot seek fails with -1 and an empty
  // value, although the key is in the data.
  EXPECT_EQ(GetValueByKey(p[0], "groupname", value, sizeof(value)), -1);
  EXPECT_STREQ(value, "");
  close(p[0]);
}

// ---------------------------------------------------------------------------
// The record and the file

TEST(UserInfoRecord, FreshRecordHoldsTheDefaultsAndNothingElse) {
  UserInfo info;
  // Filling with 'Z' first shows any byte, padding included, that InitUserInfo leaves unset.
  memset(&info, 'Z', sizeof(info));
  InitUserInfo(&info);
  EXPECT_EQ(strlen(DefaultUserKey1()), 14u);
  EXPECT_STREQ(info.UserKey1, DefaultUserKey1());
  EXPECT_STREQ(info.UserKey2, "1800");
  for (const char* field : {info.groupname, info.username, info.passwd}) EXPECT_STREQ(field, "");
  const char* bytes = reinterpret_cast<const char*>(&info);
  for (size_t i = 0; i < sizeof(info); i++) EXPECT_NE(bytes[i], 'Z') << "byte " << i << " not zero-filled";
}

TEST(UserInfoRecord, ReadCutsEveryValueToItsField) {
  using Fields = std::array<std::string, 5>;  // UserKey1, UserKey2, groupname, username, passwd
  const std::string key1 = DefaultUserKey1();
  struct Case {
    const char* name;
    std::string content;
    Fields want;
  };
  // The kept lengths show what each field holds: 19 characters for UserKey1, 4 for UserKey2, 31
  // for groupname, 19 for username and 99 for passwd.
  const std::vector<Case> cases = {
      {"all five keys", "UserKey1=k1\nUserKey2=99\ngroupname=g\nusername=u\npasswd=\x01" "abc\n",
       {"k1", "99", "g", "u", "\x01" "abc"}},
      {"UserKey2 of 6 characters keeps 4", "UserKey2=123456\n", {key1, "1234", "", "", ""}},
      {"long values cut to their fields",
       "UserKey1=" + std::string(30, '1') + "\ngroupname=" + std::string(40, 'g') + "\nusername=" +
           std::string(30, 'u') + "\npasswd=" + std::string(300, 'p') + "\n",
       {std::string(19, '1'), "1800", std::string(31, 'g'), std::string(19, 'u'), std::string(99, 'p')}},
      {"missing keys keep the record's values", "other=1\n", {key1, "1800", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UserInfo info;
    InitUserInfo(&info);
    // ReadUserInfo returns 1 on success and leaves fields whose keys are missing at their current
    // values.
    EXPECT_EQ(ReadUserInfo(dir.write("k.conf", c.content).c_str(), &info), 1);
    const Fields got = {info.UserKey1, info.UserKey2, info.groupname, info.username, info.passwd};
    EXPECT_EQ(got, c.want);
  }
}

TEST(UserInfoRecord, ReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A missing path, a directory and a FIFO all give 0 and leave the record byte for byte as it
  // was.
  for (const std::string& path : {dir.file("missing"), dir.path(), fifo}) {
    SCOPED_TRACE(path);
    UserInfo info;
    InitUserInfo(&info);
    UserInfo before = info;
    // A FIFO without a writer would block an ordinary open: this returns.
    EXPECT_EQ(ReadUserInfo(path.c_str(), &info), 0);
    EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
  }
}

UserInfo Identity(const char* group, const char* user, const char* password) {
  UserInfo info;
  InitUserInfo(&info);
  SafeStrCpy(info.groupname, group, sizeof(info.groupname));
  SafeStrCpy(info.username, user, sizeof(info.username));
  // HashPassword stores the same 0x01-prefixed digest form that Stored builds, which is why
  // KeysFile can predict the written file.
  HashPassword(password, info.passwd);
  return info;
}

TEST(UserKeysFileWrite, WritesSixLinesWithModeSixHundredForANewFile) {
  TempDir dir;
  const std::string path = dir.file("keys.conf");
  // With umask 0, a mode that came from umask filtering would show more than 0600; the old mask is
  // restored right after the write.
  const mode_t oldMask = umask(0);  // the mode must not depend on the umask
  const UserInfo info = Identity("sales", "bob", "secret");
  EXPECT_EQ(WriteUserInfo(&info, path.c_str()), 1);
  umask(oldMask);
  EXPECT_EQ(ReadFile(path), KeysFile("sales", "bob", "secret"));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only the target is left in the directory, so no temporary file from the replacement remains.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"keys.conf"});
}

TEST(UserKeysFileWrite, ReplacesAnExistingFileKeepingItsMode) {
  TempDir dir;
  // The old comment, section and unknown key are all gone afterwards, because the whole file is
  // replaced.
  const std::string path = dir.write("keys.conf", "groupname=old\n[s]\nother=1\n# comment\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const UserInfo info = Identity("g", "u", "p");
  EXPECT_EQ(WriteUserInfo(&info, path.c_str()), 1);
  EXPECT_EQ(ReadFile(path), KeysFile("g", "u", "p"));
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(UserKeysFileWrite, FollowsASymbolicLinkAndKeepsIt) {
  TempDir dir;
  const std::string real = dir.write("real.conf", "old\n");
  const std::string link = dir.file("link.conf");
  // The write goes to the link's target, and the link itself is still a link afterwards.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const UserInfo info = Identity("g", "u", "p");
  EXPECT_EQ(WriteUserInfo(&info, link.c_str()), 1);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), KeysFile("g", "u", "p"));
}

// Fields filled to their last byte without a NUL are written cut to their
// capacity and never read past (the sanitizer would see it).
TEST(UserKeysFileWrite, UnterminatedFieldsAreCutToTheirCapacity) {
  TempDir dir;
  const std::string path = dir.file("keys.conf");
  UserInfo info;
  // Every byte is 'x', so no field has a NUL; each is written cut to its 19, 4, 31, 19 or 99
  // characters.
  memset(&info, 'x', sizeof(info));
  EXPECT_EQ(WriteUserInfo(&info, path.c_str()), 1);
  EXPECT_EQ(ReadFile(path), kHeader + "\nUserKey1=" + std::string(19, 'x') + "\nUserKey2=xxxx\ngroupname=" +
                                std::string(31, 'x') + "\nusername=" + std::string(19, 'x') + "\npasswd=" +
                                std::string(99, 'x') + "\n");
}

// Whatever fails, the old file stays byte for byte, and no temporary file is
// left behind. Each case fails as root too.
TEST(UserKeysFileWrite, NothingIsReplacedWhenTheFileCannotBeWritten) {
  TempDir dir;
  const std::string old = "groupname=keep\n";
  const std::string file = dir.write("plain", old);
  const std::string subdir = dir.file("subdir");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  UserInfo withBreak = Identity("g", "u", "p");
  // A newline in a value would add a line of its own to the file, so the whole write must be
  // refused.
  strcpy(withBreak.groupname, "g\npasswd=x");
  const UserInfo good = Identity("g", "u", "p");
  struct Case {
    const char* name;
    std::string path;
    const UserInfo* info;
  };
  const std::vector<Case> cases = {
      {"parent is a file", file + "/keys.conf", &good},
      {"target is a directory", subdir, &good},
      {"target names a directory with a slash", dir.file("newdir/"), &good},
      {"target is a FIFO", fifo, &good},
      {"empty path", "", &good},
      {"value with a line break", file, &withBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteUserInfo(c.info, c.path.c_str()), 0);
    // After each failed case, the plain file, the directory and the FIFO must all be there
    // unchanged, with no extra entry.
    EXPECT_EQ(ReadFile(file), old);
    struct stat st;
    EXPECT_TRUE(stat(subdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"fifo", "plain", "subdir"}));
  }
  // A null record or a null path also returns 0.
  EXPECT_EQ(WriteUserInfo(nullptr, file.c_str()), 0);
  EXPECT_EQ(WriteUserInfo(&good, nullptr), 0);
}

// A write that fails half-way (here: the file size limit, which binds root
// too) leaves the old file as it was. Through the real program.
TEST(UserKeysFileWrite, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string old = "groupname=keep\n";
  const std::string path = dir.write("keys.conf", old);
  // The shell ignores SIGXFSZ so the size limit makes the write fail instead of killing the
  // process, sets a file size limit of 0, then execs the program with kProgram as $0.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", kProgram, "-g", "g",
                                "-u", "u", "-p", "p", "-w", path});
  // The program still exits with 0 after a failed write; the failure shows only as the message on
  // standard error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Fail to configure the file,please contact the administrator!\n");
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"keys.conf"});
}

// The file that "-w" writes is a configuration the client reads its identity
// from.
TEST(UserKeysFileWrite, TheClientConfigurationReadsTheIdentityBack) {
  TempDir dir;
  const std::string path = dir.file("stun_client.conf");
  ProcessResult r = RunProcess({kProgram, "-w", path, "-g", "Sales", "-u", "Bob", "-p", "pa$$ word"});
  ASSERT_EQ(r.status, 0) << r.err;
  CClientConfigFile cfg(path.c_str());
  EXPECT_EQ(cfg.GetErrorFlag(), 0);
  EXPECT_STREQ(cfg.GetGroupName(), "Sales");
  EXPECT_STREQ(cfg.GetUserName(), "Bob");
  // The client gets back the stored 0x01-and-digest form, not the plain password.
  EXPECT_EQ(std::string(cfg.GetPassword()), Stored("pa$$ word"));
  EXPECT_EQ(cfg.GetUserKey1(), DefaultUserKey1());
  EXPECT_EQ(cfg.GetString("UserKey2", "absent"), "1800");
}

// Keys appended below the identity of a written file are read like those of
// any configuration file (of a key given twice, the later line counts); the
// next "-w" replaces the whole file, and they are gone.
TEST(UserKeysFileWrite, KeysAppendedBelowAreReadUntilTheNextWrite) {
  TempDir dir;
  const std::string path = dir.file("stun_client.conf");
  ASSERT_EQ(RunProcess({kProgram, "-w", path, "-g", "demo", "-u", "alice", "-p", "pw"}).status, 0);
  {
    std::ofstream out(path, std::ios::app);
    // A second username line is appended; CClientConfigFile takes the later value, unlike
    // GetValueByKey, where the first line wins.
    out << "enable_encrypt=1\nForceForward=2\nusername=carol\n";
  }
  {
    CClientConfigFile cfg(path.c_str());
    EXPECT_EQ(cfg.GetErrorFlag(), 0);
    EXPECT_EQ(cfg.GetEnableEncrypt(), 1);
    EXPECT_EQ(cfg.GetForceForward(), 2);
    EXPECT_STREQ(cfg.GetGroupName(), "demo");
    EXPECT_STREQ(cfg.GetUserName(), "carol");
  }
  ASSERT_EQ(RunProcess({kProgram, "-w", path, "-g", "demo", "-u", "alice", "-p", "pw"}).status, 0);
  EXPECT_EQ(ReadFile(path), KeysFile("demo", "alice", "pw"));
  CClientConfigFile cfg(path.c_str());
  // After the rewrite the appended keys are gone, so enable_encrypt is back to its default of 0
  // and the username is back to alice.
  EXPECT_EQ(cfg.GetEnableEncrypt(), 0);
  EXPECT_STREQ(cfg.GetUserName(), "alice");
}

// ---------------------------------------------------------------------------
// The "-c" dialogue, with its answers on standard input

std::string Prompts(const std::string& group, const std::string& user, const std::string& userAnswered,
                    const std::string& path) {
  // Answers are not echoed, so the prompts run together on standard output; only the path line
  // ends with a newline.
  return "Your group name is [" + group + "]:Your user name is [" + user + "]:the password for the user " +
         userAnswered + " is :The program will write the new value to the config file:" + path +
         "\nAre you sure?[Y/N]:";
}

TEST(ConfigureDialogue, AnswersAndWhatIsWritten) {
  // The group shown first is "sales": the spaced GROUPNAME line is skipped, the tab line is found
  // and trimmed, and the later GroupName line is never reached. UserKey1 and UserKey2 are kept in
  // the new file, with UserKey2 cut to "1234".
  const std::string existing =
      "# my settings\nLocalPortOffset=7\n GROUPNAME=spaced\n\tgroupname = sales \nGroupName=second\n"
      "username=bob\nUserKey1=custom-key\nUserKey2=123456\npasswd=\x01" "0000\n[KERNEL]\nx=y\n";
  const std::string g40(40, 'G'), u25(25, 'U'), p31(31, 'p');
  struct Case {
    const char* name;
    bool existingFile;  // else no file at the path yet
    std::string input;
    std::string promptsUser;  // the user name the password prompt shows
    std::string written;      // the whole file afterwards; "" = unchanged
  };
  // Answers are words split by any white space or NUL byte; any confirmation starting with y or Y
  // writes, and any other answer writes nothing. When the input ends early, every prompt is still
  // printed and the file stays as it was; with no answers at all, the password prompt shows the
  // stored user bob.
  const std::vector<Case> cases = {
      {"confirmed with y", true, "g1\nu1\npw\ny\n", "u1", KeysFile("g1", "u1", "pw", "custom-key", "1234")},
      {"confirmed with Yes", true, "g1 u1 pw Yes", "u1", KeysFile("g1", "u1", "pw", "custom-key", "1234")},
      {"a long confirmation starting with y", true, "g1 u1 pw " + std::string(40, 'y'), "u1",
       KeysFile("g1", "u1", "pw", "custom-key", "1234")},
      {"answered n", true, "g1\nu1\npw\nn\n", "u1", ""},
      {"answered N", true, "g1 u1 pw N", "u1", ""},
      {"other answer", true, "g1 u1 pw ok", "u1", ""},
      {"blank lines and spaces between answers", true, "\n\n   g1  \n\n\tu1\r\n\n pw\n\n\ny\n", "u1",
       KeysFile("g1", "u1", "pw", "custom-key", "1234")},
      {"NUL bytes separate answers", true, std::string("g1\0u1\0pw\0y", 11), "u1",
       KeysFile("g1", "u1", "pw", "custom-key", "1234")},
      {"group of 40 characters keeps 31", true, g40 + " u1 pw y", "u1",
       KeysFile(std::string(31, 'G'), "u1", "pw", "custom-key", "1234")},
      {"user of 25 characters keeps 19", true, "g1 " + u25 + " pw y", std::string(19, 'U'),
       KeysFile("g1", std::string(19, 'U'), "pw", "custom-key", "1234")},
      {"password of 31 characters", true, "g1 u1 " + p31 + " y", "u1",
       KeysFile("g1", "u1", p31, "custom-key", "1234")},
      {"no file yet: defaults, then created", false, "g1 u1 pw y", "u1", KeysFile("g1", "u1", "pw")},
      {"input closed at once", true, "", "bob", ""},
      {"input ends before the password", true, "g1 u1", "u1", ""},
      {"input ends before the confirmation", true, "g1 u1 pw", "u1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.existingFile ? dir.write("stun_client.conf", existing) : dir.file("stun_client.conf");
    // A new file is expected to be created with mode 0600, and a replaced file to keep its old
    // mode.
    const mode_t modeBefore = c.existingFile ? ModeOf(path) : 0600;
    ProcessResult r = RunProcess({kProgram, "-c", "-f", path}, c.input, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without a file the bracketed current values are empty.
    const std::string shownGroup = c.existingFile ? "sales" : "";
    const std::string shownUser = c.existingFile ? "bob" : "";
    EXPECT_EQ(r.out, Prompts(shownGroup, shownUser, c.promptsUser, path));
    if (c.written.empty()) {
      if (c.existingFile)
        EXPECT_EQ(ReadFile(path), existing);
      else
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(ReadFile(path), c.written);
      EXPECT_EQ(ModeOf(path), modeBefore);
    }
  }
}

// A password longer than the dialogue takes is refused before the
// confirmation, and nothing is written.
TEST(ConfigureDialogue, OverlongPasswordIsRefused) {
  TempDir dir;
  const std::string old = "groupname=g\nusername=u\n";
  const std::string path = dir.write("stun_client.conf", old);
  // 32 password characters is one over the limit, so the run stops with a message before the
  // confirmation prompt.
  ProcessResult r = RunProcess({kProgram, "-c", "-f", path}, "g1 u1 " + std::string(32, 'p') + " y\n", 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Your group name is [g]:Your user name is [u]:the password for the user u1 is :"
                   "The password is longer than 31 characters: nothing is written.\n");
  EXPECT_EQ(ReadFile(path), old);
}

TEST(ConfigureDialogue, ConfirmedButNotWritable) {
  TempDir dir;
  const std::string parent = dir.write("plain", "x\n");
  const std::string path = parent + "/stun_client.conf";
  ProcessResult r = RunProcess({kProgram, "-c", "-f", path}, "g u p y\n", 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  // The path cannot be read either, so the prompts show empty current values; the write then fails
  // and leaves the parent file as it was.
  EXPECT_EQ(r.out, Prompts("", "", "u", path));
  EXPECT_EQ(r.err, "Fail to configure the file,please contact the administrator!\n");
  EXPECT_EQ(ReadFile(parent), "x\n");
}

}  // namespace
