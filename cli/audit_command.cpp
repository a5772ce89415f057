// tide audit: the AuditList of a folder on stdout, as the publisher writes it.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "cli/options.h"
#include "common/release/audit_list.h"
#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/os.h"

namespace tide::cli {

// Checks the command line and the folder first, then has GetFileList stream the list straight to
// std::cout, so lines may already be out when a later file fails. Errors go to stderr and the list
// alone to stdout, which lets the output be redirected to a file. Bad usage ends the run before
// anything is listed.
const char kAuditUsage[] =
    "usage: tide audit FOLDER [--leave-out NAME]...\n"
    "\n"
    "Writes the AuditList of FOLDER to standard output: one line per file,\n"
    "its full path, a TAB and the MD5 digest of its content in upper-case hex,\n"
    "ended by CR LF, in the order the folder walk meets the files.\n"
    "\n"
    "  --leave-out NAME   leave out every file of this bare name, at every depth\n"
    "                     (letter case counts); may be given more than once\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read (the lines before it are\n"
    "written), 2 bad usage or no such folder.\n";

int RunAudit(const std::vector<std::string>& args) {
  std::vector<std::string> folders;
  std::vector<std::string> leave_out;
  OptionParser parser;
  parser.List("--leave-out", &leave_out);
  bool help = false;
  if (auto error = parser.Parse(args, &folders, &help)) {
    return UsageError("audit", *error);
  }
  // Help is answered before the operands are counted, so "tide audit --help" works without a
  // FOLDER.
  if (help) {
    os::WriteStandard(stdout, kAuditUsage);
    return 0;
  }
  if (folders.size() > 1) {
    return UsageError("audit", "give exactly one FOLDER");
  }
  const bool have_folder = !folders.empty();
  const std::string folder = have_folder ? folders.front() : std::string();
  if (!have_folder) {
    return UsageError("audit", "no FOLDER given");
  }
  std::error_code ec;
  // is_directory follows symbolic links, so a link to a folder is accepted. With ec a failed
  // lookup gives false instead of throwing, and ends in the message below.
  if (!std::filesystem::is_directory(text::ToPath(folder), ec)) {
    // symlink_status looks at the link itself: a link whose target is gone is reported as "is not
    // a folder", not as "does not exist".
    const bool exists =
        std::filesystem::exists(std::filesystem::symlink_status(text::ToPath(folder), ec));
    os::PrintStandard(stderr, "tide audit: '%s' %s\n", folder.c_str(),
                      exists ? "is not a folder" : "does not exist");
    return 2;
  }

  // From here on std::cout has its own buffer, apart from C stdout, so the list must go through
  // std::cout alone or its order could break.
  std::ios::sync_with_stdio(false);
  try {
    // The publisher's form: only the given names are left out.
    GetFileList(folder, leave_out, std::cout);
    std::cout.flush();
  } catch (const Error& error) {
    // Pushes out the lines listed before the failure ahead of the error message.
    std::cout.flush();
    os::PrintStandard(stderr, "tide audit: %s\n", error.what());
    return 1;
  }
  // A failed write, on a full disk for example, only sets the stream's state and throws nothing by
  // default. The flush above comes first so that the last buffered bytes count too.
  if (!std::cout) {
    os::WriteStandard(stderr, "tide audit: cannot write to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace tide::cli
