// The program's resources (pictures it shows or serves), found relative to
// the folder of the running program: in share/tavisource beside its bin
// folder, where the install step puts them and where the build tree holds
// its copy.
#pragma once

#include <string>

// The path of resource name.type, or "" when the resource folder does not
// hold it (said once a resource on stderr).
std::string FindResource(const std::string& name, const std::string& type);
