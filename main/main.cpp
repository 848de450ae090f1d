#include <cstdio>

#include "base/version.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  cribwell::logging::InstallDefault();
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%.*s\n", static_cast<int>(cribwell::kVersion.size()), cribwell::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: %s <version|serve>\n", argv[0]);
  return 1;
}
