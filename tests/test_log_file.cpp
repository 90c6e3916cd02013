// The file logger of meshwave32: file names, thresholds and line format, the
// bulk write at a flush or at 1000 waiting lines, texts with percent signs,
// the level texts, deletion of week-old dated files, the timer's flush and
// the move to the next day's file. Time comes from the manual clock, the
// zone is UTC.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CLogFile.h"
#include "TestSupport.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

std::string DateText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local;
  gmtime_r(&t, &local);
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d", &local);
  return text;
}

std::string Pid() { return std::to_string(getpid()); }

// From now on every directory listing of this process fails with EIO, as a
// listing fails on a damaged disk (or, in a program built without large-file
// support, on a file system with 64-bit directory offsets).
bool FailDirectoryListings() { return testsupport::FailSystemCall(SYS_getdents64, EIO); }

class LogFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  static constexpr int64_t kDay = 86400;
  const int64_t noon_ = UtcSeconds(2024, 3, 10, 12, 0, 0);

  // A logger on logs/pfx_<date> with the separator line still queued.
  std::unique_ptr<CLogFile> Open(const char* prefix = "pfx") {
    auto log = std::make_unique<CLogFile>();
    log->OpenLogFile(logDir_.c_str(), prefix);
    return log;
  }

  testsupport::TempDir dir_;
  const std::string logDir_ = dir_.file("logs");
  testsupport::ManualClock clock_{noon_ * 1000000};
};

