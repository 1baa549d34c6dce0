// The program's persistent settings: typed values (bool, integer, double,
// string, data, array, dictionary) kept as one JSON file. Every change is
// written at once through a temporary file, fsync and rename, so the file on
// disk always holds one whole version; a file that does not parse is moved
// aside, never overwritten. Reads never wait for the disk: the values in
// memory have a lock of their own, which no file write holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
//
// Lists and dictionaries are shared between copies until one of them is
// changed: copying a value, however large, costs one reference, and a change
// copies only the containers on its way down. So the store's copies of all
// the settings (for a change, for the write to the file, for taking a failed
// change back) take time by the number of keys, not by the size of what they
// hold. Changes through a pointer from the changing AsArray or AsDictionary
// are made before the value is next copied; after a copy, ask again.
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
  SettingsValue(Array value) : m_value(std::make_shared<Array>(std::move(value))) {}
  SettingsValue(Dictionary value) : m_value(std::make_shared<Dictionary>(std::move(value))) {}

  Kind GetKind() const { return static_cast<Kind>(m_value.index()); }
  // What a value of the kind is called in a message about the settings file
  // ("a text", "a list", "true or false"...).
  static const char* KindName(Kind kind);

  bool ToBool() const;
  std::int64_t ToInteger() const;
  // ToInteger clamped to the 32-bit range.
  std::int32_t ToInt32() const;
  double ToDouble() const;
  // The text of a string value; "" for every other kind.
  std::string ToString() const;
  // The bytes of a data value; empty for every other kind.
  Data ToData() const;

  // The container, or null when the value is of another kind. The changing
  // forms first make the container this value's own when it is shared.
  const Array* AsArray() const { return Shared<Array>(); }
  Array* AsArray() { return Owned<Array>(); }
  const Dictionary* AsDictionary() const { return Shared<Dictionary>(); }
  Dictionary* AsDictionary() { return Owned<Dictionary>(); }

  bool operator==(const SettingsValue& other) const;

 private:
  template <typename Container>
  const Container* Shared() const {
    const auto* held = std::get_if<std::shared_ptr<Container>>(&m_value);
    if (held == nullptr) return nullptr;
    // A value moved from holds no container; it reads as an empty one.
    static const Container kEmpty;
    return *held ? held->get() : &kEmpty;
  }
  template <typename Container>
  Container* Owned() {
    auto* held = std::get_if<std::shared_ptr<Container>>(&m_value);
    if (held == nullptr) return nullptr;
    if (!*held) {
      *held = std::make_shared<Container>();
    } else if (held->use_count() > 1) {
      // Another copy shares it: only a copy reachable from this value alone
      // may change, so readers of the others (a write under way) never see
      // it. Copying the container copies references to what it holds.
      *held = std::make_shared<Container>(**held);
    } else {
      // The last other copy may have been let go by another thread just now:
      // what it read happens before this change.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return held->get();
  }

  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data,
               std::shared_ptr<Array>, std::shared_ptr<Dictionary>>
      m_value;
};

struct stat;

class SettingsStore {
 public:
  // Files larger than this are not settings files.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  // Values nested deeper than this are refused when a file is read.
  static constexpr int kMaxDepth = 64;

  // Keys that the caller keeps as values of one kind each.
  using ExpectedKinds = std::map<std::string, SettingsValue::Kind>;

  // Opens the store kept at path; the file need not exist yet. A path that
  // is a symbolic link stands for the file it leads to, made there when
  // missing. A file that is not valid settings text, or where a key of
  // expected holds a value of another kind (null included), is renamed to
  // "<path>.corrupt" (or "<path>.corrupt-2", ...), the console is told why,
  // and the store starts empty. Returns null with *error set when the file
  // exists but cannot be read or moved aside: then nothing is touched. The
  // file is read only here: a version written by another program later is
  // kept as "<path>.edited" (or "-2", ...) by the next write, which says so.
  static std::shared_ptr<SettingsStore> Open(const std::string& path, std::string* error,
                                             const ExpectedKinds& expected = {});
  // A store that keeps its values in memory only.
  static std::shared_ptr<SettingsStore> InMemory();
  // Puts the whole text of the settings where they are kept; false with
  // *error when it could not.
  using TextWriter = std::function<bool(const std::string& text, std::string* error)>;
  // A store in memory that hands the text of every change to writer in place
  // of a file, so that tests can hold a write or fail it.
  static std::shared_ptr<SettingsStore> WritingThrough(TextWriter writer);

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
  // Read and change as one step, then write: change gets a copy of every key
  // and returns false to leave everything as it was. It must not call back
  // into the store. The same as Change followed by Commit.
  bool Update(const std::function<bool(SettingsValue::Dictionary&)>& change);

