/*
 * Decodes an Ethernet header, and behind it an IPv4 header or an ARP body, into trace lines by
 * fixed byte offsets, and prints raw bytes as hex lines. Each entry point checks TraceEnabled
 * first, then checks the length against the smallest size its layout needs, so a short frame logs
 * a "too short" line and is not read. MacText and IPText format into arrays that last only for the
 * one log call.
 */
#include "TapFrameDump.h"

#include <cstdint>
#include <cstdio>

#include "VXLOGManager.h"

namespace {

LogCategory s_cat("TapEventH");

constexpr int kEthHeaderLen = 14;
// 20 is the IPv4 header without options; only bytes 9 and 12 to 19 of it are read.
constexpr int kIPv4FrameMin = kEthHeaderLen + 20;
// The 28-byte ARP body for Ethernet and IPv4: sender MAC at 8, sender IP at 14, target IP at 24.
constexpr int kARPFrameLen = kEthHeaderLen + 28;
constexpr int kBytesPerLine = 16;

struct MacText {
  // Six two-digit groups and five colons make 17 characters, plus the NUL.
  char text[18];
  explicit MacText(const unsigned char* mac) {
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
};

struct IPText {
  char text[16];
  explicit IPText(const unsigned char* ip) { snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]); }
};

// Network byte order: the bytes 0x08, 0x06 give 0x0806.
uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

const char* ProtocolName(unsigned char protocol) {
  switch (protocol) {
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    default: return "Other";
  }
}

void DumpIPv4(const unsigned char* frame, int length) {
  if (length < kIPv4FrameMin) {
    VXLOG(s_cat.Get(), TRACE, "IPv4 packet too short: %d bytes\n", length);
    return;
  }
  const unsigned char* ip = frame + kEthHeaderLen;
  VXLOG(s_cat.Get(), TRACE, "IPv4 %s -> %s, protocol %s\n", IPText(ip + 12).text, IPText(ip + 16).text,
        ProtocolName(ip[9]));
}

void DumpARP(const unsigned char* frame, int length) {
  if (length < kARPFrameLen) {
    VXLOG(s_cat.Get(), TRACE, "ARP packet too short: %d bytes\n", length);
    return;
  }
  const unsigned char* arp = frame + kEthHeaderLen;
  const uint16_t opcode = ReadU16(arp + 6);
  switch (opcode) {
    case 1:
      VXLOG(s_cat.Get(), TRACE, "ARP request: who has %s\n", IPText(arp + 24).text);
      break;
    case 2:
      VXLOG(s_cat.Get(), TRACE, "ARP reply: %s is at %s\n", IPText(arp + 14).text, MacText(arp + 8).text);
      break;
    case 3:
      VXLOG(s_cat.Get(), TRACE, "RARP request\n");
      break;
    case 4:
      VXLOG(s_cat.Get(), TRACE, "RARP reply\n");
      break;
    default:
      VXLOG(s_cat.Get(), TRACE, "ARP packet with opcode %u\n", opcode);
      break;
  }
}

bool TraceEnabled() {
  IVXLOGManager* manager = GetLogManager();
  return manager != nullptr && manager->IsEnabled(s_cat.Get(), TRACE);
}

}  // namespace

void DumpEthernetFrame(const unsigned char* bytes, int length) {
  if (!TraceEnabled()) return;
  if (bytes == nullptr || length < kEthHeaderLen) {
    VXLOG(s_cat.Get(), TRACE, "Ethernet frame too short: %d bytes\n", length);
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "Ethernet frame %s -> %s, %d bytes\n", MacText(bytes + 6).text, MacText(bytes).text,
        length);
  const uint16_t etherType = ReadU16(bytes + 12);
  // Any other EtherType gets only the MAC line.
  if (etherType == 0x0800) DumpIPv4(bytes, length);
  if (etherType == 0x0806) DumpARP(bytes, length);
}

void DumpHexBytes(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0 || !TraceEnabled()) return;
  for (int start = 0; start < length; start += kBytesPerLine) {
    // 16 bytes of "xx " and one extra space after the eighth.
    char line[kBytesPerLine * 3 + 2];
    int used = 0;
    for (int i = start; i < length && i < start + kBytesPerLine; ++i) {
      // Index 7 of a line takes two spaces, so a full line is 48 characters plus the extra space,
      // and the NUL fills the 50-byte array.
      const char* gap = (i - start == kBytesPerLine / 2 - 1) ? "  " : " ";
      used += snprintf(line + used, sizeof(line) - used, "%02x%s", bytes[i], gap);
    }
    while (used > 0 && line[used - 1] == ' ') --used;
    VXLOG(s_cat.Get(), TRACE, "%.*s\n", used, line);
  }
}
