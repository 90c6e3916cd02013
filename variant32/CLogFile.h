// The file logger of meshwave32: levelled text lines, queued in memory and
// written in bulk to one file per day in a log directory, whose dated files
// older than a week are deleted.
//
// A line is formatted when it is logged and queued; it reaches the file only
// at a flush (FlushLog, LogTimer) or when 1000 lines are already waiting.
// Queued lines are written as literal text, never used as a format again.
// The level texts of SetLogLevel go to the file at once.
//
// The log directory is held open (LogDirectory): a symbolic link or another
// user's directory is refused, said once on standard error, and the logger
// then runs as with a directory it cannot open: no file, nothing deleted.
// A listing that fails is logged.
//
// Ownership: the process has one instance, a static object made before
// main, reached through GetFileLogger(); meshwave32's runner stores its
// address in `clog`, through which the 32-bit build logs. Tests may build
// instances of their own.
// Threading: any thread may call any operation; the queue, the file and the
// work buffer are guarded by one recursive lock, since WriteLog flushes
// while it holds it.
#ifndef MESHWAVE_CLOGFILE_H
#define MESHWAVE_CLOGFILE_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "LogDirectory.h"

class CLogFile {
 public:
  // Levels; a line below the threshold is dropped, NONE is never written.
  enum Level { L_ALL = 0, DEBUG = 1, INFO = 2, ERROR = 3, FATAL = 4, NONE = 5 };

  static constexpr const char* kSeparator = "\n\n------------------------------\n\n";
  static constexpr int kMaxLines = 1000;
  static constexpr int kKeepSeconds = 604800;  // 7 days
  static constexpr int kDaySeconds = 86400;
  static constexpr int kRecheckSeconds = 30;   // after a rotation onto an existing file
  static constexpr int kFlushIntervalSeconds = 10;
  static constexpr size_t kWorkSize = 2048;
  static constexpr size_t kMaxLineLen = 2046;
  static constexpr size_t kMaxFileNameLen = 255;

  // Threshold INFO, directory ".", prefix "<program name>_log", the
  // separator line queued, the day counter at the seconds to local midnight.
  CLogFile();
  // Frees the queue without writing it; closes the file (its stream buffer
  // is flushed, as stdio does at exit).
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // A non-empty dir or prefix replaces the current one. Closes an open file,
  // creates the directory (mode 0777; failure ignored), opens it (refusing a
  // link or another user's directory), opens today's file in it for
  // appending, then deletes old files. Returns DeleteOldLogFiles' result.
  int OpenLogFile(const char* dir, const char* prefix);
  // 0..5: writes "set log level <NAME>\n" straight to the open file (flushed
  // at once) and sets the threshold; anything else writes three lines of help
  // and keeps it.
  void SetLogLevel(int level);
  // "ALL", "DEBUG", "INFO", "ERROR", "FATAL", "NONE" (any case) or a number
  // 0..5; "" does nothing; anything else writes the help of SetLogLevel.
  void SetLogLevelByName(const char* name);
  int GetLogLevel();
  std::string GetLogDir();
  std::string GetLogPrefix();

  // Queues "%H:%M:%S <TAG> <pid>:<message>" (cut to 2046 characters) when
  // threshold <= level <= FATAL; flushes first when 1000 lines wait.
  void WriteLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes and removes every queued line, oldest first (removes them even
  // without a file), flushes the stream, notes the time. Bytes written.
  int FlushLog();
  // At most every 10 s: flushes, and rotates when the day has ended.
  // -1 when called too early, else FlushLog's result.
  int LogTimer();
  // Moves to the file of the current day (after deleting old files). 1 when
  // it is open, else -1.
  int RotateLogFile();
  // Deletes regular files of the directory whose names end in a date
  // ("YYYYMMDD") more than a week old; logs a listing that fails. Returns 0.
  int DeleteOldLogFiles();

  // Inspection, for tests.
  size_t QueuedLines();
  std::string CurrentFileName();

 private:
  // The file of the local date now: its path "<dir>/<prefix>_<YYYYMMDD>",
  // cut to 255 characters, and its name in the directory.
  struct DayFile {
    std::string path;
    std::string name;
  };
  DayFile TodaysFile();
  void CloseFile();
  // Opens the directory, saying on standard error why when it is refused.
  void OpenDirectory();
  // Opens `file` for appending, never through a symbolic link.
  void OpenFile(const DayFile& file);
  void WriteHelpLines();
  // Writes to the open file and flushes it.
  void WriteToFile(const char* text);

  std::recursive_mutex m_Lock;
  int m_Level = INFO;
  std::string m_Dir = ".";
  LogDirectory m_Directory;
  std::string m_Prefix;
  FILE* m_File = nullptr;
  std::string m_FileName;
  std::deque<std::string> m_Lines;
  int m_MaxLines = kMaxLines;
  time_t m_LastFlush = 0;
  int m_KeepSeconds = kKeepSeconds;
  int m_DayCounter = kDaySeconds;
  int m_FlushInterval = kFlushIntervalSeconds;
  char m_Work[kWorkSize];
};

// The process's one file logger.
CLogFile* GetFileLogger();

// Where the 32-bit build logs: GetFileLogger() once the runner has set it up,
// null before (and after the logger is gone).
extern CLogFile* clog;

#endif  // MESHWAVE_CLOGFILE_H
