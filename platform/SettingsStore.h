// The program's persistent settings: typed values (bool, integer, double,
// string, data, array, dictionary) kept as one JSON file. Every change is
// written at once through a temporary file, fsync and rename, so the file on
// disk always holds one whole version; a file that does not parse is moved
// aside, never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One stored value. Reads convert the way the settings code relies on: any
// number reads as a boolean (non-zero is true), an integer reads as a float,
// a float reads as an integer by truncation, a numeric text reads as its
// number, and a value of another kind reads as the zero value.
class SettingsValue {
 public:
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<SettingsValue>;
  using Dictionary = std::map<std::string, SettingsValue>;
  enum class Kind { Null, Bool, Integer, Double, String, Data, Array, Dictionary };

  SettingsValue() = default;
  SettingsValue(bool value) : m_value(value) {}
  SettingsValue(int value) : m_value(static_cast<std::int64_t>(value)) {}
  SettingsValue(std::int64_t value) : m_value(value) {}
  SettingsValue(double value) : m_value(value) {}
  SettingsValue(const char* value) : m_value(std::string(value == nullptr ? "" : value)) {}
  SettingsValue(std::string value) : m_value(std::move(value)) {}
  SettingsValue(Data value) : m_value(std::move(value)) {}
  SettingsValue(Array value) : m_value(std::move(value)) {}
  SettingsValue(Dictionary value) : m_value(std::move(value)) {}

  Kind GetKind() const { return static_cast<Kind>(m_value.index()); }

  bool ToBool() const;
  std::int64_t ToInteger() const;
  // ToInteger clamped to the 32-bit range.
  std::int32_t ToInt32() const;
  double ToDouble() const;
  // The text of a string value; "" for every other kind.
  std::string ToString() const;
  // The bytes of a data value; empty for every other kind.
  Data ToData() const;

  // The container, or null when the value is of another kind.
  const Array* AsArray() const { return std::get_if<Array>(&m_value); }
  Array* AsArray() { return std::get_if<Array>(&m_value); }
  const Dictionary* AsDictionary() const { return std::get_if<Dictionary>(&m_value); }
  Dictionary* AsDictionary() { return std::get_if<Dictionary>(&m_value); }

  bool operator==(const SettingsValue& other) const { return m_value == other.m_value; }

 private:
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Array, Dictionary>
      m_value;
};

class SettingsStore {
 public:
  // Files larger than this are not settings files.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  // Values nested deeper than this are refused when a file is read.
  static constexpr int kMaxDepth = 64;

  // Opens the store kept at path; the file need not exist yet. A file that
  // is not valid settings text is renamed to "<path>.corrupt" (or
  // "<path>.corrupt-2", ...), the console is told, and the store starts
  // empty. Returns null with *error set when the file exists but cannot be
  // read or moved aside: then nothing is touched.
  static std::shared_ptr<SettingsStore> Open(const std::string& path, std::string* error);
  // A store that keeps its values in memory only.
  static std::shared_ptr<SettingsStore> InMemory();

  // The file's path; "" for a store in memory.
  const std::string& Path() const { return m_path; }

  bool Has(const std::string& key) const;
  std::optional<SettingsValue> Get(const std::string& key) const;
  // The typed reads of one key; an absent key gives the zero value.
  bool GetBool(const std::string& key) const;
  std::int64_t GetInteger(const std::string& key) const;
  std::int32_t GetInt32(const std::string& key) const;
  double GetDouble(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  SettingsValue::Data GetData(const std::string& key) const;
  // Every key and value.
  SettingsValue::Dictionary Snapshot() const;

  // Each change is written to the file before it returns. On a failed write
  // the store keeps its former values, the console is told, and the call
  // returns false.
  bool Set(const std::string& key, SettingsValue value);
  bool Remove(const std::string& key);
  // Read, change and write as one step under the store's lock: change gets a
  // copy of every key and returns false to leave everything as it was. It
  // must not call back into the store.
  bool Update(const std::function<bool(SettingsValue::Dictionary&)>& change);

  // The file's text form and back. ParseText accepts a JSON object whose
  // values are the kinds above, data written as {"$data": "<base64>"}; on
  // failure it says why in *error.
  static bool ParseText(const std::string& text, SettingsValue::Dictionary* out,
                        std::string* error);
  static std::string SerializeText(const SettingsValue::Dictionary& values);

 private:
  explicit SettingsStore(std::string path) : m_path(std::move(path)) {}
  bool Write(const SettingsValue::Dictionary& values);

  const std::string m_path;
  mutable std::mutex m_lock;
  SettingsValue::Dictionary m_values;
};

// $XDG_CONFIG_HOME/tavisource/defaults.json, or ~/.config/tavisource/... when
// that variable is unset, empty or not an absolute path.
std::string DefaultSettingsPath();

// The store that the program's settings functions use. The first call
// without an installed store opens DefaultSettingsPath(); when that file
// cannot be read the program runs on a store in memory and says so.
std::shared_ptr<SettingsStore> CurrentSettingsStore();
// Installs the process-wide store (null: open the default again on next use).
void SetCurrentSettingsStore(std::shared_ptr<SettingsStore> store);
// Opens the store at path and installs it; false with *error when it cannot
// be opened, and the current store is left as it was.
bool UseSettingsFile(const std::string& path, std::string* error);
