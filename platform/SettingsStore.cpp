#include "platform/SettingsStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/Utilities.h"

namespace {

using Json = nlohmann::json;
using Dictionary = SettingsValue::Dictionary;

// ---- Conversions of text to numbers, the way a settings reader expects ----

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  return p;
}

// Leading decimal integer of a text ("  -12abc" is -12), clamped; 0 when none.
std::int64_t TextToInteger(const std::string& text) {
  const char* p = SkipBlanks(text.c_str());
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  const std::int64_t floor = std::numeric_limits<std::int64_t>::min();
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    if (value < (floor + digit) / 10) {
      value = floor;
      while (*p >= '0' && *p <= '9') ++p;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == floor ? std::numeric_limits<std::int64_t>::max() : -value;
}

double TextToDouble(const std::string& text) {
  const char* p = SkipBlanks(text.c_str());
  if (*p == '+') ++p;
  double value = 0.0;
  // from_chars ignores the locale, unlike strtod.
  const auto result = std::from_chars(p, text.c_str() + text.size(), value);
  if (result.ec != std::errc()) return 0.0;
  return value;
}

// A text is true when, after blanks, a sign and leading zeros, it starts with
// Y, y, T, t or a digit 1 to 9.
bool TextToBool(const std::string& text) {
  const char* p = SkipBlanks(text.c_str());
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  return *p == 'Y' || *p == 'y' || *p == 'T' || *p == 't' || (*p >= '1' && *p <= '9');
}

std::int64_t DoubleToInteger(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 as a double; everything at or beyond it is clamped.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// ---- Base64 for data values ----

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const SettingsValue::Data& data) {
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    text += kBase64[n >> 18];
    text += kBase64[(n >> 12) & 63];
    text += kBase64[(n >> 6) & 63];
    text += kBase64[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    const std::uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    text += kBase64[n >> 18];
    text += kBase64[(n >> 12) & 63];
    text += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole groups of four, padding only at the end.
bool DecodeBase64(const std::string& text, SettingsValue::Data* out) {
  if (text.size() % 4 != 0) return false;
  SettingsValue::Data data;
  data.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int digits[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++padding;
        digits[k] = 0;
        continue;
      }
      if (padding > 0) return false;  // a digit after '='
      digits[k] = Base64Digit(c);
      if (digits[k] < 0) return false;
    }
    const std::uint32_t n = (digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3];
    data.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) data.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) data.push_back(static_cast<std::uint8_t>(n));
  }
  *out = std::move(data);
  return true;
}

// ---- JSON and values ----

constexpr const char* kDataKey = "$data";

bool FromJson(const Json& json, int depth, SettingsValue* out, std::string* error) {
  if (depth > SettingsStore::kMaxDepth) {
    *error = "values are nested more than " + std::to_string(SettingsStore::kMaxDepth) +
             " levels deep";
    return false;
  }
  switch (json.type()) {
    case Json::value_t::null:
      *out = SettingsValue();
      return true;
    case Json::value_t::boolean:
      *out = SettingsValue(json.get<bool>());
      return true;
    case Json::value_t::number_integer:
      *out = SettingsValue(json.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned: {
      const std::uint64_t value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *out = SettingsValue(static_cast<std::int64_t>(value));
      } else {
        *out = SettingsValue(static_cast<double>(value));
      }
      return true;
    }
    case Json::value_t::number_float:
      *out = SettingsValue(json.get<double>());
      return true;
    case Json::value_t::string:
      *out = SettingsValue(json.get<std::string>());
      return true;
    case Json::value_t::array: {
      SettingsValue::Array array;
      array.reserve(json.size());
      for (const Json& item : json) {
        SettingsValue value;
        if (!FromJson(item, depth + 1, &value, error)) return false;
        array.push_back(std::move(value));
      }
      *out = SettingsValue(std::move(array));
      return true;
    }
    case Json::value_t::object: {
      // {"$data": "<base64>"} is a data value; anything else of that shape
      // stays a dictionary, so nothing read is lost on the next write.
      if (json.size() == 1) {
        const auto found = json.find(kDataKey);
        SettingsValue::Data data;
        if (found != json.end() && found->is_string() &&
            DecodeBase64(found->get_ref<const std::string&>(), &data)) {
          *out = SettingsValue(std::move(data));
          return true;
        }
      }
      Dictionary dictionary;
      for (const auto& [key, item] : json.items()) {
        SettingsValue value;
        if (!FromJson(item, depth + 1, &value, error)) return false;
        dictionary[key] = std::move(value);
      }
      *out = SettingsValue(std::move(dictionary));
      return true;
    }
    default:
      *error = "the file holds a value that is not a setting";
      return false;
  }
}

