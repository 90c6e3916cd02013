// Test tooling, not part of the product: meshwave-index-standin, the index
// server used by the end-to-end tests and the README's demo. See
// IndexStandin.h for what it answers and for its control commands.
//
//   meshwave-index-standin --listen IP[:PORT] --control PATH [--default-body TEXT]
//
// PORT defaults to 80. Prints "ready index IP:PORT control PATH" once
// listening; SIGINT or SIGTERM end it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EscapedText.h"
#include "IndexStandin.h"
#include "StandinProcess.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: meshwave-index-standin --listen IP[:PORT] --control PATH [--default-body TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, control, defaultBody;
  bool haveDefault = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (std::strcmp(a, "--listen") == 0) {
      listen = argv[++i];
    } else if (std::strcmp(a, "--control") == 0) {
      control = argv[++i];
    } else if (std::strcmp(a, "--default-body") == 0) {
      defaultBody = argv[++i];
      haveDefault = true;
    } else {
      return Usage();
    }
  }
  std::string ip;
  uint16_t port = 0;
  if (control.empty() || !standin::ParseHostPort(listen, 80, &ip, &port)) return Usage();

  standin::InstallStopSignals();
  standin::IndexStandin server;
  std::vector<std::string> ignored;
  if (haveDefault) server.Execute("default " + defaultBody, &ignored);
  std::string error;
  if (!server.Start(ip, port, control, &error)) {
    std::fprintf(stderr, "meshwave-index-standin: %s\n", error.c_str());
    return 1;
  }
  standin::PrintReady("index " + ip + ":" + std::to_string(server.Port()) + " control " + control);
  while (!standin::StopRequested()) server.RunOnce();
  return 0;
}
