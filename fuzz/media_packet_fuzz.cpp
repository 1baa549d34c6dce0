// Arbitrary bytes into MediaPacket::Unpack, plain and with an agreed key: it
// must stay within the input, consume either nothing or a whole packet, and a
// plain packet must pack back to exactly the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSources.h"
#include "foundation/ConnectionCrypto.h"
#include "foundation/MediaPacket.h"
#include "platform/RandomSource.h"

namespace {

struct Link {
  Link() {
    SetRandomForTesting(&random);
    sender = std::make_unique<ConnectionCrypto>();
    receiver = std::make_unique<ConnectionCrypto>();
    SetRandomForTesting(nullptr);
    if (!sender->Agree(receiver->GetPublicKey()) || !receiver->Agree(sender->GetPublicKey())) std::abort();
  }
  // Key pairs from a fixed stream, so that a crash reproduces.
  SequenceRandom random{167, 13};
  std::unique_ptr<ConnectionCrypto> sender;
  std::unique_ptr<ConnectionCrypto> receiver;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Link link;
  const u32 length = static_cast<u32>(size);

  MediaPacket plain;
  const u32 consumed = plain.Unpack(data, length, nullptr);
  if (consumed != 0 && (consumed < MediaPacket::kHeaderLength || consumed > length)) std::abort();
  if (consumed != 0) {
    if (plain.data.Size() != consumed - MediaPacket::kHeaderLength) std::abort();
    std::vector<u8> again(consumed);
    // The type travels as one byte, so the repacked form matches byte for byte.
    if (plain.Pack(again.data(), consumed, nullptr) != consumed) std::abort();
    if (std::memcmp(again.data(), data, consumed) != 0) std::abort();
  }

  MediaPacket decrypted;
  const u32 consumedEncrypted = decrypted.Unpack(data, length, link.receiver.get());
  if (consumedEncrypted != consumed) std::abort();
  if (consumed != 0 && decrypted.data.Size() > consumed - MediaPacket::kHeaderLength) std::abort();

  // Whatever was read, encrypted and sent again, comes back whole.
  if (consumed != 0) {
    std::vector<u8> wire(consumed + 16);
    const u32 packed = plain.Pack(wire.data(), static_cast<u32>(wire.size()), link.sender.get());
    MediaPacket back;
    if (packed == 0 || back.Unpack(wire.data(), packed, link.receiver.get()) != packed) std::abort();
    if (!(back.data == plain.data)) std::abort();
  }
  return 0;
}
