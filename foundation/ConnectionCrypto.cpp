#include "foundation/ConnectionCrypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/dh.h>
#include <cryptopp/drbg.h>
#include <cryptopp/integer.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <cstring>

#include "foundation/BigEndian.h"
#include "foundation/Utilities.h"
#include "platform/RandomSource.h"

namespace {

// The group every viewer uses: the 1024-bit safe prime of the Second Oakley
// Group (RFC 2409, section 6.2), the order (p - 1) / 2 of its prime subgroup,
// and the generator 3, which lies in that subgroup.
const char* const kPrime =
    "0xffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";
const char* const kSubgroupOrder =
    "0x7fffffffffffffffe487ed5110b4611a62633145c06e0e68948127044533e63a0105df531d89cd9128a5043cc71a026e"
    "f7ca8cd9e69d218d98158536f92f8a1ba7f09ab6b6a8e122f242dabb312f3f637a262174d31bf6b585ffae5b7a035bf6"
    "f71c35fdad44cfd2d74f9208be258ff324943328f67329c0ffffffffffffffff";
const char* const kGenerator = "0x03";

// The pool is seeded with this many bytes from the process random source.
constexpr size_t kSeedLength = 32;

void LogTypeAnswer(bool supported, int type) {
  char line[64];
  if (supported) {
    std::snprintf(line, sizeof(line), "Yes, encrpytion type %d is supported.", type);
  } else {
    std::snprintf(line, sizeof(line), "No, encrpytion type %d is NOT supported.", type);
  }
  Log(line, 4);
}

// The number of padding bytes that the last byte names, or 0 when it names
// none that this block length allows (only the last byte is examined).
u32 PaddingCount(const ByteBuffer& padded, u32 block) {
  const u32 size = padded.Size();
  const u32 count = size > 0 ? padded.Data()[size - 1] : 0;
  if (count < 1 || count > block || count > size) return 0;
  return count;
}

template <typename Cipher>
void RunCtr(const u8* key, u32 keyLength, const u8* iv, u32 blockLength, ByteBuffer& bytes) {
  typename CryptoPP::CTR_Mode<Cipher>::Encryption ctr;
  ctr.SetKeyWithIV(key, keyLength, iv, blockLength);
  ctr.ProcessData(bytes.Data(), bytes.Data(), bytes.Size());
}

// Counter mode is its own inverse: both directions run the same keystream,
// keyed by the third slice of the secret, starting from the fourth slice with
// the counter, big-endian, in its first four bytes.
bool ApplyCtr(const CryptoPP::SecByteBlock& secret, u8 type, u32 key, u32 block, u32 counter, ByteBuffer& bytes) {
  CryptoPP::SecByteBlock iv(secret + 2 * key + block, block);
  PutBigEndian32(iv.BytePtr(), counter);
  try {
    if (type == ConnectionCrypto::kTypeDes) {
      RunCtr<CryptoPP::DES>(secret + key + block, key, iv, block, bytes);
    } else {
      RunCtr<CryptoPP::AES>(secret + key + block, key, iv, block, bytes);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct ConnectionCrypto::Impl {
  Impl() {
    CryptoPP::SecByteBlock seed(kSeedLength);
    CurrentRandom().Fill(seed.data(), seed.size());
    pool = std::make_unique<CryptoPP::Hash_DRBG<>>(seed.data(), seed.size());
  }

  // Drops the secret and unkeys both cipher pairs.
  void Forget() {
    secret.CleanNew(0);
    desKeyed = false;
    aesKeyed = false;
  }

  CryptoPP::DH domain;
  // Deterministic for a given seed, so tests that seed the process random
  // source get the same key pairs on every run.
  std::unique_ptr<CryptoPP::RandomNumberGenerator> pool;
  CryptoPP::SecByteBlock publicValue;
  CryptoPP::SecByteBlock privateValue;
  CryptoPP::SecByteBlock secret;  // empty until an agreement succeeds

  CryptoPP::CBC_Mode<CryptoPP::DES>::Encryption desEncryptor;
  CryptoPP::CBC_Mode<CryptoPP::DES>::Decryption desDecryptor;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aesEncryptor;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aesDecryptor;
  bool desKeyed = false;
  bool aesKeyed = false;
  // The last ciphertext block of the last whole-block message decrypted: the
  // chaining value of the next one. Kept here rather than inside the
  // decryptor so that a length refused before decryption leaves it untouched.
  CryptoPP::SecByteBlock decryptChain;
};

ConnectionCrypto::ConnectionCrypto() : m_impl(std::make_unique<Impl>()) { GenerateKeys(); }

ConnectionCrypto::~ConnectionCrypto() = default;

void ConnectionCrypto::GenerateKeys() {
  m_type = kTypeAes256;
  try {
    m_impl->domain.AccessGroupParameters().Initialize(CryptoPP::Integer(kPrime), CryptoPP::Integer(kSubgroupOrder),
                                                      CryptoPP::Integer(kGenerator));
    CryptoPP::SecByteBlock privateValue(m_impl->domain.PrivateKeyLength());
    CryptoPP::SecByteBlock publicValue(m_impl->domain.PublicKeyLength());
    m_impl->domain.GenerateKeyPair(*m_impl->pool, privateValue, publicValue);
    m_impl->privateValue.swap(privateValue);
    m_impl->publicValue.swap(publicValue);
  } catch (...) {
    // Without a key pair no agreement can succeed; the link stays plain.
    m_impl->privateValue.CleanNew(0);
    m_impl->publicValue.CleanNew(0);
  }
}

ByteBuffer ConnectionCrypto::GetPublicKey() const {
  return ByteBuffer(m_impl->publicValue.data(), static_cast<u32>(m_impl->publicValue.size()));
}

bool ConnectionCrypto::SetEncryptionType(u8 type) {
  if (type > kTypeAes256) {
    LogTypeAnswer(false, type);
    return false;
  }
  LogTypeAnswer(true, type);
  m_type = type;
  return true;
}

u8 ConnectionCrypto::GetEncryptionType() const { return m_type; }

u32 ConnectionCrypto::KeyLength() const {
  if (m_type == kTypeAes128) return 16;
  if (m_type == kTypeAes256) return 32;
  return 8;
}

u32 ConnectionCrypto::BlockSize() const { return m_type == kTypeDes ? 8 : 16; }

bool ConnectionCrypto::Agree(const ByteBuffer& peerPublic) {
  Impl& impl = *m_impl;
  impl.Forget();
  if (peerPublic.Size() != kPublicKeyLength || impl.privateValue.empty()) return false;
  try {
    CryptoPP::SecByteBlock secret(impl.domain.AgreedValueLength());
    // Validation on: a value outside the prime-order subgroup fails here.
    if (secret.size() != kSecretLength ||
        !impl.domain.Agree(secret, impl.privateValue, peerPublic.Data(), true)) {
      return false;
    }
    const u32 key = KeyLength();
    const u32 block = BlockSize();
    if (m_type == kTypeDes) {
      impl.desEncryptor.SetKeyWithIV(secret, key, secret + key, block);
      impl.desDecryptor.SetKeyWithIV(secret, key, secret + key, block);
      impl.desKeyed = true;
    } else {
      impl.aesEncryptor.SetKeyWithIV(secret, key, secret + key, block);
      impl.aesDecryptor.SetKeyWithIV(secret, key, secret + key, block);
      impl.aesKeyed = true;
    }
    impl.decryptChain.Assign(secret + key, block);
    impl.secret.swap(secret);
    return true;
  } catch (...) {
    impl.Forget();
    return false;
  }
}

bool ConnectionCrypto::IsReady() const { return !m_impl->secret.empty(); }

ByteBuffer ConnectionCrypto::Pad(const ByteBuffer& plain) const {
  const u32 block = BlockSize();
  const u32 added = block - plain.Size() % block;
  ByteBuffer padded(plain.Size() + added);
  if (plain.Size() > 0) std::memcpy(padded.Data(), plain.Data(), plain.Size());
  std::memset(padded.Data() + plain.Size(), static_cast<int>(added), added);
  return padded;
}

ByteBuffer ConnectionCrypto::Unpad(const ByteBuffer& padded) const {
  const u32 count = PaddingCount(padded, BlockSize());
  if (count == 0) {
    Log("INVALID DECRYPTION PADDING VALUE!!! - VERY BAD! WE'RE GONNA POOP OUT NOW!", 4);
    return ByteBuffer();
  }
  return ByteBuffer(padded.Data(), padded.Size() - count);
}

ByteBuffer ConnectionCrypto::Encrypt(const ByteBuffer& plain) {
  Impl& impl = *m_impl;
  const bool des = m_type == kTypeDes;
  if (!IsReady() || !(des ? impl.desKeyed : impl.aesKeyed)) return ByteBuffer();
  try {
    ByteBuffer out = Pad(plain);
    if (des) {
      impl.desEncryptor.ProcessData(out.Data(), out.Data(), out.Size());
    } else {
      impl.aesEncryptor.ProcessData(out.Data(), out.Data(), out.Size());
    }
    return out;
  } catch (...) {
    return ByteBuffer();
  }
}

ByteBuffer ConnectionCrypto::Decrypt(const ByteBuffer& cipher) {
  Impl& impl = *m_impl;
  const bool des = m_type == kTypeDes;
  const u32 block = BlockSize();
  if (!IsReady() || !(des ? impl.desKeyed : impl.aesKeyed)) return ByteBuffer();
  if (cipher.Size() == 0 || cipher.Size() % block != 0 || impl.decryptChain.size() != block) return ByteBuffer();
  try {
    ByteBuffer plain(cipher.Data(), cipher.Size());
    if (des) {
      impl.desDecryptor.Resynchronize(impl.decryptChain, static_cast<int>(block));
      impl.desDecryptor.ProcessData(plain.Data(), plain.Data(), plain.Size());
    } else {
      impl.aesDecryptor.Resynchronize(impl.decryptChain, static_cast<int>(block));
      impl.aesDecryptor.ProcessData(plain.Data(), plain.Data(), plain.Size());
    }
    // The viewer's encryptor has moved past this message whatever it holds,
    // so the chain follows it before the padding is judged: a message with
    // bad padding is lost alone, and the next one still decrypts.
    impl.decryptChain.Assign(cipher.Data() + cipher.Size() - block, block);
    return Unpad(plain);
  } catch (...) {
    return ByteBuffer();
  }
}

ByteBuffer ConnectionCrypto::EncryptCtr(const ByteBuffer& plain, u32 counter) const {
  if (!IsReady()) return ByteBuffer();
  ByteBuffer out = Pad(plain);
  if (!ApplyCtr(m_impl->secret, m_type, KeyLength(), BlockSize(), counter, out)) return ByteBuffer();
  return out;
}

ByteBuffer ConnectionCrypto::DecryptCtr(const ByteBuffer& cipher, u32 counter) const {
  if (!IsReady()) return ByteBuffer();
  ByteBuffer plain(cipher.Data(), cipher.Size());
  if (!ApplyCtr(m_impl->secret, m_type, KeyLength(), BlockSize(), counter, plain)) return ByteBuffer();
  return Unpad(plain);
}