Json ToJson(const SettingsValue& value) {
  switch (value.GetKind()) {
    case SettingsValue::Kind::Null:
      return Json(nullptr);
    case SettingsValue::Kind::Bool:
      return Json(value.ToBool());
    case SettingsValue::Kind::Integer:
      return Json(value.ToInteger());
    case SettingsValue::Kind::Double: {
      const double number = value.ToDouble();
      // JSON has no infinities or NaN; they read back as 0.
      return std::isfinite(number) ? Json(number) : Json(nullptr);
    }
    case SettingsValue::Kind::String:
      return Json(value.ToString());
    case SettingsValue::Kind::Data: {
      Json object = Json::object();
      object[kDataKey] = EncodeBase64(value.ToData());
      return object;
    }
    case SettingsValue::Kind::Array: {
      Json array = Json::array();
      for (const SettingsValue& item : *value.AsArray()) array.push_back(ToJson(item));
      return array;
    }
    case SettingsValue::Kind::Dictionary: {
      Json object = Json::object();
      for (const auto& [key, item] : *value.AsDictionary()) object[key] = ToJson(item);
      return object;
    }
  }
  return Json(nullptr);
}

// ---- Files ----

std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " \"" + path + "\": " + std::strerror(errno);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Prints one of the store's own messages as one line of the program's log.
// The paths in it are the user's and may hold any byte but NUL: control
// characters, line breaks among them, are printed as '?', so that a folder's
// name cannot rewrite the terminal or pass for a line of the program's own.
void Say(const std::string& text) { PrintLine(PrintableText(text).c_str()); }

}  // namespace

bool EnsureFolder(const std::string& folder, std::string* error) {
  struct stat info{};
  if (stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    *error = ErrnoText("cannot use the folder", folder);
    return false;
  }
  const std::string parent = ParentOf(folder);
  if (parent != folder && !EnsureFolder(parent, error)) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ErrnoText("cannot create the folder", folder);
    return false;
  }
  return true;
}

namespace {

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = write(fd, p, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += wrote;
    left -= static_cast<size_t>(wrote);
  }
  return true;
}

// The temporary files of a write are "<folder>/.<name>.tavisource-save-XXXXXX":
// a name no editor, backup tool or user picks, so that the files removed as
// stale leftovers (below) can only be this store's.
std::string TemporaryPrefix(const std::string& path) {
  return "." + NameOf(path) + ".tavisource-save-";
}

// Writes text to path so that the path always names either the old or the
// new whole file, even when the process dies at any point. The file keeps
// its owner and group where the writer may set them (a start as root on
// another account's file leaves it that account's); its mode is 0600.
// *written is the status of the new file.
bool ReplaceFile(const std::string& path, const std::string& text, struct stat* written,
                 std::string* error) {
  const std::string folder = ParentOf(path);
  if (!EnsureFolder(folder, error)) return false;
  std::string temporary = folder + "/" + TemporaryPrefix(path) + "XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot create a file in", folder);
    return false;
  }
  struct stat former{};
  if (stat(path.c_str(), &former) == 0 && (former.st_uid != geteuid() || former.st_gid != getegid())) {
    // Only root may give a file away; anyone may set a group of their own.
    if (fchown(fd, former.st_uid, former.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), former.st_gid) != 0) {
      // Neither is allowed: the file becomes the writer's. That is accepted,
      // so the failure is not reported.
    }
  }
  bool ok = fchmod(fd, 0600) == 0;
  if (!ok) *error = ErrnoText("cannot set the mode of", temporary);
  if (ok && !WriteAll(fd, text)) {
    *error = ErrnoText("cannot write", temporary);
    ok = false;
  }
  if (ok && fsync(fd) != 0) {
    *error = ErrnoText("cannot flush", temporary);
    ok = false;
  }
  if (ok && fstat(fd, written) != 0) {
    *error = ErrnoText("cannot read the status of", temporary);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    *error = ErrnoText("cannot close", temporary);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot replace", path);
    ok = false;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is flushed.
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  return true;
}

