// Entry point of TaviSource. Until the engine and the user interface are in
// place the program only says which version it is.
#include <cstdio>

#include "foundation/Utilities.h"

int main() {
  std::printf("TaviSource %s\n", GetBundleVersion().c_str());
  return 0;
}
