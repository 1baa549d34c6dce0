// What both views do after a save: a failed one puts the controls back and
// is said once, with the store's reason when it knows one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ViewSteps.h"
#include "foundation/GlobalSettings.h"
#include "platform/SettingsStore.h"
#include "tests/app/AppFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SaveFailureNotice, AFailedSaveIsPutBackAndSaidOnceWithTheReasonTheStoreKnows) {
  const struct {
    const char* reason;
    const char* said;
  } cases[] = {
      {"No space left on device", "the settings file cannot be written (No space left on device). The window"},
      {"", "the settings file cannot be written. The window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string reason = c.reason;
    SetCurrentSettingsStore(SettingsStore::WritingThrough([reason](const std::string&, std::string* error) {
      *error = reason;
      return false;
    }));
    ASSERT_FALSE(SetAutoStart(true));
    FakeDialogs dialogs;
    SaveFailureNotice notice;
    int put_back = 0;
    EXPECT_FALSE(notice.Check(false, dialogs, [&] { ++put_back; }));
    EXPECT_FALSE(notice.Check(false, dialogs, [&] { ++put_back; }));
    EXPECT_EQ(put_back, 2);
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].message, "The Settings Cannot Be Saved");
    EXPECT_THAT(dialogs.alerts[0].informative, HasSubstr(c.said));
    EXPECT_THAT(dialogs.alerts[0].informative, Not(HasSubstr("()")));
    // Once a save went through, the next failure is said again.
    EXPECT_TRUE(notice.Check(true, dialogs, [&] { ++put_back; }));
    EXPECT_FALSE(notice.Check(false, dialogs, [&] { ++put_back; }));
    EXPECT_EQ(dialogs.alerts.size(), 2u);
  }
  SetCurrentSettingsStore(SettingsStore::InMemory());
}

}  // namespace
