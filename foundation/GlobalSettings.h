// The global settings: the plain keys shared by every copy of the program, the
// options of this installation kept in "BundleOptions", the relay servers,
// and the scrambling of stored passwords. Every getter reads the current
// settings store (no cache); every setter writes it at once and returns false
// when the change could not be saved.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Types.h"
#include "platform/SettingsStore.h"

// ---- Plain keys ----

std::string GetLogin();
bool SetLogin(const std::string& login);
// The password is stored scrambled under "Password2"; a legacy clear
// "Password" is moved there by the first read.
std::string GetPassword();
bool SetPassword(const std::string& password);
bool GetAutoStart();
bool SetAutoStart(bool on);
bool IsPortRangeSet();
bool SetPortRangeSet(bool on);
// 12000 and 12100 when absent or 0.
int GetPortRangeStart();
int GetPortRangeEnd();
bool SetPortRange(int start, int end);
bool GetSkipMenuBarNotice();
bool SetSkipMenuBarNotice(bool on);
bool GetSendServerKeepAlives();
bool GetUseOriginalProtocol();
int GetMotionEventPlaybackMinDelay();
bool GetPublicProxyEnabled();
bool SetPublicProxyEnabled(bool on);
// True when the key is absent.
bool GetPublicProxyAutoConfigRouter();
bool SetPublicProxyAutoConfigRouter(bool on);
// 12000 when absent or 0.
int GetPublicProxyPort();
bool SetPublicProxyPort(int port);
float GetImageCompressionFactor();
// 500 when absent or 0.
int GetMotionDetectionWait();

// ---- Options of this installation ----

// The key of an installation's options: lower-case hex SHA-1 of the path's
// UTF-8 bytes, taken over as many bytes as the path has UTF-16 code units
// (the whole path when it is ASCII, a prefix of it otherwise).
std::string InstallationKey(const std::string& bundle_path);
// The option of this installation (the running program's path), or nothing.
std::optional<SettingsValue> GetBundleOption(const std::string& key);
bool SetBundleOption(const std::string& key, const SettingsValue& value);

// The option; when absent the plain key of the same name; else "".
std::string GetLastUniqueAudioID();
bool SetLastUniqueAudioID(const std::string& id);
std::string GetLastUniqueVideoID();
bool SetLastUniqueVideoID(const std::string& id);
std::string GetMJPEGURL();
std::string GetMJPEGLogin();
std::string GetMJPEGPass();
int GetMJPEGType();
// Stores the four network-camera options together.
bool SetMJPEGSettings(const std::string& url, const std::string& login,
                      const std::string& password, int type);
int GetLastCameraTabIndex();
bool SetLastCameraTabIndex(int index);
// The stored description; when there is none, one made from the host name,
// which is then stored.
std::string GetSourceDescription();
// Stores at most the first 32 bytes, cut at a whole character.
bool SetSourceDescription(const std::string& description);
bool GetAutoConfigRouter();
bool SetAutoConfigRouter(bool on);

// ---- Descriptions made from the host name ----

constexpr std::size_t kSourceDescriptionMaxBytes = 32;

// The computer's host name (at most 1024 bytes).
std::string GetHostName();
// "<name>'s TaviSource", where a host name ending in ".local" loses that
// suffix and has its dashes turned into blanks; any other name stays whole.
std::string DescriptionFromHostName(const std::string& host_name);
// The longest prefix of at most max_bytes bytes that ends at a whole UTF-8
// character.
std::string CutUtf8ToBytes(const std::string& text, std::size_t max_bytes);
// The first max_characters characters (code points) of UTF-8 text.
std::string CutUtf8ToCharacters(const std::string& text, std::size_t max_characters);

// ---- Relay servers ----

constexpr u16 kDefaultRelayServerPort = 12613;

struct RelayServerEndpoint {
  std::string host;  // a name or a dotted IPv4 address
  u16 port = kDefaultRelayServerPort;
  bool operator==(const RelayServerEndpoint&) const = default;
};

// The two relay servers of "RelayServers", an array of two texts "host" or
// "host:port" (port 1 to 65535, 12613 when not given). Nothing when the key
// is absent; nothing, with *problem saying why, when it is malformed.
std::optional<std::array<RelayServerEndpoint, 2>> GetRelayServers(std::string* problem = nullptr);
// One "host" or "host:port" text; nothing when it is malformed.
std::optional<RelayServerEndpoint> ParseRelayServer(const std::string& text);

// ---- Password scrambling ----

enum class ScrambleSeeding {
  kGlobalPassword,  // "Password2"
  kCameraPassword,  // the passwords of the camera records
};

// The lock held by every scrambling run, from its seeding to its last draw.
std::mutex& ScramblingLock();
// XORs each byte with the next key byte of the seeded generator; the same
// call unscrambles. Takes the scrambling lock.
void ScramblePassword(u8* bytes, u32 length, ScrambleSeeding seeding);
