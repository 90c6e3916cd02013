// meshwave-scramble: writes the "UserKey3" line that names a third index
// server in the client's configuration file, or reads such a value back.
//
//   meshwave-scramble HOST        prints "UserKey3=<scrambled HOST>"
//   meshwave-scramble -d VALUE    prints the host name that VALUE stands for
//
// The configuration holds the host with every character moved one code up
// (a -> b, z -> {, 0 -> 1, 9 -> :, . -> /, - -> .), so "index.example.org"
// becomes "joefy/fybnqmf/psh".
#include <cstdio>
#include <cstring>
#include <string>

#include "CClientConfigFile.h"

namespace {

void Usage(const char* prog) {
  fprintf(stderr,
          "Usage: %s HOST       print the UserKey3 line for the index host HOST\n"
          "       %s -d VALUE   print the host that a UserKey3 value stands for\n",
          prog, prog);
}

// Host names and dotted addresses only: anything else could turn into white
// space or a control character once scrambled, which the file cannot hold.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1][0] != '-') {
    const std::string host = argv[1];
    if (!IsHostText(host)) {
      fprintf(stderr, "%s: not a host name or IPv4 address: %s\n", argv[0], argv[1]);
      return 2;
    }
    printf("UserKey3=%s\n", CClientConfigFile::ScrambleUserKey3(host).c_str());
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "-d") == 0) {
    printf("%s\n", CClientConfigFile::UnscrambleUserKey3(argv[2]).c_str());
    return 0;
  }
  Usage(argv[0]);
  return 2;
}