// Removes the temporary files that a writer killed between creating and
// renaming one may have left beside the settings file: only regular files of
// this user that bear the store's own temporary name.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = ParentOf(path);
  const std::string prefix = TemporaryPrefix(path);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info{};
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
    unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

enum class ReadResult { kMissing, kRead, kUnreadable };

ReadResult ReadFile(const std::string& path, std::string* text, bool* too_large,
                    struct stat* status, std::string* error) {
  *too_large = false;
  // O_NONBLOCK: opening a named pipe waits for a writer; this way it opens at
  // once and is refused below as not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *error = ErrnoText("cannot open", path);
    return ReadResult::kUnreadable;
  }
  struct stat& info = *status;
  if (fstat(fd, &info) != 0) {
    *error = ErrnoText("cannot read", path);
    close(fd);
    return ReadResult::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "\"" + path + "\" is not a regular file";
    close(fd);
    return ReadResult::kUnreadable;
  }
  text->clear();
  // Room for the whole file at once: a large file read into a growing text
  // costs ten times as long, and every write of the store reads the file.
  text->reserve(static_cast<size_t>(std::clamp<off_t>(info.st_size, 0, SettingsStore::kMaxFileBytes)));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("cannot read", path);
      close(fd);
      return ReadResult::kUnreadable;
    }
    if (got == 0) break;
    if (text->size() + static_cast<size_t>(got) > SettingsStore::kMaxFileBytes) {
      *too_large = true;
      break;
    }
    text->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ReadResult::kRead;
}

// Makes a new file at path holding text, private to the user; fails with
// errno EEXIST when path is taken, and leaves nothing behind on failure.
bool WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (ok) return true;
  unlink(path.c_str());
  errno = saved == EEXIST ? EIO : saved;
  return false;
}

// Puts a file at the first free name of "<path><suffix>", "<path><suffix>-2",
// ...: place(candidate) makes it there, or fails with errno EEXIST when that
// name is taken. *placed names where it went.
bool PlaceAtFreeName(const std::string& path, const char* suffix,
                     const std::function<bool(const std::string&)>& place, const char* what,
                     std::string* placed, std::string* error) {
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string candidate =
        path + suffix + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
    if (place(candidate)) {
      *placed = candidate;
      return true;
    }
    if (errno == EEXIST) continue;
    *error = ErrnoText(what, path);
    return false;
  }
  *error = std::string(what) + " \"" + path + "\": too many earlier copies";
  return false;
}

// Keeps a copy of the file at path under a free name of "<path>.edited": a
// second name of the same file where the file system has them, else a new
// file of its text (null when it could not be read whole). The store's
// writes replace the file, never change it in place, so the second name
// keeps this version.
bool KeepCopy(const std::string& path, const std::string* text, std::string* kept_as,
              std::string* error) {
  const auto copy_to = [&](const std::string& candidate) {
    if (link(path.c_str(), candidate.c_str()) == 0) return true;
    if (errno == EEXIST || text == nullptr) return false;
    return WriteNewFile(candidate, *text);
  };
  return PlaceAtFreeName(path, ".edited", copy_to, "cannot keep a copy of", kept_as, error);
}

// Keeps a version of the settings file that the program cannot take as it
// stands under a free name of "<path>.corrupt". Without text it is moved
// there: the store starts without it (it does not parse, or a key the
// program reads holds another kind). With text (the file's, read whole) a
// copy of it goes there, for a file whose values the store keeps using; a
// copy of the same text kept there before serves again, so that starts that
// find the file unchanged do not pile up copies.
bool KeepDamagedVersion(const std::string& path, const std::string* text, std::string* kept_as,
                        std::string* error) {
  const auto move_to = [&path](const std::string& candidate) {
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without no-replace renames: check, then rename.
    struct stat info{};
    if (lstat(candidate.c_str(), &info) == 0) {
      errno = EEXIST;
      return false;
    }
    return rename(path.c_str(), candidate.c_str()) == 0;
  };
  const auto copy_to = [text](const std::string& candidate) {
    if (WriteNewFile(candidate, *text)) return true;
    if (errno != EEXIST) return false;
    std::string kept;
    bool too_large = false;
    struct stat info{};
    std::string unread;
    if (ReadFile(candidate, &kept, &too_large, &info, &unread) == ReadResult::kRead && !too_large &&
        kept == *text) {
      return true;
    }
    errno = EEXIST;
    return false;
  };
  if (text == nullptr) return PlaceAtFreeName(path, ".corrupt", move_to, "cannot move aside", kept_as, error);
  return PlaceAtFreeName(path, ".corrupt", copy_to, "cannot keep a copy of", kept_as, error);
}

