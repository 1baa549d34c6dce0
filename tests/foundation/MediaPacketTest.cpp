/*
 * Pins down MediaPacket's wire form: a 23-byte header followed by the payload. A ConnectionCrypto
 * with an agreed key encrypts and pads the payload; without one, the payload stays plain. Pack
 * returns the bytes written, or 0 when the room is too short. Unpack returns the bytes consumed,
 * or 0 on short, null or overlong input, and leaves the packet untouched. Encrypted bytes are
 * checked against ReferenceLinkCrypto, and the fixture installs a seeded random source so each run
 * draws the same values.
 */
#include "foundation/MediaPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/ConnectionCrypto.h"
#include "tests/support/ReferenceLinkCrypto.h"
#include "tests/support/SeededRandom.h"

namespace {

// 320 bytes of 8 kHz mono 16-bit PCM with sequence number 7.
MediaPacket PcmPacket() {
  std::vector<u8> pcm(320);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<u8>(i * 13 + 1);
  // Each byte is i * 13 + 1 modulo 256, so a shifted or truncated payload shows up in the compare.
  MediaPacket packet(pcm.data(), 320, 0, 8000, 1, 16, 1, 4, 2, 2);
  packet.seq = 7;
  return packet;
}

const std::vector<u8> kPcmHeader = {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x1F, 0x40, 0x01, 0x10, 0x00,
                                    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x40};

class MediaPacketTest : public ::testing::Test {
 protected:
  SeededRandom m_random{0x3d};
  ScopedRandom m_scoped{m_random};
};

TEST_F(MediaPacketTest, PlainWireFormByteForByte) {
  const MediaPacket packet = PcmPacket();
  std::vector<u8> out(400, 0xee);
  // 343 is the 23 header bytes plus the 320 payload bytes; out[343] staying 0xee shows that
  // nothing past that is written.
  ASSERT_EQ(packet.Pack(out.data(), static_cast<u32>(out.size()), nullptr), 343u);
  EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 23), kPcmHeader);
  EXPECT_EQ(0, std::memcmp(out.data() + 23, packet.data.Data(), 320));
  EXPECT_EQ(out[343], 0xee);

  // A crypto object without an agreed key leaves the payload plain.
  ConnectionCrypto unagreed;
  std::vector<u8> again(343);
  ASSERT_EQ(packet.Pack(again.data(), 343, &unagreed), 343u);
  EXPECT_EQ(again, std::vector<u8>(out.begin(), out.begin() + 343));
}

TEST_F(MediaPacketTest, EncryptedWireFormByteForByte) {
  // Payload lengths: 320 is a whole number of blocks, so a whole block of
  // padding is added.
  const struct {
    u8 type;
    u32 payload;
  } cases[] = {{1, 336}, {2, 336}, {0, 328}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    ConnectionCrypto camera;
    ReferenceLinkCrypto viewer(c.type, 11);
    camera.SetEncryptionType(c.type);
    ASSERT_TRUE(camera.Agree(viewer.PublicValue()));
    viewer.Agree(camera.GetPublicKey());

    const MediaPacket packet = PcmPacket();
    std::vector<u8> out(400);
    ASSERT_EQ(packet.Pack(out.data(), static_cast<u32>(out.size()), &camera), 23 + c.payload);
    std::vector<u8> header = kPcmHeader;
    // Bytes 21 and 22 carry the payload length, high byte first, so they change with the padding.
    header[21] = static_cast<u8>(c.payload >> 8);
    header[22] = static_cast<u8>(c.payload);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 23), header);
    // The reference is built with sequence number 7, the packet's own.
    const ByteBuffer expected = viewer.EncryptCtr(packet.data, 7);
    ASSERT_EQ(expected.Size(), c.payload);
    EXPECT_EQ(ByteBuffer(out.data() + 23, c.payload).ToHex(), expected.ToHex());
  }
}

