/*
 * Implements the generator as 256 seeds plus an index of the current stream. Random advances and
 * reads only the current stream's seed, PutSeed replaces that seed, and PlantSeeds derives every
 * stream from stream 0 by a fixed jump multiplier. SelectStream plants all streams before a
 * nonzero stream is first used, so none is drawn from an unset seed. Nothing here is locked;
 * TestRandom takes the scrambling lock because it reseeds the shared streams.
 */
#include "foundation/Rngs.h"

#include <cstdlib>
#include <mutex>

#include "foundation/GlobalSettings.h"
#include "platform/Clock.h"

namespace {

constexpr i32 kModulus = 2147483647;  // 2^31 - 1
constexpr i32 kMultiplier = 48271;
constexpr i32 kStreams = 256;
constexpr i32 kJumpMultiplier = 22925;  // moves a seed on by 2^23 draws
constexpr i32 kDefaultSeed = 123456789;
constexpr i32 kCheckSeed = 399268537;  // stream 0 after 10000 draws from 1

// Only stream 0 starts seeded; the others stay 0 until PlantSeeds fills them.
i32 g_seed[kStreams] = {kDefaultSeed};
int g_stream = 0;
bool g_planted = false;

// a * x mod m without leaving the 32-bit signed range (Schrage's method).
i32 MultiplyModulo(i32 a, i32 x) {
  // For multiplier 48271, q is 44488 and r is 3399; since r < q, both products stay within i32.
  const i32 q = kModulus / a;
  const i32 r = kModulus % a;
  i32 t = a * (x % q) - r * (x / q);
  // A negative t means the true result is t + m, which gives a value from 1 to m - 1 for any seed
  // in that range.
  if (t <= 0) t += kModulus;
  return t;
}

}  // namespace

double Random() {
  g_seed[g_stream] = MultiplyModulo(kMultiplier, g_seed[g_stream]);
  return static_cast<double>(g_seed[g_stream]) / kModulus;
}

void PutSeed(i32 x) {
  if (x > 0) {
    x = x % kModulus;
  } else if (x < 0) {
    // Seconds only, so two seedings within the same second get the same seed.
    x = static_cast<i32>(static_cast<long long>(WallNow().tv_sec) % kModulus);
  } else {
    const i32 asked = AskForSeed(stdin, stdout);
    if (asked == 0) return;  // input ended: the stream keeps its seed
    x = asked;
  }
  g_seed[g_stream] = x;
}

void GetSeed(i32* x) {
  if (x != nullptr) *x = g_seed[g_stream];
}

void PlantSeeds(i32 x) {
  g_planted = true;
  // Stream 0 is seeded even when another stream is current, and the current stream is restored
  // afterwards.
  const int current = g_stream;
  g_stream = 0;
  PutSeed(x);
  g_stream = current;
  // If input ended while a seed was being asked for, stream 0 keeps its old seed and the other
  // streams are still derived from it.
  for (int j = 1; j < kStreams; ++j) g_seed[j] = MultiplyModulo(kJumpMultiplier, g_seed[j - 1]);
}

void SelectStream(int i) {
  // Masked, not checked: 257 selects stream 1 and -1 selects stream 255.
  g_stream = i & (kStreams - 1);
  if (!g_planted && g_stream != 0) PlantSeeds(kDefaultSeed);
}

void TestRandom() {
  // Keeps a scrambling run from drawing in the middle of the check.
  std::lock_guard<std::mutex> hold(ScramblingLock());
  SelectStream(0);
  PutSeed(1);
  for (int i = 0; i < 10000; ++i) Random();
  i32 x = 0;
  GetSeed(&x);
  bool ok = x == kCheckSeed;
  SelectStream(1);
  // With stream 1 current, stream 1 becomes 22925 × 1 mod m, which is the value checked next.
  PlantSeeds(1);
  GetSeed(&x);
  ok = ok && x == kJumpMultiplier;
  if (ok) {
    std::printf("\n The implementation of rngs is correct.\n");
  } else {
    std::printf("\n\a ERROR -- the implementation of rngs is not correct.\n");
  }
  // The check leaves stream 1 current and the streams reseeded; ScramblePassword reselects and
  // reseeds stream 0 itself, so it is unaffected.
  std::fflush(stdout);
}

i32 AskForSeed(std::FILE* in, std::FILE* out) {
  std::fprintf(out, "\nEnter a positive integer seed (9 digits or less) >> ");
  std::fflush(out);
  for (;;) {
    char line[256];
    if (std::fgets(line, sizeof(line), in) == nullptr) return 0;
    char* end = nullptr;
    const long value = std::strtol(line, &end, 10);
    // strtol skips leading blanks and stops at the first non-digit, so "42abc" is taken as 42; end
    // == line means no number was found.
    if (end != line && value > 0 && value < kModulus) return static_cast<i32>(value);
    std::fprintf(out, "\nInput out of range ... try again");
    std::fprintf(out, "\nEnter a positive integer seed (9 digits or less) >> ");
    std::fflush(out);
  }
}
