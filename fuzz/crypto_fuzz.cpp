// Arbitrary bytes into the decrypting side of ConnectionCrypto. The first byte
// picks the cipher type and the operation; the rest is the ciphertext (or the
// peer's public value). Nothing may read outside the input, a result is never
// longer than its input, and a refused message must leave the CBC chain in
// step with the genuine sender.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzSources.h"
#include "foundation/ByteBuffer.h"
#include "foundation/ConnectionCrypto.h"
#include "platform/RandomSource.h"

namespace {

struct Link {
  explicit Link(u8 cipher) : type(cipher) {
    sender = std::make_unique<ConnectionCrypto>();
    receiver = std::make_unique<ConnectionCrypto>();
    Agree();
  }
  // Keys both ends afresh; the chains start again from the agreed vector.
  void Agree() {
    if (!sender->SetEncryptionType(type) || !receiver->SetEncryptionType(type)) std::abort();
    if (!sender->Agree(receiver->GetPublicKey()) || !receiver->Agree(sender->GetPublicKey())) std::abort();
  }
  u8 type;
  std::unique_ptr<ConnectionCrypto> sender;
  std::unique_ptr<ConnectionCrypto> receiver;
};

struct Links {
  Links() {
    SetRandomForTesting(&random);
    for (u8 type = 0; type < 3; ++type) link[type] = std::make_unique<Link>(type);
    stranger = std::make_unique<ConnectionCrypto>();
    SetRandomForTesting(nullptr);
  }
  SequenceRandom random{97, 5};
  std::unique_ptr<Link> link[3];
  std::unique_ptr<ConnectionCrypto> stranger;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Links links;
  if (size == 0) return 0;
  const u8 selector = data[0];
  const ByteBuffer input(data + 1, static_cast<u32>(size - 1));
  Link& link = *links.link[selector % 3];
  const u32 block = link.receiver->BlockSize();

  switch ((selector / 3) % 4) {
    case 0: {  // a message
      const ByteBuffer out = link.receiver->Decrypt(input);
      if (out.Size() >= input.Size() && input.Size() > 0) std::abort();
      if (input.Size() == 0 || input.Size() % block != 0) {
        if (out.Size() != 0) std::abort();
        // Refused before the chain moved: the sender's next message decrypts.
        const ByteBuffer genuine("next message", 12);
        if (!(link.receiver->Decrypt(link.sender->Encrypt(genuine)) == genuine)) std::abort();
      } else {
        link.Agree();  // a whole-block message may have been accepted
      }
      break;
    }
    case 1: {  // a media payload
      const u32 counter = input.GetU32(0);
      const ByteBuffer out = link.receiver->DecryptCtr(input, counter);
      if (out.Size() > input.Size() || (input.Size() > 0 && out.Size() == input.Size())) std::abort();
      break;
    }
    case 2: {
      const ByteBuffer out = link.receiver->Unpad(input);
      if (out.Size() > input.Size() || (input.Size() > 0 && out.Size() == input.Size())) std::abort();
      break;
    }
    default: {  // a peer's public value
      const bool agreed = links.stranger->Agree(input);
      if (agreed != links.stranger->IsReady()) std::abort();
      if (agreed && input.Size() != ConnectionCrypto::kPublicKeyLength) std::abort();
      break;
    }
  }
  return 0;
}
