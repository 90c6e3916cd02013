#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "MessageCodec.h"

namespace {

// A login request of ordinary size: 12 fields, about 200 bytes of text.
void BuildRegister(MessageBuilder& b) {
  b.addPara("meshwave-lab");
  b.addPara("alice.engineering");
  b.addPara("\x01" "5f4dcc3b5aa765d61d8327deb882cf99");
  b.addPara("3.4.0");
  b.addPara("9b74c9897bac770ffc029102a200c5de");
  b.addPara("19800,192.168.1.23,");
  b.addPara("1");
  b.addPara("0");
  b.addPara("1200");
  b.addPara("eth0;00:1c:42:9a:0b:7e");
  b.addPara("{\"nat\":3,\"direct\":12}");
}

std::vector<char> RegisterWire() {
  MessageBuilder b("Register");
  BuildRegister(b);
  CBiDirectionString* out = b.getMsgBuffer();
  std::vector<char> w(out->getData(), out->getData() + out->getDataLen());
  w.push_back('\0');
  return w;
}

void BM_BuildRegister(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    MessageBuilder b("Register");
    BuildRegister(b);
    bytes += b.getMsgBuffer()->getDataLen();
    benchmark::DoNotOptimize(b.getMsgBuffer()->getData());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BuildRegister);

void BM_ParseRegister(benchmark::State& state) {
  const std::vector<char> wire = RegisterWire();
  std::vector<char> work(wire.size());
  for (auto _ : state) {
    // The parser works in place, so each pass starts from a fresh copy.
    std::memcpy(work.data(), wire.data(), wire.size());
    MsgParser p(work.data(), static_cast<int>(work.size()));
    int fields = 0;
    for (char* f = p.getFirstPara(); f != nullptr; f = p.getNextPara()) {
      benchmark::DoNotOptimize(f);
      ++fields;
    }
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ParseRegister);

// The data path's framing: a 1200-byte frame gets the 17-byte datagram
// header in front of it without moving the payload.
void BM_PrependHeader(benchmark::State& state) {
  std::vector<unsigned char> frame(1200);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i);
  const char header[] = "STUN;000000042;D;";  // 17 bytes
  CBiDirectionBuffer buf(2000);
  buf.push_end(frame.data(), static_cast<int>(frame.size()));
  for (auto _ : state) {
    buf.push_begin(header, 17);
    benchmark::DoNotOptimize(buf.getData());
    buf.push_begin_index(17);  // strip it again, as a receiver would
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1217);
}
BENCHMARK(BM_PrependHeader);

// A fresh buffer per frame, as the receive path allocates one per datagram.
void BM_FrameInFreshBuffer(benchmark::State& state) {
  std::vector<unsigned char> frame(1200, 0x5A);
  const char header[] = "STUN;000000042;D;";
  for (auto _ : state) {
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    buf.push_begin(header, 17);
    benchmark::DoNotOptimize(buf.getData());
  }
}
BENCHMARK(BM_FrameInFreshBuffer);

}  // namespace
