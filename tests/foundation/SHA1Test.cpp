/*
 * Checks SHA1 against known vectors and against itself: hashing in pieces, hashing again after
 * Reset, hashing a file, and formatting the digest as text. Digest calls Final and then GetHash,
 * so each test reads a SHA1 once unless Reset starts it over. The file tests write into a
 * per-process temporary directory that TearDown removes.
 */
#include "foundation/SHA1.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Utilities.h"

namespace {

// Finishes the hash and returns its 20 bytes as hex text, the form the expected digests use.
std::string Digest(SHA1& sha) {
  sha.Final();
  u8 out[20];
  sha.GetHash(out);
  return ToHexString(out, 20);
}

std::string DigestOf(const std::string& message) {
  SHA1 sha;
  sha.Update(message.data(), static_cast<u32>(message.size()));
  return Digest(sha);
}

TEST(SHA1Test, FipsVectors) {
  EXPECT_EQ(DigestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(DigestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(DigestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  SHA1 sha;
  const std::string thousand(1000, 'a');
  // Feeds a million 'a' bytes, 1000 at a time.
  for (int i = 0; i < 1000; ++i) sha.Update(thousand.data(), 1000);
  EXPECT_EQ(Digest(sha), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(SHA1Test, PiecesGiveTheSameDigest) {
  // Lengths around the padding boundaries (55 fits one final block, 56 needs
  // two) and around whole blocks.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string message(length, '\0');
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<char>(i * 7 + 1);
    const std::string whole = DigestOf(message);
    // Pieces of 63, 64 and 65 bytes end just before, at and just after a 64-byte block edge, and 1
    // feeds the message byte by byte; min() shortens the last piece.
    for (size_t piece : {1u, 63u, 64u, 65u}) {
      SHA1 sha;
      for (size_t at = 0; at < length; at += piece) {
        sha.Update(message.data() + at, static_cast<u32>(std::min(piece, length - at)));
      }
      EXPECT_EQ(Digest(sha), whole) << "length " << length << " piece " << piece;
    }
  }
  // Known digests across the one-block / two-block boundary.
  EXPECT_EQ(DigestOf(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  EXPECT_EQ(DigestOf(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
}

TEST(SHA1Test, ResetAfterFinalHashesAgain) {
  SHA1 sha;
  sha.Update("abc", 3);
  Digest(sha);
  sha.Reset();
  sha.Update("abc", 3);
  EXPECT_EQ(Digest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

class SHA1FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs from sharing a directory.
    m_dir = std::filesystem::temp_directory_path() / ("sha1test-" + std::to_string(getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string Write(const std::string& name, const std::string& contents) {
    const auto path = m_dir / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  std::filesystem::path m_dir;
};

TEST_F(SHA1FileTest, HashFileMatchesTheBytes) {
  // Besides empty and one byte, the sizes sit on and either side of 8000, and one goes well past
  // it.
  for (size_t size : {0u, 1u, 7999u, 8000u, 8001u, 20000u}) {
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i % 251);
    const std::string path = Write("f" + std::to_string(size), contents);
    SHA1 sha;
    ASSERT_TRUE(sha.HashFile(path.c_str())) << size;
    EXPECT_EQ(Digest(sha), DigestOf(contents)) << size;
  }
}

TEST_F(SHA1FileTest, HashFileReportsFailures) {
  SHA1 sha;
  EXPECT_FALSE(sha.HashFile(nullptr));
  EXPECT_FALSE(sha.HashFile((m_dir / "missing").c_str()));
  // A directory opens but cannot be read: that must not count as hashed.
  EXPECT_FALSE(sha.HashFile(m_dir.c_str()));
  EXPECT_EQ(Digest(sha), DigestOf(""));  // nothing was added
}

TEST(SHA1Test, ReportHash) {
  SHA1 sha;
  sha.Update("abc", 3);
  sha.Final();
  char text[128] = "";
  sha.ReportHash(text, SHA1::REPORT_HEX);
  EXPECT_STREQ(text, "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
  // Twenty two-digit bytes and 19 separating spaces make 59 characters, with no trailing space.
  EXPECT_EQ(std::strlen(text), 59u);

  char digits[128] = "";
  sha.ReportHash(digits, SHA1::REPORT_DIGIT);
  // This is the decimal form of the same bytes: A9, 99, 3E and 36 are 169, 153, 62 and 54, cut at
  // 12 characters.
  EXPECT_EQ(std::string(digits).substr(0, 12), "169 153 62 5");

  char error[128] = "previous";
  // 2 is neither report type, so the buffer's old text is replaced by the error message.
  sha.ReportHash(error, 2);
  EXPECT_STREQ(error, "Error: Unknown report type!");
  sha.ReportHash(nullptr, 0);  // ignored
}

}  // namespace
