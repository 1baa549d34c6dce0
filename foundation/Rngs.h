// The multi-stream Lehmer random-number generator (modulus 2^31 - 1,
// multiplier 48271, 256 streams) behind the scrambling of stored passwords.
// Its values are part of the stored settings: a scrambled password reads back
// only with exactly this generator. One process-wide state, not locked here:
// callers that draw from it hold the scrambling lock.
#pragma once

#include <cstdio>

#include "foundation/Types.h"

// The next value of the current stream, strictly between 0 and 1.
double Random();
// Seeds the current stream: x > 0 stores x mod 2147483647; x < 0 the current
// time in seconds; x = 0 asks on standard output and reads standard input.
void PutSeed(i32 x);
// The current stream's seed.
void GetSeed(i32* x);
// Seeds stream 0 with x and every further stream from the one before it.
void PlantSeeds(i32 x);
// Makes stream (i & 255) current, planting all streams from 123456789 first
// when nothing planted them yet and the stream is not 0.
void SelectStream(int i);
// Checks the generator against its two known values and prints the verdict.
void TestRandom();

// The question of PutSeed (0): asks on out until a line of in starts with a
// number from 1 to 2147483646; any other line is answered with "Input out of
// range ... try again" and the question again. Gives 0 when in ends first.
i32 AskForSeed(std::FILE* in, std::FILE* out);
