// Stands in for the settings file of a store made with
// SettingsStore::WritingThrough: keeps the text of every write that succeeds
// and, when told to hold writes, keeps each write waiting until the test
// decides whether it succeeds. Lets tests stop a save in the middle of its
// disk write and fail writes without touching a disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/SettingsStore.h"

class HeldSettingsFile {
 public:
  // With hold false every write succeeds at once.
  explicit HeldSettingsFile(bool hold);
  // From here on writes fail at once, also one still waiting, so no thread
  // stays stuck in a write; stores made here may outlive the object.
  ~HeldSettingsFile();
  HeldSettingsFile(const HeldSettingsFile&) = delete;
  HeldSettingsFile& operator=(const HeldSettingsFile&) = delete;

  // A store in memory whose writes come here.
  std::shared_ptr<SettingsStore> MakeStore() const;

  // Waits (at most 10 s) until count writes have begun; false on time-out.
  bool WaitForWrites(std::size_t count) const;
  // How the oldest write that is (or will be) waiting ends.
  void Decide(bool succeed);
  // The texts of the writes that succeeded, oldest first.
  std::vector<std::string> Texts() const;
  // The values of the last text that succeeded; empty when there is none.
  SettingsValue::Dictionary LastValues() const;

 private:
  struct State;
  const std::shared_ptr<State> m_state;
};
