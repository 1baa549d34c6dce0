#include "foundation/ConnectionCrypto.h"

#include <cryptopp/nbtheory.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ReferenceLinkCrypto.h"
#include "tests/support/SeededRandom.h"

namespace {

ByteBuffer Bytes(u32 size, u8 salt) {
  ByteBuffer out(size);
  for (u32 i = 0; i < size; ++i) out.SetByte(static_cast<u8>(i * 7 + salt), i);
  return out;
}

std::string Hex(const ByteBuffer& buffer) { return buffer.ToHex(); }

struct TypeCase {
  u8 type;
  u32 key;
  u32 block;
};
const TypeCase kTypes[] = {{0, 8, 8}, {1, 16, 16}, {2, 32, 16}};

class ConnectionCryptoTest : public ::testing::Test {
 protected:
  SeededRandom m_random{0x7a71};
  ScopedRandom m_scoped{m_random};
};

// Two camera-side objects that agreed a key of the given type.
void AgreePair(ConnectionCrypto& a, ConnectionCrypto& b, u8 type) {
  ASSERT_TRUE(a.SetEncryptionType(type));
  ASSERT_TRUE(b.SetEncryptionType(type));
  ASSERT_TRUE(a.Agree(b.GetPublicKey()));
  ASSERT_TRUE(b.Agree(a.GetPublicKey()));
}

TEST_F(ConnectionCryptoTest, PublicValueIsAnElementOfTheOakleyGroupAndFollowsTheSeed) {
  ConnectionCrypto crypto;
  const ByteBuffer key = crypto.GetPublicKey();
  ASSERT_EQ(key.Size(), 128u);
  const CryptoPP::Integer y(key.Data(), key.Size());
  const CryptoPP::Integer p = ReferenceLinkCrypto::Prime();
  EXPECT_GT(y, CryptoPP::Integer::One());
  EXPECT_LT(y, p - 1);
  // In the subgroup of order q that the generator 3 spans.
  EXPECT_EQ(a_exp_b_mod_c(y, ReferenceLinkCrypto::SubgroupOrder(), p), CryptoPP::Integer::One());
  EXPECT_FALSE(crypto.IsReady());
  EXPECT_EQ(crypto.GetEncryptionType(), 2);

  // The key pair comes from the process random source: the same seed gives
  // the same pair, another seed another.
  SeededRandom same(0x7a71);
  ScopedRandom use_same(same);
  EXPECT_EQ(Hex(ConnectionCrypto().GetPublicKey()), Hex(key));
  SeededRandom other(99);
  ScopedRandom use_other(other);
  EXPECT_NE(Hex(ConnectionCrypto().GetPublicKey()), Hex(key));
}

TEST_F(ConnectionCryptoTest, TypesAndTheirLengths) {
  ConnectionCrypto crypto;
  for (const TypeCase& c : kTypes) {
    EXPECT_TRUE(crypto.SetEncryptionType(c.type));
    EXPECT_EQ(crypto.GetEncryptionType(), c.type);
    EXPECT_EQ(crypto.KeyLength(), c.key);
    EXPECT_EQ(crypto.BlockSize(), c.block);
  }
  for (u8 bad : {u8{3}, u8{255}}) {
    EXPECT_FALSE(crypto.SetEncryptionType(bad));
    EXPECT_EQ(crypto.GetEncryptionType(), 2) << int(bad);
  }
}

TEST_F(ConnectionCryptoTest, PadAndUnpad) {
  ConnectionCrypto crypto;
  for (const TypeCase& c : kTypes) {
    crypto.SetEncryptionType(c.type);
    for (u32 size : {0u, 1u, c.block - 1, c.block, c.block + 1, 3 * c.block}) {
      const ByteBuffer plain = Bytes(size, 1);
      const ByteBuffer padded = crypto.Pad(plain);
      const u32 added = c.block - size % c.block;
      ASSERT_EQ(padded.Size(), size + added) << size;
      EXPECT_EQ(0, std::memcmp(padded.Data(), plain.Data(), size));
      for (u32 i = size; i < padded.Size(); ++i) EXPECT_EQ(padded.GetByte(i), added);
      EXPECT_EQ(Hex(crypto.Unpad(padded)), Hex(plain));
    }
  }
  // Only the last byte counts; it must name 1 to B bytes that are there.
  crypto.SetEncryptionType(1);
  struct {
    std::vector<u8> bytes;
    u32 kept;  // bytes left, or ~0u when refused
  } cases[] = {
      {{}, ~0u},
      {{1, 2, 3, 0}, ~0u},
      {{1, 2, 3, 17}, ~0u},
      {{9, 3}, ~0u},          // names more bytes than the buffer holds
      {{9, 9, 9, 2}, 2},      // the other padding bytes are not examined
      {{16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 0},
  };
  for (const auto& c : cases) {
    const ByteBuffer out = crypto.Unpad(ByteBuffer(c.bytes.data(), static_cast<u32>(c.bytes.size())));
    EXPECT_EQ(out.Size(), c.kept == ~0u ? 0u : c.kept) << c.bytes.size();
  }
}

TEST_F(ConnectionCryptoTest, MatchesAnIndependentViewerForEveryType) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(int(c.type));
    ConnectionCrypto camera;
    ReferenceLinkCrypto viewer(c.type, 40 + c.type);
    ASSERT_TRUE(camera.SetEncryptionType(c.type));
    ASSERT_TRUE(camera.Agree(viewer.PublicValue()));
    viewer.Agree(camera.GetPublicKey());
    ASSERT_TRUE(camera.IsReady());

    // Several messages each way, interleaved: each one chains onto the last
    // ciphertext block of the one before it in the same direction.
    for (u32 round = 0; round < 4; ++round) {
      for (u32 size : {0u, 5u, c.block, 100u}) {
        const ByteBuffer toViewer = Bytes(size, static_cast<u8>(round));
        const ByteBuffer sent = camera.Encrypt(toViewer);
        EXPECT_EQ(sent.Size(), size + c.block - size % c.block);
        EXPECT_EQ(Hex(viewer.Decrypt(sent)), Hex(toViewer));
        const ByteBuffer toCamera = Bytes(size + 3, static_cast<u8>(round + 100));
        EXPECT_EQ(Hex(camera.Decrypt(viewer.Encrypt(toCamera))), Hex(toCamera));
      }
    }
    // Media: the same keystream as the viewer's for a given counter.
    for (u32 counter : {0u, 7u, 0xfffffffeu}) {
      const ByteBuffer payload = Bytes(37, 3);
      EXPECT_EQ(Hex(camera.EncryptCtr(payload, counter)), Hex(viewer.EncryptCtr(payload, counter)));
      EXPECT_EQ(Hex(camera.DecryptCtr(viewer.EncryptCtr(payload, counter), counter)), Hex(payload));
    }
  }
}

