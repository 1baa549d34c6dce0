#include "engine/AsfParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"
#include "tests/support/LoopbackCameraServer.h"

namespace {

std::vector<i16> Samples(const ByteBuffer& bytes) {
  std::vector<i16> samples;
  for (u32 i = 0; i + 1 < bytes.Size(); i += 2) {
    samples.push_back(static_cast<i16>(static_cast<u16>(bytes.Data()[i] | bytes.Data()[i + 1] << 8)));
  }
  return samples;
}

void PutLe(std::string& bytes, size_t at, u64 value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A sine, encoded block by block; decoded holds what a decoder must give back.
struct EncodedTone {
  std::vector<std::string> blocks;
  std::vector<i16> decoded;
};

EncodedTone EncodeTone(u16 blockAlign, size_t blocks) {
  EncodedTone tone;
  const size_t perBlock = 2 * static_cast<size_t>(blockAlign) - 7;
  for (size_t b = 0; b < blocks; ++b) {
    tone.blocks.push_back(ImaAdpcmBlock(SineSamples(perBlock, b * perBlock), blockAlign, 20, &tone.decoded));
  }
  return tone;
}

class AsfParserTest : public ::testing::Test {
 protected:
  AsfParserTest() {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    TakeQueuedPackets(0);
  }
  ~AsfParserTest() override {
    TakeQueuedPackets(0);
    SetCurrentSettingsStore(nullptr);
  }

  // Feeds bytes in slices of slice bytes (0: all at once).
  AsfParser::Result Feed(const std::string& bytes, size_t slice = 0) {
    AsfParser::Result result = AsfParser::Result::kNeedMore;
    const size_t step = slice == 0 ? bytes.size() : slice;
    for (size_t at = 0; at < bytes.size(); at += step) {
      const std::string piece = bytes.substr(at, step);
      m_buffer.Append(piece.data(), static_cast<u32>(piece.size()));
      result = m_parser.Parse(0, m_buffer);
    }
    return result;
  }

  AsfParser m_parser;
  ByteBuffer m_buffer;
};

TEST_F(AsfParserTest, DecodesTheAudioStreamInAnySlices) {
  AsfStream asf;
  const EncodedTone tone = EncodeTone(asf.blockAlign, 12);
  std::string stream = asf.Header() + asf.DataObjectHeader();
  for (size_t p = 0; p < 3; ++p) {
    std::string blocks;
    for (size_t b = 0; b < 4; ++b) blocks += tone.blocks[4 * p + b];
    // Video packets of the other stream come between the audio packets.
    stream += asf.Packet(1, std::string(900, '\x44'));
    stream += asf.Packet(asf.audioStream, blocks);
  }
  for (const size_t slice : {size_t{0}, size_t{1}, size_t{13}, size_t{1200}}) {
    SCOPED_TRACE(slice);
    m_parser.Reset();
    m_buffer.Clear();
    EXPECT_EQ(Feed(stream, slice), AsfParser::Result::kNeedMore);
    EXPECT_EQ(m_buffer.Size(), 0u);
    const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
    // One packet per block: 4 x 256 - 14 = 1010 bytes, 505 samples.
    ASSERT_EQ(packets.size(), 12u);
    std::vector<i16> samples;
    for (const MediaPacket& packet : packets) {
      EXPECT_EQ(packet.data.Size(), 1010u);
      EXPECT_EQ(packet.type, MediaPacket::kTypePcm);
      EXPECT_EQ(packet.sampleRate, 8000u);
      EXPECT_EQ(packet.channels, 1);
      EXPECT_EQ(packet.bitsPerChannel, 16);
      EXPECT_EQ(packet.framesPerPacket, 1u);
      EXPECT_EQ(packet.formatFlags, 12u);
      EXPECT_EQ(packet.bytesPerPacket, 0u);
      EXPECT_EQ(packet.bytesPerFrame, 0u);
      const std::vector<i16> more = Samples(packet.data);
      samples.insert(samples.end(), more.begin(), more.end());
    }
    EXPECT_EQ(samples, tone.decoded);
  }
}

TEST_F(AsfParserTest, WaitsForEachWholeStage) {
  AsfStream asf;
  const EncodedTone tone = EncodeTone(asf.blockAlign, 4);
  const std::string header = asf.Header();
  const std::string data = asf.DataObjectHeader();
  const std::string packet =
      asf.Packet(asf.audioStream, tone.blocks[0] + tone.blocks[1] + tone.blocks[2] + tone.blocks[3]);

  Feed(header.substr(0, header.size() - 1));
  EXPECT_EQ(m_parser.GetPacketSize(), 0u);  // nothing read until the whole Header Object is in
  EXPECT_EQ(m_buffer.Size(), header.size() - 1);
  Feed(header.substr(header.size() - 1) + data.substr(0, 49));
  EXPECT_EQ(m_parser.GetPacketSize(), asf.packetSize);
  EXPECT_EQ(m_parser.GetBlockAlign(), asf.blockAlign);
  EXPECT_EQ(m_parser.GetAudioStream(), asf.audioStream);
  EXPECT_FALSE(m_parser.IsInData());
  EXPECT_EQ(m_buffer.Size(), 49u);
  Feed(data.substr(49) + packet.substr(0, packet.size() - 1));
  EXPECT_TRUE(m_parser.IsInData());
  EXPECT_TRUE(TakeQueuedPackets(0).empty());
  Feed(packet.substr(packet.size() - 1));
  EXPECT_EQ(TakeQueuedPackets(0).size(), 4u);
}

TEST_F(AsfParserTest, DecodesBlocksByTheImaAdpcmRule) {
  struct Case {
    const char* name;
    std::string block;
    std::vector<i16> samples;
  };
  const Case cases[] = {
      // Step 7: nibble 7 adds 0 + 7 + 3 + 1; the index moves 8 on to step 16,
      // so the high nibble 0 adds 16 >> 3; then the index falls back to 7 (step 14).
      {"low nibble first", std::string("\x00\x00\x00\x00\x07\x00", 6), {0, 11, 13, 14, 15, 16, 17, 18, 19}},
      {"sign bit subtracts", std::string("\x10\x00\x00\x00\x0F\x08", 6), {16, 5, 7, 6, 7, 8, 9, 10, 11}},
      // A predictor at the top with the largest step stays clamped.
      {"clamped at the top", std::string("\xFF\x7F\x58\x00\x77\x77", 6),
       {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}},
      // A step index beyond the table is read as its last entry.
      {"index beyond the table", std::string("\x00\x80\xFF\x00\x77\x00", 6),
       {-32768, 28668, 32767, 32767, 32767, 32767, 32767, 32767, 32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Padded with two bytes of 0 nibbles to a block of 8 bytes: 2 x 8 - 7 = 9 samples.
    std::string block = c.block + std::string("\x00\x00", 2);
    std::vector<u8> out(4 * 8 - 14);
    DecodeImaAdpcmBlock(reinterpret_cast<const u8*>(block.data()), 8, out.data());
    EXPECT_EQ(Samples(ByteBuffer(out.data(), static_cast<u32>(out.size()))), c.samples);
  }
}

TEST_F(AsfParserTest, RefusesStreamsItCannotReadWithinTheirLengths) {
  AsfStream asf;
  const std::string header = asf.Header();
  // Offsets inside the Header Object: its fixed 30 bytes, then File
  // Properties (104 bytes), the video Stream Properties (118) and the audio
  // Stream Properties (98).
  const size_t file = 30;
  const size_t video = file + 104;
  const size_t audio = video + 118;
  auto patched = [&](size_t at, u64 value, int width) {
    std::string copy = header;
    PutLe(copy, at, value, width);
    return copy;
  };
  auto withSizes = [](u32 packetSize, u16 blockAlign) {
    AsfStream other;
    other.packetSize = packetSize;
    other.blockAlign = blockAlign;
    return other.Header();
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"Header Object shorter than its fixed part", patched(16, 29, 8)},
      {"Header Object beyond the cap", patched(16, AsfParser::kMaxObjectBytes + 1, 8)},
      {"Header Object of a 64-bit size", patched(16, 1ULL << 40, 8)},
      {"object running past the Header Object", patched(file + 16, 1u << 16, 8)},
      {"object shorter than its own header", patched(video + 16, 23, 8)},
      {"File Properties too short for the packet sizes", patched(file + 16, 96, 8)},
      {"audio Stream Properties too short for its format", patched(audio + 16, 90, 8)},
      {"Data Object before any header", asf.DataObjectHeader()},
      {"block alignment below 4", withSizes(1200, 3) + asf.DataObjectHeader()},
      {"four blocks do not fit a packet", withSizes(31 + 4 * 256 - 1, 256) + asf.DataObjectHeader()},
      {"packet size 0", withSizes(0, 256) + asf.DataObjectHeader()},
      {"packet size beyond the cap", withSizes(AsfParser::kMaxObjectBytes + 1, 256) + asf.DataObjectHeader()},
      {"unknown object shorter than its own header",
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x05\0\0\0\0\0\0\0", 24)},
      {"unknown object beyond the cap",
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\0\0\0\0\0\x01\0\0", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_parser.Reset();
    m_buffer.Clear();
    // The buffer holds exactly the bytes: any read past them is caught.
    EXPECT_EQ(Feed(c.bytes), AsfParser::Result::kRefused);
    EXPECT_FALSE(m_parser.IsInData());
    // A refused stream stays refused until the next connection.
    EXPECT_EQ(Feed(asf.Header()), AsfParser::Result::kRefused);
    EXPECT_TRUE(TakeQueuedPackets(0).empty());
  }
}

// Video alone, or sound spread for error correction: the stream is sound
// ASF that simply brings no sound this reader decodes. That is told apart
// from a broken stream, and nothing of its packets is decoded.
TEST_F(AsfParserTest, AStreamWithoutAnAudioStreamToDecodeHasNoSound) {
  const EncodedTone tone = EncodeTone(256, 4);
  const std::string blocks = tone.blocks[0] + tone.blocks[1] + tone.blocks[2] + tone.blocks[3];
  for (const AsfStream::Audio audio : {AsfStream::Audio::kNone, AsfStream::Audio::kSpread}) {
    SCOPED_TRACE(audio == AsfStream::Audio::kNone ? "video only" : "spread audio");
    AsfStream asf;
    asf.audio = audio;
    m_parser.Reset();
    m_buffer.Clear();
    EXPECT_EQ(Feed(asf.Header(), 50), AsfParser::Result::kNeedMore);
    const std::string data =
        asf.DataObjectHeader() + asf.Packet(1, std::string(100, '\x44')) + asf.Packet(asf.audioStream, blocks);
    EXPECT_EQ(Feed(data), AsfParser::Result::kNoAudio);
    EXPECT_FALSE(m_parser.IsInData());
    EXPECT_EQ(Feed(asf.Packet(asf.audioStream, blocks)), AsfParser::Result::kNoAudio);
    EXPECT_TRUE(TakeQueuedPackets(0).empty());
  }
  // A plain audio stream in a stream after one without: read as usual.
  AsfStream asf;
  m_parser.Reset();
  m_buffer.Clear();
  EXPECT_EQ(Feed(asf.Header() + asf.DataObjectHeader() + asf.Packet(asf.audioStream, blocks)),
            AsfParser::Result::kNeedMore);
  EXPECT_EQ(TakeQueuedPackets(0).size(), 4u);
}

TEST_F(AsfParserTest, PassesOverWhatItDoesNotRead) {
  AsfStream asf;
  const EncodedTone tone = EncodeTone(asf.blockAlign, 8);
  std::string four;
  for (size_t b = 0; b < 4; ++b) four += tone.blocks[b];
  std::string next;
  for (size_t b = 4; b < 8; ++b) next += tone.blocks[b];
  // An unknown top-level object ahead of the header is skipped by its size,
  // even when it arrives over several reads.
  std::string unknown(16, '\x5A');
  unknown += std::string("\x28\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(16, '\x75');
  std::string broken = asf.Packet(asf.audioStream, four);
  broken[4] = '\x5D';  // another packet layout: its blocks are not where this reader looks
  // The Data Object's size counts every packet of a recorded file; live
  // streams put anything there. Only its 50-byte header is passed.
  const std::string stream = unknown + asf.Header() + asf.DataObjectHeader(0xFFFFFFFFFFFFULL) + broken +
                             asf.Packet(asf.audioStream, next);
  EXPECT_EQ(Feed(stream, 7), AsfParser::Result::kNeedMore);
  const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
  ASSERT_EQ(packets.size(), 4u);
  std::vector<i16> samples;
  for (const MediaPacket& packet : packets) {
    const std::vector<i16> more = Samples(packet.data);
    samples.insert(samples.end(), more.begin(), more.end());
  }
  EXPECT_EQ(samples, std::vector<i16>(tone.decoded.begin() + 4 * 505, tone.decoded.end()));
}

TEST_F(AsfParserTest, LargeBlocksAreQueuedInPacketsThatFitADatagram) {
  AsfStream asf;
  asf.blockAlign = 512;
  asf.packetSize = 31 + 4 * 512;
  const EncodedTone tone = EncodeTone(asf.blockAlign, 4);
  Feed(asf.Header() + asf.DataObjectHeader() +
       asf.Packet(asf.audioStream, tone.blocks[0] + tone.blocks[1] + tone.blocks[2] + tone.blocks[3]));
  const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
  // 4 x 512 - 14 = 2034 bytes per block: 1024 and 1010.
  ASSERT_EQ(packets.size(), 8u);
  std::vector<i16> samples;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].data.Size(), i % 2 == 0 ? 1024u : 1010u);
    const std::vector<i16> more = Samples(packets[i].data);
    samples.insert(samples.end(), more.begin(), more.end());
  }
  EXPECT_EQ(samples, tone.decoded);
}

TEST(AsfParserSwapTest, SwapsOnlyOnABigEndianHost) {
  AsfParser parser;
  // This host is little-endian: ASF fields are read as they stand.
  EXPECT_EQ(parser.Swap16(0x1234), 0x1234);
  EXPECT_EQ(parser.Swap32(0x12345678u), 0x12345678u);
  EXPECT_EQ(parser.Swap64(0x0102030405060708ULL), 0x0102030405060708ULL);
}

}  // namespace
