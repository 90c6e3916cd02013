// Test tooling, not part of the product: a read-only view of a DataMsg, the
// message in which a client hands its server a data packet to relay, and a
// one-line summary of the frame inside, for the relay stand-in's records.
//
// The text is
//
//   "DataMsg;" group ";" user ";" destination virtual IP ";" packet
//
// where the packet is the client's data packet from its header through its
// final ";" and NUL (the message's own NUL):
//
//   "STUN;000000000;D;" user ";" kind ";" length ";" payload ";" NUL
//
// Group, user and destination are not escaped by the client, so they are
// read up to the next ';' as they stand. The payload may hold any bytes; it
// is everything between the third field of the packet and the final ";" NUL.
//
// Plain value type over a buffer that the caller keeps alive; any thread.
#ifndef MESHWAVE_STANDIN_DATAMSGVIEW_H
#define MESHWAVE_STANDIN_DATAMSGVIEW_H

#include <cstddef>
#include <string>

namespace standin {

class DataMsgView {
 public:
  // Reads `len` bytes of `text` (the final NUL included). False, with
  // `error` set to a short reason, for anything that is not a DataMsg
  // carrying a well-formed data packet.
  bool Parse(const char* text, size_t len, std::string* error);

  const std::string& group() const { return m_Group; }
  const std::string& user() const { return m_User; }
  const std::string& destination() const { return m_Destination; }
  // The data packet as the destination must receive it: header to NUL.
  const char* packet() const { return m_Packet; }
  size_t packetLength() const { return m_PacketLen; }
  char kind() const { return m_Kind; }  // 'P' plain, 'E' encrypted, other as sent
  // "P <frame length> <frame summary>" or "E <length>".
  std::string Summary() const;

  // "ipv4 SRC DST PROTO", with "icmp TYPE ID SEQ" after it for ICMP,
  // "arp OPCODE", "eth TYPE" (hex) for other frames, "short" below 14 bytes.
  static std::string FrameSummary(const unsigned char* frame, size_t len);

 private:
  std::string m_Group;
  std::string m_User;
  std::string m_Destination;
  const char* m_Packet = nullptr;
  size_t m_PacketLen = 0;
  char m_Kind = '?';
  std::string m_Length;
  const unsigned char* m_Payload = nullptr;
  size_t m_PayloadLen = 0;
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_DATAMSGVIEW_H
