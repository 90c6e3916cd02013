// The way out of the message socket: received message texts and
// acknowledgements go to a MessageHandler, received data packets to the
// handler's owner.
//
// The socket lives in the common library and knows nothing of the client; it
// reaches the client only through the two small interfaces below.
#ifndef MESHWAVE_MESSAGEHANDLER_H
#define MESHWAVE_MESSAGEHANDLER_H

#include <ace/INET_Addr.h>

#include <cstdint>

class CBiDirectionBuffer;

// What the message socket needs from the object that owns the message
// handler (the client).
class IMessageSockOwner {
 public:
  // The owner's virtual IPv4 address and netmask, both in network byte order
  // (as inet_addr gives them). A netmask of 0 means "no virtual subnet yet":
  // the socket then refuses no destination.
  virtual void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) = 0;
  // Takes over a received data packet ('D'): the buffer's data start just past
  // the 17-byte datagram header, and the receiver releases the buffer on every
  // path.
  virtual void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) = 0;

 protected:
  virtual ~IMessageSockOwner() {}
};

// Receiver of message texts. The client derives its dispatcher from it.
class MessageHandler {
 public:
  explicit MessageHandler(IMessageSockOwner* owner = nullptr) : m_pOwner(owner) {}
  virtual ~MessageHandler() {}

  // One received message text: `len` bytes including the final NUL. The text
  // may be modified in place; it is valid only during the call. The result is
  // not used by the socket.
  virtual int handle(char* text, int len) = 0;
  // An acknowledgement of sequence number `seq` arrived from `from`.
  virtual void onAck(const ACE_INET_Addr& from, uint32_t seq) {}

  IMessageSockOwner* GetOwner() const { return m_pOwner; }
  void SetOwner(IMessageSockOwner* owner) { m_pOwner = owner; }

 protected:
  IMessageSockOwner* m_pOwner;  // not owned; null when there is none

 private:
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
};

#endif  // MESHWAVE_MESSAGEHANDLER_H
