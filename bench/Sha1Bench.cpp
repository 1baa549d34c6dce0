// ComputeSha1 over 1 MiB next to Crypto++'s SHA-1 of the same bytes: the
// system keeps its own class, and this shows what that costs.
#include <benchmark/benchmark.h>
#include <cryptopp/sha.h>

#include <vector>

#include "foundation/Utilities.h"

namespace {

std::vector<u8> MakeMegabyte() {
  std::vector<u8> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 131 + 7);
  return bytes;
}

void BM_ComputeSha1_1MiB(benchmark::State& state) {
  const auto bytes = MakeMegabyte();
  u8 digest[20];
  for (auto _ : state) {
    ComputeSha1(digest, bytes.data(), static_cast<u32>(bytes.size()));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ComputeSha1_1MiB);

void BM_CryptoppSha1_1MiB_Floor(benchmark::State& state) {
  const auto bytes = MakeMegabyte();
  u8 digest[CryptoPP::SHA1::DIGESTSIZE];
  CryptoPP::SHA1 sha;
  for (auto _ : state) {
    sha.CalculateDigest(digest, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CryptoppSha1_1MiB_Floor);

}  // namespace
