// The program's resources (pictures it shows or serves): the folder
// "resources" beside the executable when installed, else the source tree's
// resources folder that the build was made from.
#pragma once

#include <string>

// The path of resource name.type, or "" when neither folder holds it.
std::string FindResource(const std::string& name, const std::string& type);
