/*
 * The constructor makes a unique folder, points HOME at it and opens the store there. The
 * destructor installs an in-memory store, restores or unsets HOME, and deletes the folder.
 */
#include "tests/support/TempSettings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/GlobalSettings.h"

TempSettings::TempSettings(bool quiet_network) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path. mkdtemp rewrites the six X's in place, which
  // is why pattern's own buffer is passed.
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                        "/tavi-settings-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_folder = pattern;
  m_path = m_folder + "/defaults.json";
  if (const char* home = std::getenv("HOME")) {
    m_had_home = true;
    m_old_home = home;
  }
  setenv("HOME", m_folder.c_str(), 1);
  Reopen();
  if (quiet_network) {
    SetAutoConfigRouter(false);
    SetPublicProxyEnabled(false);
    SetPublicProxyAutoConfigRouter(false);
  }
}

TempSettings::~TempSettings() {
  // Anything still running afterwards writes nowhere rather than into the
  // user's own settings.
  SetCurrentSettingsStore(SettingsStore::InMemory());
  m_store.reset();
  if (m_had_home) {
    setenv("HOME", m_old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

void TempSettings::Reopen() {
  std::string error;
  // Opened as the program opens its own, with the kinds its keys must hold.
  m_store = SettingsStore::Open(m_path, &error, ProgramSettingsKinds());
  if (!m_store) throw std::runtime_error("cannot open test settings: " + error);
  SetCurrentSettingsStore(m_store);
}

std::string TempSettings::FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable path gives an empty string, because the stream iterator range is then empty.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
