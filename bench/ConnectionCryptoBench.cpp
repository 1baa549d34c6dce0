// Link encryption next to Crypto++'s own cipher speed on the same bytes: an
// AES-128 CBC message of 100 KB, and a 1 KB media packet packed with counter
// mode, which builds and keys a fresh counter-mode object for every packet.
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <vector>

#include "foundation/ConnectionCrypto.h"
#include "foundation/MediaPacket.h"

namespace {

ByteBuffer MakeBytes(u32 size) {
  ByteBuffer bytes(size);
  for (u32 i = 0; i < size; ++i) bytes.SetByte(static_cast<u8>(i * 131 + 7), i);
  return bytes;
}

constexpr u32 kMessage = 100 * 1024;
constexpr u32 kMediaPayload = 1024;

// An AES-128 link that has agreed a key with a second one.
struct Aes128Link {
  Aes128Link() {
    camera.SetEncryptionType(ConnectionCrypto::kTypeAes128);
    viewer.SetEncryptionType(ConnectionCrypto::kTypeAes128);
    if (!camera.Agree(viewer.GetPublicKey()) || !viewer.Agree(camera.GetPublicKey())) std::abort();
  }
  ConnectionCrypto camera;
  ConnectionCrypto viewer;
};

const u8 kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_ConnectionCrypto_Aes128Cbc_100KB(benchmark::State& state) {
  Aes128Link link;
  const ByteBuffer message = MakeBytes(kMessage);
  for (auto _ : state) {
    ByteBuffer sent = link.camera.Encrypt(message);
    benchmark::DoNotOptimize(sent.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(BM_ConnectionCrypto_Aes128Cbc_100KB);

// Floor: Crypto++'s CBC over the same padded length, in place, keyed once.
void BM_CryptoppAes128Cbc_100KB_Floor(benchmark::State& state) {
  ByteBuffer bytes = MakeBytes(kMessage + 16);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cbc;
  cbc.SetKeyWithIV(kKey, 16, kKey + 16, 16);
  for (auto _ : state) {
    cbc.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
    benchmark::DoNotOptimize(bytes.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(BM_CryptoppAes128Cbc_100KB_Floor);

void BM_MediaPacket_PackAes128Ctr_1KB(benchmark::State& state) {
  Aes128Link link;
  const ByteBuffer payload = MakeBytes(kMediaPayload);
  MediaPacket packet(payload.Data(), payload.Size(), 2, 44100, 1, 0, 0, 0, 0, 0);
  std::vector<u8> wire(MediaPacket::kHeaderLength + kMediaPayload + 16);
  for (auto _ : state) {
    ++packet.seq;
    const u32 length = packet.Pack(wire.data(), static_cast<u32>(wire.size()), &link.camera);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMediaPayload);
}
BENCHMARK(BM_MediaPacket_PackAes128Ctr_1KB);

// Floor: Crypto++'s counter mode over the same padded length, keyed afresh
// for each packet as the link does.
void BM_CryptoppAes128Ctr_1KB_KeyedPerPacket_Floor(benchmark::State& state) {
  ByteBuffer bytes = MakeBytes(kMediaPayload + 16);
  u8 iv[16] = {};
  u32 counter = 0;
  for (auto _ : state) {
    iv[3] = static_cast<u8>(++counter);
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr;
    ctr.SetKeyWithIV(kKey, 16, iv, 16);
    ctr.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
    benchmark::DoNotOptimize(bytes.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMediaPayload);
}
BENCHMARK(BM_CryptoppAes128Ctr_1KB_KeyedPerPacket_Floor);

// Floor: the raw cipher speed alone, counter mode keyed once.
void BM_CryptoppAes128Ctr_1KB_KeyedOnce_Floor(benchmark::State& state) {
  ByteBuffer bytes = MakeBytes(kMediaPayload + 16);
  CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr;
  ctr.SetKeyWithIV(kKey, 16, kKey + 16, 16);
  for (auto _ : state) {
    ctr.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
    benchmark::DoNotOptimize(bytes.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMediaPayload);
}
BENCHMARK(BM_CryptoppAes128Ctr_1KB_KeyedOnce_Floor);

}  // namespace