// A settings path that is a symbolic link names the file the link leads to,
// also when that file is still to be made: changes are written there, so the
// link stays and keeps naming the current settings. Links to links are
// followed, at most 40 of them.
bool FollowLinks(std::string* path, std::string* error) {
  namespace fs = std::filesystem;
  fs::path current = *path;
  std::error_code ec;
  int followed = 0;
  for (; fs::is_symlink(current, ec); ++followed) {
    if (followed == 40) {
      *error = "cannot follow the settings path \"" + *path + "\": too many symbolic links";
      return false;
    }
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) {
      *error = "cannot follow the settings path \"" + *path + "\": " + ec.message();
      return false;
    }
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  if (followed == 0) return true;
  // Links among the folders on the way are resolved as well.
  const fs::path resolved = fs::weakly_canonical(current, ec);
  if (ec) {
    *error = "cannot follow the settings path \"" + *path + "\": " + ec.message();
    return false;
  }
  *path = resolved.lexically_normal().string();
  return true;
}

// When a file was last modified, in nanoseconds.
std::int64_t ModifiedNs(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}


// Another kind where the caller expects one (a hand edit without the brackets
// of a list, say) is a damaged file, not a setting to be taken for "none" and
// written over; the file is then kept aside as one that does not parse.
bool HasExpectedKinds(const Dictionary& values, const SettingsStore::ExpectedKinds& expected,
                      std::string* problem) {
  for (const auto& [key, kind] : expected) {
    const auto found = values.find(key);
    if (found == values.end() || found->second.GetKind() == kind) continue;
    *problem = "\"" + key + "\" holds " + SettingsValue::KindName(found->second.GetKind()) + " where " +
               SettingsValue::KindName(kind) + " belongs";
    return false;
  }
  return true;
}

std::mutex g_current_lock;
std::shared_ptr<SettingsStore> g_current;

// What ExpectInProgramSettings was told; made on first use, so that callers
// running as the program loads find it ready.
std::mutex& ProgramKindsLock() {
  static std::mutex lock;
  return lock;
}
SettingsStore::ExpectedKinds& ProgramKinds() {
  static SettingsStore::ExpectedKinds kinds;
  return kinds;
}

}  // namespace

// ---- SettingsValue ----

const char* SettingsValue::KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "true or false";
    case Kind::Integer:
      return "a whole number";
    case Kind::Double:
      return "a number";
    case Kind::String:
      return "a text";
    case Kind::Data:
      return "data";
    case Kind::Array:
      return "a list";
    case Kind::Dictionary:
      return "an object";
  }
  return "a value";
}

bool SettingsValue::ToBool() const {
  switch (GetKind()) {
    case Kind::Bool:
      return std::get<bool>(m_value);
    case Kind::Integer:
      return std::get<std::int64_t>(m_value) != 0;
    case Kind::Double:
      return std::get<double>(m_value) != 0.0;
    case Kind::String:
      return TextToBool(std::get<std::string>(m_value));
    default:
      return false;
  }
}

std::int64_t SettingsValue::ToInteger() const {
  switch (GetKind()) {
    case Kind::Bool:
      return std::get<bool>(m_value) ? 1 : 0;
    case Kind::Integer:
      return std::get<std::int64_t>(m_value);
    case Kind::Double:
      return DoubleToInteger(std::get<double>(m_value));
    case Kind::String:
      return TextToInteger(std::get<std::string>(m_value));
    default:
      return 0;
  }
}