TEST_F(LogFileTest, FileNamesAndTheDirectoryTheyAreMadeIn) {
  struct Case {
    std::string dir;
    const char* prefix;
    std::string expected;
  };
  const std::string program = std::string(program_invocation_short_name) + "_log";
  const std::vector<Case> cases = {
      {logDir_, "pfx", logDir_ + "/pfx_20240310"},
      {logDir_ + "/", "pfx", logDir_ + "//pfx_20240310"},  // a trailing slash is doubled
      {logDir_, "", logDir_ + "/" + program + "_20240310"},  // the program's name stays
      {logDir_, nullptr, logDir_ + "/" + program + "_20240310"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    CLogFile log;
    EXPECT_EQ(log.OpenLogFile(c.dir.c_str(), c.prefix), 0);
    EXPECT_EQ(log.CurrentFileName(), c.expected);
    EXPECT_TRUE(IsRegularFile(c.expected));
  }
}

TEST_F(LogFileTest, EmptyDirectoryAndPrefixKeepTheCurrentOnes) {
  auto log = Open("first");
  log->OpenLogFile("", "");
  EXPECT_EQ(log->GetLogDir(), logDir_);
  EXPECT_EQ(log->GetLogPrefix(), "first");
  EXPECT_EQ(log->CurrentFileName(), logDir_ + "/first_20240310");
}

TEST_F(LogFileTest, OnlyTheLastDirectoryComponentIsCreated) {
  CLogFile log;
  log.OpenLogFile(dir_.file("missing/logs").c_str(), "pfx");
  EXPECT_EQ(log.CurrentFileName(), "");
  EXPECT_FALSE(Exists(dir_.file("missing")));
  log.WriteLog(CLogFile::FATAL, "dropped with the queue\n");
  EXPECT_EQ(log.FlushLog(), 0);  // no file: the queue is emptied all the same
  EXPECT_EQ(log.QueuedLines(), 0u);
}

TEST_F(LogFileTest, ThresholdDecidesWhatIsQueued) {
  struct Case {
    int threshold;
    int level;
    const char* tag;  // null: dropped
  };
  const std::vector<Case> cases = {
      {CLogFile::INFO, CLogFile::DEBUG, nullptr},  {CLogFile::INFO, CLogFile::INFO, "INFO"},
      {CLogFile::INFO, CLogFile::FATAL, "FATAL"},  {CLogFile::L_ALL, CLogFile::L_ALL, "L_ALL"},
      {CLogFile::L_ALL, CLogFile::DEBUG, "DEBUG"}, {CLogFile::ERROR, CLogFile::ERROR, "ERROR"},
      {CLogFile::ERROR, CLogFile::INFO, nullptr},  {CLogFile::NONE, CLogFile::FATAL, nullptr},
      {CLogFile::L_ALL, CLogFile::NONE, nullptr},  // NONE is never written
      {CLogFile::L_ALL, 9, nullptr},               {CLogFile::L_ALL, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " level " + std::to_string(c.level));
    auto log = Open();
    log->SetLogLevel(c.threshold);
    log->FlushLog();
    const std::string before = ReadFile(log->CurrentFileName());
    log->WriteLog(c.level, "message %d\n", 42);
    // Queued lines wait for a flush.
    EXPECT_EQ(ReadFile(log->CurrentFileName()), before);
    EXPECT_EQ(log->QueuedLines(), c.tag != nullptr ? 1u : 0u);
    log->FlushLog();
    const std::string added = ReadFile(log->CurrentFileName()).substr(before.size());
    EXPECT_EQ(added, c.tag != nullptr ? std::string("12:00:00 ") + c.tag + " " + Pid() + ":message 42\n" : "");
  }
}

TEST_F(LogFileTest, FlushWritesTheSeparatorFirstAndReturnsTheBytes) {
  auto log = Open();
  log->WriteLog(CLogFile::INFO, "a\n");
  const std::string line = "12:00:00 INFO " + Pid() + ":a\n";
  EXPECT_EQ(log->FlushLog(), static_cast<int>(std::string(CLogFile::kSeparator).size() + line.size()));
  EXPECT_EQ(ReadFile(log->CurrentFileName()), CLogFile::kSeparator + line);
  EXPECT_EQ(log->FlushLog(), 0);
}

TEST_F(LogFileTest, TextsWithPercentSignsAreWrittenAsFormatted) {
  auto log = Open();
  log->FlushLog();
  const size_t before = ReadFile(log->CurrentFileName()).size();
  const std::vector<std::string> texts = {"100%s done %n %d %x\n", "%%%\n", "%s%s%s%s%s%s%s%s%s%s\n"};
  std::string expected;
  for (const std::string& text : texts) {
    log->WriteLog(CLogFile::ERROR, "%s", text.c_str());
    expected += "12:00:00 ERROR " + Pid() + ":" + text;
  }
  log->FlushLog();
  EXPECT_EQ(ReadFile(log->CurrentFileName()).substr(before), expected);
}

TEST_F(LogFileTest, ALineIsCutTo2046Characters) {
  auto log = Open();
  log->FlushLog();
  const size_t before = ReadFile(log->CurrentFileName()).size();
  log->WriteLog(CLogFile::INFO, "%s", std::string(5000, 'x').c_str());
  log->FlushLog();
  const std::string text = ReadFile(log->CurrentFileName()).substr(before);
  ASSERT_EQ(text.size(), CLogFile::kMaxLineLen);
  EXPECT_EQ(text.substr(0, 9), "12:00:00 ");
  EXPECT_EQ(text.back(), 'x');
}

TEST_F(LogFileTest, TheThousandAndFirstLineFlushesTheFirstThousand) {
  auto log = Open();
  // The separator is the first of the thousand.
  for (int i = 1; i < CLogFile::kMaxLines; ++i) log->WriteLog(CLogFile::INFO, "line %d\n", i);
  EXPECT_EQ(log->QueuedLines(), 1000u);
  EXPECT_EQ(ReadFile(log->CurrentFileName()), "");

  log->WriteLog(CLogFile::INFO, "line %d\n", 1000);
  EXPECT_EQ(log->QueuedLines(), 1u);
  const std::string text = ReadFile(log->CurrentFileName());
  EXPECT_EQ(text.rfind(CLogFile::kSeparator, 0), 0u);
  EXPECT_NE(text.find(":line 999\n"), std::string::npos);
  EXPECT_EQ(text.find(":line 1000\n"), std::string::npos);
}

TEST_F(LogFileTest, SetLogLevelWritesItsTextAtOnce) {
  struct Case {
    int level;
    std::string text;
    int threshold;  // afterwards
  };
  const std::string help =
      "set log level error\nlog level all(0)<debug(1)<info(2)<error(3)<fatal(4)<none(5)\nuse log level info default\n";
  const std::vector<Case> cases = {
      {0, "set log level ALL\n", 0},     {1, "set log level DEBUG\n", 1}, {2, "set log level INFO\n", 2},
      {3, "set log level ERROR\n", 3},   {4, "set log level FATAL\n", 4}, {5, "set log level NONE\n", 5},
      {7, help, CLogFile::ERROR},        {-1, help, CLogFile::ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto log = Open();
    log->SetLogLevel(CLogFile::ERROR);
    log->FlushLog();  // the separator, and the stream
    const std::string before = ReadFile(log->CurrentFileName());
    log->SetLogLevel(c.level);
    // In the file before any flush: a program stopped by a signal keeps it.
    EXPECT_EQ(ReadFile(log->CurrentFileName()).substr(before.size()), c.text);
    EXPECT_EQ(log->GetLogLevel(), c.threshold);
  }
}

TEST_F(LogFileTest, WithoutAFileSetLogLevelOnlySetsTheThreshold) {
  CLogFile log;
  log.SetLogLevel(CLogFile::FATAL);
  EXPECT_EQ(log.GetLogLevel(), CLogFile::FATAL);
  log.SetLogLevel(12);
  EXPECT_EQ(log.GetLogLevel(), CLogFile::FATAL);
}

TEST_F(LogFileTest, SetLogLevelByName) {
  struct Case {
    const char* name;
    int threshold;  // afterwards, from ERROR
    bool help;      // the three help lines were written
  };
  const std::vector<Case> cases = {
      {"all", 0, false},   {"Debug", 1, false}, {"INFO", 2, false}, {"fatal", 4, false},
      {"NONE", 5, false},  {"1", 1, false},     {"5", 5, false},    {"", 3, false},
      {"6", 3, true},      {"-2", 3, true},
      {"verbose", 0, false},  // atoi reads no digits: 0, which is a level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = Open();
    log->SetLogLevel(CLogFile::ERROR);
    log->FlushLog();
    const size_t before = ReadFile(log->CurrentFileName()).size();
    log->SetLogLevelByName(c.name);
    log->FlushLog();
    EXPECT_EQ(log->GetLogLevel(), c.threshold);
    const std::string added = ReadFile(log->CurrentFileName()).substr(before);
    EXPECT_EQ(added.find("set log level error\n") == 0, c.help) << added;
  }
}

TEST_F(LogFileTest, DatedFilesOlderThanAWeekAreDeletedAtOpen) {
  struct Case {
    std::string name;
    bool directory;
    bool deleted;
  };
  const std::string eightDaysAgo = DateText(noon_ - 8 * kDay);
  const std::vector<Case> cases = {
      {"pfx_" + eightDaysAgo, false, true},
      {"pfx_" + DateText(noon_ - 6 * kDay), false, false},
      {"pfx_" + DateText(noon_ - 7 * kDay), false, true},  // seven days and twelve hours
      {"other_program_" + eightDaysAgo, false, true},       // any name ending in a date
      {eightDaysAgo.substr(0, 7) + "x" + eightDaysAgo, false, true},
      {"x" + eightDaysAgo, false, true},                     // nine characters
      {eightDaysAgo, false, false},                          // eight characters: too short
      {"pfx_abcdefgh", false, false},
      {"pfx_18991231", false, false},                        // before 1900
      {"pfx_20231301", false, false},                        // month 13
      {"pfx_20230032", false, false},                        // month 0
      {"pfx_20230132", false, false},                        // day 32
      {"pfx_20230100", false, true},                         // day 0: the last of December
      {"pfx_2023 1 5", false, true},                          // atoi reads " 1" and "5"
      {"dir_" + eightDaysAgo, true, false},
  };
  ASSERT_EQ(mkdir(logDir_.c_str(), 0777), 0);
  for (const Case& c : cases) {
    const std::string path = logDir_ + "/" + c.name;
    if (c.directory)
      ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    else
      std::ofstream(path) << "old\n";
  }
  auto log = Open();
  int deleted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(logDir_ + "/" + c.name), !c.deleted) << c.name;
    deleted += c.deleted ? 1 : 0;
  }
  // Each deletion queued a line at INFO behind the separator.
  EXPECT_EQ(log->QueuedLines(), 1u + deleted);
  log->FlushLog();
  const std::string text = ReadFile(log->CurrentFileName());
  EXPECT_NE(text.find("12:00:00 INFO " + Pid() + ":delete log_file=pfx_" + eightDaysAgo + "\n"), std::string::npos)
      << text;
}

