/*
 * Tests the global settings getters and setters against a temporary store: each test opens a
 * TempSettings, writes keys through the setters or directly through its Store(), then reads them
 * back through the getters, sometimes after Reopen(). The Reading table pairs a getter, rendered
 * as text, with its expected text, so the default check and the round-trip check share one loop.
 * The remaining tests pin down the helpers the getters depend on: the per-installation key that
 * nests options under BundleOptions, the XOR password scrambling, host-name descriptions with
 * UTF-8 cutting, and relay-server parsing.
 */
#include "foundation/GlobalSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "foundation/Rngs.h"
#include "foundation/Utilities.h"
#include "tests/support/TempSettings.h"

namespace {

using Dictionary = SettingsValue::Dictionary;
using Array = SettingsValue::Array;

// The first key bytes of the two scramblings. Passwords already stored were
// scrambled with exactly these, so they must never change.
const u8 kGlobalKeys[] = {99, 38, 214, 144, 121, 215, 142, 164, 83, 147, 93, 212};
// Key stream for camera passwords; only ScramblingUsesFixedKeyStreams checks it.
const u8 kCameraKeys[] = {232, 6, 105, 111, 95, 93, 232, 175, 136, 149, 3, 92};

// Rebuilds the stored scrambled form by XORing byte i of the text with keys[i]. The text must be
// at most 12 bytes, since both key tables hold 12 entries.
SettingsValue::Data Xor(const std::string& text, const u8* keys) {
  SettingsValue::Data bytes(text.begin(), text.end());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= keys[i];
  return bytes;
}

// Renders a switch as "true" or "false" so that boolean getters compare as text alongside the
// string and number getters.
std::string Yes(bool value) { return value ? "true" : "false"; }

// One getter call and the text it should produce; name goes into the failure message so a mismatch
// points at the key.
struct Reading {
  const char* name;
  std::function<std::string()> read;
  std::string expected;
};

// Every global getter once, as text.
std::vector<Reading> DefaultReadings() {
  // Each expected text is what the getter returns when its key is absent from the store.
  return {
      {"Login", [] { return GetLogin(); }, ""},
      {"Password", [] { return GetPassword(); }, ""},
      {"AutoStart", [] { return Yes(GetAutoStart()); }, "false"},
      {"PortRangeSet", [] { return Yes(IsPortRangeSet()); }, "false"},
      {"PortRangeStart", [] { return std::to_string(GetPortRangeStart()); }, "12000"},
      {"PortRangeEnd", [] { return std::to_string(GetPortRangeEnd()); }, "12100"},
      {"SkipMenuBarNotice", [] { return Yes(GetSkipMenuBarNotice()); }, "false"},
      {"SendServerKeepAlives", [] { return Yes(GetSendServerKeepAlives()); }, "false"},
      {"UseOriginalProtocol", [] { return Yes(GetUseOriginalProtocol()); }, "false"},
      {"MotionEventPlaybackMinDelay", [] { return std::to_string(GetMotionEventPlaybackMinDelay()); }, "0"},
      {"PublicProxyEnabled", [] { return Yes(GetPublicProxyEnabled()); }, "false"},
      {"PublicProxyAutoConfigRouter", [] { return Yes(GetPublicProxyAutoConfigRouter()); }, "true"},
      {"PublicProxyPort", [] { return std::to_string(GetPublicProxyPort()); }, "12000"},
      {"ImageCompressionFactor", [] { return std::to_string(GetImageCompressionFactor()); }, "0.000000"},
      {"MotionDetectionWait", [] { return std::to_string(GetMotionDetectionWait()); }, "500"},
      {"LastUniqueAudioID", [] { return GetLastUniqueAudioID(); }, ""},
      {"LastUniqueVideoID", [] { return GetLastUniqueVideoID(); }, ""},
      {"MJPEG_URL", [] { return GetMJPEGURL(); }, ""},
      {"MJPEG_Login", [] { return GetMJPEGLogin(); }, ""},
      {"MJPEG_Pass", [] { return GetMJPEGPass(); }, ""},
      {"MJPEG_Type", [] { return std::to_string(GetMJPEGType()); }, "0"},
      {"LastCameraTabIndex", [] { return std::to_string(GetLastCameraTabIndex()); }, "0"},
      {"AutoConfigRouter", [] { return Yes(GetAutoConfigRouter()); }, "false"},
      {"RelayServers", [] { return Yes(GetRelayServers().has_value()); }, "false"},
  };
}

TEST(GlobalSettingsTest, EveryKeyReadsItsDefaultOnAnEmptyStore) {
  TempSettings temp(false);
  for (const Reading& r : DefaultReadings()) EXPECT_EQ(r.read(), r.expected) << r.name;
  // Reading wrote nothing (the description is the one getter that stores).
  EXPECT_TRUE(temp.Store().Snapshot().empty());

  // Zero counts as unset for the numbers that have a default.
  for (const char* key : {"PortRangeStart", "PortRangeEnd", "PublicProxyPort", "MotionDetectionWait"}) {
    // Writing integer 0 must make these getters fall back to their defaults, e.g. a stored
    // PortRangeStart of 0 reads as 12000.
    ASSERT_TRUE(temp.Store().Set(key, 0));
  }
  EXPECT_EQ(GetPortRangeStart(), 12000);
  EXPECT_EQ(GetPortRangeEnd(), 12100);
  EXPECT_EQ(GetPublicProxyPort(), 12000);
  EXPECT_EQ(GetMotionDetectionWait(), 500);
}

TEST(GlobalSettingsTest, SettersStoreAtOnceAndGettersReadBack) {
  TempSettings temp(false);
  ASSERT_TRUE(SetLogin("cam@example.com"));
  ASSERT_TRUE(SetPassword("s3cr\xC3\xA9t"));
  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(13000, 13050));
  ASSERT_TRUE(SetSkipMenuBarNotice(true));
  ASSERT_TRUE(SetPublicProxyEnabled(true));
  ASSERT_TRUE(SetPublicProxyAutoConfigRouter(false));
  ASSERT_TRUE(SetPublicProxyPort(14000));
  ASSERT_TRUE(SetLastUniqueAudioID("audio-1"));
  ASSERT_TRUE(SetLastUniqueVideoID("video-1"));
  ASSERT_TRUE(SetMJPEGSettings("http://127.0.0.1:8080/video", "admin", "pw", 1));
  ASSERT_TRUE(SetLastCameraTabIndex(1));
  ASSERT_TRUE(SetSourceDescription("Front door"));
  ASSERT_TRUE(SetAutoConfigRouter(true));
  // Keys that the program only reads.
  ASSERT_TRUE(temp.Store().Set("SendServerKeepAlives", true));
  // Stored as the integer 1, yet GetUseOriginalProtocol must still read it as true.
  ASSERT_TRUE(temp.Store().Set("UseOriginalProtocol", 1));  // a number read as a switch
  ASSERT_TRUE(temp.Store().Set("MotionEventPlaybackMinDelay", 250));
  // The float getter accepts an integer, and std::to_string renders it as "1.000000".
  ASSERT_TRUE(temp.Store().Set("ImageCompressionFactor", 1));  // an integer read as a float
  ASSERT_TRUE(temp.Store().Set("MotionDetectionWait", 700));
  ASSERT_TRUE(temp.Store().Set("RelayServers", Array{"127.0.0.1:20000", "127.0.0.2"}));

