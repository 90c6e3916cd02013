// Test tooling, not part of the product: what both stand-in servers need
// around their work — the stop signals, the command-line address form
// IP:PORT, and the one "ready" line that tells a test harness the stand-in is
// listening (so the harness never sleeps to wait for it).
//
// Called from the stand-in's main thread only; StopRequested() may be read
// at any time (the signal handler only sets an atomic flag).
#ifndef MESHWAVE_STANDIN_STANDINPROCESS_H
#define MESHWAVE_STANDIN_STANDINPROCESS_H

#include <cstdint>
#include <string>

namespace standin {

// SIGINT and SIGTERM set the stop flag; SIGPIPE is ignored.
void InstallStopSignals();
bool StopRequested();

// "IP:PORT" or "IP" (then `defaultPort`). The IP must be a dotted IPv4
// address. False on anything else.
bool ParseHostPort(const std::string& text, uint16_t defaultPort, std::string* ip, uint16_t* port);

// Prints "ready <details>" and flushes standard output.
void PrintReady(const std::string& details);

// Milliseconds since the stand-in started (for event time stamps).
int64_t ElapsedMs();

}  // namespace standin

#endif  // MESHWAVE_STANDIN_STANDINPROCESS_H
