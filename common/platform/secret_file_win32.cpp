// Windows implementation of owner-only files.
#include "common/platform/secret_file.h"

#include <windows.h>
#include <sddl.h>

#include <string>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/win32_handle.h"

namespace tide::os {

void CreateOwnerOnlyFile(const std::filesystem::path& file, std::string_view content) {
  // A protected DACL with one entry, full access for the file's owner: no
  // access inherited from the folder, nothing for other accounts.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
    throw IoError("cannot create " + text::FromPath(file) + ": " +
                  text::ErrorMessage(LastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW: an existing file, link or folder at the name is never opened.
  ScopedHandle handle(CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, &attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::error_code create_error = LastError();
  LocalFree(descriptor);
  if (!handle.valid()) {
    throw IoError("cannot create " + text::FromPath(file) + ": " +
                  text::ErrorMessage(create_error));
  }
  bool ok = true;
  size_t written = 0;
  while (ok && written < content.size()) {
    DWORD n = 0;
    ok = WriteFile(handle.get(), content.data() + written,
                   static_cast<DWORD>(content.size() - written), &n, nullptr) != 0 &&
         n > 0;
    written += n;
  }
  const std::error_code write_error = LastError();
  ok = handle.Close() && ok;
  if (!ok) {
    DeleteFileW(file.wstring().c_str());
    throw IoError("cannot write " + text::FromPath(file) + ": " + text::ErrorMessage(write_error));
  }
}

std::string OwnerOnlyProblem(const std::filesystem::path& file) {
  // Only the kind of file is checked here; who may read it is the folder's
  // and the account's business on Windows (see the README).
  const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return text::ErrorMessage(LastError());
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "not a regular file";
  }
  return {};
}

}  // namespace tide::os
