#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/HeldSettingsFile.h"
#include "tests/support/TempSettings.h"

namespace {

using Dictionary = SettingsValue::Dictionary;
using Array = SettingsValue::Array;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(0, stat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

Dictionary EveryKind() {
  return Dictionary{
      {"on", true},
      {"off", false},
      {"count", 42},
      {"big", std::numeric_limits<std::int64_t>::min()},
      {"ratio", 0.75},
      {"whole float", 5.0},
      {"text", "h\xC3\xA9llo \"quoted\"\n"},
      {"bytes", SettingsValue::Data{0, 1, 0xFF, 0x80, 'A'}},
      {"no bytes", SettingsValue::Data{}},
      {"list", Array{1, "two", Array{3.5}, Dictionary{{"k", false}}}},
      {"nested", Dictionary{{"inner", Dictionary{{"deep", SettingsValue::Data{9}}}}}},
      // Looks like data but is not valid base64: must stay a dictionary.
      {"lookalike", Dictionary{{"$data", "not base64!"}}},
      {"nothing", SettingsValue()},
  };
}

TEST(SettingsStoreTest, EveryKindSurvivesTheFileUnchanged) {
  TempSettings temp(false);
  const Dictionary values = EveryKind();
  for (const auto& [key, value] : values) ASSERT_TRUE(temp.Store().Set(key, value));

  // Each setter wrote at once: a fresh store reads everything back.
  temp.Reopen();
  EXPECT_EQ(temp.Store().Snapshot(), values);
  EXPECT_EQ(temp.Store().Get("whole float")->GetKind(), SettingsValue::Kind::Double);
  EXPECT_EQ(temp.Store().Get("count")->GetKind(), SettingsValue::Kind::Integer);
  EXPECT_EQ(temp.Store().Get("bytes")->GetKind(), SettingsValue::Kind::Data);

  // Booleans, integers and floats are distinct JSON types; data is base64.
  const std::string text = ReadText(temp.Path());
  EXPECT_NE(text.find("\"on\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"count\": 42"), std::string::npos) << text;
  EXPECT_NE(text.find("\"whole float\": 5.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"$data\": \"AAH/gEE=\""), std::string::npos) << text;

  ASSERT_TRUE(temp.Store().Remove("ratio"));
  temp.Reopen();
  EXPECT_FALSE(temp.Store().Has("ratio"));
  EXPECT_TRUE(temp.Store().Has("count"));
}

TEST(SettingsStoreTest, CopiesShareContainersUntilOneIsChanged) {
  const SettingsValue original(Dictionary{{"list", Array{1, Dictionary{{"k", "v"}}}}, {"n", 2}});
  SettingsValue copy = original;
  EXPECT_EQ(std::as_const(copy).AsDictionary(), original.AsDictionary()) << "a copy shares, it does not copy";
  (*copy.AsDictionary())["n"] = 3;
  SettingsValue& list = copy.AsDictionary()->at("list");
  list.AsArray()->push_back("added");
  (*list.AsArray()->at(1).AsDictionary())["k"] = "changed";
  EXPECT_EQ(original, SettingsValue(Dictionary{{"list", Array{1, Dictionary{{"k", "v"}}}}, {"n", 2}}));
  EXPECT_EQ(copy, SettingsValue(Dictionary{{"list", Array{1, Dictionary{{"k", "changed"}}, "added"}}, {"n", 3}}));
  EXPECT_NE(copy, original);

  // The store's reads share with its values; a change later made through
  // the store leaves what was read as it was.
  const auto store = SettingsStore::InMemory();
  ASSERT_TRUE(store->Set("Cameras", Array{Dictionary{{"Login", "a"}}}));
  const SettingsValue read = *store->Get("Cameras");
  ASSERT_TRUE(store->Update([](Dictionary& values) {
    (*values["Cameras"].AsArray()->at(0).AsDictionary())["Login"] = "b";
    return true;
  }));
  EXPECT_EQ(read, SettingsValue(Array{Dictionary{{"Login", "a"}}}));
  EXPECT_EQ(*store->Get("Cameras"), SettingsValue(Array{Dictionary{{"Login", "b"}}}));
}

TEST(SettingsStoreTest, ReadsConvertBetweenKinds) {
  struct Case {
    SettingsValue value;
    bool as_bool;
    std::int64_t as_integer;
    double as_double;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {true, true, 1, 1.0},
      {false, false, 0, 0.0},
      {7, true, 7, 7.0},
      {0, false, 0, 0.0},
      {-3, true, -3, -3.0},
      {2.9, true, 2, 2.9},
      {-2.9, true, -2, -2.9},
      {0.0, false, 0, 0.0},
      {1e30, true, std::numeric_limits<std::int64_t>::max(), 1e30},
      {-1e30, true, std::numeric_limits<std::int64_t>::min(), -1e30},
      {"12abc", true, 12, 12.0},
      {"  -4", true, -4, -4.0},
      {"3.5", true, 3, 3.5},
      {"00", false, 0, 0.0},
      {"007", true, 7, 7.0},
      {"yes", true, 0, 0.0},
      {"True", true, 0, 0.0},
      {"no", false, 0, 0.0},
      {"99999999999999999999", true, std::numeric_limits<std::int64_t>::max(), 1e20},
      {"", false, 0, 0.0},
      {SettingsValue(), false, 0, 0.0},
      {SettingsValue::Data{1, 2}, false, 0, 0.0},
      {Array{1}, false, 0, 0.0},
      {Dictionary{{"a", 1}}, false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SettingsStore::SerializeText(Dictionary{{"v", c.value}}));
    EXPECT_EQ(c.value.ToBool(), c.as_bool);
    EXPECT_EQ(c.value.ToInteger(), c.as_integer);
    EXPECT_DOUBLE_EQ(c.value.ToDouble(), c.as_double);
  }
  EXPECT_EQ(SettingsValue(nan).ToInteger(), 0);
  EXPECT_EQ(SettingsValue(std::int64_t{5'000'000'000}).ToInt32(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(SettingsValue(-1e12).ToInt32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(SettingsValue(12).ToString(), "");
  EXPECT_TRUE(SettingsValue("x").ToData().empty());

  // Absent keys read as the zero values.
  const auto store = SettingsStore::InMemory();
  EXPECT_FALSE(store->Has("missing"));
  EXPECT_FALSE(store->Get("missing").has_value());
  EXPECT_FALSE(store->GetBool("missing"));
  EXPECT_EQ(store->GetInteger("missing"), 0);
  EXPECT_EQ(store->GetDouble("missing"), 0.0);
  EXPECT_EQ(store->GetString("missing"), "");
  EXPECT_TRUE(store->GetData("missing").empty());
}

TEST(SettingsStoreTest, FolderAndFileArePrivate) {
  TempSettings temp(false);
  const std::string folder = temp.Folder() + "/new/tavisource";
  const std::string path = folder + "/defaults.json";
  std::string error;
  const auto store = SettingsStore::Open(path, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_FALSE(fs::exists(folder)) << "opening alone creates nothing";
  ASSERT_TRUE(store->Set("AutoStart", true));
  EXPECT_EQ(ModeOf(temp.Folder() + "/new"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only the file: no temporary is left beside it.
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"defaults.json"});

  // A file made readable by others becomes private again with the next write.
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  ASSERT_TRUE(store->Set("AutoStart", false));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(SettingsStoreTest, ChangesReachAFileKeptBehindASymbolicLink) {
  struct Case {
    const char* name;
    const char* target;  // relative to the link's folder unless absolute
    bool exists;
    bool chained;         // through a second link
    const char* refused;  // what the error says when the path cannot be followed
  };
  const Case cases[] = {
      {"to a file", "elsewhere/settings.json", true, false, nullptr},
      {"to a file still to be made", "elsewhere/settings.json", false, false, nullptr},
      {"to a file still to be made, in a folder still to be made", "new/folder/settings.json", false, false,
       nullptr},
      {"through a link to a file still to be made", "elsewhere/settings.json", false, true, nullptr},
      {"in a loop of links", "linked.json", false, true, "too many symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempSettings temp(false);
    fs::create_directory(temp.Folder() + "/elsewhere");
    const std::string kept = temp.Folder() + "/" + c.target;
    if (c.exists) WriteText(kept, "{\"Login\": \"before\"}");
    const std::string link = temp.Folder() + "/linked.json";
    if (c.chained) {
      fs::create_symlink(c.target, temp.Folder() + "/middle.json");
      fs::create_symlink(temp.Folder() + "/middle.json", link);
    } else {
      fs::create_symlink(c.target, link);
    }

    std::string error;
    const auto store = SettingsStore::Open(link, &error);
    if (c.refused != nullptr) {
      EXPECT_FALSE(store);
      EXPECT_NE(error.find(c.refused), std::string::npos) << error;
      EXPECT_NE(error.find(link), std::string::npos) << error;
      EXPECT_TRUE(fs::is_symlink(link));
      continue;
    }
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->GetString("Login"), c.exists ? "before" : "");
    ASSERT_TRUE(store->Set("Login", "after"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
    const auto again = SettingsStore::Open(link, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->GetString("Login"), "after");
  }
}

TEST(SettingsStoreTest, AVersionWrittenMeanwhileByAnotherIsKeptBesideTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> edit;
    bool kept;
  };
  const auto set_modified = [](const std::string& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  };
  const std::string edited = "{\"Login\": \"edited by hand\", \"New\": 1}\n";
  const Case cases[] = {
      {"edited in place", [&](const std::string& path) { WriteText(path, edited); }, true},
      {"replaced as an editor saves",
       [&](const std::string& path) {
         WriteText(path + ".swp", edited);
         fs::rename(path + ".swp", path);
       },
       true},
      {"same text, only its time changed", set_modified, false},
      {"removed", [](const std::string& path) { fs::remove(path); }, false},
      {"nothing done", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempSettings temp(false);
    ASSERT_TRUE(temp.Store().Set("Login", "program"));
    c.edit(temp.Path());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(temp.Store().Set("Description", "Porch"));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string aside = temp.Path() + ".edited";
    EXPECT_EQ(fs::exists(aside), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadText(aside), edited);
      EXPECT_NE(said.find("\"" + aside + "\""), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    // The program's settings are written, and a next write finds the file
    // as it left it.
    temp.Reopen();
    EXPECT_EQ(temp.Store().GetString("Login"), "program");
    EXPECT_EQ(temp.Store().GetString("Description"), "Porch");
  }

  // Each later edit gets a name of its own; a file made where there was none
  // is kept as well.
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "program"));
  WriteText(temp.Path(), "first edit");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(temp.Store().Set("Login", "again"));
  WriteText(temp.Path(), "second edit");
  ASSERT_TRUE(temp.Store().Set("Login", "again and again"));
  const auto fresh = SettingsStore::Open(temp.Folder() + "/fresh.json", nullptr);
  ASSERT_TRUE(fresh);
  WriteText(temp.Folder() + "/fresh.json", "made meanwhile");
  ASSERT_TRUE(fresh->Set("Login", "program"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadText(temp.Path() + ".edited"), "first edit");
  EXPECT_EQ(ReadText(temp.Path() + ".edited-2"), "second edit");
  EXPECT_EQ(ReadText(temp.Folder() + "/fresh.json.edited"), "made meanwhile");
}

// An edit in place of the same size within the tick of the file's time (a
// whole second on many file systems) leaves device, inode, size and time as
// they were. The file's time is set back to what the store saw, so that the
// stat the store reads shows nothing but the text changed.
TEST(SettingsStoreTest, ASameSizeEditWithinTheTickOfTheFilesTimeIsKept) {
  const auto edit_keeping_status = [](const std::string& path, const std::string& from, const std::string& to) {
    struct stat before{};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    std::string text = ReadText(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    {
      // In place: the same file, truncated and written again.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    struct stat after{};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  for (const bool written_by_store : {true, false}) {
    SCOPED_TRACE(written_by_store ? "after the store's own write" : "after the store read the file");
    TempSettings temp(false);
    if (written_by_store) {
      ASSERT_TRUE(temp.Store().Set("Description", "Cam 0"));
    } else {
      WriteText(temp.Path(), "{\"Description\": \"Cam 0\"}\n");
      temp.Reopen();
    }
    edit_keeping_status(temp.Path(), "Cam 0", "Cam Z");
    const std::string edited = ReadText(temp.Path());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(temp.Store().Set("Login", "program"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadText(temp.Path() + ".edited"), edited);
    EXPECT_NE(said.find(temp.Path() + ".edited"), std::string::npos) << said;

    // The file as the store wrote it, left alone, is no edit.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(temp.Store().Set("Login", "again"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(temp.Path() + ".edited-2"));
  }
}

// Writes of this process to files fail while it lives: files may not grow
// past a byte (and the signal such a write raises is ignored). Making a
// second name of a file writes nothing, so a kept version is still kept.
// What is printed meanwhile goes to a pipe, which the limit leaves alone,
// and is handed out by Said.
class ScopedFailingWrites {
 public:
  ScopedFailingWrites() {
    std::fflush(stderr);
    EXPECT_EQ(0, pipe(m_pipe));
    m_former_stderr = dup(STDERR_FILENO);
    dup2(m_pipe[1], STDERR_FILENO);
    getrlimit(RLIMIT_FSIZE, &m_former);
    m_former_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit one = m_former;
    one.rlim_cur = 1;
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &one));
  }
  ~ScopedFailingWrites() {
    Restore();
    if (m_pipe[0] >= 0) close(m_pipe[0]);
  }
  ScopedFailingWrites(const ScopedFailingWrites&) = delete;
  ScopedFailingWrites& operator=(const ScopedFailingWrites&) = delete;

  // Ends the failing writes and gives what was printed (at most what a pipe
  // holds, far more than a few notices).
  std::string Said() {
    Restore();
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = read(m_pipe[0], buffer, sizeof(buffer))) > 0;) {
      said.append(buffer, static_cast<size_t>(got));
    }
    return said;
  }

 private:
  void Restore() {
    if (m_former_stderr < 0) return;
    setrlimit(RLIMIT_FSIZE, &m_former);
    signal(SIGXFSZ, m_former_handler);
    std::fflush(stderr);
    dup2(m_former_stderr, STDERR_FILENO);
    close(m_former_stderr);
    m_former_stderr = -1;
    close(m_pipe[1]);  // the read below ends at the end of what was said
  }

  int m_pipe[2] = {-1, -1};
  int m_former_stderr = -1;
  rlimit m_former{};
  sighandler_t m_former_handler = SIG_DFL;
};

// A version edited by hand is kept once, however many writes after it fail;
// the next write that works then goes over it without keeping it again.
TEST(SettingsStoreTest, AVersionEditedByHandIsKeptOnceWhileWritesFail) {
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "program"));
  const std::string edited = "{\"Login\": \"edited by hand\"}\n";
  WriteText(temp.Path(), edited);
  ScopedFailingWrites failing;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(temp.Store().Set("Description", "Porch")) << i;
  std::string said = failing.Said();
  const std::string aside = temp.Path() + ".edited";
  EXPECT_EQ(FolderNames(temp.Folder()), (std::vector<std::string>{"defaults.json", "defaults.json.edited"}));
  EXPECT_EQ(ReadText(aside), edited);
  EXPECT_EQ(ReadText(temp.Path()), edited) << "no write went through";
  size_t notices = 0;
  for (size_t at = said.find(aside); at != std::string::npos; at = said.find(aside, at + 1)) ++notices;
  EXPECT_EQ(notices, 1u) << said;

  testing::internal::CaptureStderr();
  EXPECT_TRUE(temp.Store().Set("Description", "Porch"));
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "");
  EXPECT_EQ(FolderNames(temp.Folder()), (std::vector<std::string>{"defaults.json", "defaults.json.edited"}));
  temp.Reopen();
  EXPECT_EQ(temp.Store().GetString("Login"), "program");
  EXPECT_EQ(temp.Store().GetString("Description"), "Porch");
}

TEST(SettingsStoreTest, AVersionThatCannotBeKeptIsNotWrittenOver) {
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "program"));
  WriteText(temp.Path(), "edited");
  // Every name for a kept version is taken.
  WriteText(temp.Path() + ".edited", "");
  for (int n = 2; n <= 1000; ++n) WriteText(temp.Path() + ".edited-" + std::to_string(n), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(temp.Store().Set("Login", "again"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("could not be kept"), std::string::npos) << said;
  EXPECT_EQ(ReadText(temp.Path()), "edited");
  EXPECT_EQ(temp.Store().GetString("Login"), "program");
}

// A version edited meanwhile that the store cannot read whole is kept all the
// same, by a second name of the file, before the write replaces it.
void ExpectUnreadVersionKept(const std::function<void(const std::string& path)>& edit,
                             std::uintmax_t edited_size) {
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "program"));
  edit(temp.Path());
  testing::internal::CaptureStderr();
  const bool written = temp.Store().Set("Description", "Porch");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << said;
  const std::string aside = temp.Path() + ".edited";
  ASSERT_TRUE(fs::exists(aside)) << said;
  EXPECT_EQ(fs::file_size(aside), edited_size);
  EXPECT_NE(said.find("\"" + aside + "\""), std::string::npos) << said;
  temp.Reopen();
  EXPECT_EQ(temp.Store().GetString("Login"), "program");
  EXPECT_EQ(temp.Store().GetString("Description"), "Porch");
}

TEST(SettingsStoreTest, AVersionTooLargeForSettingsIsKeptBesideTheFile) {
  const std::size_t size = SettingsStore::kMaxFileBytes + 1;
  ExpectUnreadVersionKept([size](const std::string& path) { WriteText(path, std::string(size, ' ')); }, size);
}

TEST(SettingsStoreTest, AVersionThatCannotBeReadIsKeptBesideTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  const std::string edited = "{\"Login\": \"edited by hand\"}\n";
  ExpectUnreadVersionKept(
      [&edited](const std::string& path) {
        WriteText(path, edited);
        ASSERT_EQ(0, chmod(path.c_str(), 0));
      },
      edited.size());
}

// A file that does not parse, or where a key holds another kind than its
// owner expects (a hand edit of the camera list, say), is damaged: it is
// moved aside, never written over, and the message says why.
TEST(SettingsStoreTest, UnparsableFileIsMovedAsideNeverOverwritten) {
  const SettingsStore::ExpectedKinds expected = {{"Cameras", SettingsValue::Kind::Array}};
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const struct {
    std::string text;
    const char* why;  // what the message says of it, beyond "cannot be read"
  } cases[] = {
      {"not json at all", ""},
      {"{\"AutoStart\": tru", ""},
      {"[1, 2, 3]", ""},
      {"\"just text\"", ""},
      {"", ""},
      {"{\"a\": \"\xFF\xFE\"}", ""},
      {"{\"a\": " + deep + "}", ""},
      {std::string("{\"a\": 1}\0garbage", 16), ""},
      {"{\"Cameras\": {\"Login\": \"a@b\"}}", "\"Cameras\" holds an object where a list belongs"},
      {"{\"Cameras\": 3}", "\"Cameras\" holds a whole number where a list belongs"},
      {"{\"Cameras\": true}", "\"Cameras\" holds true or false where a list belongs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempSettings temp(false);
    WriteText(temp.Path(), c.text);

    testing::internal::CaptureStderr();
    std::string error;
    const auto store = SettingsStore::Open(temp.Path(), &error, expected);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->Snapshot().empty());
    const std::string aside = temp.Path() + ".corrupt";
    EXPECT_EQ(ReadText(aside), c.text);
    EXPECT_FALSE(fs::exists(temp.Path()));
    EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
    EXPECT_NE(said.find(aside), std::string::npos) << said;

    // The store goes on working; a later bad file never replaces the first.
    ASSERT_TRUE(store->Set("Login", "a@b"));
    WriteText(temp.Path(), c.text);
    testing::internal::CaptureStderr();
    const auto again = SettingsStore::Open(temp.Path(), &error, expected);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    EXPECT_EQ(ReadText(aside), c.text);
    EXPECT_EQ(ReadText(aside + "-2"), c.text);
  }

  // Only what the caller expects is checked: to a store told nothing, a
  // "Cameras" of any kind is a setting like another.
  TempSettings temp(false);
  WriteText(temp.Path(), "{\"Cameras\": 3}");
  std::string error;
  const auto store = SettingsStore::Open(temp.Path(), &error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->GetInteger("Cameras"), 3);
  EXPECT_FALSE(fs::exists(temp.Path() + ".corrupt"));
}

// A file that reads, but that the program cannot take whole as it stands, is
// kept beside it as a copy, under the names a damaged file is moved to; the
// file and the values stay as they were.
TEST(SettingsStoreTest, ACopyOfAFileThatCannotBeTakenWholeIsKeptBesideIt) {
  TempSettings temp(false);
  const std::string first = "{\"Cameras\": [{\"Password\": \"secret1\"}]}\n";
  WriteText(temp.Path(), first);
  temp.Reopen();
  // A file moved aside earlier keeps its name.
  WriteText(temp.Path() + ".corrupt", "moved aside earlier");

  std::string kept_as, error;
  ASSERT_TRUE(temp.Store().KeepCopyOfDamagedFile(&kept_as, &error)) << error;
  EXPECT_EQ(kept_as, temp.Path() + ".corrupt-2");
  EXPECT_EQ(ReadText(kept_as), first);
  EXPECT_EQ(ReadText(temp.Path() + ".corrupt"), "moved aside earlier");
  EXPECT_EQ(ReadText(temp.Path()), first);
  EXPECT_EQ(ModeOf(kept_as), 0600u);

  // Found so again (the next start, say), the same text is kept once.
  ASSERT_TRUE(temp.Store().KeepCopyOfDamagedFile(&kept_as, &error)) << error;
  EXPECT_EQ(kept_as, temp.Path() + ".corrupt-2");
  // Another text gets a name of its own.
  const std::string second = "{\"Cameras\": [{\"Password\": \"secret2\"}]}\n";
  WriteText(temp.Path(), second);
  ASSERT_TRUE(temp.Store().KeepCopyOfDamagedFile(&kept_as, &error)) << error;
  EXPECT_EQ(kept_as, temp.Path() + ".corrupt-3");
  EXPECT_EQ(ReadText(kept_as), second);
  EXPECT_EQ(FolderNames(temp.Folder()), (std::vector<std::string>{"defaults.json", "defaults.json.corrupt",
                                                                   "defaults.json.corrupt-2",
                                                                   "defaults.json.corrupt-3"}));

  // No file, nothing to keep.
  fs::remove(temp.Path());
  ASSERT_TRUE(temp.Store().KeepCopyOfDamagedFile(&kept_as, &error)) << error;
  EXPECT_EQ(kept_as, "");
  ASSERT_TRUE(SettingsStore::InMemory()->KeepCopyOfDamagedFile(&kept_as, &error));
  EXPECT_EQ(kept_as, "");

  // Every name taken: said, and nothing made.
  const std::string third = "{}";
  WriteText(temp.Path(), third);
  for (int n = 4; n <= 1000; ++n) WriteText(temp.Path() + ".corrupt-" + std::to_string(n), "");
  EXPECT_FALSE(temp.Store().KeepCopyOfDamagedFile(&kept_as, &error));
  EXPECT_NE(error.find("too many earlier copies"), std::string::npos) << error;
  EXPECT_EQ(ReadText(temp.Path()), third);
}

// The store's own messages name the settings file, whose path is the user's:
// each is printed as one line, control characters shown as '?'.
TEST(SettingsStoreTest, MessagesShowControlCharactersInThePathAsQuestionMarks) {
  TempSettings temp(false);
  const std::string folder = temp.Folder() + "/cam\x1b]0;owned\x07\r\x1b[2J\nmore";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string path = folder + "/defaults.json";
  const auto expect_clean = [](const std::string& said, const char* message) {
    EXPECT_NE(said.find(message), std::string::npos) << said;
    EXPECT_NE(said.find("/cam?]0;owned???[2J?more"), std::string::npos) << said;
    // One line, and no control byte but its end.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    for (const char c : said.substr(0, said.size() - 1)) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << static_cast<int>(c);
    }
  };

  // A file that does not parse, moved aside.
  WriteText(path, "not json");
  testing::internal::CaptureStderr();
  const auto store = SettingsStore::Open(path, nullptr);
  expect_clean(testing::internal::GetCapturedStderr(), "cannot be read");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("Login", "program"));

  // A hand edit kept.
  WriteText(path, "{\"Login\": \"edited by hand\"}");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store->Set("Login", "again"));
  expect_clean(testing::internal::GetCapturedStderr(), "was changed while TaviSource ran");

