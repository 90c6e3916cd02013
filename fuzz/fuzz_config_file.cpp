// Loads arbitrary bytes as a configuration file (any line length, NUL bytes,
// no final newline), then looks keys up the ways the program does: plain,
// by section, as numbers, as required keys, and as the "KERNEL" message texts
// behind the result tables.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CConfigFile.h"
#include "MessageTexts.h"

namespace {

int g_fd = -1;
std::string g_path;

void Setup() {
  // The reader prints user messages on standard output; keep the run quiet.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  g_fd = memfd_create("meshwave-fuzz-config", 0);
  if (g_fd < 0) {
    char tmpl[] = "/tmp/meshwave-fuzz-config-XXXXXX";
    g_fd = mkstemp(tmpl);
    if (g_fd >= 0) unlink(tmpl);
  }
  // The reader opens the file by name; this name reaches the open descriptor.
  if (g_fd >= 0) g_path = "/proc/self/fd/" + std::to_string(g_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_fd < 0) Setup();
  if (g_fd < 0) return 0;
  if (ftruncate(g_fd, 0) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(g_fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) return 0;
    written += static_cast<size_t>(n);
  }

  CConfigFile* config = new CConfigFile(g_path.c_str());
  config->LoadConfig();

  // Keys the client reads, and a key and section taken from the input.
  std::string key(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
  key = key.c_str();
  config->GetString("username", "");
  config->GetString("passwd", nullptr);
  config->GetInt("LocalPortOffset", 0);
  config->GetInt("maxLifeValue", -1);
  config->GetString(key.c_str(), nullptr);
  config->GetInt(key.c_str(), -1, "KERNEL");
  config->GetString("username", "x", key.c_str());

  // The same bytes as the message-text configuration behind the tables.
  ReplaceMsgTextConfig(config);
  ResetResultMessages();
  std::string text;
  LoginResultText(key.c_str(), text);
  IndexResultText("01", text);
  GetConfigText(key.c_str(), "default");
  ReplaceMsgTextConfig(nullptr);
  return 0;
}