TEST_F(ConnectionCryptoTest, TwoLinksAgreeAndTalk) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(int(c.type));
    ConnectionCrypto a;
    ConnectionCrypto b;
    AgreePair(a, b, c.type);

    // Identical messages encrypt differently because of the chain, and only
    // decrypt in the order they were sent.
    const ByteBuffer message = Bytes(2 * c.block, 9);
    const ByteBuffer first = a.Encrypt(message);
    const ByteBuffer second = a.Encrypt(message);
    EXPECT_NE(Hex(first), Hex(second));
    EXPECT_NE(Hex(b.Decrypt(second)), Hex(message));

    ConnectionCrypto c2;
    ConnectionCrypto d;
    AgreePair(c2, d, c.type);
    for (u32 i = 0; i < 6; ++i) {
      const ByteBuffer there = Bytes(10 * i, static_cast<u8>(i));
      const ByteBuffer back = Bytes(10 * i + 1, static_cast<u8>(i + 50));
      EXPECT_EQ(Hex(d.Decrypt(c2.Encrypt(there))), Hex(there)) << i;
      EXPECT_EQ(Hex(c2.Decrypt(d.Encrypt(back))), Hex(back)) << i;
    }

    // Media payloads decrypt by themselves, in any order.
    std::vector<ByteBuffer> sent;
    for (u32 seq = 0; seq < 8; ++seq) sent.push_back(c2.EncryptCtr(Bytes(50 + seq, static_cast<u8>(seq)), seq));
    for (u32 seq : {5u, 0u, 7u, 2u, 1u, 6u, 3u, 4u}) {
      EXPECT_EQ(Hex(d.DecryptCtr(sent[seq], seq)), Hex(Bytes(50 + seq, static_cast<u8>(seq)))) << seq;
    }
  }
}

TEST_F(ConnectionCryptoTest, DesCtrPadsFiveBytesToOneBlock) {
  ConnectionCrypto a;
  ConnectionCrypto b;
  AgreePair(a, b, 0);
  const ByteBuffer five("hello", 5);
  const ByteBuffer sent = a.EncryptCtr(five, 12);
  ASSERT_EQ(sent.Size(), 8u);
  EXPECT_EQ(Hex(b.DecryptCtr(sent, 12)), Hex(five));
}

