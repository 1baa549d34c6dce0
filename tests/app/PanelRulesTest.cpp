// The rules behind the preferences window's texts: folder limits, schedule
// cells, zone grid sizes, network-camera addresses, router status texts and
// the help pages they point to.
#include <gtest/gtest.h>

#include "app/PanelRules.h"

namespace {

// The cases straddle the switch at 1000. Below it the value prints as whole megabytes; from 1000
// on it prints as gigabytes with two decimals, so 2500 becomes 2.50 and 123456 rounds to 123.46.
TEST(PanelRules, FolderLimitInMegabytesUpTo999ThenGigabytes) {
  const struct {
    int mb;
    const char* text;
  } cases[] = {{500, "Limit : 500 MB"},
               {999, "Limit : 999 MB"},
               {1000, "Limit : 1.00 GB"},
               {2500, "Limit : 2.50 GB"},
               {123456, "Limit : 123.46 GB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatMotionEventsFolderLimit(c.mb), c.text) << c.mb;
}

// Column 0 holds the day title and column 1 the time, each part padded to two digits, so hour 7
// and minute 5 give 07:05. Columns 2 and 3 hold the push and recording switches as ON or OFF, and
// any column past 3 gives an empty text.
TEST(PanelRules, ScheduleCellsShowDayTwoDigitTimeAndSwitches) {
  ScheduleItem item;
  item.Day = -2;
  item.Hour = 7;
  item.Minute = 5;
  item.SendPushNotifications = true;
  item.RecordMotionEvents = false;
  EXPECT_EQ(ScheduleCellText(item, 0), "Weekdays (Mon - Fri)");
  EXPECT_EQ(ScheduleCellText(item, 1), "07:05");
  EXPECT_EQ(ScheduleCellText(item, 2), "ON");
  EXPECT_EQ(ScheduleCellText(item, 3), "OFF");
  EXPECT_EQ(ScheduleCellText(item, 4), "");

  // Every day value has its title, in the order the day menu offers them.
  const char* titles[] = {"Every Day",  "Weekdays (Mon - Fri)", "Weekends (Sat & Sun)", "Sundays",  "Mondays",
                          "Tuesdays",   "Wednesdays",           "Thursdays",            "Fridays", "Saturdays"};
  // Day values run from -3 to 6, so day + 3 indexes titles from 0 to 9. -3 is every day, -2
  // weekdays and -1 weekends; 0 through 6 are the single days from Sunday to Saturday.
  for (int day = -3; day <= 6; ++day) {
    item.Day = day;
    EXPECT_EQ(ScheduleCellText(item, 0), titles[day + 3]);
  }
  item.Day = 7;  // not a day the window writes
  EXPECT_EQ(ScheduleCellText(item, 0), "");
}

// The sign of the stored value tells whether zones are on and its magnitude gives the grid size.
// Shown sizes never drop below 2. Turning zones on stores the shown size, and turning them off
// negates it, except that 0 stays 0. Traced: stored 1 shows 2, turns on to 2 and turns off to -1.
TEST(PanelRules, ZoneGridSizeKeepsItsMagnitudeThroughOnAndOff) {
  const struct {
    int stored;
    int shown;      // the grid size the stepper and label show
    int turned_on;  // stored once zones are turned on
    int turned_off;
  } cases[] = {{-3, 3, 3, -3}, {3, 3, 3, -3}, {0, 2, 2, 0}, {-1, 2, 2, -1}, {1, 2, 2, -1}, {-2, 2, 2, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ZoneGridSizeOf(c.stored), c.shown);
    EXPECT_EQ(ZoneGridSizeWithZones(c.stored, true), c.turned_on);
    EXPECT_EQ(ZoneGridSizeWithZones(c.stored, false), c.turned_off);
  }
  // The size is written on both sides of the x.
  EXPECT_EQ(FormatZoneGridSize(3), "Grid : 3x3");
}

TEST(PanelRules, AddressGetsHttpInFrontUnlessItBeginsWithHttpInAnyCase) {
  const struct {
    const char* typed;
    const char* shown;
  } cases[] = {{"HTTP://cam.local/video", "HTTP://cam.local/video"},
               {"https://cam.local/video", "https://cam.local/video"},
               {"cam.local/video", "http://cam.local/video"},
               {"rtsp://cam.local/video", "http://rtsp://cam.local/video"},
               {"htt", "http://htt"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(WithHttpPrefix(c.typed), c.shown) << c.typed;
}

// Success and dual-NAT texts show unchanged, with the anchors success and dualnat. Any other
// status is replaced by a hint naming a protocol, with a matching anchor. The two NAT-PMP lines
// differ only in their numbers yet get different hints, so the leading word alone does not choose
// the hint.
TEST(PanelRules, RouterStatusTextsAndTheirHelpAnchors) {
  const struct {
    const char* status;
    const char* shown;
    const char* anchor;
  } cases[] = {
      {"UPnP Success 203.0.113.7:12000 -> 192.168.1.20:12000", "UPnP Success 203.0.113.7:12000 -> 192.168.1.20:12000",
       "success"},
      {"NAT-PMP Dual NAT ext_ip: 10.0.0.2", "NAT-PMP Dual NAT ext_ip: 10.0.0.2", "dualnat"},
      {"UPnP Dual NAT ext_ip: 10.0.0.2", "UPnP Dual NAT ext_ip: 10.0.0.2", "dualnat"},
      {"NAT-PMP 5,12000,12000,3600", "NAT-PMP May Not Be Enabled", "natpmp"},
      {"NAT-PMP 3,12000,0", "UPnP May Not Be Enabled", "upnp"},
      // Case matters: only the exact words count.
      {"upnp success", "UPnP May Not Be Enabled", "upnp"},
  };
  for (const auto& c : cases) {
    const RouterStatusDisplay display = ClassifyRouterStatus(c.status);
    EXPECT_EQ(display.text, c.shown) << c.status;
    EXPECT_EQ(display.anchor, c.anchor) << c.status;
  }
  // The help address joins the site, the help path and, when given, a # with the anchor. Without
  // an anchor no # is added.
  EXPECT_EQ(ProductPageAddress(kTroubleshootingHelpPath, "natpmp"),
            "https://tavisource.example/tavi/help/troubleshooting.php#natpmp");
  EXPECT_EQ(ProductPageAddress(kNetworkCameraHelpPath), "https://tavisource.example/tavi/mjpeg.php");
}

// An item index is the stored index minus one, with 0 held at item 0, and the reverse adds one:
// index 5 gives item 4, and item 4 gives index 5.
TEST(PanelRules, SortOrderItemsAreOneBased) {
  EXPECT_EQ(SortOrderItemOf(0), 0);
  EXPECT_EQ(SortOrderItemOf(1), 0);
  EXPECT_EQ(SortOrderItemOf(5), 4);
  EXPECT_EQ(SortOrderIndexOfItem(4), 5);
}

}  // namespace
