/*
 * Answers every wall-clock reading from gettimeofday or, after SetManual, from a manual value that
 * moves only through Advance. While a WakeScope is open, WakeNowUs keeps the thread's first
 * reading, and nested scopes save and restore the outer one.
 */
#include "Clock.h"

#include <atomic>


namespace {
std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualUs{0};

// The wake scope of this thread: whether one is open, and its reading (-1
// until taken).
thread_local bool t_wakeOpen = false;
thread_local int64_t t_wakeUs = -1;

void ToTimeval(int64_t us, timeval* tv) {
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}
}  // namespace

namespace Clock {

int64_t NowUs() {
  if (g_manual.load(std::memory_order_acquire)) return g_manualUs.load(std::memory_order_acquire);
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void Now(timeval* tv) { ToTimeval(NowUs(), tv); }

int64_t WakeNowUs() {
  if (!t_wakeOpen) return NowUs();
  // -1 means no reading has been taken in this scope yet, so the first call reads the clock and
  // later calls repeat that reading.
  if (t_wakeUs < 0) t_wakeUs = NowUs();
  return t_wakeUs;
}

void WakeNow(timeval* tv) { ToTimeval(WakeNowUs(), tv); }

WakeScope::WakeScope() : m_bOuterOpen(t_wakeOpen), m_OuterUs(t_wakeUs) {
  t_wakeOpen = true;
  t_wakeUs = -1;
}

WakeScope::~WakeScope() {
  t_wakeOpen = m_bOuterOpen;
  t_wakeUs = m_OuterUs;
}

void SetManual(int64_t us) {
  g_manualUs.store(us, std::memory_order_release);
  // The value is stored before the flag, so a NowUs that sees the flag set also sees this value.
  g_manual.store(true, std::memory_order_release);
}

void Advance(int64_t us) { g_manualUs.fetch_add(us, std::memory_order_acq_rel); }

void SetSystem() { g_manual.store(false, std::memory_order_release); }

}  // namespace Clock
