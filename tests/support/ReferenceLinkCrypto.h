// The viewer's side of link encryption, written straight on Crypto++'s
// integers and cipher modes from the description of the link rather than on
// the camera's ConnectionCrypto, so that a misread key slice, counter or
// padding cannot hide by being the same on both ends.
#pragma once

#include <cryptopp/integer.h>

#include <optional>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

class ReferenceLinkCrypto {
 public:
  // The group: RFC 2409's Second Oakley Group prime, (p - 1) / 2 and 3.
  static CryptoPP::Integer Prime();
  static CryptoPP::Integer SubgroupOrder();
  // value as 128 big-endian bytes.
  static ByteBuffer Encode(const CryptoPP::Integer& value);

  // type: 0 DES, 1 AES-128, 2 AES-256. The private exponent comes from seed.
  ReferenceLinkCrypto(u8 type, u64 seed);

  ByteBuffer PublicValue() const;
  // S = peer ^ x mod p; the caller is trusted to give a valid value.
  void Agree(const ByteBuffer& peerPublic);
  const ByteBuffer& Secret() const { return m_secret; }
  u32 KeyLength() const;
  u32 BlockSize() const;

  // Messages: PKCS#7 padding and CBC chained across calls, one chain each way.
  ByteBuffer Encrypt(const ByteBuffer& plain);
  // Empty when the padding is not PKCS#7 (the camera never sends an empty
  // message, so empty always means the chains are out of step).
  ByteBuffer Decrypt(const ByteBuffer& cipher);
  // CBC encryption of bytes that are already a whole number of blocks, with
  // no padding added; moves the sending chain like Encrypt.
  ByteBuffer EncryptRaw(const ByteBuffer& blocks);

  // Media: counter mode keyed by the third slice of S, the fourth slice with
  // the counter in its first four bytes as the starting block.
  ByteBuffer EncryptCtr(const ByteBuffer& plain, u32 counter) const;
  // The payload opened with its counter and stripped of its padding; nothing
  // when the length is not a whole number of blocks or the padding is not
  // PKCS#7.
  std::optional<ByteBuffer> DecryptCtr(const ByteBuffer& cipher, u32 counter) const;

 private:
  ByteBuffer Padded(const ByteBuffer& plain) const;
  // plain without its PKCS#7 padding; nothing when the padding is wrong.
  std::optional<ByteBuffer> Unpadded(const ByteBuffer& plain) const;
  // Counter mode runs the same way in both directions.
  ByteBuffer CtrProcess(const ByteBuffer& bytes, u32 counter) const;

  u8 m_type;
  CryptoPP::Integer m_private;
  ByteBuffer m_secret;
  ByteBuffer m_sendChain;
  ByteBuffer m_receiveChain;
};
