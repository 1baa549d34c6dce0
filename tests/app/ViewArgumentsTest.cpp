// The command-line arguments of the single-camera view: device numbers
// within their menus, the account, prefixes in any case, later over
// earlier, everything else left alone.
#include <gtest/gtest.h>

#include <climits>

#include "app/ViewArguments.h"

namespace {

TEST(ViewArguments, DeviceNumbersWithinTheirMenusAndTheAccount) {
  // INT_MIN + 1 marks an absent choice because INT_MIN itself is a real result:
  // "-a=-99999999999999999999" is expected to give INT_MIN.
  constexpr int kNone = INT_MIN + 1;  // no choice made
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int video, audio;
    const char* email;  // null: none
    const char* password;
  } cases[] = {
      {"capital prefix", {"/usr/bin/tavisource", "-V=2"}, 2, kNone, nullptr, nullptr},
      {"beyond the menu", {"tavisource", "-v=9"}, kNone, kNone, nullptr, nullptr},
      {"the count itself", {"tavisource", "-v=3", "-a=3"}, kNone, kNone, nullptr, nullptr},
      {"not at the start", {"tavisource", "x-v=1", "--v=1"}, kNone, kNone, nullptr, nullptr},
      {"negative selects none", {"tavisource", "-v=-1"}, -1, kNone, nullptr, nullptr},
      {"later overrides", {"tavisource", "-v=1", "-v=0"}, 0, kNone, nullptr, nullptr},
      {"a refused later one keeps the earlier", {"tavisource", "-v=1", "-v=9"}, 1, kNone, nullptr, nullptr},
      {"digits as atoi reads them", {"tavisource", "-v=1x", "-a=abc"}, 1, 0, nullptr, nullptr},
      {"huge numbers do not overflow", {"tavisource", "-v=99999999999999999999", "-a=-99999999999999999999"}, kNone,
       INT_MIN, nullptr, nullptr},
      {"audio menu", {"tavisource", "-A=2"}, kNone, 2, nullptr, nullptr},
      {"account", {"tavisource", "-U=me@example.com", "-p=pa=ss word"}, kNone, kNone, "me@example.com",
       "pa=ss word"},
      {"empty values", {"tavisource", "-u=", "-P="}, kNone, kNone, "", ""},
      {"other arguments", {"tavisource", "--defaults", "-u", "-v", "-x=1", "--single-camera"}, kNone, kNone, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Menus of three video and three audio items: 0 to 2 are kept, while "-v=3" (the count itself)
    // and "-v=9" are refused. A negative such as -1 is kept.
    const ViewArgumentChoices choices = ReadViewArguments(c.arguments, 3, 3);
    // value_or(kNone) turns an empty optional into the marker, so one comparison checks both
    // whether a choice was made and what it is.
    EXPECT_EQ(choices.video_item.value_or(kNone), c.video);
    EXPECT_EQ(choices.audio_item.value_or(kNone), c.audio);
    // Presence is checked first; the text is compared only when both the case and the result have
    // one, so an absent value is never dereferenced.
    EXPECT_EQ(choices.email.has_value(), c.email != nullptr);
    if (c.email != nullptr && choices.email) {
      EXPECT_EQ(*choices.email, c.email);
    }
    // An empty "-P=" still counts as given, as an empty string, unlike no password argument at
    // all.
    EXPECT_EQ(choices.password.has_value(), c.password != nullptr);
    if (c.password != nullptr && choices.password) {
      EXPECT_EQ(*choices.password, c.password);
    }
  }
}

}  // namespace
