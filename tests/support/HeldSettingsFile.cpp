/*
 * Backs a store's writes with a shared State that records each successful text. When holding, it
 * parks each writing thread on a condition variable until the test calls Decide or the object is
 * destroyed. The store's callback holds its own shared_ptr to State, so a store can outlive this
 * object. Every method takes the same mutex, and changed is notified whenever begun, verdicts or
 * closing change.
 */
#include "tests/support/HeldSettingsFile.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

struct HeldSettingsFile::State {
  explicit State(bool hold_writes) : hold(hold_writes) {}

  bool Write(const std::string& text, std::string* error) {
    std::unique_lock<std::mutex> held(lock);
    ++begun;
    changed.notify_all();
    // Verdicts apply oldest first. Without hold they are neither waited for nor consumed, and
    // closing fails every later write.
    if (hold) changed.wait(held, [this] { return closing || !verdicts.empty(); });
    bool succeed = !closing;
    if (hold && !verdicts.empty()) {
      succeed = succeed && verdicts.front();
      verdicts.pop_front();
    }
    if (!succeed) {
      *error = "the test failed this write";
      return false;
    }
    texts.push_back(text);
    return true;
  }

  const bool hold;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t begun = 0;
  std::deque<bool> verdicts;
  bool closing = false;
  std::vector<std::string> texts;
};

HeldSettingsFile::HeldSettingsFile(bool hold) : m_state(std::make_shared<State>(hold)) {}

HeldSettingsFile::~HeldSettingsFile() {
  std::lock_guard<std::mutex> held(m_state->lock);
  m_state->closing = true;
  m_state->changed.notify_all();
}

std::shared_ptr<SettingsStore> HeldSettingsFile::MakeStore() const {
  return SettingsStore::WritingThrough(
      [state = m_state](const std::string& text, std::string* error) { return state->Write(text, error); });
}

bool HeldSettingsFile::WaitForWrites(std::size_t count) const {
  std::unique_lock<std::mutex> held(m_state->lock);
  // begun counts writes that started, including those that later failed.
  return m_state->changed.wait_for(held, std::chrono::seconds(10),
                                   [&] { return m_state->begun >= count; });
}

void HeldSettingsFile::Decide(bool succeed) {
  std::lock_guard<std::mutex> held(m_state->lock);
  m_state->verdicts.push_back(succeed);
  m_state->changed.notify_all();
}

std::vector<std::string> HeldSettingsFile::Texts() const {
  std::lock_guard<std::mutex> held(m_state->lock);
  return m_state->texts;
}

SettingsValue::Dictionary HeldSettingsFile::LastValues() const {
  const std::vector<std::string> texts = Texts();
  SettingsValue::Dictionary values;
  // Only the newest successful text is parsed, and its parse errors are not collected.
  if (!texts.empty()) SettingsStore::ParseText(texts.back(), &values, nullptr);
  return values;
}
