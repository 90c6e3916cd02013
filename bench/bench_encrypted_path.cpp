// The encrypted direct path per frame, without the sockets: what the client
// does to a frame between the TAP read and the sendto, and to a received
// packet between the recv and the TAP write, when the peer's key is agreed.
//
//  - outbound: a frame read into the reused buffer the TAP handler lends out,
//    made an "E" data packet in place (key-check bytes prepended, DES-CBC
//    over them and the frame, header prepended, trailer appended);
//  - inbound: a received "E" data packet in the message socket's reused
//    buffer, its payload decrypted in place, the key-check bytes tested and
//    the frame cut out of the padding.
//
// Beside each, DES_ncbc_encrypt alone over the same bytes (the key-check
// bytes and the frame, padded to whole blocks): the floor under the path.
// The frame lengths are a small frame, a typical one and one at the
// interface's MTU.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "ReusedBuffer.h"
#include "StunNode.h"

namespace {

constexpr int kKeyCheckBytes = 2;
constexpr int kSocketHeaderLen = 17;  // "STUN;000000000;D;"

// Two cryptograms that agreed on a key; built once, parameter generation is slow.
struct AgreedKeys {
  CCryptogram sender{1};
  CCryptogram receiver{0};
  AgreedKeys() {
    std::string p = sender.GetPHex(), g = sender.GetGHex(), pub = sender.GetPubKeyHex();
    receiver.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    std::string receiverPub = receiver.GetPubKeyHex();
    sender.setEncryptParameters(nullptr, nullptr, receiverPub.c_str());
  }
  bool Ready() const { return sender.HasKeyMaterial() && receiver.HasKeyMaterial(); }
};

AgreedKeys& Keys() {
  static AgreedKeys* keys = new AgreedKeys();
  return *keys;
}

std::string Frame(int len) {
  std::string f("\x00\x00\x0a\x09\x00\x03" "\x00\x00\x0a\x09\x00\x01" "\x08\x00", 14);
  for (int i = static_cast<int>(f.size()); i < len; ++i) f.push_back(static_cast<char>(i * 131 + 17));
  f.resize(static_cast<size_t>(len));
  return f;
}

int Padded(int len) { return (len + 7) & ~7; }

// The data packet the sender's client builds for the frame, as a datagram.
std::string EncryptedDatagram(const std::string& frame) {
  CBiDirectionBuffer buf(2000);
  buf.push_end(frame.data(), static_cast<int>(frame.size()));
  StunNode peer(100);
  peer.pCrypt = new CCryptogram(Keys().sender);
  if (CMessageSock::BuildDataPacket(&buf, "usr", &peer, true) != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buf.getData()), static_cast<size_t>(buf.getDataLen()));
}

void SetCounters(benchmark::State& state, int frameLen) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameLen);
}

// ---------------------------------------------------------------- outbound

void BM_EncryptedPathOutbound(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  if (!Keys().Ready()) return state.SkipWithError("negotiation failed");
  const std::string frame = Frame(len);
  const std::string prefix = CMessageSock::DataPacketPrefix("usr");
  StunNode peer(100);
  peer.pCrypt = new CCryptogram(Keys().sender);
  ReusedBuffer<CBiDirectionBuffer> tapBuffer(2000);
  for (auto _ : state) {
    tapBuffer.Rewind();
    tapBuffer.push_end(frame.data(), len);  // the TAP read
    if (CMessageSock::BuildDataPacket(&tapBuffer, prefix, &peer, true) != 0)
      return state.SkipWithError("packet not built");
    benchmark::DoNotOptimize(tapBuffer.getData());
  }
  SetCounters(state, len);
}
BENCHMARK(BM_EncryptedPathOutbound)->Arg(60)->Arg(1000)->Arg(1214);

void BM_BareDesEncrypt(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const int n = Padded(len + kKeyCheckBytes);
  DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  const DES_cblock ivInit = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  const std::string frame = Frame(len);
  std::vector<unsigned char> bytes(static_cast<size_t>(n), 0);
  for (auto _ : state) {
    std::memcpy(bytes.data() + kKeyCheckBytes, frame.data(), static_cast<size_t>(len));  // the TAP read
    DES_cblock iv;
    std::memcpy(iv, ivInit, sizeof(iv));
    DES_ncbc_encrypt(bytes.data(), bytes.data(), n, &ks, &iv, DES_ENCRYPT);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetCounters(state, len);
}
BENCHMARK(BM_BareDesEncrypt)->Arg(60)->Arg(1000)->Arg(1214);

// ---------------------------------------------------------------- inbound

void BM_EncryptedPathInbound(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  if (!Keys().Ready()) return state.SkipWithError("negotiation failed");
  const std::string datagram = EncryptedDatagram(Frame(len));
  if (datagram.empty()) return state.SkipWithError("packet not built");
  // Where the payload starts: behind the header and the user, kind and
  // length fields.
  const int fieldsLen = static_cast<int>(std::string("usr;E;").size() + std::to_string(len).size() + 1);
  const int cipherLen = Padded(len + kKeyCheckBytes);
  CCryptogram& crypt = Keys().receiver;
  ReusedBuffer<CBiDirectionString> socketBuffer(CMessageSock::kMaxDatagram);
  for (auto _ : state) {
    socketBuffer.Rewind();
    socketBuffer.push_end(datagram.data(), static_cast<int>(datagram.size()));  // the recv
    socketBuffer.push_begin_index(kSocketHeaderLen + fieldsLen);
    socketBuffer.push_end_index(-2);  // ";" and NUL
    if (socketBuffer.getDataLen() != cipherLen || crypt.DecryptMsg(&socketBuffer) != 0 ||
        crypt.CheckKeyBytes(socketBuffer.getData()) != 1)
      return state.SkipWithError("packet not decrypted");
    socketBuffer.push_begin_index(kKeyCheckBytes);
    socketBuffer.push_end_index(len - socketBuffer.getDataLen());
    benchmark::DoNotOptimize(socketBuffer.getData());
  }
  SetCounters(state, len);
}
BENCHMARK(BM_EncryptedPathInbound)->Arg(60)->Arg(1000)->Arg(1214);

void BM_BareDesDecrypt(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const int n = Padded(len + kKeyCheckBytes);
  DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  const DES_cblock ivInit = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  std::vector<unsigned char> cipher(static_cast<size_t>(n), 0), bytes(static_cast<size_t>(n));
  const std::string frame = Frame(len);
  std::memcpy(cipher.data() + kKeyCheckBytes, frame.data(), static_cast<size_t>(len));
  for (auto _ : state) {
    std::memcpy(bytes.data(), cipher.data(), static_cast<size_t>(n));  // the recv
    DES_cblock iv;
    std::memcpy(iv, ivInit, sizeof(iv));
    DES_ncbc_encrypt(bytes.data(), bytes.data(), n, &ks, &iv, DES_DECRYPT);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetCounters(state, len);
}
BENCHMARK(BM_BareDesDecrypt)->Arg(60)->Arg(1000)->Arg(1214);

}  // namespace
