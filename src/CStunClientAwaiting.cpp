// Operations that received messages, the login, introduction and the data
// path already call, whose work arrives with the features named beside each:
// encryption. Each does nothing observable until then.
#include "CStunClient.h"

// arrives with encryption negotiation
void CStunClient::RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                                 const char* keyLength, MsgParser* parser) {}

// arrives with encryption negotiation: answers the server with ContactAck and
// returns the cryptogram the contacting peer's record must hold
CCryptogram* CStunClient::SendContactAckNak(const char* user, const char* crypt, const char* virtualIP,
                                            int accept) {
  return nullptr;
}
