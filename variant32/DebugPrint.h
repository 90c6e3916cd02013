// The debug print of meshwave32: time-stamped lines on standard output,
// switched on by a file named "EnableDebug" in the working directory. The
// file is looked for once, at the first DebugPrint of the process; a file
// made later changes nothing.
//
// DebugPrinter holds the switch and where lines go; the free functions use
// the process's one printer (the switch file "EnableDebug", standard output).
// Tests build printers of their own. Each printer has a lock of its own, so
// any thread may call it (the program calls it from the loop thread).
#ifndef MESHWAVE_DEBUGPRINT_H
#define MESHWAVE_DEBUGPRINT_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

class DebugPrinter {
 public:
  static constexpr const char* kSwitchFile = "EnableDebug";
  static constexpr size_t kMessageSize = 2048;

  // `out` stays the caller's; null means standard output.
  DebugPrinter(const char* switchFile, FILE* out);

  // "<seconds>:<microseconds>: <message>" when the switch is on.
  void Print(const char* format, va_list ap);
  // A level of 1 or more turns the switch on (with the banner when it was
  // off), 0 or less turns it off.
  void SetLevel(int level);
  // The banner on the first call, then the message without time, whatever
  // the switch.
  void PrintAlways(const char* format, va_list ap);
  bool IsOn();

 private:
  void Banner();
  void Emit(const char* prefix, const char* format, va_list ap);

  std::mutex m_Lock;
  std::string m_SwitchFile;
  FILE* m_Out;
  int m_Switch = -1;  // -1 off until looked for, 0 off, 1 on
  bool m_LookedForSwitch = false;
  bool m_BannerShown = false;
};

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetDebugLevel(int level);
void DebugPrintAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // MESHWAVE_DEBUGPRINT_H
