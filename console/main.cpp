// Program entry of meshwave: reads the command line and prints the banner or
// the usage, writes the user-keys file, runs the configuration dialogue, or
// runs the client. Every exit has status 0.
#include <unistd.h>

#include <cstdio>

#include "Runner.h"

namespace {

// Copies an option argument, cut to the buffer's capacity.
template <size_t N>
void CopyArg(char (&buf)[N], const char* arg) {
  snprintf(buf, N, "%s", arg != nullptr ? arg : "");
}

// arrives with the user-keys file: builds a fresh UserInfo record with this
// identity (the password in its stored form) and writes it to `path` with
// WriteUserInfo. Until then the request gets the usage, so nobody takes a
// file that was never written for one that was.
void WriteUserKeysFile(const char* program, const char* group, const char* user, const char* storedPasswd,
                       const char* path) {
  ShowUsage(program);
}

// arrives with the interactive configuration: the dialogue that rewrites
// `path`. 0 only when a confirmed file could not be written; until then
// nothing is asked, nothing is written and the request gets the usage.
int ConfigureUserInfo(const char* program, const char* path) {
  ShowUsage(program);
  return 1;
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
  // "-w" wins over "-c".
  if (writeFlag) {
    if (group[0] != '\0' && user[0] != '\0' && password[0] != '\0' && fileName[0] != '\0') {
      HashPassword(password, storedPassword);
      WriteUserKeysFile(argv[0], group, user, storedPassword, fileName);
    } else {
      printf("please user -g|u|p option add the valid parameter\n");
    }
    return 0;
  }
  if (configureFlag) {
    if (ConfigureUserInfo(argv[0], configPath) == 0)
      fprintf(stderr, "Fail to configure the file,please contact the administrator!\n");
    return 0;
  }

  HashPassword(password, storedPassword);
  RunStunClient(testFlag, group, user, storedPassword, configPath);
  return 0;
}