std::int32_t SettingsValue::ToInt32() const {
  const std::int64_t value = ToInteger();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

double SettingsValue::ToDouble() const {
  switch (GetKind()) {
    case Kind::Bool:
      return std::get<bool>(m_value) ? 1.0 : 0.0;
    case Kind::Integer:
      return static_cast<double>(std::get<std::int64_t>(m_value));
    case Kind::Double:
      return std::get<double>(m_value);
    case Kind::String:
      return TextToDouble(std::get<std::string>(m_value));
    default:
      return 0.0;
  }
}

std::string SettingsValue::ToString() const {
  const std::string* text = std::get_if<std::string>(&m_value);
  return text == nullptr ? std::string() : *text;
}

SettingsValue::Data SettingsValue::ToData() const {
  const Data* data = std::get_if<Data>(&m_value);
  return data == nullptr ? Data() : *data;
}

bool SettingsValue::operator==(const SettingsValue& other) const {
  // Containers compare by what they hold, not by whether they are shared.
  switch (GetKind()) {
    case Kind::Array:
      return other.GetKind() == Kind::Array && *AsArray() == *other.AsArray();
    case Kind::Dictionary:
      return other.GetKind() == Kind::Dictionary && *AsDictionary() == *other.AsDictionary();
    default:
      return m_value == other.m_value;
  }
}

// ---- SettingsStore ----

class SettingsStore::PendingChange {
 public:
  explicit PendingChange(std::uint64_t generation) : m_generation(generation) {}

  const std::uint64_t m_generation;
  // Set once the change is known to be in the file (true) or was taken back
  // out of memory (false); guarded by the store's m_lock.
  std::optional<bool> m_outcome;
};

std::shared_ptr<SettingsStore> SettingsStore::Open(const std::string& path, std::string* error,
                                                   const ExpectedKinds& expected) {
  std::string local_error;
  if (error == nullptr) error = &local_error;
  if (path.empty()) {
    *error = "no settings file was named";
    return nullptr;
  }
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) {
    *error = "cannot use the settings path \"" + path + "\": " + ec.message();
    return nullptr;
  }
  if (!FollowLinks(&absolute, error)) return nullptr;
  std::shared_ptr<SettingsStore> store(new SettingsStore(absolute, nullptr));
  RemoveStaleTemporaries(absolute);

  std::string text;
  bool too_large = false;
  struct stat status{};
  switch (ReadFile(absolute, &text, &too_large, &status, error)) {
    case ReadResult::kMissing:
      return store;
    case ReadResult::kUnreadable:
      return nullptr;
    case ReadResult::kRead:
      break;
  }
  std::string problem;
  if (too_large) {
    problem = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
  } else if (ParseText(text, &store->m_values, &problem) &&
             HasExpectedKinds(store->m_values, expected, &problem)) {
    store->m_written = store->m_values;
    store->Remember(status, &text);
    return store;
  }
  std::string moved_to;
  if (!KeepDamagedVersion(absolute, nullptr, &moved_to, error)) {
    *error = "The settings file \"" + absolute + "\" cannot be read (" + problem +
             ") and was left in place: " + *error;
    return nullptr;
  }
  store->m_values.clear();
  const std::string notice = "The settings file \"" + absolute + "\" cannot be read (" + problem +
                             "). It was moved to \"" + moved_to +
                             "\" and the settings start empty.";
  Say(notice);
  return store;
}

std::shared_ptr<SettingsStore> SettingsStore::InMemory() {
  return std::shared_ptr<SettingsStore>(new SettingsStore(std::string(), nullptr));
}

std::shared_ptr<SettingsStore> SettingsStore::WritingThrough(TextWriter writer) {
  return std::shared_ptr<SettingsStore>(new SettingsStore(std::string(), std::move(writer)));
}

bool SettingsStore::Has(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_values.count(key) != 0;
}

std::optional<SettingsValue> SettingsStore::Get(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  if (found == m_values.end()) return std::nullopt;
  return found->second;
}

bool SettingsStore::GetBool(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found != m_values.end() && found->second.ToBool();
}

std::int64_t SettingsStore::GetInteger(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found == m_values.end() ? 0 : found->second.ToInteger();
}

std::int32_t SettingsStore::GetInt32(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found == m_values.end() ? 0 : found->second.ToInt32();
}

double SettingsStore::GetDouble(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found == m_values.end() ? 0.0 : found->second.ToDouble();
}

std::string SettingsStore::GetString(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found == m_values.end() ? std::string() : found->second.ToString();
}

SettingsValue::Data SettingsStore::GetData(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_values.find(key);
  return found == m_values.end() ? SettingsValue::Data() : found->second.ToData();
}

SettingsValue::Dictionary SettingsStore::Snapshot() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_values;
}

bool SettingsStore::Set(const std::string& key, SettingsValue value) {
  return Update([&](Dictionary& values) {
    values[key] = std::move(value);
    return true;
  });
}

bool SettingsStore::Remove(const std::string& key) {
  return Update([&](Dictionary& values) { return values.erase(key) != 0; });
}