  // Reading only after Reopen shows that each setter wrote to the store at once, not just to
  // memory.
  temp.Reopen();
  const std::vector<Reading> expected = {
      {"Login", [] { return GetLogin(); }, "cam@example.com"},
      {"Password", [] { return GetPassword(); }, "s3cr\xC3\xA9t"},
      {"AutoStart", [] { return Yes(GetAutoStart()); }, "true"},
      {"PortRangeSet", [] { return Yes(IsPortRangeSet()); }, "true"},
      {"PortRangeStart", [] { return std::to_string(GetPortRangeStart()); }, "13000"},
      {"PortRangeEnd", [] { return std::to_string(GetPortRangeEnd()); }, "13050"},
      {"SkipMenuBarNotice", [] { return Yes(GetSkipMenuBarNotice()); }, "true"},
      {"SendServerKeepAlives", [] { return Yes(GetSendServerKeepAlives()); }, "true"},
      {"UseOriginalProtocol", [] { return Yes(GetUseOriginalProtocol()); }, "true"},
      {"MotionEventPlaybackMinDelay", [] { return std::to_string(GetMotionEventPlaybackMinDelay()); }, "250"},
      {"PublicProxyEnabled", [] { return Yes(GetPublicProxyEnabled()); }, "true"},
      {"PublicProxyAutoConfigRouter", [] { return Yes(GetPublicProxyAutoConfigRouter()); }, "false"},
      {"PublicProxyPort", [] { return std::to_string(GetPublicProxyPort()); }, "14000"},
      {"ImageCompressionFactor", [] { return std::to_string(GetImageCompressionFactor()); }, "1.000000"},
      {"MotionDetectionWait", [] { return std::to_string(GetMotionDetectionWait()); }, "700"},
      {"LastUniqueAudioID", [] { return GetLastUniqueAudioID(); }, "audio-1"},
      {"LastUniqueVideoID", [] { return GetLastUniqueVideoID(); }, "video-1"},
      {"MJPEG_URL", [] { return GetMJPEGURL(); }, "http://127.0.0.1:8080/video"},
      {"MJPEG_Login", [] { return GetMJPEGLogin(); }, "admin"},
      {"MJPEG_Pass", [] { return GetMJPEGPass(); }, "pw"},
      {"MJPEG_Type", [] { return std::to_string(GetMJPEGType()); }, "1"},
      {"LastCameraTabIndex", [] { return std::to_string(GetLastCameraTabIndex()); }, "1"},
      {"TaviSourceDescription", [] { return GetSourceDescription(); }, "Front door"},
      {"AutoConfigRouter", [] { return Yes(GetAutoConfigRouter()); }, "true"},
  };
  for (const Reading& r : expected) EXPECT_EQ(r.read(), r.expected) << r.name;

