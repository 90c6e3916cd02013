// Read-only view of an Ethernet II frame held in a CBiDirectionBuffer, and
// parsers of MAC and IPv4 addresses given as text or raw bytes.
#ifndef MESHWAVE_CPACKETCODEC_H
#define MESHWAVE_CPACKETCODEC_H

#include <cstdint>

#include "CBiDirectionString.h"

class CPacketCodec {
 public:
  static constexpr uint16_t kEtherTypeIPv4 = 0x0800;
  static constexpr uint16_t kEtherTypeARP = 0x0806;
  static constexpr int kEthHeaderLen = 14;
  static constexpr int kMinIPv4FrameLen = 34;

  // The buffer stays the caller's and must outlive the view; its data may be
  // of any length.
  explicit CPacketCodec(CBiDirectionBuffer* buffer) : m_pBuf(buffer) {
    if (HasLength(kEthHeaderLen)) m_pEthHdr = m_pBuf->getData();
    if (HasLength(kMinIPv4FrameLen)) m_pIPHdr = m_pEthHdr + kEthHeaderLen;
  }
  ~CPacketCodec() = default;

  // Taken once at construction: the frame start when it held at least 14
  // bytes, the byte after the Ethernet header when it held at least 34.
  unsigned char* getEthHeader() const { return m_pEthHdr; }
  unsigned char* getIPHeader() const { return m_pIPHdr; }

  // Every accessor checks the buffer's current data length first and returns
  // 0, false or null when the frame is too short for the field. The view,
  // the length test, the ethertype and the destination are asked for every
  // frame: inline (a call of its own would be one more cache line per wake).
  bool HasLength(int n) const { return m_pBuf != nullptr && m_pBuf->getDataLen() >= n; }
  uint16_t getEtherType() const {
    if (!HasLength(14)) return 0;
    const unsigned char* d = m_pBuf->getData();
    return static_cast<uint16_t>((d[12] << 8) | d[13]);
  }
  unsigned char* getDstMAC() const { return HasLength(6) ? m_pBuf->getData() : nullptr; }
  unsigned char* getSrcMAC() const;
  uint16_t getARPOpCode() const;
  uint8_t getIPProtocol() const;
  bool isIPv4Packet() const;
  // The four address bytes (network order) of an IPv4 or ARP frame; null for
  // any other ethertype.
  unsigned char* getSrcIP() const;
  unsigned char* getDstIP() const;
  bool isBroadcast() const;

  static uint8_t HexDigitValue(char c);
  static uint8_t HexByteValue(char high, char low);
  // Text "xx:xx:xx:xx:xx:xx" (recognised by ':' as its third character) or six
  // raw bytes. A text ends at its NUL: missing digits count as 0.
  static void ParseMAC(unsigned char* out, const void* in);
  // Dotted-decimal text (recognised by '.' among its second to fourth
  // characters, converted like inet_addr) or four raw bytes.
  static void ParseIPv4(unsigned char* out, const void* in);

  void LogDstMAC() const;
  void LogSrcMAC() const;
  void LogDstIP() const;
  void LogSrcIP() const;

 private:
  unsigned char* AddressAt(int ipv4Offset, int arpOffset) const;

  CBiDirectionBuffer* m_pBuf;
  unsigned char* m_pEthHdr = nullptr;
  unsigned char* m_pIPHdr = nullptr;
};

#endif  // MESHWAVE_CPACKETCODEC_H
