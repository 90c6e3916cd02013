// Test tooling: reading a DataMsg and summarising its frame (see DataMsgView.h).
#include "DataMsgView.h"

#include <cstdio>
#include <cstring>

namespace standin {

namespace {

const char kName[] = "DataMsg;";
const char kPacketHeader[] = "STUN;000000000;D;";
constexpr size_t kMaxField = 64;  // group, user and destination are short names

// Reads the field that starts at `*pos` up to the next ';' (not past `end`)
// and moves `*pos` past the ';'. False when there is no ';' or the field is
// longer than `limit`.
bool TakeField(const char* text, size_t end, size_t* pos, size_t limit, std::string* out) {
  const void* semi = std::memchr(text + *pos, ';', end - *pos);
  if (!semi) return false;
  const size_t n = static_cast<size_t>(static_cast<const char*>(semi) - (text + *pos));
  if (n > limit) return false;
  out->assign(text + *pos, n);
  *pos += n + 1;
  return true;
}

std::string Dotted(const unsigned char* a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

unsigned Be16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

}  // namespace

bool DataMsgView::Parse(const char* text, size_t len, std::string* error) {
  const size_t nameLen = sizeof(kName) - 1;
  const size_t headerLen = sizeof(kPacketHeader) - 1;
  if (!text || len < nameLen || std::memcmp(text, kName, nameLen) != 0) {
    *error = "not-datamsg";
    return false;
  }
  size_t pos = nameLen;
  if (!TakeField(text, len, &pos, kMaxField, &m_Group) || !TakeField(text, len, &pos, kMaxField, &m_User) ||
      !TakeField(text, len, &pos, kMaxField, &m_Destination) || m_Group.empty() || m_User.empty() ||
      m_Destination.empty()) {
    *error = "bad-fields";
    return false;
  }
  m_Packet = text + pos;
  m_PacketLen = len - pos;
  // Header, three fields of at least one byte each, ";" and NUL at the end.
  if (m_PacketLen < headerLen + 2 || std::memcmp(m_Packet, kPacketHeader, headerLen) != 0 ||
      text[len - 1] != '\0' || text[len - 2] != ';') {
    *error = "bad-packet";
    return false;
  }
  const size_t end = len - 2;  // the payload ends before the final ";" NUL
  size_t p = pos + headerLen;
  std::string packetUser, kindText;
  if (!TakeField(text, end, &p, kMaxField, &packetUser) || !TakeField(text, end, &p, 1, &kindText) ||
      kindText.size() != 1 || !TakeField(text, end, &p, 10, &m_Length)) {
    *error = "bad-packet";
    return false;
  }
  m_Kind = kindText[0];
  m_Payload = reinterpret_cast<const unsigned char*>(text + p);
  m_PayloadLen = end - p;
  return true;
}

std::string DataMsgView::Summary() const {
  if (m_Kind != 'P') return std::string(1, m_Kind) + " " + std::to_string(m_PayloadLen);
  return "P " + std::to_string(m_PayloadLen) + " " + FrameSummary(m_Payload, m_PayloadLen);
}

std::string DataMsgView::FrameSummary(const unsigned char* frame, size_t len) {
  if (!frame || len < 14) return "short";
  const unsigned type = Be16(frame + 12);
  char text[96];
  if (type == 0x0806) {
    if (len < 22) return "arp short";
    return "arp " + std::to_string(Be16(frame + 20));
  }
  if (type != 0x0800) {
    std::snprintf(text, sizeof(text), "eth %04x", type);
    return text;
  }
  const unsigned char* ip = frame + 14;
  const size_t ipLen = len - 14;
  if (ipLen < 20 || (ip[0] >> 4) != 4) return "ipv4 short";
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
  std::string out = "ipv4 " + Dotted(ip + 12) + " " + Dotted(ip + 16) + " " + std::to_string(ip[9]);
  if (ip[9] == 1 && ihl >= 20 && ipLen >= ihl + 8) {
    const unsigned char* icmp = ip + ihl;
    std::snprintf(text, sizeof(text), " icmp %u %u %u", icmp[0], Be16(icmp + 4), Be16(icmp + 6));
    out += text;
  }
  return out;
}

}  // namespace standin
