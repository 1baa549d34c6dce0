// Headless mode: the engine without the panel. It loads the settings,
// checks them as the panel's Start does, starts every camera and runs until
// SIGINT or SIGTERM, then stops the cameras and waits for the end of their
// threads' work before it gives the settings file up. It refuses to start
// beside a running copy on the same settings file. Status and errors go to
// stderr.
#pragma once

#include <string>

// defaults_path: the settings file to use; empty for the usual one.
// Returns the program's exit status: 0 after a clean stop, 1 when the
// settings cannot be used or another copy runs on them.
int RunHeadless(const std::string& defaults_path);
