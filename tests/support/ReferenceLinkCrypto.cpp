/*
 * Derives a shared secret from a seeded private exponent and the peer's public value. That
 * 128-byte secret is sliced into a CBC key and starting chain for messages, and a CTR key and
 * start block for media. CBC encryption and decryption keep separate chains that carry over from
 * one call to the next, so messages must be processed in the order they were sent. CTR keeps no
 * state and takes its counter on each call.
 */
#include "tests/support/ReferenceLinkCrypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/modarith.h>
#include <cryptopp/modes.h>
#include <cryptopp/nbtheory.h>

#include <vector>

#include "tests/support/SeededRandom.h"

namespace {

template <typename Cipher>
void CbcEncryptBlocks(const ByteBuffer& key, ByteBuffer& chain, ByteBuffer& bytes) {
  typename CryptoPP::CBC_Mode<Cipher>::Encryption cbc;
  cbc.SetKeyWithIV(key.Data(), key.Size(), chain.Data(), chain.Size());
  cbc.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
  // The last cipher block becomes the chain for the next call, so successive messages form one CBC
  // chain; bytes must be whole blocks.
  chain.Set(bytes.Data() + bytes.Size() - chain.Size(), chain.Size());
}

template <typename Cipher>
void CbcDecryptBlocks(const ByteBuffer& key, ByteBuffer& chain, ByteBuffer& bytes) {
  // The last cipher block is copied first, because decrypting in place overwrites it before the
  // chain can be saved.
  const ByteBuffer last(bytes.Data() + bytes.Size() - chain.Size(), chain.Size());
  typename CryptoPP::CBC_Mode<Cipher>::Decryption cbc;
  cbc.SetKeyWithIV(key.Data(), key.Size(), chain.Data(), chain.Size());
  cbc.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
  chain = last;
}

ByteBuffer Slice(const ByteBuffer& bytes, u32 from, u32 to) { return ByteBuffer(bytes.Data() + from, to - from); }

}  // namespace

CryptoPP::Integer ReferenceLinkCrypto::Prime() {
  // RFC 2409, section 6.2: 2^1024 - 2^960 - 1 + 2^64 * { [2^894 pi] + 129093 }.
  return CryptoPP::Integer(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
      "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
      "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
      "FFFFFFFFFFFFFFFFh");
}

CryptoPP::Integer ReferenceLinkCrypto::SubgroupOrder() { return (Prime() - 1) / 2; }

ByteBuffer ReferenceLinkCrypto::Encode(const CryptoPP::Integer& value) {
  ByteBuffer out(128);
  // The value is written big-endian and padded with leading zeros to 128 bytes, the width of the
  // modulus.
  value.Encode(out.Data(), out.Size());
  return out;
}

ReferenceLinkCrypto::ReferenceLinkCrypto(u8 type, u64 seed) : m_type(type) {
  SeededRandom random(seed);
  u8 bytes[32];
  random.Fill(bytes, sizeof(bytes));
  // Adding 2 keeps the exponent at 2 or above for any seeded bytes.
  m_private = CryptoPP::Integer(bytes, sizeof(bytes)) + 2;
}

// Type 0 means DES and type 1 AES-128; any other value gives AES-256, so the key lengths are 8, 16
// and 32.
u32 ReferenceLinkCrypto::KeyLength() const { return m_type == 0 ? 8 : m_type == 1 ? 16 : 32; }

u32 ReferenceLinkCrypto::BlockSize() const { return m_type == 0 ? 8 : 16; }

ByteBuffer ReferenceLinkCrypto::PublicValue() const {
  return Encode(a_exp_b_mod_c(CryptoPP::Integer(3), m_private, Prime()));
}

void ReferenceLinkCrypto::Agree(const ByteBuffer& peerPublic) {
  const CryptoPP::Integer peer(peerPublic.Data(), peerPublic.Size());
  m_secret = Encode(a_exp_b_mod_c(peer, m_private, Prime()));
  const u32 k = KeyLength();
  const u32 b = BlockSize();
  // The secret is laid out as the CBC key, the starting chain, the CTR key and the CTR start. For
  // AES-128 (k 16, b 16) these are bytes 0-16, 16-32, 32-48 and 48-64. Both directions start from
  // the same chain.
  m_sendChain = Slice(m_secret, k, k + b);
  m_receiveChain = m_sendChain;
}

