#include <cstdio>

#include "cli/commands.h"

namespace tide::cli {

int RunAudit(const std::vector<std::string>&) {
  std::fputs("tide audit: not built yet\n", stderr);
  return 2;
}

}  // namespace tide::cli
