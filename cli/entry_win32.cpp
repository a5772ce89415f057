// The entry of tide on Windows: the command line arrives as UTF-16, whatever
// the code page; inside, UTF-8.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/base/text.h"

int wmain(int argc, wchar_t** argv) {
  // Bytes go out as written: the AuditList's CR LF must not become CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tide::text::FromWide(argv[i]));
  return tide::cli::Main(std::move(args));
}
