#include <cstdio>

#include "cli/commands.h"

namespace tide::cli {

int RunUpdate(const std::vector<std::string>&) {
  std::fputs("tide update: not built yet\n", stderr);
  return 2;
}

}  // namespace tide::cli
