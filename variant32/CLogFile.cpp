/*
 * Keeps a levelled log: each line is formatted into the shared work buffer, queued in a deque and
 * later written in bulk to a per-day file opened through a LogDirectory. Until OpenLogFile opens
 * the directory, no file is open and flushes only empty the queue. LogTimer, called periodically,
 * flushes and counts down to local midnight, then RotateLogFile deletes week-old dated files and
 * appends to the new day's file. Every public method takes the one recursive lock, so nested calls
 * such as WriteLog flushing do not deadlock.
 */
#include "CLogFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "StringUtils.h"

namespace {

struct LevelInfo {
  const char* name;     // as SetLogLevelByName takes it
  const char* tag;      // in a line
  const char* setText;  // written by SetLogLevel
};

// Rows are indexed by Level value, so their order must match the enum, because WriteLog reads the
// tag and SetLogLevel the set text by that number.
const LevelInfo kLevels[] = {
    {"ALL", "L_ALL", "set log level ALL\n"},       {"DEBUG", "DEBUG", "set log level DEBUG\n"},
    {"INFO", "INFO", "set log level INFO\n"},      {"ERROR", "ERROR", "set log level ERROR\n"},
    {"FATAL", "FATAL", "set log level FATAL\n"},   {"NONE", "", "set log level NONE\n"},
};
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

time_t NowSeconds() { return static_cast<time_t>(Clock::NowUs() / 1000000); }

tm LocalTime(time_t t) {
  tm local;
  if (localtime_r(&t, &local) == nullptr) memset(&local, 0, sizeof(local));
  return local;
}

int SecondsToMidnight(time_t now) {
  const tm local = LocalTime(now);
  // For 23:59:30 local this gives 86400 - 86370 = 30, and at 00:00:00 a full 86400.
  return CLogFile::kDaySeconds - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// atoi of `count` characters of `text` from `from`.
int FieldValue(const char* text, size_t from, size_t count) { return atoi(std::string(text + from, count).c_str()); }

// The program's short name: argv[0] without its directory.
std::string ProgramName() {
  return OrEmpty(program_invocation_short_name);
}

}  // namespace

// Queuing the separator first makes each run's lines start after a visible break at the first
// flush.
CLogFile::CLogFile() : m_Prefix(ProgramName() + "_log") {
  m_Lines.push_back(kSeparator);
  m_LastFlush = NowSeconds();
  m_DayCounter = SecondsToMidnight(m_LastFlush);
}

CLogFile::~CLogFile() {
  if (clog == this) clog = nullptr;
  CloseFile();
}

CLogFile::DayFile CLogFile::TodaysFile() {
  const tm local = LocalTime(NowSeconds());
  char date[16];
  strftime(date, sizeof(date), "%Y%m%d", &local);
  // The 256-byte limit cuts the path to 255 characters; dir "." and prefix "a_log" give
  // "./a_log_YYYYMMDD".
  snprintf(m_Work, kMaxFileNameLen + 1, "%s%s%s_%s", m_Dir.c_str(), "/", m_Prefix.c_str(), date);
  DayFile file;
  file.path = m_Work;
  const size_t nameAt = m_Dir.size() + 1;
  // The name is what follows "<dir>/". If the cut reached into the directory part, the name stays
  // empty and OpenForAppend refuses it.
  if (file.path.size() > nameAt) file.name = file.path.substr(nameAt);
  return file;
}

void CLogFile::CloseFile() {
  if (m_File != nullptr) fclose(m_File);
  m_File = nullptr;
  m_FileName.clear();
}

void CLogFile::OpenDirectory() {
  std::string reason;
  if (m_Directory.Open(m_Dir, &reason) == LogDirectory::OpenResult::kRefused)
    fprintf(stderr, "Log directory %s refused: %s\n", m_Dir.c_str(), reason.c_str());
}

void CLogFile::OpenFile(const DayFile& file) {
  // The directory may be one that others can write to: a link planted under
  // the day's name must not send the log to another file.
  const int fd = m_Directory.OpenForAppend(file.name);
  if (fd < 0) return;
  m_File = fdopen(fd, "a+");
  // The descriptor is closed so it does not leak, and m_FileName stays empty to show that no file
  // is open.
  if (m_File == nullptr) {
    close(fd);
    return;
  }
  m_FileName = file.path;
}

int CLogFile::OpenLogFile(const char* dir, const char* prefix) {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  if (dir != nullptr && dir[0] != '\0') m_Dir = dir;
  if (prefix != nullptr && prefix[0] != '\0') m_Prefix = prefix;
  // The order matters: the old file closes before the directory handle is replaced, and the
  // directory must be open before OpenFile, which creates the file relative to it.
  CloseFile();
  mkdir(m_Dir.c_str(), 0777);
  OpenDirectory();
  OpenFile(TodaysFile());
  return DeleteOldLogFiles();
}

void CLogFile::WriteToFile(const char* text) {
  if (m_File == nullptr) return;
  fputs(text, m_File);
  fflush(m_File);
}

void CLogFile::WriteHelpLines() {
  WriteToFile("set log level error\n");
  WriteToFile("log level all(0)<debug(1)<info(2)<error(3)<fatal(4)<none(5)\n");
  WriteToFile("use log level info default\n");
}

void CLogFile::SetLogLevel(int level) {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  if (level < 0 || level >= kLevelCount) {
    WriteHelpLines();
    return;
  }
  // This text bypasses the queue, so it can land in the file ahead of lines queued earlier but not
  // yet flushed.
  WriteToFile(kLevels[level].setText);
  m_Level = level;
}

void CLogFile::SetLogLevelByName(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < kLevelCount; ++i) {
    if (upper == kLevels[i].name) {
      SetLogLevel(i);
      return;
    }
  }
  const int value = atoi(name);
  if (value >= L_ALL && value <= NONE) {
    SetLogLevel(value);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  WriteHelpLines();
}

int CLogFile::GetLogLevel() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  return m_Level;
}

