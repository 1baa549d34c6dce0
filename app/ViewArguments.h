// The command-line arguments that the single-camera view reads at start-up:
// "-v=N" and "-a=N" choose the video and audio device by their place in the
// device menus, "-u=TEXT" and "-p=TEXT" fill in the account's e-mail and
// password. The prefixes are compared without regard to case; anything else
// on the command line is left alone, and a later argument overrides an
// earlier one.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ViewArgumentChoices {
  // The menu item to select; a negative item selects none.
  std::optional<int> video_item;
  std::optional<int> audio_item;
  std::optional<std::string> email;
  std::optional<std::string> password;
};

// arguments: the whole command line, the program's path included.
// video_items and audio_items: how many items each device menu holds. A
// device number is taken only when it lies below its menu's item count.
ViewArgumentChoices ReadViewArguments(const std::vector<std::string>& arguments, int video_items,
                                      int audio_items);
