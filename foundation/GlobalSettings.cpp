/*
 * Reads and writes the program's settings through the current settings store, fetching the store
 * afresh on each call so nothing is cached. Plain values sit at the top level of the store.
 * Options of one installation sit in a two-level dictionary under "BundleOptions", keyed first by
 * a hex SHA-1 key derived from the running program's path, and are written in one Update call so
 * both levels are created together. Passwords are XOR-scrambled with a key stream from the shared
 * generator in Rngs, and the scrambling lock guards that generator's global state for the whole
 * run of seeding and drawing. The UTF-8 helpers step one whole character at a time, so a cut never
 * splits a character.
 */
#include "foundation/GlobalSettings.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/Rngs.h"
#include "foundation/Utilities.h"

namespace {

using Dictionary = SettingsValue::Dictionary;

constexpr const char* kBundleOptions = "BundleOptions";
// Seeds of the two key streams; changing either makes every password already stored under that
// seeding read back as different bytes.
constexpr i32 kGlobalPasswordSeed = 61837;
constexpr i32 kCameraPasswordSeed = 40526;

// The shared pointer keeps the store alive for the statement that uses it,
// even if another thread installs a new one meanwhile.
std::shared_ptr<SettingsStore> Store() { return CurrentSettingsStore(); }

// A stored number, with 0 or absence giving the fallback.
int NumberOr(const char* key, int fallback) {
  const i32 value = Store()->GetInt32(key);
  return value == 0 ? fallback : value;
}

std::string BundleOptionText(const char* key) {
  const std::optional<SettingsValue> value = GetBundleOption(key);
  // An absent option reads as empty text, so an option stored as "" and a missing one look the
  // same to callers.
  return value ? value->ToString() : std::string();
}

// Bytes in the UTF-8 sequence that starts with lead, 0 when lead cannot
// start one.
int SequenceLength(u8 lead) {
  // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 and above give 0.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Length of the whole UTF-8 character at text[at], or 1 for a byte that does
// not start a valid one.
size_t CharacterLength(const std::string& text, size_t at) {
  const int length = SequenceLength(static_cast<u8>(text[at]));
  // A lead that needs more bytes than remain, such as 0xE2 as the last byte, counts as a single
  // byte, so callers always advance by at least 1.
  if (length <= 1 || at + length > text.size()) return 1;
  for (int k = 1; k < length; ++k) {
    // Each following byte must have the form 10xxxxxx; otherwise only the lead is consumed and the
    // next byte is examined afresh.
    if ((static_cast<u8>(text[at + k]) & 0xC0) != 0x80) return 1;
  }
  return static_cast<size_t>(length);
}

}  // namespace

// ---- Plain keys ----

std::string GetLogin() { return Store()->GetString("Login"); }
bool SetLogin(const std::string& login) { return Store()->Set("Login", login); }

std::string GetPassword() {
  const std::shared_ptr<SettingsStore> store = Store();
  // The scrambled key wins whenever it exists; the clear legacy key is consulted only when it is
  // absent.
  if (store->Has("Password2")) {
    SettingsValue::Data bytes = store->GetData("Password2");
    // Scrambling is its own inverse, so the same call with the same seeding restores the clear
    // bytes.
    ScramblePassword(bytes.data(), static_cast<u32>(bytes.size()), ScrambleSeeding::kGlobalPassword);
    // The clear text ends at its first zero byte.
    bytes.push_back(0);
    return std::string(reinterpret_cast<const char*>(bytes.data()));
  }
  const std::optional<SettingsValue> legacy = store->Get("Password");
  // A legacy value of any other kind reads as no password and is left in place.
  if (!legacy || legacy->GetKind() != SettingsValue::Kind::String) return std::string();
  const std::string password = legacy->ToString();
  // Moved to its scrambled form in one write, so no copy is left behind.
  SettingsValue::Data bytes(password.begin(), password.end());
  ScramblePassword(bytes.data(), static_cast<u32>(bytes.size()), ScrambleSeeding::kGlobalPassword);
  store->Update([&](Dictionary& values) {
    // Another thread may have stored a password meanwhile; that one stays.
    if (values.count("Password2") == 0) values["Password2"] = SettingsValue(std::move(bytes));
    // The clear key is erased even when another thread's password was kept, so a read never leaves
    // the clear copy behind.
    values.erase("Password");
    return true;
  });
  // The legacy text is returned even when the Password2 that was kept came from another thread's
  // write.
  return password;
}

bool SetPassword(const std::string& password) {
  SettingsValue::Data bytes(password.begin(), password.end());
  ScramblePassword(bytes.data(), static_cast<u32>(bytes.size()), ScrambleSeeding::kGlobalPassword);
  // A password that contains a zero byte reads back cut at that byte, because GetPassword stops
  // there.
  return Store()->Set("Password2", SettingsValue(std::move(bytes)));
}

bool GetAutoStart() { return Store()->GetBool("AutoStart"); }
bool SetAutoStart(bool on) { return Store()->Set("AutoStart", on); }
bool IsPortRangeSet() { return Store()->GetBool("PortRangeSet"); }
bool SetPortRangeSet(bool on) { return Store()->Set("PortRangeSet", on); }
// Each end falls back on its own: a stored start with an absent end gives that start and 12100.
int GetPortRangeStart() { return NumberOr("PortRangeStart", 12000); }
int GetPortRangeEnd() { return NumberOr("PortRangeEnd", 12100); }

// Both ends are written in a single Update call rather than two Set calls, so one result reports
// both.
bool SetPortRange(int start, int end) {
  return Store()->Update([&](Dictionary& values) {
    values["PortRangeStart"] = SettingsValue(start);
    values["PortRangeEnd"] = SettingsValue(end);
    return true;
  });
}

bool GetSkipMenuBarNotice() { return Store()->GetBool("SkipMenuBarNotice"); }
bool SetSkipMenuBarNotice(bool on) { return Store()->Set("SkipMenuBarNotice", on); }
bool GetSendServerKeepAlives() { return Store()->GetBool("SendServerKeepAlives"); }
bool GetUseOriginalProtocol() { return Store()->GetBool("UseOriginalProtocol"); }
int GetMotionEventPlaybackMinDelay() { return Store()->GetInt32("MotionEventPlaybackMinDelay"); }
bool GetPublicProxyEnabled() { return Store()->GetBool("PublicProxyEnabled"); }
bool SetPublicProxyEnabled(bool on) { return Store()->Set("PublicProxyEnabled", on); }

bool GetPublicProxyAutoConfigRouter() {
  const std::optional<SettingsValue> value = Store()->Get("PublicProxyAutoConfigRouter");
  // Only an absent key gives true; a stored false gives false, unlike NumberOr, where 0 also
  // counts as absent.
  return value ? value->ToBool() : true;
}

bool SetPublicProxyAutoConfigRouter(bool on) {
  return Store()->Set("PublicProxyAutoConfigRouter", on);
}

int GetPublicProxyPort() { return NumberOr("PublicProxyPort", 12000); }
bool SetPublicProxyPort(int port) { return Store()->Set("PublicProxyPort", port); }

float GetImageCompressionFactor() {
  return static_cast<float>(Store()->GetDouble("ImageCompressionFactor"));
}

int GetMotionDetectionWait() { return NumberOr("MotionDetectionWait", 500); }

// ---- Options of this installation ----

std::string InstallationKey(const std::string& bundle_path) {
  // Count UTF-16 code units: one per character, two for characters beyond
  // U+FFFF (four-byte sequences); a byte that is not valid UTF-8 counts one.
  size_t units = 0;
  for (size_t at = 0; at < bundle_path.size();) {
    const size_t length = CharacterLength(bundle_path, at);
    // Example: a path made of "/" and one four-byte character counts 3 units for its 5 bytes, so
    // only its first 3 bytes are hashed; "/ab" counts 3 units for 3 bytes.
    units += length == 4 ? 2 : 1;
    at += length;
  }
  u8 digest[20];
  // The unit count never exceeds the byte length: one- to three-byte characters add one unit,
  // four-byte ones add two, and invalid bytes add one each.
  ComputeSha1(digest, bundle_path.data(), static_cast<u32>(units));
  // The 20 digest bytes become 40 hex characters.
  return ToHexString(digest, 20);
}

std::optional<SettingsValue> GetBundleOption(const std::string& key) {
  const std::optional<SettingsValue> options = Store()->Get(kBundleOptions);
  // A "BundleOptions" value that is not a dictionary is treated as no options at all.
  if (!options || options->AsDictionary() == nullptr) return std::nullopt;
  const Dictionary& outer = *options->AsDictionary();
  // The key is recomputed on each lookup, so a different bundle path gives a different key and a
  // separate set of options.
  const auto installation = outer.find(InstallationKey(GetBundlePath()));
  if (installation == outer.end() || installation->second.AsDictionary() == nullptr) {
    return std::nullopt;
  }
  const Dictionary& inner = *installation->second.AsDictionary();
  const auto found = inner.find(key);
  if (found == inner.end()) return std::nullopt;
  // Returns a copy of the stored value, of whatever kind it is.
  return found->second;
}

namespace {

// Sets options of this installation in one write, creating both dictionary
// levels when they are missing.
bool SetBundleOptions(const Dictionary& changes) {
  // Computed before Update, so the hashing runs outside the store's write.
  const std::string installation = InstallationKey(GetBundlePath());
  return Store()->Update([&](Dictionary& values) {
    SettingsValue& outer_value = values[kBundleOptions];
    // A value that is not a dictionary, at either level, is replaced by an empty dictionary and is
    // lost; other installations' entries are kept.
    if (outer_value.AsDictionary() == nullptr) outer_value = SettingsValue(Dictionary());
    SettingsValue& inner_value = (*outer_value.AsDictionary())[installation];
    if (inner_value.AsDictionary() == nullptr) inner_value = SettingsValue(Dictionary());
    // Keys already present are overwritten; this installation's keys that are not in changes stay
    // as they were.
    for (const auto& [key, value] : changes) (*inner_value.AsDictionary())[key] = value;
    return true;
  });
}

std::string OptionOrPlainKey(const char* key) {
  const std::optional<SettingsValue> value = GetBundleOption(key);
  // A stored option of any kind wins, even an empty one; only its absence falls back to the
  // top-level key.
  if (value) return value->ToString();
  return Store()->GetString(key);
}

}  // namespace

bool SetBundleOption(const std::string& key, const SettingsValue& value) {
  return SetBundleOptions(Dictionary{{key, value}});
}

std::string GetLastUniqueAudioID() { return OptionOrPlainKey("LastUniqueAudioID"); }
// Writes go only to the option, so the plain key stays as the fallback for installations that have
// not set their own.
bool SetLastUniqueAudioID(const std::string& id) { return SetBundleOption("LastUniqueAudioID", id); }
std::string GetLastUniqueVideoID() { return OptionOrPlainKey("LastUniqueVideoID"); }
bool SetLastUniqueVideoID(const std::string& id) { return SetBundleOption("LastUniqueVideoID", id); }
std::string GetMJPEGURL() { return BundleOptionText("MJPEG_URL"); }
std::string GetMJPEGLogin() { return BundleOptionText("MJPEG_Login"); }
std::string GetMJPEGPass() { return BundleOptionText("MJPEG_Pass"); }

int GetMJPEGType() {
  const std::optional<SettingsValue> value = GetBundleOption("MJPEG_Type");
  // An absent option gives 0.
  return value ? value->ToInt32() : 0;
}

bool SetMJPEGSettings(const std::string& url, const std::string& login,
                      const std::string& password, int type) {
  // All four options go through one Update call, so they are saved together.
  return SetBundleOptions(Dictionary{{"MJPEG_URL", url},
                                     {"MJPEG_Login", login},
                                     {"MJPEG_Pass", password},
                                     {"MJPEG_Type", type}});
}

int GetLastCameraTabIndex() {
  const std::optional<SettingsValue> value = GetBundleOption("LastCameraTabIndex");
  return value ? value->ToInt32() : 0;
}

bool SetLastCameraTabIndex(int index) { return SetBundleOption("LastCameraTabIndex", index); }

std::string GetSourceDescription() {
  const std::string stored = BundleOptionText("TaviSourceDescription");
  // Stored text is cut again when it is read, so a longer value written by other means still comes
  // back within 32 bytes; empty stored text counts as none.
  if (!stored.empty()) return CutUtf8ToBytes(stored, kSourceDescriptionMaxBytes);
  const std::string made =
      CutUtf8ToBytes(DescriptionFromHostName(GetHostName()), kSourceDescriptionMaxBytes);
  // The result of storing is ignored: the description that was made is returned either way, and if
  // storing failed it is made again on the next call.
  SetSourceDescription(made);
  return made;
}

bool SetSourceDescription(const std::string& description) {
  return SetBundleOption("TaviSourceDescription",
                         CutUtf8ToBytes(description, kSourceDescriptionMaxBytes));
}

bool GetAutoConfigRouter() {
  const std::optional<SettingsValue> value = GetBundleOption("AutoConfigRouter");
  // Absent gives false, unlike the public-proxy key, which defaults to true.
  return value && value->ToBool();
}

bool SetAutoConfigRouter(bool on) { return SetBundleOption("AutoConfigRouter", on); }

// ---- Descriptions made from the host name ----

std::string GetHostName() {
  char name[1025] = {};
  // A failed call gives empty text.
  if (gethostname(name, 1024) != 0) return std::string();
  // gethostname need not terminate a name that fills the buffer, so the last byte is set here.
  name[1024] = 0;
  return name;
}

std::string DescriptionFromHostName(const std::string& host_name) {
  std::string name = host_name;
  const std::string suffix = ".local";
  const size_t at = name.find(suffix);
  // The suffix counts only when it ends the name: "my-mac.local" gives "my mac's TaviSource",
  // while "my-mac" keeps its dash.
  if (at != std::string::npos && at + suffix.size() == name.size()) {
    name.erase(at);
    for (char& c : name) {
      if (c == '-') c = ' ';
    }
  }
  return name + "'s TaviSource";
}

std::string CutUtf8ToBytes(const std::string& text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = CharacterLength(text, end);
    // Stops before the first character that would cross the limit: "aé" with a maximum of 2 gives
    // "a", since é takes two bytes and 1 + 2 > 2.
    if (end + length > max_bytes) break;
    end += length;
  }
  return text.substr(0, end);
}