bool SettingsStore::Update(const std::function<bool(Dictionary&)>& change) {
  return Commit(Change(change));
}

SettingsStore::Ticket SettingsStore::Change(const std::function<bool(Dictionary&)>& change) {
  // Declared before the lock, so that the values replaced go after it is
  // released. Copying the values copies one reference for each key.
  Dictionary values;
  std::lock_guard<std::mutex> hold(m_lock);
  values = m_values;
  if (!change(values)) return nullptr;
  m_values.swap(values);
  const Ticket ticket = std::make_shared<PendingChange>(++m_generation);
  if (Persists()) {
    m_pending.push_back(ticket);
  } else {
    ticket->m_outcome = true;
  }
  return ticket;
}

bool SettingsStore::Commit(const Ticket& ticket) {
  if (!ticket) return true;
  std::lock_guard<std::mutex> writing(m_write_lock);
  for (;;) {
    Dictionary snapshot;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Settled already, possibly by another caller's write that carried it.
      if (ticket->m_outcome) return *ticket->m_outcome;
      snapshot = m_values;
      generation = m_generation;
    }
    // Only the write lock is held here: reads and changes go on meanwhile.
    const bool written = Write(snapshot);
    // What is replaced below goes once m_lock is released.
    Dictionary replaced;
    std::lock_guard<std::mutex> hold(m_lock);
    if (written) {
      replaced.swap(m_written);
      m_written.swap(snapshot);
      Settle(generation, true);
    } else if (m_generation == generation) {
      // Nothing changed during the write: every change not in the file is
      // taken back, so memory agrees with the file again.
      replaced.swap(m_values);
      m_values = m_written;
      Settle(generation, false);
    }
    // Otherwise a later change was made on top of these during the write;
    // the next round writes them all together, and they stand or fall as one.
  }
}

void SettingsStore::Settle(std::uint64_t generation, bool written) {
  while (!m_pending.empty() && m_pending.front()->m_generation <= generation) {
    m_pending.front()->m_outcome = written;
    m_pending.pop_front();
  }
}

bool SettingsStore::Write(const Dictionary& values) {
  std::string error;
  const std::string text = SerializeText(values);
  bool written = false;
  if (m_writer) {
    written = m_writer(text, &error);
  } else if (KeepVersionChangedOutside(&error)) {
    struct stat status{};
    written = ReplaceFile(m_path, text, &status, &error);
    if (written) Remember(status, &text);
  }
  if (written) return true;
  Say("The settings were not saved: " + error);
  std::lock_guard<std::mutex> hold(m_lock);
  m_last_write_error = error;
  return false;
}

void SettingsStore::Remember(const struct stat& info, const std::string* text) {
  m_file.present = true;
  m_file.device = static_cast<std::uint64_t>(info.st_dev);
  m_file.inode = static_cast<std::uint64_t>(info.st_ino);
  m_file.size = static_cast<std::int64_t>(info.st_size);
  m_file.modified_ns = ModifiedNs(info);
  m_file.text_hash.reset();
  if (text != nullptr) m_file.text_hash = std::hash<std::string>()(*text);
}

bool SettingsStore::KeepVersionChangedOutside(std::string* error) {
  struct stat info{};
  if (stat(m_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // No settings file there (removed, not yet made, or something else in
    // its place): no version of the settings to lose.
    return true;
  }
  const bool same_status = m_file.present && m_file.device == static_cast<std::uint64_t>(info.st_dev) &&
                           m_file.inode == static_cast<std::uint64_t>(info.st_ino) &&
                           m_file.size == static_cast<std::int64_t>(info.st_size) &&
                           m_file.modified_ns == ModifiedNs(info);
  // A version that could not be read whole when it was kept is known by its
  // status alone.
  if (same_status && !m_file.text_hash) return true;
  // Otherwise the status does not vouch for the text. A file's time is that
  // of its last write to the tick of the file system's clock: a whole second
  // on many file systems (ext4 with small inodes, network shares), two on
  // FAT, a few milliseconds where nanoseconds are kept. After the store's own
  // write that tick is still running, so an edit in place of the same size
  // right after it leaves device, inode, size and time as they were; and the
  // clock of a network share is not this computer's, so no time read here
  // tells whether the tick has passed. The text is compared every time.
  std::string text;
  bool too_large = false;
  struct stat status{};
  std::string unread;
  const ReadResult read = ReadFile(m_path, &text, &too_large, &status, &unread);
  if (read == ReadResult::kMissing) return true;
  const bool whole = read == ReadResult::kRead && !too_large;
  // Touched, or written again with the same text: nothing of it is lost.
  if (whole && m_file.text_hash && std::hash<std::string>()(text) == *m_file.text_hash) return true;
  std::string kept_as;
  if (!KeepCopy(m_path, whole ? &text : nullptr, &kept_as, error)) {
    *error = "the settings file \"" + m_path + "\" was changed since it was read, and that version " +
             "could not be kept (" + *error + "), so it is left as it is";
    return false;
  }
  const std::string notice = "The settings file \"" + m_path +
                             "\" was changed while TaviSource ran; that version is kept as \"" +
                             kept_as + "\" and is not used (stop TaviSource before editing the file by hand).";
  Say(notice);
  // That version is safe now: should the write that follows fail, the next
  // one must not keep it once more.
  Remember(read == ReadResult::kRead ? status : info, whole ? &text : nullptr);
  return true;
}

std::string SettingsStore::LastWriteError() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_last_write_error;
}

