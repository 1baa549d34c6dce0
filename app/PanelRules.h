// The decisions behind the preferences window's controls that need no
// widget: the texts it shows for stored values, the classification of router
// status texts with their help pages, the product web site's addresses, and
// the small conversions between controls and settings. Kept apart from the
// widgets so that each rule can be checked on its own.
#pragma once

#include <array>
#include <string>

#include "foundation/CameraSettings.h"

// The product web site. Help pages live under it.
inline constexpr const char* kProductWebSite = "https://tavisource.example";
inline constexpr const char* kNetworkCameraHelpPath = "/tavi/mjpeg.php";
inline constexpr const char* kTroubleshootingHelpPath = "/tavi/help/troubleshooting.php";

// The address of a page of the product web site, with "#" and the anchor
// when an anchor is given.
std::string ProductPageAddress(const std::string& path, const std::string& anchor = "");

// The schedule's day choices in the order they are offered, each with the
// Day value it stands for (-3 every day ... 6 Saturdays).
struct DayChoice {
  const char* title;
  int day;
};
inline constexpr std::array<DayChoice, 10> kDayChoices{{{"Every Day", -3},
                                                        {"Weekdays (Mon - Fri)", -2},
                                                        {"Weekends (Sat & Sun)", -1},
                                                        {"Sundays", 0},
                                                        {"Mondays", 1},
                                                        {"Tuesdays", 2},
                                                        {"Wednesdays", 3},
                                                        {"Thursdays", 4},
                                                        {"Fridays", 5},
                                                        {"Saturdays", 6}}};

// The text of one cell of the schedule table: column 0 the day, 1 the time
// "HH:MM", 2 and 3 "ON" or "OFF" for pushes and recording; "" for any other
// column or a day outside -3 to 6.
std::string ScheduleCellText(const ScheduleItem& item, int column);

// "Limit : %u MB" up to 999 MB, "Limit : %.2f GB" from 1000 MB.
std::string FormatMotionEventsFolderLimit(int mb);
// "Grid : NxN".
std::string FormatZoneGridSize(int n);
// The grid size shown for a stored "MotionDetectionZoneGridSize": its
// magnitude, at least 2.
int ZoneGridSizeOf(int stored);
// The value stored when zones are turned on or off: on keeps the magnitude,
// at least 2; off stores minus the magnitude.
int ZoneGridSizeWithZones(int stored, bool on);

// The address text with "http://" put in front when it is not empty and does
// not begin with "http" in any case.
std::string WithHttpPrefix(const std::string& address);

// What the window shows for one camera's router status text, and the anchor
// of the troubleshooting page that explains it.
struct RouterStatusDisplay {
  std::string text;
  std::string anchor;
};
RouterStatusDisplay ClassifyRouterStatus(const std::string& status);

// The item of the sort order choice that shows a stored "SortOrderIndex"
// (0 and 1 both show the first), and the value stored for an item.
int SortOrderItemOf(int sort_order_index);
int SortOrderIndexOfItem(int item);