ByteBuffer ReferenceLinkCrypto::Padded(const ByteBuffer& plain) const {
  const u32 b = BlockSize();
  // Between 1 and b bytes are always added, each holding the count: 20 bytes with b 16 get 12
  // bytes of 12, and 16 bytes get a whole extra block.
  const u32 added = b - plain.Size() % b;
  const std::vector<u8> padding(added, static_cast<u8>(added));
  ByteBuffer out(plain.Data(), plain.Size());
  out.Append(padding.data(), added);
  return out;
}

ByteBuffer ReferenceLinkCrypto::EncryptRaw(const ByteBuffer& blocks) {
  ByteBuffer out(blocks.Data(), blocks.Size());
  const ByteBuffer key = Slice(m_secret, 0, KeyLength());
  if (m_type == 0) {
    CbcEncryptBlocks<CryptoPP::DES>(key, m_sendChain, out);
  } else {
    CbcEncryptBlocks<CryptoPP::AES>(key, m_sendChain, out);
  }
  return out;
}

ByteBuffer ReferenceLinkCrypto::Encrypt(const ByteBuffer& plain) { return EncryptRaw(Padded(plain)); }

ByteBuffer ReferenceLinkCrypto::Decrypt(const ByteBuffer& cipher) {
  ByteBuffer out(cipher.Data(), cipher.Size());
  const ByteBuffer key = Slice(m_secret, 0, KeyLength());
  if (m_type == 0) {
    CbcDecryptBlocks<CryptoPP::DES>(key, m_receiveChain, out);
  } else {
    CbcDecryptBlocks<CryptoPP::AES>(key, m_receiveChain, out);
  }
  // Padding that does not check out yields an empty buffer rather than nothing.
  return Unpadded(out).value_or(ByteBuffer());
}

ByteBuffer ReferenceLinkCrypto::CtrProcess(const ByteBuffer& bytes, u32 counter) const {
  const u32 k = KeyLength();
  const u32 b = BlockSize();
  const ByteBuffer key = Slice(m_secret, k + b, 2 * k + b);
  // The counter replaces the first four bytes of the start block, big-endian; the rest of the
  // block stays as it came from the secret.
  ByteBuffer start = Slice(m_secret, 2 * k + b, 2 * k + 2 * b);
  const u8 be[4] = {static_cast<u8>(counter >> 24), static_cast<u8>(counter >> 16), static_cast<u8>(counter >> 8),
                    static_cast<u8>(counter)};
  start.Write(be, 4, 0);
  ByteBuffer out(bytes.Data(), bytes.Size());
  if (m_type == 0) {
    CryptoPP::CTR_Mode<CryptoPP::DES>::Encryption ctr;
    ctr.SetKeyWithIV(key.Data(), key.Size(), start.Data(), start.Size());
    ctr.ProcessData(out.Data(), out.Data(), out.Size());
  } else {
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr;
    ctr.SetKeyWithIV(key.Data(), key.Size(), start.Data(), start.Size());
    ctr.ProcessData(out.Data(), out.Data(), out.Size());
  }
  return out;
}

ByteBuffer ReferenceLinkCrypto::EncryptCtr(const ByteBuffer& plain, u32 counter) const {
  return CtrProcess(Padded(plain), counter);
}

std::optional<ByteBuffer> ReferenceLinkCrypto::DecryptCtr(const ByteBuffer& cipher, u32 counter) const {
  const u32 b = BlockSize();
  // Only whole, non-empty blocks can carry the padding that EncryptCtr adds, so any other length
  // fails early.
  if (cipher.Size() == 0 || cipher.Size() % b != 0) return std::nullopt;
  return Unpadded(CtrProcess(cipher, counter));
}

std::optional<ByteBuffer> ReferenceLinkCrypto::Unpadded(const ByteBuffer& plain) const {
  if (plain.Size() == 0) return std::nullopt;
  const u32 added = plain.GetByte(plain.Size() - 1);
  // The last byte gives the pad length, which must fit both the block and the buffer, and every
  // pad byte must equal it.
  if (added < 1 || added > BlockSize() || added > plain.Size()) return std::nullopt;
  for (u32 i = plain.Size() - added; i < plain.Size(); ++i) {
    if (plain.GetByte(i) != added) return std::nullopt;
  }
  return ByteBuffer(plain.Data(), plain.Size() - added);
}
