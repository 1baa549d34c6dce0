/*
 * Finds resources by name and type under a folder worked out from the running executable's path
 * through /proc/self/exe. The folder is computed on the first FindResource call and kept. A lookup
 * returns the full path only when a regular file is there. Otherwise it reports the file name on
 * stderr once per process and returns an empty string.
 */
#include "platform/Resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The resource folder of the running program.
std::string ResourceFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the path is built from length bytes. A failure leaves
  // the folder empty, and every lookup then misses.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  const std::filesystem::path program(std::string(path, static_cast<size_t>(length)));
  return (program.parent_path() / TAVI_RESOURCES_FROM_PROGRAM).lexically_normal().string();
}

// A missing resource is said once, not at every lookup: some are looked up
// for every picture.
void SayMissing(const std::string& file, const std::string& folder) {
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> hold(lock);
  if (!said.insert(file).second) return;
  std::fprintf(stderr, "TaviSource: resource %s not found in %s\n", file.c_str(), folder.c_str());
}

}  // namespace

std::string FindResource(const std::string& name, const std::string& type) {
  const std::string file = name + "." + type;
  static const std::string folder = ResourceFolder();
  if (!folder.empty() && IsRegularFile(folder + "/" + file)) return folder + "/" + file;
  SayMissing(file, folder);
  return {};
}