bool SettingsStore::KeepCopyOfDamagedFile(std::string* kept_as, std::string* error) {
  kept_as->clear();
  if (m_path.empty()) return true;
  // No write of the store's replaces the file meanwhile.
  std::lock_guard<std::mutex> writing(m_write_lock);
  std::string text;
  bool too_large = false;
  struct stat status{};
  switch (ReadFile(m_path, &text, &too_large, &status, error)) {
    case ReadResult::kMissing:
      return true;
    case ReadResult::kUnreadable:
      return false;
    case ReadResult::kRead:
      break;
  }
  if (too_large) {
    *error = "\"" + m_path + "\" is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  return KeepDamagedVersion(m_path, &text, kept_as, error);
}

bool SettingsStore::ParseText(const std::string& text, Dictionary* out, std::string* error) {
  std::string local_error;
  if (error == nullptr) error = &local_error;
  // The parser would take a zero byte for the end of the text and drop what
  // follows it.
  if (text.find('\0') != std::string::npos) {
    *error = "the file holds a zero byte";
    return false;
  }
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
  if (!json.is_object()) {
    *error = "the file does not hold a JSON object";
    return false;
  }
  Dictionary values;
  for (const auto& [key, item] : json.items()) {
    SettingsValue value;
    if (!FromJson(item, 1, &value, error)) return false;
    values[key] = std::move(value);
  }
  *out = std::move(values);
  return true;
}

std::string SettingsStore::SerializeText(const Dictionary& values) {
  Json object = Json::object();
  for (const auto& [key, item] : values) object[key] = ToJson(item);
  // Texts that are not valid UTF-8 are written with replacement characters
  // rather than failing the write.
  return object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// ---- The process-wide store ----

std::string DefaultSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) {
      base = home;
    } else if (const passwd* entry = getpwuid(getuid())) {
      base = entry->pw_dir;
    }
    base += "/.config";
  }
  return base + "/tavisource/defaults.json";
}

std::shared_ptr<SettingsStore> CurrentSettingsStore() {
  std::lock_guard<std::mutex> hold(g_current_lock);
  if (!g_current) {
    std::string error;
    g_current = SettingsStore::Open(DefaultSettingsPath(), &error, ProgramSettingsKinds());
    if (!g_current) {
      Say(error);
      Say("Settings changes will not be saved.");
      g_current = SettingsStore::InMemory();
    }
  }
  return g_current;
}

void SetCurrentSettingsStore(std::shared_ptr<SettingsStore> store) {
  std::lock_guard<std::mutex> hold(g_current_lock);
  g_current = std::move(store);
}

bool UseSettingsFile(const std::string& path, std::string* error) {
  std::shared_ptr<SettingsStore> store = SettingsStore::Open(path, error, ProgramSettingsKinds());
  if (!store) return false;
  SetCurrentSettingsStore(std::move(store));
  return true;
}

void ExpectInProgramSettings(const std::string& key, SettingsValue::Kind kind) {
  std::lock_guard<std::mutex> hold(ProgramKindsLock());
  ProgramKinds()[key] = kind;
}

SettingsStore::ExpectedKinds ProgramSettingsKinds() {
  std::lock_guard<std::mutex> hold(ProgramKindsLock());
  return ProgramKinds();
}
