// Program entry of meshwave.
//
// The client engine is still being built: for now the program answers -v and
// otherwise reports that it cannot log in yet.
#include <cstdio>
#include <cstring>

#include "VXLOGManager.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    printf("Pelko Meshwave for Linux Version %s\n", "3.3.0");
    return 0;
  }
  static LogCategory cat("Main");
  VXLOG(cat.Get(), INFO, "meshwave started\n");
  printf("meshwave: the client engine is not built yet; nothing to run.\n");
  return 0;
}
