// ConnectionCrypto: the encryption state of one peer link. It makes a
// Diffie-Hellman key pair when it is created, agrees a 128-byte secret with the
// viewer's public value, and then encrypts whole messages in CBC mode (chained
// from one message to the next, per direction) and media payloads in counter
// mode keyed by the packet's sequence number. One object belongs to one link
// and is used on that link's thread only; it takes no lock.
#pragma once

#include <memory>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

class ConnectionCrypto {
 public:
  // Encryption types a viewer can ask for.
  static constexpr u8 kTypeDes = 0;     // DES, 8-byte key, 8-byte blocks
  static constexpr u8 kTypeAes128 = 1;  // AES, 16-byte key, 16-byte blocks
  static constexpr u8 kTypeAes256 = 2;  // AES, 32-byte key, 16-byte blocks

  // Length of a public value and of the agreed secret.
  static constexpr u32 kPublicKeyLength = 128;
  static constexpr u32 kSecretLength = 128;

  // Builds the group and generates a key pair; the type starts as AES-256.
  ConnectionCrypto();
  ~ConnectionCrypto();
  ConnectionCrypto(const ConnectionCrypto&) = delete;
  ConnectionCrypto& operator=(const ConnectionCrypto&) = delete;

  // Sets the type back to AES-256 and makes a new key pair.
  void GenerateKeys();
  // This side's public value: always 128 bytes, big-endian.
  ByteBuffer GetPublicKey() const;

  // Accepts types 0 to 2; any other value is refused and the type is kept.
  // Set the type before Agree: Agree keys the message ciphers of that type.
  bool SetEncryptionType(u8 type);
  u8 GetEncryptionType() const;
  u32 KeyLength() const;
  u32 BlockSize() const;

  // Agrees the secret with the peer's public value, which must be exactly
  // 128 bytes and an element of the group's prime-order subgroup. On success
  // the message ciphers of the current type are keyed. On failure the link is
  // left without a secret (not ready), even if an earlier agreement held one.
  bool Agree(const ByteBuffer& peerPublic);
  // Whether a secret has been agreed.
  bool IsReady() const;

  // Messages: pad, then CBC. Empty when no secret of this cipher is agreed.
  ByteBuffer Encrypt(const ByteBuffer& plain);
  // CBC, then unpad. A length that is not a whole, non-zero number of blocks
  // gives an empty buffer and leaves the chain where it was. A whole-block
  // message always moves the chain to its last ciphertext block, as the
  // sender's did; bad padding then gives an empty buffer, and the next
  // message still decrypts.
  ByteBuffer Decrypt(const ByteBuffer& cipher);

  // Media payloads: each call starts afresh from the counter, so payloads
  // decrypt by themselves and in any order. Empty when no secret is agreed.
  ByteBuffer EncryptCtr(const ByteBuffer& plain, u32 counter) const;
  ByteBuffer DecryptCtr(const ByteBuffer& cipher, u32 counter) const;

  // Adds 1 to B bytes, each holding the count added (a whole block when the
  // length is already a multiple of B).
  ByteBuffer Pad(const ByteBuffer& plain) const;
  // Drops the number of bytes named by the last byte, which must be 1 to B
  // and no more than the length; otherwise the result is empty.
  ByteBuffer Unpad(const ByteBuffer& padded) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  u8 m_type = kTypeAes256;
};
