#include "foundation/Utilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

timeval At(long seconds, long micros) {
  timeval t{};
  t.tv_sec = seconds;
  t.tv_usec = micros;
  return t;
}

TEST(UtilitiesTest, ElapsedMs) {
  EXPECT_EQ(ElapsedMs(At(10, 200000), At(9, 900000)), 300);
  EXPECT_EQ(ElapsedMs(At(9, 900000), At(10, 200000)), -300);
  EXPECT_EQ(ElapsedMs(At(5, 999), At(5, 0)), 0);     // truncation toward zero
  EXPECT_EQ(ElapsedMs(At(5, 0), At(5, 999)), 0);
  // The formula works field by field: 1000 ms - 999 ms, not the 1 us between.
  EXPECT_EQ(ElapsedMs(At(5, 0), At(4, 999999)), 1);
  // A stored time of 0 means "never": the difference is huge, never negative.
  const timeval now = At(1'700'000'000, 123456);
  EXPECT_EQ(ElapsedMs(now, At(0, 0)), INT_MAX);
  EXPECT_EQ(ElapsedMs(At(0, 0), now), INT_MIN);
  EXPECT_GT(ElapsedMs(now, At(0, 0)), 60000);
}

TEST(UtilitiesTest, Sha1HelpersAndHex) {
  u8 digest[20];
  ComputeSha1(digest, "abc", 3);
  EXPECT_EQ(ToHexString(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // With number 1 the hash covers 01 00 00 00 and then the bytes.
  u8 with_number[20];
  ComputeSha1WithNumber(with_number, "abc", 3, 1);
  const u8 prefixed[] = {1, 0, 0, 0, 'a', 'b', 'c'};
  ComputeSha1(digest, prefixed, sizeof(prefixed));
  EXPECT_EQ(0, std::memcmp(digest, with_number, 20));

  EXPECT_EQ(ToHexString(nullptr, 0), "");
  EXPECT_EQ(ToHexString(ByteBuffer("\x01\xab", 2)), "01ab");
}

TEST(UtilitiesTest, HexToDigest) {
  const char* full = "a9993e364706816aba3e25717850c26c9cd0d89dEXTRA";
  const ByteBuffer digest = HexToDigest(full);
  ASSERT_EQ(digest.Size(), 20u);
  EXPECT_EQ(digest.ToHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // A short text ends where it ends: no bytes are read past its terminator.
  const ByteBuffer shorter = HexToDigest("0102f");
  ASSERT_EQ(shorter.Size(), 20u);
  EXPECT_EQ(shorter.ToHex(), "01020f" + std::string(34, '0'));
  EXPECT_EQ(HexToDigest(nullptr).ToHex(), std::string(40, '0'));
}

TEST(UtilitiesTest, VersionNumber) {
  EXPECT_EQ(ParseVersionNumber("2.1"), (2u << 24) | (1u << 16));
  EXPECT_EQ(ParseVersionNumber("2.7.2.0"), (2u << 24) | (7u << 16) | (2u << 8));
  EXPECT_EQ(ParseVersionNumber(""), 0u);
  EXPECT_EQ(GetBundleVersion(), "2.7.2.0");
  EXPECT_EQ(GetVersionNumber(), ParseVersionNumber("2.7.2.0"));
}

TEST(UtilitiesTest, BundlePathAndDebugLog) {
  const std::filesystem::path bundle = GetBundlePath();
  ASSERT_TRUE(bundle.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(bundle));
  const auto log = bundle.parent_path() / "TaviSource_Debug_Log_77.txt";
  std::ofstream(log) << "x";
  ASSERT_TRUE(std::filesystem::exists(log));
  DeleteDebugLog(77);
  EXPECT_FALSE(std::filesystem::exists(log));
  DeleteDebugLog(77);  // a missing file is no error
}

TEST(UtilitiesTest, BundlePathOfAProgramReplacedWhileItRuns) {
  struct Case {
    const char* link;
    const char* path;
  };
  const Case cases[] = {
      // An upgrade renamed a new file over the running one.
      {"/usr/bin/tavisource (deleted)", "/usr/bin/tavisource"},
      {"/usr/bin/tavisource", "/usr/bin/tavisource"},
      {"/opt/x (deleted)/tavisource", "/opt/x (deleted)/tavisource"},  // only a final mark
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BundlePathFromLink(c.link), c.path) << c.link;
}

TEST(UtilitiesTest, PrintableTextReplacesEveryControlCharacter) {
  struct Case {
    std::string text;
    bool keep_line_breaks;
    std::string printable;
  };
  const Case cases[] = {
      {"plain text, 100 % \u00e9t\u00e9", false, "plain text, 100 % \u00e9t\u00e9"},
      {"\x1b]0;title\x07\x1b[2J\rforged\x1b[8m", false, "?]0;title??[2J?forged?[8m"},
      {"a\tb\x7f\x01" "c", false, "a?b??c"},
      {"one\ntwo\r\n", false, "one?two??"},
      {"one\ntwo\r\n", true, "one\ntwo?\n"},
      {"csi \u009b2J and \u0085 next line", true, "csi ?2J and ? next line"},
      {"\xc2", false, "\xc2"},  // a cut sequence is left as it is
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PrintableText(c.text, c.keep_line_breaks), c.printable);
  }
}

TEST(UtilitiesTest, UnalignedAccess) {
  u8 bytes[7] = {};
  PutUInt32(0xdeadbeef, bytes + 3);
  EXPECT_EQ(GetUInt32(bytes + 3), 0xdeadbeefu);
  EXPECT_FALSE(IsBigEndian());
}

}  // namespace
