// Cost of the client's data path per frame, beside a minimal build of the
// same bytes so that the overhead is visible:
//
//  - outbound: a 1000-byte frame from the TAP device through ProcessTapFrame
//    to a reachable peer (route choice, data packet built in place, one
//    sendto), plain and DES-encrypted; the minimum is the same buffer with a
//    fixed header prepended and one sendto;
//  - inbound: a received data packet through RecvData up to the TAP write
//    (parse, peer update, frame cut out), plain and encrypted; the minimum
//    moves the data start past the fields and releases the buffer.
//
// The client runs in a network namespace of the benchmark's own
// (DataPathWorld.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "DataPathWorld.h"
#include "StunNode.h"

namespace {

constexpr int kFrameLen = 1000;

using benchworld::PrivateNetwork;
using benchworld::Sink;
using benchworld::World;

// An IPv4 frame from the host (10.9.0.1) to bob (10.9.0.3).
std::string FrameToBob() {
  std::string f("\x00\x00\x0a\x09\x00\x03" "\x00\x00\x0a\x09\x00\x01" "\x08\x00", 14);
  f.resize(kFrameLen, 'x');
  return f;
}

void Outbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) {
    state.SkipWithError("needs a network namespace of its own (root)");
    return;
  }
  World w(encrypt);
  if (!w.ready) {
    state.SkipWithError("client did not log in");
    return;
  }
  const std::string frame = FrameToBob();
  std::lock_guard<std::mutex> lock(w.client->m_Mutex);
  int64_t n = 0;
  for (auto _ : state) {
    // The buffer the TAP handler reads each frame into.
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), kFrameLen);
    w.client->ProcessTapFrame(&buf);
    if ((++n & 255) == 0) w.peer.Drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}

void BM_OutboundFramePlain(benchmark::State& state) { Outbound(state, false); }
BENCHMARK(BM_OutboundFramePlain);

void BM_OutboundFrameEncrypted(benchmark::State& state) { Outbound(state, true); }
BENCHMARK(BM_OutboundFrameEncrypted);

// The least any sender does: the same buffer, one fixed prepend, one append,
// one sendto.
void BM_OutboundMinimal(benchmark::State& state) {
  Sink peer("127.0.0.1");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::string frame = FrameToBob();
  static const char kHeader[] = "STUN;000000000;D;usr;P;1000;";
  int64_t n = 0;
  for (auto _ : state) {
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), kFrameLen);
    buf.push_begin(kHeader, sizeof(kHeader) - 1);
    static const unsigned char kTrailer[2] = {';', 0};
    buf.push_end(kTrailer, 2);
    ::sendto(fd, buf.getData(), static_cast<size_t>(buf.getDataLen()), 0,
             reinterpret_cast<const sockaddr*>(&peer.addr()), sizeof(peer.addr()));
    if ((++n & 255) == 0) peer.Drain();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}
BENCHMARK(BM_OutboundMinimal);

// The body of a data packet from bob, as the socket hands it over.
std::string PacketFromBob(bool encrypt, CCryptogram* bobsSide) {
  CBiDirectionBuffer buf(2000);
  std::string f("\x00\x00\x0a\x09\x00\x01" "\x00\x00\x0a\x09\x00\x03" "\x08\x00", 14);
  f.resize(kFrameLen, 'y');
  buf.push_end(f.data(), kFrameLen);
  StunNode asBob(100);
  asBob.pCrypt = encrypt ? new CCryptogram(*bobsSide) : nullptr;
  CMessageSock::BuildDataPacket(&buf, "bob", &asBob, encrypt);
  return std::string(reinterpret_cast<const char*>(buf.getData()) + CMessageSock::kHeaderLen,
                     static_cast<size_t>(buf.getDataLen() - CMessageSock::kHeaderLen));
}

void Inbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) {
    state.SkipWithError("needs a network namespace of its own (root)");
    return;
  }
  World w(encrypt);
  if (!w.ready) {
    state.SkipWithError("client did not log in");
    return;
  }
  const std::string body = PacketFromBob(encrypt, &w.crypt.keeper);
  const ACE_INET_Addr from(w.peer.port(), "127.0.0.2");
  std::lock_guard<std::mutex> lock(w.client->m_Mutex);
  for (auto _ : state) {
    // The buffer the socket receives each datagram into.
    CBiDirectionString* rx = new CBiDirectionString(2000);
    rx->push_end(body.data(), static_cast<int>(body.size()));
    w.client->RecvData(rx, from);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}

void BM_InboundRecvDataPlain(benchmark::State& state) { Inbound(state, false); }
BENCHMARK(BM_InboundRecvDataPlain);

void BM_InboundRecvDataEncrypted(benchmark::State& state) { Inbound(state, true); }
BENCHMARK(BM_InboundRecvDataEncrypted);

// The least any receiver does: the same buffer, the fields skipped by moving
// the data start, the trailer dropped, the buffer released.
void BM_InboundMinimal(benchmark::State& state) {
  const std::string body = PacketFromBob(false, nullptr);
  const int fields = static_cast<int>(body.find(';', body.find(';', body.find(';') + 1) + 1)) + 1;
  for (auto _ : state) {
    CBiDirectionString* rx = new CBiDirectionString(2000);
    rx->push_end(body.data(), static_cast<int>(body.size()));
    rx->push_begin_index(fields);
    rx->push_end_index(-2);
    benchmark::DoNotOptimize(rx->getData());
    rx->Release();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}
BENCHMARK(BM_InboundMinimal);

}  // namespace
