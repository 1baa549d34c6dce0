#include "platform/Resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  std::string folder(path, static_cast<size_t>(length));
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace

std::string FindResource(const std::string& name, const std::string& type) {
  const std::string file = name + "." + type;
  const std::string folder = ProgramFolder();
  if (!folder.empty() && IsRegularFile(folder + "/resources/" + file)) return folder + "/resources/" + file;
#ifdef TAVI_RESOURCE_DIR
  if (IsRegularFile(std::string(TAVI_RESOURCE_DIR) + "/" + file)) return std::string(TAVI_RESOURCE_DIR) + "/" + file;
#endif
  return {};
}
