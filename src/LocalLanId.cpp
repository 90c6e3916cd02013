// The Local LAN ID sent with every Register: the hardware address of the
// host's default gateway, so the server can tell which clients share a LAN.
//
// Found with shell commands through a pipe. Nothing received from outside
// reaches the shell: the only value put into a command is the gateway address,
// formatted from the numbers of the kernel's route table. Runs with the client
// mutex held, so the ping's wait is bounded to one second.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CStunClient.h"
#include "LocalLanId.h"

namespace {

constexpr size_t kCommandMax = 255;
constexpr size_t kLineMax = 511;
constexpr size_t kAddressMax = 63;

// The last line a command prints (without its newline), "" when none.
std::string LastOutputLine(const char* command) {
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return std::string();
  std::string last;
  char line[kLineMax + 1];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    last = line;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  }
  pclose(pipe);
  return last;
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
  if (address.size() > kAddressMax) address.resize(kAddressMax);
  return CompactHardwareAddress(address);
}

std::string CStunClient::GetLocalLanID() {
  const std::string gateway = GatewayFromRouteLine(LastOutputLine("cat /proc/net/route|grep 00000000 | grep 0003"));
  if (gateway.empty()) return std::string();

  char command[kCommandMax + 1];
  snprintf(command, sizeof(command), "ping %s -c 1 -W 1 >/dev/null 2>&1", gateway.c_str());
  const int ignored = system(command);
  (void)ignored;

  snprintf(command, sizeof(command), "cat /proc/net/arp | grep '\\b%s\\b'", gateway.c_str());
  return LanIdFromArpLine(LastOutputLine(command));
}
