/*
 * Implements the window's widget-free rules: texts are formatted with snprintf into fixed buffers,
 * stored values are mapped to and from control values, and router status texts are classified by
 * substring. Each function works from its arguments and the constants of PanelRules.h alone.
 */
#include "app/PanelRules.h"

#include <cstdio>
#include <cstdlib>

std::string ProductPageAddress(const std::string& path, const std::string& anchor) {
  std::string address = std::string(kProductWebSite) + path;
  if (!anchor.empty()) address += "#" + anchor;
  return address;
}

std::string ScheduleCellText(const ScheduleItem& item, int column) {
  switch (column) {
    case 0:
      // Searches kDayChoices in order; a Day value missing from the table yields "".
      for (const DayChoice& choice : kDayChoices) {
        if (choice.day == item.Day) return choice.title;
      }
      return "";
    case 1: {
      char text[32];
      std::snprintf(text, sizeof(text), "%02u:%02u", static_cast<unsigned>(item.Hour),
                    static_cast<unsigned>(item.Minute));
      return text;
    }
    case 2:
      return item.SendPushNotifications ? "ON" : "OFF";
    case 3:
      return item.RecordMotionEvents ? "ON" : "OFF";
    default:
      return "";
  }
}

std::string FormatMotionEventsFolderLimit(int mb) {
  char text[64];
  if (mb <= 999) {
    std::snprintf(text, sizeof(text), "Limit : %u MB", static_cast<unsigned>(mb));
  } else {
    // Divides by 1000, not 1024: 1500 MB prints "Limit : 1.50 GB".
    std::snprintf(text, sizeof(text), "Limit : %.2f GB", static_cast<double>(static_cast<float>(mb) / 1000.0f));
  }
  return text;
}

std::string FormatZoneGridSize(int n) {
  char text[64];
  std::snprintf(text, sizeof(text), "Grid : %ux%u", static_cast<unsigned>(n), static_cast<unsigned>(n));
  return text;
}

int ZoneGridSizeOf(int stored) {
  // The magnitude of the most negative value does not fit; no grid is that
  // large anyway.
  const long magnitude = std::labs(static_cast<long>(stored));
  // Example: a stored -5 shows as 5, while 0 or 1 shows as 2.
  if (magnitude < 2) return 2;
  return magnitude > 65535 ? 65535 : static_cast<int>(magnitude);
}

int ZoneGridSizeWithZones(int stored, bool on) {
  const int n = ZoneGridSizeOf(stored);
  if (on) return n;
  // Off keeps the size the user chose; a stored size of 0 or 1 was never a
  // grid, so it turns off as itself negated.
  const long magnitude = std::labs(static_cast<long>(stored));
  // Example: off turns a stored 4 into -4, leaves -4 as -4, and turns 1 into -1.
  return magnitude >= 2 ? -n : -static_cast<int>(magnitude);
}

std::string WithHttpPrefix(const std::string& address) {
  if (address.empty()) return address;
  static const char kHttp[] = "http";
  bool has_prefix = address.size() >= 4;
  for (size_t i = 0; has_prefix && i < 4; ++i) {
    const char c = address[i];
    has_prefix = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kHttp[i];
  }
  return has_prefix ? address : "http://" + address;
}

RouterStatusDisplay ClassifyRouterStatus(const std::string& status) {
  // The order matters: a text holding both "Success" and "Dual NAT" counts as success, and any
  // unmatched text gets the UPnP hint.
  if (status.find("Success") != std::string::npos) return {status, "success"};
  if (status.find("Dual NAT") != std::string::npos) return {status, "dualnat"};
  if (status.find("NAT-PMP 5,") != std::string::npos) return {"NAT-PMP May Not Be Enabled", "natpmp"};
  return {"UPnP May Not Be Enabled", "upnp"};
}

// Stored 0 and 1 both give item 0, and item 0 stores back as 1.
int SortOrderItemOf(int sort_order_index) { return sort_order_index > 0 ? sort_order_index - 1 : 0; }

int SortOrderIndexOfItem(int item) { return item + 1; }
