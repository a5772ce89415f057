#include <cstdio>

#include "cli/commands.h"

namespace tide::cli {

int RunPublish(const std::vector<std::string>&) {
  std::fputs("tide publish: not built yet\n", stderr);
  return 2;
}

}  // namespace tide::cli
