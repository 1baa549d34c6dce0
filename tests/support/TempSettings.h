// A settings store in a fresh temporary folder, installed as the process's
// current store for the life of the object. HOME points into the folder as
// well, so folders made from it (the default motion-events folder) stay
// inside. Construct it before starting any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/SettingsStore.h"

class TempSettings {
 public:
  // With quiet_network the three switches that would reach a router or open
  // a public port ("AutoConfigRouter", "PublicProxyEnabled",
  // "PublicProxyAutoConfigRouter") are stored as false.
  explicit TempSettings(bool quiet_network = true);
  ~TempSettings();
  TempSettings(const TempSettings&) = delete;
  TempSettings& operator=(const TempSettings&) = delete;

  const std::string& Folder() const { return m_folder; }
  // Folder()/defaults.json
  const std::string& Path() const { return m_path; }
  SettingsStore& Store() { return *m_store; }
  // Opens the file again from disk and installs the fresh store.
  void Reopen();
  // The whole text of the file at path; empty when it cannot be read.
  static std::string FileText(const std::string& path);

 private:
  std::string m_folder;
  std::string m_path;
  std::string m_old_home;
  bool m_had_home = false;
  std::shared_ptr<SettingsStore> m_store;
};
