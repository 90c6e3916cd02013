// Cost of the per-peer cryptogram: encrypting and decrypting one data packet
// in place, next to the bare cipher over the same bytes, building one
// cryptogram (parameter generation and a key pair), and taking a boss's
// request with and without making parameters that are then thrown away.
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"

namespace {

// A full frame at the interface's MTU of 1200 with its Ethernet header and
// the two key-check bytes, rounded to whole DES blocks.
constexpr int kPayload = 1216;

std::vector<unsigned char> Payload() {
  std::vector<unsigned char> v(kPayload);
  for (int i = 0; i < kPayload; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 131 + 17);
  return v;
}

// EncryptMsg then DecryptMsg of one packet between two negotiated peers.
void BM_CryptogramEncryptDecrypt1216(benchmark::State& state) {
  CCryptogram keeper(1);
  CCryptogram adopter(0);
  std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
  adopter.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
  std::string adopterPub = adopter.GetPubKeyHex();
  keeper.setEncryptParameters(nullptr, nullptr, adopterPub.c_str());
  if (!keeper.HasKeyMaterial() || !adopter.HasKeyMaterial()) {
    state.SkipWithError("negotiation failed");
    return;
  }
  std::vector<unsigned char> payload = Payload();
  CBiDirectionBuffer buf(2000);
  for (auto _ : state) {
    buf.Reset();
    buf.push_end(payload.data(), kPayload);
    if (keeper.EncryptMsg(&buf) != 0 || adopter.DecryptMsg(&buf) != 0) {
      state.SkipWithError("cipher failed");
      break;
    }
    benchmark::DoNotOptimize(buf.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CryptogramEncryptDecrypt1216);

// DES_ncbc_encrypt alone, encrypting and decrypting the same bytes: the floor
// under the figure above.
void BM_DesNcbcEncryptDecrypt1216(benchmark::State& state) {
  DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  const DES_cblock ivInit = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  std::vector<unsigned char> payload = Payload(), cipher(kPayload), plain(kPayload);
  for (auto _ : state) {
    DES_cblock iv;
    std::memcpy(iv, ivInit, sizeof(iv));
    DES_ncbc_encrypt(payload.data(), cipher.data(), kPayload, &ks, &iv, DES_ENCRYPT);
    std::memcpy(iv, ivInit, sizeof(iv));
    DES_ncbc_encrypt(cipher.data(), plain.data(), kPayload, &ks, &iv, DES_DECRYPT);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DesNcbcEncryptDecrypt1216);

// One cryptogram with fresh parameters (a 128-bit safe prime) and a key pair,
// as every new peer record gets when encryption is on.
void BM_CryptogramBuildWithKeyPair(benchmark::State& state) {
  for (auto _ : state) {
    CCryptogram c(1);
    benchmark::DoNotOptimize(c.m_iState);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CryptogramBuildWithKeyPair)->Unit(benchmark::kMillisecond);

// The boss's values, as a request carries them, made once for both figures
// below.
struct BossRequest {
  std::string p, g, pub;
  BossRequest() {
    CCryptogram boss(1);
    p = boss.GetPHex();
    g = boss.GetGHex();
    pub = boss.GetPubKeyHex();
  }
};

// The side that takes a request: a cryptogram built for the boss's values
// alone (the check, a key pair and the derived key).
void BM_TakeRequestAdopting(benchmark::State& state) {
  static const BossRequest request;
  for (auto _ : state) {
    std::unique_ptr<CCryptogram> c = CCryptogram::Adopting(request.p.c_str(), request.g.c_str(), request.pub.c_str());
    if (!c) {
      state.SkipWithError("adoption failed");
      break;
    }
    benchmark::DoNotOptimize(c.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TakeRequestAdopting)->Unit(benchmark::kMicrosecond);

// The same request taken by a cryptogram that first makes a prime of its own
// and then overwrites it with the boss's: the figure to compare with above.
void BM_TakeRequestAfterOwnPrime(benchmark::State& state) {
  static const BossRequest request;
  for (auto _ : state) {
    CCryptogram c(0);
    if (c.setEncryptParameters(request.p.c_str(), request.g.c_str(), request.pub.c_str()) != 1) {
      state.SkipWithError("adoption failed");
      break;
    }
    benchmark::DoNotOptimize(c.m_iState);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TakeRequestAfterOwnPrime)->Unit(benchmark::kMicrosecond);

}  // namespace
