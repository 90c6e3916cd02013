// Arbitrary bytes as a configuration file and as the answers typed into the
// "-c" dialogue: the line reader looks keys up in the file, the record is read
// from it, and the dialogue runs on the answers. Whatever the bytes, every
// field stays terminated within its size, and the file afterwards is either
// the old one or a complete user-keys file.
//
// Input layout: two bytes give the length of the file part (modulo what is
// there), the file part follows, the answers are the rest.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KeyValueLine.h"
#include "UserInfo.h"
#include "UserKeysSetup.h"

namespace {

std::string g_dir;
std::string g_path;

void RemoveDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

void Setup() {
  char dir[] = "/tmp/meshwave-fuzz-userkeys-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  g_dir = dir;
  g_path = g_dir + "/stun_client.conf";
  atexit(RemoveDir);
}

bool WriteFile(const std::string& content) {
  std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile() {
  std::ifstream in(g_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (memchr(field, '\0', N) == nullptr) abort();
}

void CheckRecord(const UserInfo& info) {
  CheckTerminated(info.UserKey1);
  CheckTerminated(info.UserKey2);
  CheckTerminated(info.groupname);
  CheckTerminated(info.username);
  CheckTerminated(info.passwd);
}

int CountLines(const std::string& text) {
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) Setup();
  if (g_path.empty() || size < 2) return 0;
  const size_t rest = size - 2;
  const size_t fileLen = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (rest + 1);
  const std::string file(reinterpret_cast<const char*>(data) + 2, fileLen);
  const std::string answers(reinterpret_cast<const char*>(data) + 2 + fileLen, rest - fileLen);
  if (!WriteFile(file)) return 0;

  // The line reader on its own, with a key taken from the answers.
  const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char value[16];
    GetValueByKey(fd, answers.c_str(), value, sizeof(value));
    if (memchr(value, '\0', sizeof(value)) == nullptr) abort();
    close(fd);
  }

  UserInfo info;
  InitUserInfo(&info);
  ReadUserInfo(g_path.c_str(), &info);
  CheckRecord(info);

  // The dialogue, its output thrown away.
  FILE* in = fmemopen(const_cast<char*>(answers.data()), answers.size(), "r");
  FILE* out = fopen("/dev/null", "w");
  if (in != nullptr && out != nullptr) {
    ConfigureUserInfo(g_path.c_str(), in, out);
    const std::string after = ReadFile();
    if (after != file && (after.rfind(kUserKeysHeader, 0) != 0 || CountLines(after) != 6)) abort();
  }
  if (in != nullptr) fclose(in);
  if (out != nullptr) fclose(out);
  return 0;
}
