// Program entry of meshwave: reads the command line and either prints the
// banner or the usage, or runs the client. Every exit has status 0.
#include <unistd.h>

#include <cstdio>

#include "Runner.h"

namespace {

// Copies an option argument, cut to the buffer's capacity.
template <size_t N>
void CopyArg(char (&buf)[N], const char* arg) {
  snprintf(buf, N, "%s", arg != nullptr ? arg : "");
}

}  // namespace

int main(int argc, char** argv) {
  char fileName[256] = {0};
  char configPath[100] = "/etc/stun_client.conf";
  char group[100] = {0};
  char user[100] = {0};
  char password[100] = {0};
  char storedPassword[kStoredPasswordSize] = {0};
  int configureFlag = 0;
  int testFlag = 0;
  int fileFlag = 0;
  int writeFlag = 0;

  int opt;
  while ((opt = getopt(argc, argv, "cvf:tg:u:p:w:?")) != -1) {
    switch (opt) {
      case 'c':
        configureFlag = 1;
        break;
      case 'v':
        ShowVersion();
        return 0;
      case 'f':
        fileFlag = 1;
        CopyArg(fileName, optarg);
        CopyArg(configPath, fileName);
        break;
      case 't':
        testFlag = 1;
        break;
      case 'g':
        CopyArg(group, optarg);
        break;
      case 'u':
        CopyArg(user, optarg);
        break;
      case 'p':
        CopyArg(password, optarg);
        break;
      case 'w':
        writeFlag = 1;
        CopyArg(fileName, optarg);
        break;
      case '?':
        ShowUsage(argv[0]);
        return 0;
      default:
        break;
    }
  }

  if (fileFlag && fileName[0] == '\0') {
    ShowUsage(argv[0]);
    return 0;
  }
  // The user-keys file and the interactive configuration are not available
  // in this build: both requests get the usage.
  if (writeFlag || configureFlag) {
    ShowUsage(argv[0]);
    return 0;
  }

  HashPassword(password, storedPassword);
  RunStunClient(testFlag, group, user, storedPassword, configPath);
  return 0;
}
