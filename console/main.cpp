// Program entry of meshwave: reads the command line and prints the banner or
// the usage, writes the user-keys file, runs the configuration dialogue, or
// runs the client. Every exit has status 0 but one: a client that cannot
// start (it says why) ends the program with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Runner.h"
#include "UserKeysSetup.h"

namespace {

// Copies an option argument, cut to the buffer's capacity. Returns whether
// it had to be cut.
template <size_t N>
bool CopyArg(char (&buf)[N], const char* arg) {
  if (arg == nullptr) arg = "";
  snprintf(buf, N, "%s", arg);
  return strlen(arg) >= N;
}

template <size_t N>
constexpr int Capacity(const char (&)[N]) {
  return static_cast<int>(N - 1);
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
  // What "-w" and "-c" write is never cut: a cut password's digest would
  // silently fail every login, and a cut file name names another file.
  bool passwordCut = false;
  bool fileNameCut = false;
  bool configPathCut = false;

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
        fileNameCut = CopyArg(fileName, optarg);
        configPathCut = CopyArg(configPath, optarg);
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
        passwordCut = CopyArg(password, optarg);
        break;
      case 'w':
        writeFlag = 1;
        fileNameCut = CopyArg(fileName, optarg);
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
  // "-w" wins over "-c".
  if (writeFlag) {
    if (group[0] != '\0' && user[0] != '\0' && password[0] != '\0' && fileName[0] != '\0') {
      if (passwordCut)
        ReportTooLong(stderr, "password", Capacity(password));
      else if (fileNameCut)
        ReportTooLong(stderr, "file name", Capacity(fileName));
      else if (WriteUserKeysFile(group, user, password, fileName) == 0)
        fprintf(stderr, "Fail to configure the file,please contact the administrator!\n");
    } else {
      printf("please user -g|u|p option add the valid parameter\n");
    }
    return 0;
  }
  if (configureFlag) {
    if (configPathCut)
      ReportTooLong(stderr, "file name", Capacity(configPath));
    else if (ConfigureUserInfo(configPath) == 0)
      fprintf(stderr, "Fail to configure the file,please contact the administrator!\n");
    return 0;
  }

  HashPassword(password, storedPassword);
  return RunStunClient(testFlag, group, user, storedPassword, configPath);
}