  // The stored forms: switches as booleans, numbers as integers, the
  // password scrambled, the installation's options one level down.
  SettingsStore& store = temp.Store();
  EXPECT_EQ(store.Get("AutoStart"), SettingsValue(true));
  EXPECT_EQ(store.Get("PortRangeStart"), SettingsValue(13000));
  // "s3cr\xC3\xA9t" is 7 bytes, so the stored Password2 is those bytes XORed with the first 7
  // global key bytes.
  EXPECT_EQ(store.Get("Password2"), SettingsValue(Xor("s3cr\xC3\xA9t", kGlobalKeys)));
  // The login is kept only in plain form; there is no scrambled counterpart.
  EXPECT_FALSE(store.Has("Login2"));
  // Only this installation has written options, so BundleOptions holds a single entry.
  const Dictionary options = *store.Get("BundleOptions")->AsDictionary();
  ASSERT_EQ(options.size(), 1u);
  // Options live in a nested dictionary whose key is InstallationKey of the program's own bundle
  // path.
  const Dictionary& mine = *options.at(InstallationKey(GetBundlePath())).AsDictionary();
  EXPECT_EQ(mine.at("AutoConfigRouter"), SettingsValue(true));
  EXPECT_EQ(mine.at("MJPEG_Type"), SettingsValue(1));
  EXPECT_EQ(mine.at("MJPEG_Pass"), SettingsValue("pw"));
}

// Each expected value is the SHA-1 hex of a byte prefix of the path, and the prefix length is the
// path's UTF-16 unit count rather than its byte count.
TEST(GlobalSettingsTest, InstallationKeyHashesAsManyBytesAsUtf16Units) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      // ASCII: the whole path.
      {"/usr/bin/tavisource", "e15c52344e5c94df44e400ec690440ff76a87d93"},
      // One two-byte character: 21 bytes, 20 units, so the last byte is left out.
      {"/opt/T\xC3\xA4vi/tavisource", "9b4bd6145cb3d62aee6639676a1e6408bdb64882"},
      // A four-byte character is two units: 14 bytes, 12 units.
      {"/home/a/\xF0\x9F\x98\x80/t", "6f1ea6b643488e6d5ff02cffa101b1f083d40037"},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallationKey(c.path), c.key) << c.path;
  u8 digest[20];
  // With an empty path zero bytes are hashed, so the key must equal the plain SHA-1 of empty
  // input.
  ComputeSha1(digest, "", 0);
  EXPECT_EQ(InstallationKey(""), ToHexString(digest, 20));
}

TEST(GlobalSettingsTest, OptionsBelongToOneInstallation) {
  TempSettings temp(false);
  // Another copy of the program, at another path, stored its own options.
  const std::string other = InstallationKey("/elsewhere/tavisource");
  // An entry stored under a different installation key must be invisible to every getter here.
  ASSERT_TRUE(temp.Store().Set(
      "BundleOptions", Dictionary{{other, Dictionary{{"MJPEG_URL", "http://other"},
                                                     {"AutoConfigRouter", true}}}}));
  EXPECT_EQ(GetMJPEGURL(), "");
  EXPECT_FALSE(GetAutoConfigRouter());
  EXPECT_FALSE(GetBundleOption("MJPEG_URL").has_value());

  // The setter adds this installation's entry next to the other one, which stays untouched, so the
  // dictionary grows to 2.
  ASSERT_TRUE(SetBundleOption("MJPEG_URL", "http://mine"));
  EXPECT_EQ(GetMJPEGURL(), "http://mine");
  const Dictionary options = *temp.Store().Get("BundleOptions")->AsDictionary();
  EXPECT_EQ(options.size(), 2u);
  EXPECT_EQ(options.at(other).AsDictionary()->at("MJPEG_URL"), SettingsValue("http://other"));

  // Options of another kind than a dictionary count as none and are replaced.
  ASSERT_TRUE(temp.Store().Set("BundleOptions", "garbage"));
  EXPECT_EQ(GetMJPEGURL(), "");
  // The setter replaces the non-dictionary value with a fresh dictionary, so the write succeeds
  // and reads back.
  ASSERT_TRUE(SetLastCameraTabIndex(1));
  EXPECT_EQ(GetLastCameraTabIndex(), 1);

  // The device IDs fall back to the plain key of the same name.
  ASSERT_TRUE(temp.Store().Set("LastUniqueVideoID", "plain-video"));
  EXPECT_EQ(GetLastUniqueVideoID(), "plain-video");
  // After an empty ID is set through the setter, the getter returns empty rather than
  // "plain-video".
  ASSERT_TRUE(SetLastUniqueVideoID(""));
  EXPECT_EQ(GetLastUniqueVideoID(), "");
}

