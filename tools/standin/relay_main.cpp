// Test tooling, not part of the product: meshwave-relay-standin, the relay
// server used by the end-to-end tests and the README's demo. See
// RelayStandin.h for what it answers and for its control commands.
//
//   meshwave-relay-standin --listen IP:PORT --control PATH
//       [--foreign-port PORT] [--pool A.B.C.D/N] [--first-host N]
//       [--heartbeat N] [--isp CODE] [--rank N] [--rate N]
//
// Defaults: foreign port PORT + 1, pool 10.7.0.0/24 from host 2 upward
// (netmask from N), heartbeat interval 10, ISP code 1, rank 2, rate 0.
// Prints "ready relay IP:PORT foreign PORT2 pool ... control PATH" once
// listening; SIGINT or SIGTERM end it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RelayStandin.h"
#include "StandinProcess.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: meshwave-relay-standin --listen IP:PORT --control PATH [--foreign-port PORT]\n"
               "       [--pool A.B.C.D/N] [--first-host N] [--heartbeat N] [--isp CODE] [--rank N] [--rate N]\n");
  return 2;
}

// Decimal digits only, short enough for an int.
bool IsNumber(const char* s) {
  const size_t n = std::strlen(s);
  return n > 0 && n < 10 && std::strspn(s, "0123456789") == n;
}

}  // namespace

int main(int argc, char** argv) {
  standin::RelayOptions options;
  std::string listen, control;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (std::strcmp(a, "--listen") == 0) {
      listen = v;
    } else if (std::strcmp(a, "--control") == 0) {
      control = v;
    } else if (std::strcmp(a, "--pool") == 0) {
      options.pool = v;
    } else if (std::strcmp(a, "--isp") == 0) {
      options.ispCode = v;
    } else if (!IsNumber(v)) {
      return Usage();
    } else if (std::strcmp(a, "--foreign-port") == 0 && std::atol(v) <= 65535) {
      options.foreignPort = static_cast<uint16_t>(std::atol(v));
    } else if (std::strcmp(a, "--first-host") == 0) {
      options.firstHost = static_cast<uint32_t>(std::atol(v));
    } else if (std::strcmp(a, "--heartbeat") == 0) {
      options.heartbeatInterval = std::atoi(v);
    } else if (std::strcmp(a, "--rank") == 0) {
      options.rank = v;
    } else if (std::strcmp(a, "--rate") == 0) {
      options.rate = v;
    } else {
      return Usage();
    }
  }
  if (control.empty() || listen.find(':') == std::string::npos ||
      !standin::ParseHostPort(listen, 0, &options.ip, &options.port))
    return Usage();

  standin::InstallStopSignals();
  standin::RelayStandin relay;
  std::string error;
  if (!relay.Start(options, control, &error)) {
    std::fprintf(stderr, "meshwave-relay-standin: %s\n", error.c_str());
    return 1;
  }
  standin::PrintReady("relay " + options.ip + ":" + std::to_string(relay.OwnPort()) + " foreign " +
                      std::to_string(relay.ForeignPort()) + " pool " + relay.PoolText() + " control " + control);
  while (!standin::StopRequested()) relay.RunOnce();
  return 0;
}