std::string CLogFile::GetLogDir() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  return m_Dir;
}

std::string CLogFile::GetLogPrefix() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  return m_Prefix;
}

void CLogFile::WriteLog(int level, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  if (level < m_Level || level < L_ALL || level > FATAL || format == nullptr) return;
  // Flushing first keeps the queue at no more than m_MaxLines lines.
  if (m_Lines.size() >= static_cast<size_t>(m_MaxLines)) FlushLog();

  // Room for at most kMaxLineLen characters and the NUL.
  const size_t room = kMaxLineLen + 1;
  const tm local = LocalTime(NowSeconds());
  // room is 2047. "12:00:00 " takes 9 characters, then "INFO 1234:" takes 10 more, so used becomes
  // 19.
  size_t used = strftime(m_Work, room, "%H:%M:%S ", &local);
  int n = snprintf(m_Work + used, room - used, "%s %d:", kLevels[level].tag, static_cast<int>(getpid()));
  // snprintf returns the length it wanted, so used is clamped to 2046; the next call then still
  // has room for its NUL, and an overlong message ends cut at 2046 characters.
  if (n > 0) used = std::min(room - 1, used + static_cast<size_t>(n));
  va_list ap;
  va_start(ap, format);
  n = vsnprintf(m_Work + used, room - used, format, ap);
  va_end(ap);
  if (n > 0) used = std::min(room - 1, used + static_cast<size_t>(n));
  m_Lines.emplace_back(m_Work, strnlen(m_Work, used));
}

int CLogFile::FlushLog() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  int written = 0;
  while (!m_Lines.empty()) {
    const std::string& line = m_Lines.front();
    if (m_File != nullptr) written += static_cast<int>(fwrite(line.data(), 1, line.size(), m_File));
    m_Lines.pop_front();
  }
  if (m_File != nullptr) fflush(m_File);
  m_LastFlush = NowSeconds();
  return written;
}

int CLogFile::LogTimer() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  const time_t now = NowSeconds();
  const time_t elapsed = now - m_LastFlush;
  // The day counter is left untouched here, so time skipped by an early call is counted by the
  // next call that gets through.
  if (elapsed < m_FlushInterval) return -1;
  // A counter of 8 with 10 s elapsed gives -2, so after the flush the file is rotated.
  m_DayCounter -= static_cast<int>(elapsed);
  const int result = FlushLog();
  if (m_DayCounter < 1) RotateLogFile();
  return result;
}

int CLogFile::RotateLogFile() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  m_DayCounter = kDaySeconds;
  DeleteOldLogFiles();
  const DayFile file = TodaysFile();
  CloseFile();
  // When today's file is already in the directory, LogTimer tries rotation again after about 30
  // seconds instead of a full day.
  if (m_Directory.Holds(file.name)) m_DayCounter = kRecheckSeconds;
  OpenFile(file);
  return m_File != nullptr ? 1 : -1;
}

int CLogFile::DeleteOldLogFiles() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  if (!m_Directory.IsOpen()) return 0;
  const time_t now = NowSeconds();
  const int error = m_Directory.ForEachRegularFile([this, now](const char* name) {
    const size_t len = strlen(name);
    if (len <= 8) return;
    // Only the last eight characters are read, as YYYYMMDD, so any regular file whose name ends in
    // a plausible date qualifies, not just this logger's own files.
    const char* date = name + len - 8;
    const int year = FieldValue(date, 0, 4);
    const int month = FieldValue(date, 4, 2);
    const int day = FieldValue(date, 6, 2);
    if (year < 1900 || month < 1 || month > 12 || day < 0 || day > 31) return;
    tm when;
    memset(&when, 0, sizeof(when));
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_isdst = 0;
    const time_t dated = mktime(&when);
    if (dated == static_cast<time_t>(-1)) return;
    const long age = static_cast<long>(difftime(now, dated));
    // Age runs from the local midnight of that date to now. A file dated seven days back, checked
    // at noon, is 604800 + 43200 seconds old and is removed.
    if (age > m_KeepSeconds && m_Directory.Remove(name)) WriteLog(INFO, "delete log_file=%s\n", name);
  });
  // Old files would otherwise pile up without a word.
  if (error != 0) WriteLog(ERROR, "read log_dir=%s failed: %s\n", m_Dir.c_str(), strerror(error));
  return 0;
}

size_t CLogFile::QueuedLines() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  return m_Lines.size();
}

std::string CLogFile::CurrentFileName() {
  std::lock_guard<std::recursive_mutex> lock(m_Lock);
  return m_FileName;
}

namespace {
CLogFile g_FileLogger;
}  // namespace

CLogFile* clog = nullptr;

CLogFile* GetFileLogger() { return &g_FileLogger; }