TEST(GlobalSettingsTest, LegacyPasswordMovesToItsScrambledForm) {
  TempSettings temp(false);
  // A plain, unscrambled Password key, in the form older stores held it.
  ASSERT_TRUE(temp.Store().Set("Password", "hunter2"));
  EXPECT_EQ(GetPassword(), "hunter2");
  // By the time of the reopen the plain key is gone and Password2 holds the scrambled text.
  temp.Reopen();
  EXPECT_FALSE(temp.Store().Has("Password"));
  EXPECT_EQ(temp.Store().Get("Password2"), SettingsValue(Xor("hunter2", kGlobalKeys)));
  EXPECT_EQ(GetPassword(), "hunter2");

  // The scrambled password wins over a legacy one; a zero byte ends the text.
  ASSERT_TRUE(temp.Store().Set("Password", "old"));
  // Five scrambled bytes; once unscrambled, the zero at index 2 cuts the text to "ab". The plain
  // Password stays in place because the scrambled one already exists.
  ASSERT_TRUE(temp.Store().Set("Password2", Xor(std::string("ab\0cd", 5), kGlobalKeys)));
  EXPECT_EQ(GetPassword(), "ab");
  EXPECT_TRUE(temp.Store().Has("Password"));
}

TEST(GlobalSettingsTest, ScramblingUsesFixedKeyStreams) {
  struct Case {
    ScrambleSeeding seeding;
    const u8* keys;
  };
  for (const Case& c : {Case{ScrambleSeeding::kGlobalPassword, kGlobalKeys},
                        Case{ScrambleSeeding::kCameraPassword, kCameraKeys}}) {
    // Scrambling all-zero bytes leaves exactly the key stream, since k XOR 0 is k.
    std::vector<u8> bytes(12, 0);
    ScramblePassword(bytes.data(), 12, c.seeding);
    EXPECT_EQ(bytes, std::vector<u8>(c.keys, c.keys + 12));
    // The same call unscrambles.
    ScramblePassword(bytes.data(), 12, c.seeding);
    EXPECT_EQ(bytes, std::vector<u8>(12, 0));

    // Whatever stream was selected before, the key stream is the same.
    {
      std::lock_guard<std::mutex> hold(ScramblingLock());
      SelectStream(7);
    }
    // bytes is all zero again after the second call, so this pass must reproduce the key table.
    ScramblePassword(bytes.data(), 12, c.seeding);
    EXPECT_EQ(bytes, std::vector<u8>(c.keys, c.keys + 12));

    // Key bytes run from 0 to 254, so a scrambled 0xFF never becomes 0.
    std::vector<u8> ones(5000, 0xFF);
    // A long run of 0xFF stays nonzero only if no key byte in the first 5000 equals 255.
    ScramblePassword(ones.data(), static_cast<u32>(ones.size()), c.seeding);
    for (const u8 b : ones) ASSERT_NE(b, 0);
  }
}