std::string CutUtf8ToCharacters(const std::string& text, size_t max_characters) {
  size_t end = 0;
  for (size_t count = 0; count < max_characters && end < text.size(); ++count) {
    // Each invalid byte counts as one character; a maximum of 0 gives empty text.
    end += CharacterLength(text, end);
  }
  return text.substr(0, end);
}

// ---- Relay servers ----

std::optional<RelayServerEndpoint> ParseRelayServer(const std::string& text) {
  RelayServerEndpoint endpoint;
  const size_t colon = text.find(':');
  // substr with npos takes the whole text, so text without a colon is all host and keeps the
  // default port.
  endpoint.host = text.substr(0, colon);
  if (endpoint.host.empty()) return std::nullopt;
  for (const char c : endpoint.host) {
    // A space, control character or DEL anywhere in the host rejects it.
    if (c <= ' ' || c == 0x7F) return std::nullopt;
  }
  if (colon == std::string::npos) return endpoint;
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps the number within 99999, so it cannot overflow before the range
  // check; a second colon fails as a non-digit.
  if (port.empty() || port.size() > 5) return std::nullopt;
  u32 number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<u32>(c - '0');
  }
  // Port 0 is refused, so "relay:0" gives nothing, while "relay:00080" gives port 80.
  if (number < 1 || number > 65535) return std::nullopt;
  endpoint.port = static_cast<u16>(number);
  return endpoint;
}