  // A change made in memory whose write to the file is still to come.
  class PendingChange;
  using Ticket = std::shared_ptr<PendingChange>;
  // The first half of Update: applies change to the values in memory at once
  // (later reads see it) and returns the ticket for Commit; null when change
  // left everything as it was. Code that changes the settings inside a lock
  // of its own calls this inside the lock and Commit after releasing it, so
  // that its lock is never held while the disk is written.
  Ticket Change(const std::function<bool(SettingsValue::Dictionary&)>& change);
  // The second half: waits until the file holds the ticket's change. Writes
  // go out one at a time, each with every change made so far, so a change
  // never overwrites a later one in the file, and one write may carry the
  // changes of several callers. True when the change is in the file (also
  // for a null ticket). False, with the console told, when the write failed
  // and no later change needs it: then every change not yet in the file is
  // taken back out of memory, and memory and file are as they were. (When a
  // later change came in meanwhile, the write is tried again with it.)
  bool Commit(const Ticket& ticket);
  // Why the latest write that failed did so (the file and the system's
  // reason); "" while none has failed.
  std::string LastWriteError() const;

  // Keeps the file's version as it is now beside it, under the names that a
  // file that cannot be read is moved to ("<path>.corrupt", "-2", ...), but
  // as a copy: the file and the values stay as they are. For a file that
  // reads, but where a value the program uses is of another kind than it
  // keeps there (a password typed as text, which reads as none), before
  // anything writes over it. A copy of the same text kept earlier serves
  // again. True with *kept_as naming the copy ("" when there is no file);
  // false with *error when none could be made.
  bool KeepCopyOfDamagedFile(std::string* kept_as, std::string* error);

  // The file's text form and back. ParseText accepts a JSON object whose
  // values are the kinds above, data written as {"$data": "<base64>"}; on
  // failure it says why in *error.
  static bool ParseText(const std::string& text, SettingsValue::Dictionary* out,
                        std::string* error);
  static std::string SerializeText(const SettingsValue::Dictionary& values);

 private:
  SettingsStore(std::string path, TextWriter writer)
      : m_path(std::move(path)), m_writer(std::move(writer)) {}
  // True when changes go anywhere but memory.
  bool Persists() const { return !m_path.empty() || m_writer != nullptr; }
  bool Write(const SettingsValue::Dictionary& values);
  // Before a write over the file: when the file is no longer the version
  // this store last read or wrote (edited by hand meanwhile; its text is
  // compared, for its status cannot tell an edit of the same size within
  // the tick of the file's time), keeps that version beside it and says
  // where; once kept, it counts as read, so a
  // write that fails after it does not have it kept again. False, with
  // *error set, when it could not be kept: then the file must not be
  // written over.
  bool KeepVersionChangedOutside(std::string* error);
  // Notes the file as read or written: its status and its text (null when
  // it could not be read whole).
  void Remember(const struct stat& info, const std::string* text);
  // Gives every pending change up to generation its outcome; m_lock is held.
  void Settle(std::uint64_t generation, bool written);

  const std::string m_path;
  const TextWriter m_writer;
  // The version of the file the store last read or wrote (present false: no
  // file); set by Open, then used and changed only under m_write_lock.
  struct FileVersion {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    // Of the text; none when it could not be read whole.
    std::optional<std::size_t> text_hash;
  };
  FileVersion m_file;
  // Taken by Commit for the whole of a write, never while m_lock is held.
  std::mutex m_write_lock;
  // Guards everything below; held only for work in memory.
  mutable std::mutex m_lock;
  SettingsValue::Dictionary m_values;
  // The values as the file last took them, to take failed changes back.
  SettingsValue::Dictionary m_written;
  // Number of the latest change made in memory.
  std::uint64_t m_generation = 0;
  // Changes not yet known to be in the file, oldest first.
  std::deque<Ticket> m_pending;
  std::string m_last_write_error;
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
// Has the program's store, whenever it is opened from here on (by
// CurrentSettingsStore or UseSettingsFile), expect key to hold a value of
// kind, as SettingsStore::Open does with its table. The code that keeps the
// key calls this as the program loads, before the store is first opened.
void ExpectInProgramSettings(const std::string& key, SettingsValue::Kind kind);
// Every key expected so far, for opening the program's store elsewhere.
SettingsStore::ExpectedKinds ProgramSettingsKinds();

// Creates the folder and any missing parents; the ones created here are
// private to the user (0700). Existing folders are left as they are. False,
// with *error, when a folder on the way cannot be made or is not a folder.
bool EnsureFolder(const std::string& folder, std::string* error);