TEST_F(LogFileTest, AFailingListingIsLogged) {
  const std::string oldName = "pfx_" + DateText(noon_ - 8 * kDay);
  ASSERT_EQ(mkdir(logDir_.c_str(), 0777), 0);
  std::ofstream(logDir_ + "/" + oldName) << "old\n";
  // In a child of its own: the listings of this test program stay sound.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (!FailDirectoryListings()) _exit(2);
    Open()->FlushLog();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(Exists(logDir_ + "/" + oldName));
  EXPECT_EQ(ReadFile(logDir_ + "/pfx_20240310"), CLogFile::kSeparator + std::string("12:00:00 ERROR ") +
                                                     std::to_string(child) + ":read log_dir=" + logDir_ +
                                                     " failed: Input/output error\n");
}

TEST_F(LogFileTest, ALogDirectoryThatIsALinkOrAnotherUsersIsRefused) {
  // The log directory may be one that anybody could have made first (under
  // /tmp): a link to another directory, whose dated files would be deleted,
  // or a directory of another user, who could read or swap the log.
  struct Case {
    const char* what;
    bool link;           // else a directory of another user
    const char* suffix;  // after the directory's name
  };
  const std::vector<Case> cases = {
      {"link", true, ""},
      {"link with a trailing slash", true, "/"},
      {"another user's", false, "/"},  // last: it needs root
  };
  const std::string oldName = "syslog-" + DateText(noon_ - 30 * kDay);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string planted = dir_.file("planted" + std::to_string(++index));
    // What the planted name leads to, holding another program's dated file.
    const std::string target = c.link ? dir_.file("target" + std::to_string(index)) : planted;
    ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
    std::ofstream(target + "/" + oldName) << "old\n";
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    } else if (chown(planted.c_str(), 65534, 65534) != 0) {
      SKIP_WITHOUT_ROOT("handing a directory to another user: " << strerror(errno));
    }

    CLogFile log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.OpenLogFile((planted + c.suffix).c_str(), "pfx"), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    log.SetLogLevel(CLogFile::INFO);
    log.WriteLog(CLogFile::FATAL, "where does this go\n");
    EXPECT_EQ(log.FlushLog(), 0);
    EXPECT_EQ(log.CurrentFileName(), "");
    EXPECT_EQ(testsupport::FilesIn(target), std::vector<std::string>{oldName});
    EXPECT_NE(said.find("Log directory " + planted + c.suffix + " refused: "), std::string::npos) << said;
  }
}

