// Arbitrary frames through every accessor of the frame view, and arbitrary
// texts through the address parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CBiDirectionString.h"
#include "CPacketCodec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A returned field of `n` bytes must lie inside the current data.
void Inside(const CBiDirectionBuffer& b, const unsigned char* p, int n) {
  if (p == nullptr) return;
  const unsigned char* d = b.getData();
  Check(p >= d && p + n <= d + b.getDataLen());
  volatile unsigned char sink = 0;
  for (int i = 0; i < n; ++i) sink = sink ^ p[i];
  (void)sink;
}

void Probe(const CBiDirectionBuffer& b, CBiDirectionBuffer* bp) {
  CPacketCodec c(bp);
  int len = b.getDataLen();
  Inside(b, c.getEthHeader(), 14);
  Inside(b, c.getIPHeader(), 20);
  Check((c.getEthHeader() != nullptr) == (len >= 14));
  Check((c.getIPHeader() != nullptr) == (len >= 34));
  uint16_t type = c.getEtherType();
  Check(len >= 14 || type == 0);
  Inside(b, c.getDstMAC(), 6);
  Inside(b, c.getSrcMAC(), 6);
  (void)c.getARPOpCode();
  (void)c.getIPProtocol();
  bool v4 = c.isIPv4Packet();
  Check(!v4 || len >= 34);
  unsigned char* s = c.getSrcIP();
  unsigned char* d = c.getDstIP();
  Inside(b, s, 4);
  Inside(b, d, 4);
  if (type != 0x0800 && type != 0x0806) Check(s == nullptr && d == nullptr);
  bool bc = c.isBroadcast();
  Check(!bc || len >= 6);
  c.LogDstMAC();
  c.LogSrcMAC();
  c.LogDstIP();
  c.LogSrcIP();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Whole input as a frame.
  CBiDirectionBuffer whole(data, static_cast<int>(size));
  Probe(whole, &whole);

  // The same frame behind a stripped header and with a cut tail, as the
  // receive path leaves it: the view must follow the moved data.
  if (size >= 2) {
    int front = data[0] % 24;
    int cut = data[1] % 24;
    CBiDirectionBuffer moved(2000);
    moved.push_end(data, static_cast<int>(size));
    moved.push_begin_index(front);
    moved.push_end_index(-cut);
    Probe(moved, &moved);
  }

  // The address parsers read a text up to its NUL, or the raw bytes.
  std::vector<unsigned char> text(data, data + size);
  text.push_back(0);
  if (text.size() < 6) text.resize(6, 0);
  unsigned char mac[6], ip[4];
  CPacketCodec::ParseMAC(mac, text.data());
  CPacketCodec::ParseIPv4(ip, text.data());
  if (size >= 2) (void)CPacketCodec::HexByteValue(static_cast<char>(data[0]), static_cast<char>(data[1]));
  return 0;
}