TEST(GlobalSettingsTest, DescriptionFromTheHostName) {
  struct Case {
    const char* host;
    const char* description;
  };
  // Only a host ending in ".local" loses that suffix and has its hyphens turned into spaces
  // ("cam-one.local" becomes "cam one"). Any other host is kept as it stands, and an empty host
  // leaves only the suffix.
  const Case cases[] = {
      {"cam-one.local", "cam one's TaviSource"},
      {"cam-one.localnet", "cam-one.localnet's TaviSource"},
      {"my-box", "my-box's TaviSource"},
      {"a-b.local.c-d.local", "a-b.local.c-d.local's TaviSource"},  // the first ".local" decides
      {"", "'s TaviSource"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptionFromHostName(c.host), c.description) << c.host;

  struct Cut {
    std::string text;
    size_t bytes;
    std::string expected;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  std::string sixteen_e;
  for (int i = 0; i < 16; ++i) sixteen_e += e;
  // Traces: 40 x's plus the suffix cut to 32 bytes gives 32 x's. Seventeen two-byte characters (34
  // bytes) keep 16. "a" plus sixteen of them is 33 bytes; byte 32 would split a character, so the
  // cut backs off to 31 bytes, "a" plus 15.
  const Cut cuts[] = {
      {std::string(40, 'x') + "'s TaviSource", 32, std::string(32, 'x')},
      {sixteen_e + e, 32, sixteen_e},
      {"a" + sixteen_e, 32, "a" + sixteen_e.substr(0, 30)},  // never half a character
      {"short", 32, "short"},
  };
  for (const Cut& c : cuts) EXPECT_EQ(CutUtf8ToBytes(c.text, c.bytes), c.expected) << c.text;
  // This cut counts characters, not bytes: a limit of 3 keeps "ab" plus the two-byte character, 4
  // bytes in all, and a limit above the length leaves the text unchanged.
  EXPECT_EQ(CutUtf8ToCharacters("ab" + e + "cd", 3), "ab" + e);
  EXPECT_EQ(CutUtf8ToCharacters("abc", 45), "abc");
}

TEST(GlobalSettingsTest, SourceDescriptionIsBoundedAndDefaultsToTheHostName) {
  TempSettings temp(false);
  // The default is the host-name description cut to 32 bytes, and reading it also stores it as
  // this installation's option.
  const std::string made = CutUtf8ToBytes(DescriptionFromHostName(GetHostName()), 32);
  EXPECT_EQ(GetSourceDescription(), made);
  EXPECT_EQ(GetBundleOption("TaviSourceDescription"), SettingsValue(made));

  // A 50-byte description is stored cut down to 32 bytes.
  ASSERT_TRUE(SetSourceDescription(std::string(50, 'd')));
  EXPECT_EQ(GetBundleOption("TaviSourceDescription"), SettingsValue(std::string(32, 'd')));
  // Setting an empty description brings the host-name default back.
  ASSERT_TRUE(SetSourceDescription(""));
  EXPECT_EQ(GetSourceDescription(), made);
}

TEST(GlobalSettingsTest, RelayServersNeedTwoWellFormedTexts) {
  TempSettings temp(false);
  // The problem text starts non-empty to show the getter clears it even when the key is absent.
  std::string problem = "stale";
  EXPECT_FALSE(GetRelayServers(&problem).has_value());
  EXPECT_EQ(problem, "") << "an absent key is no problem";

  ASSERT_TRUE(temp.Store().Set("RelayServers", Array{"relay1.example", "127.0.0.2:7000"}));
  const auto servers = GetRelayServers(&problem);
  ASSERT_TRUE(servers.has_value()) << problem;
  EXPECT_EQ((*servers)[0], (RelayServerEndpoint{"relay1.example", 12613}));
  EXPECT_EQ((*servers)[1], (RelayServerEndpoint{"127.0.0.2", 7000}));

  // Refused in turn: the wrong number of entries, a text instead of an array, a non-text element,
  // port 0 or above 65535, an empty port or host, two colons, a space, and a port with a trailing
  // non-digit.
  const SettingsValue bad[] = {
      Array{"only-one"},
      Array{"a", "b", "c"},
      "a,b",
      Array{"a", 5},
      Array{"a:0", "b"},
      Array{"a:65536", "b"},
      Array{"a:", "b"},
      Array{":80", "b"},
      Array{"a:1:2", "b"},
      Array{"a b", "c"},
      Array{"a:12x", "b"},
  };
  for (const SettingsValue& value : bad) {
    SCOPED_TRACE(SettingsStore::SerializeText(Dictionary{{"RelayServers", value}}));
    ASSERT_TRUE(temp.Store().Set("RelayServers", value));
    EXPECT_FALSE(GetRelayServers(&problem).has_value());
    // For each refused value the problem text must name the RelayServers key.
    EXPECT_NE(problem.find("RelayServers"), std::string::npos);
  }
  // 65535 is the highest port accepted, and leading zeros are allowed: "00080" reads as 80.
  EXPECT_EQ(ParseRelayServer("h:65535"), (RelayServerEndpoint{"h", 65535}));
  EXPECT_EQ(ParseRelayServer("h:00080"), (RelayServerEndpoint{"h", 80}));
}

}  // namespace