TEST_F(LogFileTest, OldFilesAreDeletedThroughTheDirectoryOpened) {
  ASSERT_EQ(mkdir(logDir_.c_str(), 0777), 0);
  auto log = Open();
  // The directory's name now leads elsewhere: the logger keeps to the one it
  // opened and checked.
  const std::string moved = dir_.file("moved"), elsewhere = dir_.file("elsewhere");
  const std::string oldName = "pfx_" + DateText(noon_ - 8 * kDay);
  ASSERT_EQ(rename(logDir_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), logDir_.c_str()), 0);
  for (const std::string& dir : {moved, elsewhere}) std::ofstream(dir + "/" + oldName) << "old\n";

  log->DeleteOldLogFiles();
  EXPECT_FALSE(Exists(moved + "/" + oldName));
  EXPECT_TRUE(Exists(elsewhere + "/" + oldName));
}

TEST_F(LogFileTest, AWeekIsKeptToTheSecond) {
  // At midnight, a file dated seven days before is exactly a week old.
  const int64_t midnight = UtcSeconds(2024, 3, 10);
  const std::string name = "pfx_" + DateText(midnight - 7 * kDay);
  ASSERT_EQ(mkdir(logDir_.c_str(), 0777), 0);
  std::ofstream(logDir_ + "/" + name) << "old\n";

  Clock::SetManual(midnight * 1000000);
  auto log = Open();
  EXPECT_TRUE(Exists(logDir_ + "/" + name));
  clock_.advanceMs(1000);
  log->DeleteOldLogFiles();
  EXPECT_FALSE(Exists(logDir_ + "/" + name));
}