std::optional<std::array<RelayServerEndpoint, 2>> GetRelayServers(std::string* problem) {
  // Cleared first, so an empty problem alongside an empty result means the key is absent.
  if (problem != nullptr) problem->clear();
  const std::optional<SettingsValue> value = Store()->Get("RelayServers");
  if (!value) return std::nullopt;
  // The lambda returns std::nullopt_t, which converts to the function's empty result at each
  // "return fail(...)".
  const auto fail = [&](const std::string& why) {
    if (problem != nullptr) *problem = "\"RelayServers\" " + why;
    return std::nullopt;
  };
  const SettingsValue::Array* texts = value->AsArray();
  if (texts == nullptr || texts->size() != 2) {
    return fail("must be an array of two texts \"host\" or \"host:port\"");
  }
  std::array<RelayServerEndpoint, 2> servers;
  for (size_t i = 0; i < 2; ++i) {
    const SettingsValue& item = (*texts)[i];
    std::optional<RelayServerEndpoint> endpoint;
    // An entry that is not text leaves endpoint empty and fails the same way as malformed text;
    // the message numbers entries from 1.
    if (item.GetKind() == SettingsValue::Kind::String) endpoint = ParseRelayServer(item.ToString());
    if (!endpoint) {
      return fail("entry " + std::to_string(i + 1) + " is not a text \"host\" or \"host:port\"");
    }
    servers[i] = *endpoint;
  }
  return servers;
}

// ---- Password scrambling ----

std::mutex& ScramblingLock() {
  // Intentionally leaked: it must outlive every thread that scrambles.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void ScramblePassword(u8* bytes, u32 length, ScrambleSeeding seeding) {
  // Held across seeding and every draw, because the generator's state is process-wide and any
  // other draw in between would shift the key stream.
  std::lock_guard<std::mutex> hold(ScramblingLock());
  // The key stream is always that of stream 0, whatever was selected before.
  SelectStream(0);
  // The global seeding replants every stream from its seed, while the camera seeding sets only
  // stream 0; both then draw from stream 0.
  if (seeding == ScrambleSeeding::kGlobalPassword) {
    PlantSeeds(kGlobalPasswordSeed);
  } else {
    PutSeed(kCameraPasswordSeed);
  }
  // Each call restarts stream 0 from its seed, so for a given seeding byte i of every password
  // gets the same key byte.
  for (u32 i = 0; i < length; ++i) {
    // 255.0, not 256: a key byte is 0 to 254.
    const u8 key = static_cast<u8>(static_cast<int>(Random() * 255.0));
    bytes[i] ^= key;
  }
}
