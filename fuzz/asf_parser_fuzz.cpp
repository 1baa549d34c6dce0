// Arbitrary bytes as the ASF stream of a camera's sound, fed to the ASF
// reader in slices of the size the first byte chooses (0: all at once), as
// they would come off the connection. Nothing may crash or read out of
// bounds, and what the reader keeps buffered stays within its object cap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/AsfParser.h"
#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"

namespace {

struct Setup {
  Setup() {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const size_t slice = data[0] == 0 ? size : data[0];
  AsfParser parser;
  ByteBuffer buffer;
  for (size_t at = 1; at < size; at += slice) {
    const size_t n = std::min(slice, size - at);
    buffer.Append(data + at, static_cast<u32>(n));
    if (parser.Parse(0, buffer) != AsfParser::Result::kNeedMore) break;
    // Waiting for more, the reader holds less than the object it waits for.
    if (buffer.Size() > AsfParser::kMaxObjectBytes) std::abort();
  }
  TakeQueuedPackets(0);
  return 0;
}
