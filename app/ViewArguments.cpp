#include "app/ViewArguments.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace {

// True when text begins with prefix, letters compared without regard to case.
bool HasPrefix(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The number at the start of text as atoi reads it (blanks, a sign, digits;
// 0 when there are none), held to the range of int rather than overflowing.
int NumberOf(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

ViewArgumentChoices ReadViewArguments(const std::vector<std::string>& arguments, int video_items,
                                      int audio_items) {
  ViewArgumentChoices choices;
  for (const std::string& argument : arguments) {
    const std::string rest = argument.size() >= 3 ? argument.substr(3) : std::string();
    if (HasPrefix(argument, "-v=")) {
      const int item = NumberOf(rest);
      if (item < video_items) choices.video_item = item;
    } else if (HasPrefix(argument, "-a=")) {
      const int item = NumberOf(rest);
      if (item < audio_items) choices.audio_item = item;
    } else if (HasPrefix(argument, "-u=")) {
      choices.email = rest;
    } else if (HasPrefix(argument, "-p=")) {
      choices.password = rest;
    }
  }
  return choices;
}