  // A write that fails: the folder is replaced by a plain file.
  fs::remove_all(folder);
  WriteText(folder, "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store->Set("Login", "not saved"));
  expect_clean(testing::internal::GetCapturedStderr(), "The settings were not saved");
}

TEST(SettingsStoreTest, FileThatCannotBeReadIsLeftAlone) {
  TempSettings temp(false);
  ASSERT_TRUE(fs::create_directory(temp.Path()));  // a folder where the file should be
  std::string error;
  EXPECT_FALSE(SettingsStore::Open(temp.Path(), &error));
  EXPECT_NE(error.find(temp.Path()), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(temp.Path()));
  EXPECT_FALSE(fs::exists(temp.Path() + ".corrupt"));

  // A named pipe is refused at once, not waited on until a writer comes.
  const std::string pipe_path = temp.Folder() + "/pipe.json";
  ASSERT_EQ(0, mkfifo(pipe_path.c_str(), 0600));
  auto refused = std::async(std::launch::async, [&pipe_path] {
    std::string pipe_error;
    return !SettingsStore::Open(pipe_path, &pipe_error) && pipe_error.find(pipe_path) != std::string::npos;
  });
  if (refused.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a named pipe waits for a writer";
    close(open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open end
  }
  EXPECT_TRUE(refused.get());
  EXPECT_EQ(fs::status(pipe_path).type(), fs::file_type::fifo);

  // UseSettingsFile keeps the store that was in use.
  const auto before = CurrentSettingsStore();
  EXPECT_FALSE(UseSettingsFile(temp.Path(), &error));
  EXPECT_EQ(CurrentSettingsStore(), before);
}

TEST(SettingsStoreTest, FailedWriteKeepsFormerValues) {
  TempSettings temp(false);
  const std::string folder = temp.Folder() + "/sub";
  const auto store = SettingsStore::Open(folder + "/defaults.json", nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("PortRangeStart", 13000));
  // The folder is replaced by a plain file, so no write can succeed.
  fs::remove_all(folder);
  WriteText(folder, "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store->Set("PortRangeStart", 14000));
  EXPECT_FALSE(store->Remove("PortRangeStart"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("not saved"), std::string::npos) << said;
  EXPECT_EQ(store->GetInteger("PortRangeStart"), 13000);
}

TEST(SettingsStoreTest, OnlyTheStoresOwnLeftoversAreRemovedOnOpen) {
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "kept"));
  const std::string stale = ".defaults.json.tavisource-save-";
  // What a writer killed before its rename leaves.
  WriteText(temp.Folder() + "/" + stale + "Ab12Cd", "{\"half");
  // The user's own files, of names like any temporary's, and what is not a
  // regular file of this user under the store's own name.
  const std::vector<std::string> kept = {
      ".defaults.json.backup", ".defaults.json.before", ".defaults.json.Ab12Cd",
      ".other.json.tavisource-save-Ab12Cd", stale + "Ab12Cd.old", stale + "link12", stale + "fold12",
  };
  for (const std::string& name : kept) {
    if (name == stale + "link12") {
      fs::create_symlink(temp.Folder() + "/.defaults.json.backup", temp.Folder() + "/" + name);
    } else if (name == stale + "fold12") {
      fs::create_directory(temp.Folder() + "/" + name);
    } else {
      WriteText(temp.Folder() + "/" + name, "mine");
    }
  }
  temp.Reopen();
  EXPECT_EQ(temp.Store().GetString("Login"), "kept");
  std::vector<std::string> expected = kept;
  expected.push_back("defaults.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderNames(temp.Folder()), expected);
  EXPECT_EQ(ReadText(temp.Folder() + "/.defaults.json.backup"), "mine");
}

TEST(SettingsStoreTest, WritesKeepTheFilesOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  TempSettings temp(false);
  ASSERT_TRUE(temp.Store().Set("Login", "first"));
  // The file of another account, written by a start as root.
  const uid_t owner = 4321;
  const gid_t group = 4322;
  ASSERT_EQ(0, chown(temp.Path().c_str(), owner, group));
  temp.Reopen();
  ASSERT_TRUE(temp.Store().Set("Login", "second"));
  struct stat info{};
  ASSERT_EQ(0, stat(temp.Path().c_str(), &info));
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(temp.Path()).find("first"), std::string::npos);

  // A file the store makes is the writer's.
  const std::string fresh = temp.Folder() + "/fresh.json";
  const auto store = SettingsStore::Open(fresh, nullptr);
  ASSERT_TRUE(store && store->Set("Login", "new"));
  ASSERT_EQ(0, stat(fresh.c_str(), &info));
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, getegid());
}

TEST(SettingsStoreTest, DefaultPathFollowsTheConfigFolder) {
  TempSettings temp(false);  // HOME is the temporary folder
  const std::string home = temp.Folder();
  struct Case {
    const char* xdg;  // null: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, home + "/.config/tavisource/defaults.json"},
      {"", home + "/.config/tavisource/defaults.json"},
      {"relative/dir", home + "/.config/tavisource/defaults.json"},
      {"/etc/xdg-test", "/etc/xdg-test/tavisource/defaults.json"},
  };
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  for (const Case& c : cases) {
    if (c.xdg == nullptr) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", c.xdg, 1);
    }
    EXPECT_EQ(DefaultSettingsPath(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  // Without an installed store the default file is opened on first use.
  unsetenv("XDG_CONFIG_HOME");
  SetCurrentSettingsStore(nullptr);
  EXPECT_EQ(CurrentSettingsStore()->Path(), home + "/.config/tavisource/defaults.json");
  if (old != nullptr) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(SettingsStoreTest, ConcurrentSettersLoseNoUpdate) {
  TempSettings temp(false);
  SettingsStore& store = temp.Store();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 1; i <= kRounds; ++i) {
        store.Set("Thread" + std::to_string(t), i);
        store.Update([](Dictionary& values) {
          values["Counter"] = SettingsValue(values["Counter"].ToInteger() + 1);
          return true;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  temp.Reopen();
  EXPECT_EQ(temp.Store().GetInteger("Counter"), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(temp.Store().GetInteger("Thread" + std::to_string(t)), kRounds);
  }
}

SettingsStore::Ticket ChangeTo(SettingsStore& store, std::int64_t k) {
  return store.Change([k](Dictionary& values) {
    values["k"] = SettingsValue(k);
    return true;
  });
}

TEST(SettingsStoreTest, WritesFollowTheOrderOfChangesAndHoldUpNoReads) {
  HeldSettingsFile file(true);
  const auto store = file.MakeStore();
  auto first = std::async(std::launch::async, [&] { return store->Set("k", 1); });
  ASSERT_TRUE(file.WaitForWrites(1));

  // With that write under way, reads and further changes go on at once.
  EXPECT_EQ(store->GetInteger("k"), 1);
  const SettingsStore::Ticket second = ChangeTo(*store, 2);
  const SettingsStore::Ticket third = ChangeTo(*store, 3);
  EXPECT_EQ(store->GetInteger("k"), 3);
  auto later = std::async(std::launch::async, [&] { return store->Commit(third); });
  file.Decide(true);
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(file.WaitForWrites(2));
  file.Decide(true);
  EXPECT_TRUE(later.get());
  // The second change was carried by the third's write; committing it last
  // writes nothing, so its older value never replaces the newer one.
  EXPECT_TRUE(store->Commit(second));
  EXPECT_EQ(file.Texts().size(), 2u);
  EXPECT_EQ(file.LastValues(), (Dictionary{{"k", 3}}));
  EXPECT_TRUE(store->Commit(nullptr));
}

TEST(SettingsStoreTest, AFailedWriteTakesBackEveryChangeNotInTheFile) {
  struct Case {
    const char* name;
    bool later_change;            // made while the first write is under way
    std::vector<bool> verdicts;   // of the writes after the first save
    bool saved;
    std::int64_t k;               // in memory and file afterwards
  };
  const Case cases[] = {
      {"no later change", false, {false}, false, 0},
      // The later change needs the file as well: the write is tried again
      // with it, and both changes stand or fall together.
      {"later change, written on the second try", true, {false, true}, true, 2},
      {"later change, second try fails too", true, {false, false}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSettingsFile file(true);
    const auto store = file.MakeStore();
    file.Decide(true);
    ASSERT_TRUE(store->Set("k", 0));

    testing::internal::CaptureStderr();
    auto first = std::async(std::launch::async, [&] { return store->Set("k", 1); });
    ASSERT_TRUE(file.WaitForWrites(2));
    const SettingsStore::Ticket later = c.later_change ? ChangeTo(*store, 2) : nullptr;
    for (const bool verdict : c.verdicts) file.Decide(verdict);
    EXPECT_EQ(first.get(), c.saved);
    if (later) {
      EXPECT_EQ(store->Commit(later), c.saved);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("not saved"), std::string::npos) << said;

    EXPECT_EQ(file.Texts().size(), c.saved ? 2u : 1u);
    EXPECT_EQ(file.LastValues(), (Dictionary{{"k", c.k}}));
    EXPECT_EQ(store->Snapshot(), file.LastValues());
  }
}

// A payload whose size and contents follow from the counter, so a file that
// mixed two versions would show.
std::string PayloadFor(std::int64_t counter) {
  return std::string(static_cast<size_t>(500 + (counter * 7919) % 40000),
                     static_cast<char>('a' + counter % 26));
}

// Reads one byte from fd within the time limit; false on end or time-out.
bool ReadByte(int fd, int timeout_ms, char* byte) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, timeout_ms) != 1) return false;
  return read(fd, byte, 1) == 1;
}

TEST(SettingsStoreCrashTest, WritersKilledDuringABurstLeaveOldOrNewContents) {
  // Two threads of the writer save at once, so some writes carry the changes
  // of both when the writer is killed.
  constexpr int kWriters = 2;
  TempSettings temp(false);
  const std::string path = temp.Path();
  std::int64_t counters[kWriters] = {};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int acks[2];
    ASSERT_EQ(0, pipe(acks));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer: each thread saves its own counter as fast as it can and
      // reports each finished save with its number.
      close(acks[0]);
      const auto store = SettingsStore::Open(path, nullptr);
      if (!store) _exit(2);
      std::vector<std::thread> writers;
      for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&store, &acks, t] {
          const std::string counter_key = "Counter" + std::to_string(t);
          const std::string payload_key = "Payload" + std::to_string(t);
          const std::int64_t start = store->GetInteger(counter_key);
          for (std::int64_t i = start + 1; i < start + 100000; ++i) {
            const bool saved = store->Update([&, i](Dictionary& values) {
              values[counter_key] = SettingsValue(i);
              values[payload_key] = SettingsValue(PayloadFor(i));
              return true;
            });
            if (!saved) _exit(3);
            const char byte = static_cast<char>(t);
            if (write(acks[1], &byte, 1) != 1) _exit(4);
          }
        });
      }
      for (std::thread& writer : writers) writer.join();
      _exit(0);
    }
    close(acks[1]);
    // Let a varying number of saves finish, then kill the writer mid-burst.
    const int wanted = 3 + round * 5;
    int acknowledged[kWriters] = {};
    char byte = 0;
    while (acknowledged[0] < wanted && ReadByte(acks[0], 20000, &byte)) {
      ASSERT_TRUE(byte >= 0 && byte < kWriters);
      ++acknowledged[static_cast<int>(byte)];
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with status " << status;
    ASSERT_EQ(acknowledged[0], wanted);
    while (ReadByte(acks[0], 0, &byte)) {
      ASSERT_TRUE(byte >= 0 && byte < kWriters);
      ++acknowledged[static_cast<int>(byte)];
    }
    close(acks[0]);

    // The file holds each thread's last finished save or the one in flight,
    // whole.
    std::string error;
    const auto store = SettingsStore::Open(path, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_FALSE(fs::exists(path + ".corrupt")) << "the file did not parse";
    for (int t = 0; t < kWriters; ++t) {
      const std::int64_t found = store->GetInteger("Counter" + std::to_string(t));
      EXPECT_TRUE(found == counters[t] + acknowledged[t] || found == counters[t] + acknowledged[t] + 1)
          << "writer " << t << " found " << found << " after " << counters[t] << " + " << acknowledged[t];
      EXPECT_EQ(store->GetString("Payload" + std::to_string(t)), PayloadFor(found)) << t;
      counters[t] = found;
    }
    EXPECT_EQ(FolderNames(temp.Folder()), std::vector<std::string>{"defaults.json"});
  }
}

}  // namespace
