/*
 * Out-of-line accessors of the frame view, plus the MAC and IPv4 parsers and the loggers that
 * print the view's addresses. Each accessor reads big-endian fields at fixed offsets only after
 * HasLength shows the frame reaches past them. getSrcIP and getDstIP go through AddressAt, which
 * picks the offset by ethertype. A frame that is neither IPv4 nor ARP, or is shorter than 14 bytes
 * (ethertype 0), therefore has no addresses.
 */
#include "CPacketCodec.h"

#include <arpa/inet.h>

#include <cstring>

#include "VXLOGManager.h"

unsigned char* CPacketCodec::getSrcMAC() const {
  if (!HasLength(12)) return nullptr;
  return m_pBuf->getData() + 6;
}

uint16_t CPacketCodec::getARPOpCode() const {
  if (!HasLength(22)) return 0;
  const unsigned char* d = m_pBuf->getData();
  // Bytes 20 and 21 are the ARP operation field, 6 bytes into the ARP payload after the 14-byte
  // header: 1 is a request, 2 a reply.
  return static_cast<uint16_t>((d[20] << 8) | d[21]);
}

uint8_t CPacketCodec::getIPProtocol() const {
  if (!HasLength(24)) return 0;
  // Byte 23 is the protocol field, 9 bytes into the IPv4 header.
  return m_pBuf->getData()[23];
}

bool CPacketCodec::isIPv4Packet() const {
  if (!HasLength(kMinIPv4FrameLen)) return false;
  unsigned char vhl = m_pBuf->getData()[14];
  // The high nibble must be version 4 and the low one a header length of at least 5 words (20
  // bytes): a first IP byte of 0x45 passes, 0x44 does not.
  return (vhl >> 4) == 4 && (vhl & 0x0F) >= 5;
}

unsigned char* CPacketCodec::AddressAt(int ipv4Offset, int arpOffset) const {
  int offset;
  switch (getEtherType()) {
    case kEtherTypeIPv4:
      offset = ipv4Offset;
      break;
    case kEtherTypeARP:
      offset = arpOffset;
      break;
    default:
      return nullptr;
  }
  // IPv4 addresses sit 12 and 16 bytes into the IP header (26, 30); ARP sender and target IP sit
  // 14 and 24 bytes into the ARP payload (28, 38). A 37-byte ARP frame thus has a source IP but no
  // destination.
  if (!HasLength(offset + 4)) return nullptr;
  return m_pBuf->getData() + offset;
}

unsigned char* CPacketCodec::getSrcIP() const { return AddressAt(26, 28); }

unsigned char* CPacketCodec::getDstIP() const { return AddressAt(30, 38); }

bool CPacketCodec::isBroadcast() const {
  if (!HasLength(6)) return false;
  const unsigned char* d = m_pBuf->getData();
  for (int i = 0; i < 6; ++i)
    if (d[i] != 0xFF) return false;
  return true;
}

uint8_t CPacketCodec::HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Any other character, NUL included, counts as 0, so a malformed pair never fails.
  return 0;
}

uint8_t CPacketCodec::HexByteValue(char high, char low) {
  // Example: '3' and 'f' give 16 * 3 + 15 = 63.
  return static_cast<uint8_t>(16 * HexDigitValue(high) + HexDigitValue(low));
}

void CPacketCodec::ParseMAC(unsigned char* out, const void* in) {
  if (out == nullptr) return;
  std::memset(out, 0, 6);
  if (in == nullptr) return;
  const char* s = static_cast<const char*>(in);
  // Deciding between text and raw bytes needs the first three bytes; raw
  // bytes always have them, and so does any text that could hold a MAC.
  if (s[0] != '\0' && s[1] != '\0' && s[2] == ':') {
    // Read as text, never past its NUL: the pairs sit at 0, 3, ..., 15.
    char text[17];
    std::memset(text, 0, sizeof(text));
    for (size_t i = 0; i < sizeof(text) && s[i] != '\0'; ++i) text[i] = s[i];
    // Example: "0a:1B:..." gives out[0] = 10 and out[1] = 27; a text cut after "0a:1" gives out[1]
    // = 16 and zeros after it.
    for (int k = 0; k < 6; ++k) out[k] = HexByteValue(text[3 * k], text[3 * k + 1]);
    return;
  }
  // Anything without ':' as its third byte is taken as six raw bytes.
  std::memcpy(out, in, 6);
}

void CPacketCodec::ParseIPv4(unsigned char* out, const void* in) {
  if (out == nullptr) return;
  std::memset(out, 0, 4);
  if (in == nullptr) return;
  const char* s = static_cast<const char*>(in);
  bool text = false;
  // Stop at a NUL so that a short text is not read past its end.
  for (int i = 1; i <= 3 && s[i - 1] != '\0'; ++i) {
    if (s[i] == '.') {
      text = true;
      break;
    }
    if (s[i] == '\0') break;
  }
  if (text) {
    // The longest dotted address is 15 characters; a longer text is not an
    // address, and reading stops there.
    char buf[17];
    size_t n = 0;
    while (n < sizeof(buf) - 1 && s[n] != '\0') {
      buf[n] = s[n];
      ++n;
    }
    buf[n] = '\0';
    // A text of 16 or more characters is not converted and yields INADDR_NONE.
    in_addr_t a = (n < sizeof(buf) - 1) ? inet_addr(buf) : INADDR_NONE;
    std::memcpy(out, &a, 4);
    return;
  }
  // Not text: four raw bytes, copied in the order given.
  std::memcpy(out, in, 4);
}

void CPacketCodec::LogDstMAC() const {
  const unsigned char* m = getDstMAC();
  if (m == nullptr) return;
  VXLOG(kMainCategory, TRACE, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void CPacketCodec::LogSrcMAC() const {
  const unsigned char* m = getSrcMAC();
  if (m == nullptr) return;
  VXLOG(kMainCategory, TRACE, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void CPacketCodec::LogDstIP() const {
  const unsigned char* a = getDstIP();
  if (a == nullptr) return;
  VXLOG(kMainCategory, ERROR, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

void CPacketCodec::LogSrcIP() const {
  const unsigned char* a = getSrcIP();
  if (a == nullptr) return;
  VXLOG(kMainCategory, TRACE, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}
