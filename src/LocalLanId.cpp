// The Local LAN ID sent with every Register: the hardware address of the
// host's default gateway, so the server can tell which clients share a LAN.
//
// The kernel's route and ARP tables are read directly, line by line, with the
// selection that "grep" would make; the one program started is ping, without a
// shell. Nothing received from outside reaches ping: its only variable
// argument is the gateway address, formatted from the numbers of the route
// table. Runs with the client mutex held, so the ping's wait is bounded to one
// second.
#include "LocalLanId.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CStunClient.h"
#include "VXLOGManager.h"

extern char** environ;

namespace {

LogCategory s_cat("StunClient");

// A line longer than this is read in pieces, each counting as a line, as the
// pipe reader this replaces did; the kernel's table lines are far shorter.
constexpr size_t kLineMax = 511;
constexpr size_t kAddressMax = 63;

// Calls `visit` with every line of the file (without its line end).
template <typename Visit>
void ForEachLine(const char* path, Visit visit) {
  FILE* file = path != nullptr ? fopen(path, "re") : nullptr;
  if (file == nullptr) return;
  char line[kLineMax + 1];
  while (fgets(line, sizeof(line), file) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    visit(text);
  }
  fclose(file);
}

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// `word` occurs in `line` with no letter, digit or '_' right before or after it.
bool HoldsWord(const std::string& line, const std::string& word) {
  if (word.empty()) return false;
  for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool startsWord = at == 0 || !IsWordChar(line[at - 1]);
    const bool endsWord = end == line.size() || !IsWordChar(line[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// Field `index` (0-based) of `line` split at `separator`; with `foldRuns`, a
// run of separators counts as one and leading ones are skipped.
bool Field(const std::string& line, char separator, bool foldRuns, size_t index, std::string* out) {
  std::vector<std::string> fields;
  std::string current;
  bool inField = false;
  for (char c : line) {
    if (c != separator) {
      current += c;
      inField = true;
      continue;
    }
    if (!foldRuns || inField) fields.push_back(current);
    current.clear();
    inField = false;
  }
  if (inField || !foldRuns) fields.push_back(current);
  if (index >= fields.size()) return false;
  *out = fields[index];
  return true;
}

std::string CompactHardwareAddress(const std::string& address) {
  std::string id;
  for (char c : address) {
    if (c == ':') continue;
    id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

// The flags column says the kernel knows the host's address.
bool IsCompleteEntry(const std::string& line) {
  std::string flags;
  if (!Field(line, ' ', true, 2, &flags) || flags.empty()) return false;
  char* end = nullptr;
  const unsigned long value = strtoul(flags.c_str(), &end, 16);
  return end != flags.c_str() && *end == '\0' && (value & ATF_COM) != 0;
}

bool OnlyZeros(const std::string& compactAddress) {
  return compactAddress.find_first_not_of('0') == std::string::npos;
}

}  // namespace

std::string GatewayFromRouteLine(const std::string& line) {
  std::string hex;
  if (!Field(line, '\t', false, 2, &hex) || hex.empty()) return std::string();
  char* end = nullptr;
  const unsigned long value = strtoul(hex.c_str(), &end, 16);
  if (end == hex.c_str() || value > 0xFFFFFFFFul) return std::string();
  // The kernel prints the address bytes in network order read as one
  // little-endian number: the lowest byte is the first of the address.
  char dotted[INET_ADDRSTRLEN];
  snprintf(dotted, sizeof(dotted), "%lu.%lu.%lu.%lu", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
           (value >> 24) & 0xFF);
  return dotted;
}

std::string LanIdFromArpLine(const std::string& line) {
  std::string address;
  if (!Field(line, ' ', true, 3, &address)) return std::string();
  // Every client behind a silent gateway would otherwise report the same
  // LAN: the zeros of an entry still waiting for its answer.
  if (!IsCompleteEntry(line)) return std::string();
  if (address.size() > kAddressMax) address.resize(kAddressMax);
  const std::string id = CompactHardwareAddress(address);
  return OnlyZeros(id) ? std::string() : id;
}

std::string LastDefaultRouteLine(const char* path) {
  std::string last;
  ForEachLine(path, [&](const std::string& line) {
    if (line.find("00000000") != std::string::npos && line.find("0003") != std::string::npos) last = line;
  });
  return last;
}

std::string LastArpLineFor(const char* path, const std::string& address) {
  std::string last;
  ForEachLine(path, [&](const std::string& line) {
    if (HoldsWord(line, address)) last = line;
  });
  return last;
}

void PingOnce(const std::string& address) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  // Its output is not wanted; nor does it need any descriptor of the client.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
#endif
  // ping starts with every signal unblocked and the stop signals at their
  // defaults, whatever the calling thread blocks or handles.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "ping";
  std::string target = address;
  std::string count[2] = {"-c", "1"};
  std::string wait[2] = {"-W", "1"};
  char* argv[] = {&program[0], &target[0], &count[0][0], &count[1][0], &wait[0][0], &wait[1][0], nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ping", &files, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    VXLOG(s_cat.Get(), WARN, "Can not run ping: %s\n", strerror(rc));
    return;
  }
  // A signal that interrupts the wait has run its handler; the wait goes on,
  // for at most the second that ping gives itself.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string LocalLanIdFrom(const char* routeTable, const char* arpTable) {
  const std::string gateway = GatewayFromRouteLine(LastDefaultRouteLine(routeTable));
  if (gateway.empty()) return std::string();
  PingOnce(gateway);
  return LanIdFromArpLine(LastArpLineFor(arpTable, gateway));
}

std::string CStunClient::GetLocalLanID() { return LocalLanIdFrom("/proc/net/route", "/proc/net/arp"); }
