// The entry of tide on POSIX: the arguments are UTF-8 already.
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  return tide::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
