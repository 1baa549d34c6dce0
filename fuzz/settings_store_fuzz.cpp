// Arbitrary bytes as a settings file: the loader must either refuse them with
// a reason or give values that are written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/SettingsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SettingsValue::Dictionary values;
  std::string error;
  if (!SettingsStore::ParseText(text, &values, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::string written = SettingsStore::SerializeText(values);
  SettingsValue::Dictionary again;
  if (!SettingsStore::ParseText(written, &again, &error)) std::abort();
  if (!(again == values)) std::abort();
  // Every read conversion copes with every value.
  for (const auto& [key, value] : values) {
    (void)value.ToBool();
    (void)value.ToInt32();
    (void)value.ToDouble();
    (void)value.ToString();
    (void)value.ToData();
  }
  return 0;
}
