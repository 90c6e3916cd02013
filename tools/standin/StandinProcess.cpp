// Test tooling: stop signals, address parsing and the ready line of the
// stand-in servers (see StandinProcess.h).
#include "StandinProcess.h"

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Clock.h"

namespace standin {

namespace {

std::atomic<int> g_stop{0};
// Taken during static initialization, so ElapsedMs() counts from about the start of the process.
const int64_t g_startUs = Clock::NowUs();

void OnStopSignal(int) { g_stop.store(1); }

}  // namespace

void InstallStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed peer fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop.load() != 0; }

bool ParseHostPort(const std::string& text, uint16_t defaultPort, std::string* ip, uint16_t* port) {
  // Without a colon, find gives npos, so host is the whole text and the port stays `defaultPort`.
  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  in_addr a;
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  long p = defaultPort;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // At most five digits keeps strtol in range: "65535" passes, "65536" fails the next check, and
    // "0" is accepted.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    p = std::strtol(digits.c_str(), nullptr, 10);
    if (p > 65535) return false;
  }
  *ip = host;
  *port = static_cast<uint16_t>(p);
  return true;
}

void PrintReady(const std::string& details) {
  std::printf("ready %s\n", details.c_str());
  std::fflush(stdout);
}

// Microseconds to milliseconds, truncated.
int64_t ElapsedMs() { return (Clock::NowUs() - g_startUs) / 1000; }

}  // namespace standin
