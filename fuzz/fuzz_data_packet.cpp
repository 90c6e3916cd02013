// Arbitrary bytes as the body of a received data packet, handed to a real
// client's RecvData exactly as the message socket hands it over (data start
// past the 17-byte header, the buffer no larger than the datagram).
//
// The client is logged in with one peer, "bob" (10.7.0.3), whose cryptogram
// agreed on a key with the far end. Whatever reaches the TAP device is
// checked: at most one frame per packet, never longer than the input, and a
// plain frame is exactly the bytes that stood in the packet. The tables a
// sender can grow stay bounded.
//
// Input: byte 0 chooses the sender (bit 0: the own server's address, else
// bob's), whether bob's cryptogram is ready (bit 1) and whether bob sits on
// the same LAN (bit 2); the rest is the packet body.
//
// A client looks for its servers as soon as it is built, so the fuzzer moves
// into a network namespace of its own with only loopback; without the
// privilege it fuzzes nothing.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "PrivateNetwork.h"
#include "StunNode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class RecordingClient : public CStunClient {
 public:
  using CStunClient::CStunClient;
  void WriteFrameToTap(CBiDirectionBuffer* frame) override {
    ++written;
    lastFrame.assign(reinterpret_cast<const char*>(frame->getData()), static_cast<size_t>(frame->getDataLen()));
    frame->Release();
  }
  int written = 0;
  std::string lastFrame;
};

RecordingClient* g_Client = nullptr;
CCryptogram* g_AgreedForBob = nullptr;  // a copy goes into bob's record per input
uint16_t g_BobPort = 40000;

void SetUpClient() {
  char dir[] = "/tmp/mw-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string conf = std::string(dir) + "/client.conf";
  std::ofstream(conf) << "enable_encrypt=1\nloginTimerout=3000\n";
  g_TSList.clear();
  g_TSList[0] = "127.0.0.1:9";
  g_Client = new RecordingClient(conf.c_str(), "grp", "usr", "\x01secret");
  testsupport::LogInDirectly(*g_Client, "10.7.0.2");
  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);

  CCryptogram keeper(1);
  g_AgreedForBob = new CCryptogram(0);
  std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
  g_AgreedForBob->setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
}

// Bob's record as the input wants it, with its own copy of the cryptogram.
StunNode* ResetBob(uint8_t control) {
  StunNode* bob = g_Client->m_pStunNodes->AddStunNode(
      new StunNode("bob", "10.7.0.3", "127.0.0.2", g_BobPort, "", "", 100, 0, nullptr, nullptr, 0));
  if (control & 2) bob->pCrypt = new CCryptogram(*g_AgreedForBob);
  bob->m_iSameLan = (control & 4) ? 1 : 0;
  return bob;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (EnterLoopbackOnlyNetwork()) SetUpClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_Client == nullptr || size < 1 || size > 4000) return 0;
  const uint8_t control = data[0];
  const int len = static_cast<int>(size - 1);
  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
  ResetBob(control);
  g_Client->written = 0;

  // A buffer no larger than the packet, holding exactly its bytes.
  CBiDirectionBuffer* packet = new CBiDirectionBuffer(len > 0 ? len : 1);
  if (len > 0) packet->push_end(data + 1, len);
  const ACE_INET_Addr from(g_BobPort, (control & 1) ? "127.0.0.1" : "127.0.0.2");
  g_Client->RecvData(packet, from);

  Check(g_Client->written <= 1);
  if (g_Client->written == 1) {
    const std::string& frame = g_Client->lastFrame;
    Check(!frame.empty() && frame.size() <= static_cast<size_t>(len));
    // A plain frame is the bytes in front of the final ";" NUL.
    const std::string body(reinterpret_cast<const char*>(data + 1), static_cast<size_t>(len));
    const size_t kindAt = body.find_first_of(";,");
    Check(kindAt != std::string::npos);
    if (body[kindAt + 1] == 'P') Check(body.compare(body.size() - 2 - frame.size(), frame.size(), frame) == 0);
  }
  Check(g_Client->m_pStunNodes->size() <= 1);
  Check(g_Client->IntroduceReqMap.size() <= CStunClient::kMaxPendingIntroductions);
  return 0;
}