TEST_F(MediaPacketTest, RoundTripsWithAndWithoutEncryption) {
  ConnectionCrypto a;
  ConnectionCrypto b;
  ASSERT_TRUE(a.Agree(b.GetPublicKey()));
  ASSERT_TRUE(b.Agree(a.GetPublicKey()));
  const struct {
    ConnectionCrypto* packer;
    ConnectionCrypto* unpacker;
  } links[] = {{nullptr, nullptr}, {&a, &b}};

  for (const auto& link : links) {
    for (u32 size : {0u, 1u, 320u}) {
      MediaPacket packet = PcmPacket();
      packet.data.Set(PcmPacket().data.Data(), size);
      // Sequence numbers near the top of u32, such as 0xfffffff0, check that all 32 bits survive
      // the trip.
      packet.seq = 0xfffffff0u + size;
      packet.type = 0x102;  // only the low byte travels
      packet.formatFlags = 12;
      std::vector<u8> wire(400);
      const u32 length = packet.Pack(wire.data(), static_cast<u32>(wire.size()), link.packer);
      // With a key, padding always adds 1 to 16 bytes: size 0 gives 23 + 16 = 39, size 1 gives 39,
      // and size 320 gives 359.
      const u32 expected = link.packer != nullptr ? 23 + size + 16 - size % 16 : 23 + size;
      ASSERT_EQ(length, expected) << size;

      MediaPacket back;
      ASSERT_EQ(back.Unpack(wire.data(), length, link.unpacker), length);
      EXPECT_EQ(back.seq, packet.seq);
      EXPECT_EQ(back.type, 2u);
      EXPECT_EQ(back.sampleRate, 8000u);
      EXPECT_EQ(back.channels, 1);
      EXPECT_EQ(back.bitsPerChannel, 16);
      EXPECT_EQ(back.framesPerPacket, 1u);
      EXPECT_EQ(back.formatFlags, 12u);
      // bytesPerPacket, 2 in PcmPacket, comes back as 0, so it does not travel, and neither does
      // bytesPerFrame.
      EXPECT_EQ(back.bytesPerPacket, 0u);
      EXPECT_EQ(back.bytesPerFrame, 0u);
      EXPECT_EQ(back.data.ToHex(), packet.data.ToHex());
    }
  }
}

TEST_F(MediaPacketTest, ShortInputAndShortRoomAreRefused) {
  std::vector<u8> wire(343);
  ASSERT_EQ(PcmPacket().Pack(wire.data(), 343, nullptr), 343u);

  MediaPacket before = PcmPacket();
  before.seq = 99;
  // Every length short of 343 is refused, whether it cuts into the header (below 23) or the
  // payload. The seq and bytesPerPacket checks show that a refused packet is left as it was.
  for (u32 length : {0u, 1u, 22u, 23u, 342u}) {
    MediaPacket packet = before;
    EXPECT_EQ(packet.Unpack(wire.data(), length, nullptr), 0u) << length;
    EXPECT_EQ(packet.seq, 99u) << length;
    EXPECT_EQ(packet.bytesPerPacket, 2u) << length;
  }
  MediaPacket packet;
  EXPECT_EQ(packet.Unpack(nullptr, 343, nullptr), 0u);

  // A length field that announces more than could ever arrive.
  wire[19] = 0xff;
  EXPECT_EQ(packet.Unpack(wire.data(), 343, nullptr), 0u);
  wire[19] = 0;

  // Trailing bytes after the announced payload are not consumed.
  wire.resize(350, 0xab);
  EXPECT_EQ(packet.Unpack(wire.data(), 350, nullptr), 343u);
  EXPECT_EQ(packet.data.Size(), 320u);

  // Packing into too little room writes nothing.
  std::vector<u8> room(342, 0x5a);
  EXPECT_EQ(PcmPacket().Pack(room.data(), 342, nullptr), 0u);
  EXPECT_EQ(PcmPacket().Pack(room.data(), 22, nullptr), 0u);
  EXPECT_EQ(room, std::vector<u8>(342, 0x5a));
  // An empty packet needs exactly the 23 header bytes.
  EXPECT_EQ(MediaPacket().Pack(room.data(), 23, nullptr), 23u);
}

}  // namespace