TEST_F(LogFileTest, TimerFlushesEveryTenSecondsAtMost) {
  auto log = Open();
  log->WriteLog(CLogFile::INFO, "waiting\n");
  clock_.advanceMs(9999);
  EXPECT_EQ(log->LogTimer(), -1);
  EXPECT_EQ(log->QueuedLines(), 2u);
  clock_.advanceMs(1);
  EXPECT_GT(log->LogTimer(), 0);
  EXPECT_EQ(log->QueuedLines(), 0u);
  EXPECT_EQ(log->LogTimer(), -1);
}

TEST_F(LogFileTest, TimerMovesToTheNextDaysFileAfterMidnight) {
  Clock::SetManual(UtcSeconds(2024, 3, 10, 23, 59, 50) * 1000000);
  auto log = Open();  // made 10 s before midnight
  log->WriteLog(CLogFile::INFO, "late\n");
  clock_.advanceMs(9000);
  EXPECT_EQ(log->LogTimer(), -1);
  clock_.advanceMs(2000);  // 00:00:01
  EXPECT_GT(log->LogTimer(), 0);
  EXPECT_EQ(log->CurrentFileName(), logDir_ + "/pfx_20240311");
  EXPECT_NE(ReadFile(logDir_ + "/pfx_20240310").find(":late\n"), std::string::npos);
  log->WriteLog(CLogFile::INFO, "early\n");
  log->FlushLog();
  EXPECT_EQ(ReadFile(logDir_ + "/pfx_20240311"), "00:00:01 INFO " + Pid() + ":early\n");
}

TEST_F(LogFileTest, APlantedLinkIsNotFollowed) {
  const std::string target = dir_.write("victim", "untouched\n");
  ASSERT_EQ(mkdir(logDir_.c_str(), 0777), 0);
  ASSERT_EQ(symlink(target.c_str(), (logDir_ + "/pfx_20240310").c_str()), 0);
  auto log = Open();
  log->SetLogLevel(CLogFile::INFO);
  log->WriteLog(CLogFile::FATAL, "where does this go\n");
  log->FlushLog();
  EXPECT_EQ(ReadFile(target), "untouched\n");
  EXPECT_EQ(log->CurrentFileName(), "");
}

TEST_F(LogFileTest, LinesOfConcurrentWritersStayWhole) {
  auto log = Open();
  constexpr int kPerThread = 700;  // together more than one flush's worth
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log->WriteLog(CLogFile::INFO, "writer %d line %d\n", t, i);
    });
  for (auto& w : writers) w.join();
  log->FlushLog();
  std::istringstream text(ReadFile(log->CurrentFileName()).substr(std::string(CLogFile::kSeparator).size()));
  std::string line;
  int lines = 0;
  const std::string head = "12:00:00 INFO " + Pid() + ":writer ";
  while (std::getline(text, line)) {
    ++lines;
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  }
  EXPECT_EQ(lines, 3 * kPerThread);
}

}  // namespace