TEST_F(ConnectionCryptoTest, BadPeerValuesAreRefusedAndLeaveTheLinkNotReady) {
  const CryptoPP::Integer p = ReferenceLinkCrypto::Prime();
  const ByteBuffer good = ReferenceLinkCrypto(1, 5).PublicValue();
  ByteBuffer longer = good;
  longer.Append("\x01", 1);
  const ByteBuffer shorter(good.Data() + 1, 127);

  const struct {
    const char* name;
    ByteBuffer value;
  } cases[] = {
      {"empty", ByteBuffer()},
      {"127 bytes", shorter},
      {"129 bytes", longer},
      {"zero", ReferenceLinkCrypto::Encode(CryptoPP::Integer::Zero())},
      {"one", ReferenceLinkCrypto::Encode(CryptoPP::Integer::One())},
      {"p - 1, of order 2", ReferenceLinkCrypto::Encode(p - 1)},
      {"p - 3, outside the subgroup", ReferenceLinkCrypto::Encode(p - 3)},
      {"p", ReferenceLinkCrypto::Encode(p)},
      {"all ones, above p", ByteBuffer(std::string(128, '\xff').data(), 128)},
  };
  for (const auto& c : cases) {
    ConnectionCrypto crypto;
    crypto.SetEncryptionType(1);
    EXPECT_FALSE(crypto.Agree(c.value)) << c.name;
    EXPECT_FALSE(crypto.IsReady()) << c.name;
    EXPECT_EQ(crypto.Encrypt(Bytes(16, 0)).Size(), 0u) << c.name;
    EXPECT_EQ(crypto.EncryptCtr(Bytes(16, 0), 1).Size(), 0u) << c.name;
    // Nothing was spoiled: a good value still agrees.
    EXPECT_TRUE(crypto.Agree(good)) << c.name;
  }

  // A failed agreement after a good one drops the old secret too: the link
  // never runs on a key that the last exchange did not produce.
  ConnectionCrypto crypto;
  ASSERT_TRUE(crypto.Agree(good));
  EXPECT_FALSE(crypto.Agree(ReferenceLinkCrypto::Encode(p - 1)));
  EXPECT_FALSE(crypto.IsReady());
  EXPECT_EQ(crypto.Encrypt(Bytes(4, 0)).Size(), 0u);
  EXPECT_EQ(crypto.Decrypt(Bytes(16, 0)).Size(), 0u);
}

TEST_F(ConnectionCryptoTest, TheChainFollowsAViewerPastRefusedMessages) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(int(c.type));
    ConnectionCrypto camera;
    ReferenceLinkCrypto viewer(c.type, 60 + c.type);
    camera.SetEncryptionType(c.type);
    ASSERT_TRUE(camera.Agree(viewer.PublicValue()));
    viewer.Agree(camera.GetPublicKey());

    const ByteBuffer first = Bytes(20, 1);
    ASSERT_EQ(Hex(camera.Decrypt(viewer.Encrypt(first))), Hex(first));

    // Lengths that are not a whole, non-zero number of blocks never came out
    // of the viewer's encryptor: refused without moving the chain.
    for (u32 size : {0u, 1u, c.block - 1, c.block + 1}) {
      EXPECT_EQ(camera.Decrypt(Bytes(size, 2)).Size(), 0u) << size;
    }
    const ByteBuffer second = Bytes(c.block, 2);
    ASSERT_EQ(Hex(camera.Decrypt(viewer.Encrypt(second))), Hex(second));

    // Whole blocks whose last byte decrypts to 0 or to more than a block,
    // each sent once by a viewer whose chain moves on as every sender's
    // does: that message is lost, the next ones decrypt.
    for (u8 last : {u8{0}, static_cast<u8>(c.block + 1), u8{255}}) {
      SCOPED_TRACE(int(last));
      ByteBuffer blocks = Bytes(2 * c.block, 3);
      blocks.SetByte(last, blocks.Size() - 1);
      EXPECT_EQ(camera.Decrypt(viewer.EncryptRaw(blocks)).Size(), 0u);
      for (u32 size : {33u, 7u, 2 * c.block}) {
        const ByteBuffer next = Bytes(size, static_cast<u8>(last + size));
        EXPECT_EQ(Hex(camera.Decrypt(viewer.Encrypt(next))), Hex(next)) << size;
      }
    }
  }
}

TEST_F(ConnectionCryptoTest, NothingIsEncryptedBeforeAgreementOrWithAnUnkeyedCipher) {
  ConnectionCrypto crypto;
  EXPECT_EQ(crypto.Encrypt(Bytes(16, 0)).Size(), 0u);
  EXPECT_EQ(crypto.Decrypt(Bytes(16, 0)).Size(), 0u);
  EXPECT_EQ(crypto.EncryptCtr(Bytes(16, 0), 0).Size(), 0u);
  EXPECT_EQ(crypto.DecryptCtr(Bytes(16, 0), 0).Size(), 0u);

  // The message ciphers are keyed for the type set before agreement; after a
  // switch to the other cipher family there is no keyed cipher to use.
  ConnectionCrypto other;
  crypto.SetEncryptionType(1);
  ASSERT_TRUE(crypto.Agree(other.GetPublicKey()));
  crypto.SetEncryptionType(0);
  EXPECT_EQ(crypto.Encrypt(Bytes(16, 0)).Size(), 0u);
  EXPECT_EQ(crypto.Decrypt(Bytes(16, 0)).Size(), 0u);
}

}  // namespace
