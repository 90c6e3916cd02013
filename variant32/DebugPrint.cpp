/*
 * Writes time-stamped debug lines to a stream while a switch is on, and unconditional lines after
 * a one-time banner. Print looks for the switch file on its first call, and SetLevel can change
 * the switch at any time. Each operation holds the printer's mutex.
 */
#include "DebugPrint.h"

#include <sys/time.h>

#include "Clock.h"

namespace {

timeval NowTimeval() {
  timeval now;
  Clock::Now(&now);
  return now;
}

}  // namespace

DebugPrinter::DebugPrinter(const char* switchFile, FILE* out)
    : m_SwitchFile(switchFile != nullptr ? switchFile : kSwitchFile), m_Out(out) {}

void DebugPrinter::Emit(const char* prefix, const char* format, va_list ap) {
  char message[kMessageSize];
  // Messages longer than 2047 characters are cut.
  vsnprintf(message, sizeof(message), format, ap);
  FILE* out = m_Out != nullptr ? m_Out : stdout;
  fputs(prefix, out);
  fputs(message, out);
  fflush(out);
}

void DebugPrinter::Banner() {
  const timeval now = NowTimeval();
  FILE* out = m_Out != nullptr ? m_Out : stdout;
  fprintf(out, "\n\n\n*******************New log start time: %u:%u  *********************\n\n\n",
          static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(now.tv_usec));
  fflush(out);
}

void DebugPrinter::Print(const char* format, va_list ap) {
  if (format == nullptr) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  // SetLevel does not mark the lookup as done. The first Print still checks for the file, and a
  // present file turns the switch on even after SetLevel(0).
  if (!m_LookedForSwitch) {
    m_LookedForSwitch = true;
    if (FILE* f = fopen(m_SwitchFile.c_str(), "r")) {
      fclose(f);
      m_Switch = 1;
    }
  }
  if (m_Switch <= 0) return;
  const timeval now = NowTimeval();
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "%u:%u: ", static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(now.tv_usec));
  Emit(prefix, format, ap);
}

void DebugPrinter::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (level >= 1) {
    // The banner marks each change from off (-1 or 0) to on, so repeated SetLevel(1) calls print
    // it once.
    if (m_Switch != 1) Banner();
    m_Switch = 1;
  } else {
    m_Switch = 0;
  }
}

void DebugPrinter::PrintAlways(const char* format, va_list ap) {
  if (format == nullptr) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_BannerShown) {
    m_BannerShown = true;
    Banner();
  }
  Emit("", format, ap);
}

bool DebugPrinter::IsOn() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Switch > 0;
}

namespace {

DebugPrinter& ProcessPrinter() {
  // The printer is allocated and never deleted, so calls made while static objects are being
  // destroyed still find it.
  static DebugPrinter* printer = new DebugPrinter(DebugPrinter::kSwitchFile, nullptr);
  return *printer;
}

}  // namespace

void DebugPrint(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ProcessPrinter().Print(format, ap);
  va_end(ap);
}

void SetDebugLevel(int level) { ProcessPrinter().SetLevel(level); }

void DebugPrintAlways(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ProcessPrinter().PrintAlways(format, ap);
  va_end(ap);
}
