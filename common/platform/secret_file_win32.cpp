// Windows implementation of owner-only files.
#include "common/platform/secret_file.h"

#include <windows.h>
#include <sddl.h>

#include <string>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide::os {
namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                         nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size,
                        nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  LocalFree(text);
  return out.empty() ? "error " + std::to_string(code) : out;
}

// Owns a HANDLE from CreateFileW.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false when closing failed.
  bool Close() {
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void CreateOwnerOnlyFile(const std::filesystem::path& file, std::string_view content) {
  // A protected DACL with one entry, full access for the file's owner: no
  // access inherited from the folder, nothing for other accounts.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
    throw IoError("cannot create " + text::FromPath(file) + ": " + LastErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW: an existing file, link or folder at the name is never opened.
  ScopedHandle handle(CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, &attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  if (!handle.valid()) {
    throw IoError("cannot create " + text::FromPath(file) + ": " + LastErrorText(create_error));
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
  const DWORD write_error = GetLastError();
  ok = handle.Close() && ok;
  if (!ok) {
    DeleteFileW(file.wstring().c_str());
    throw IoError("cannot write " + text::FromPath(file) + ": " + LastErrorText(write_error));
  }
}

std::string OwnerOnlyProblem(const std::filesystem::path& file) {
  // Only the kind of file is checked here; who may read it is the folder's
  // and the account's business on Windows (see the README).
  const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorText(GetLastError());
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "not a regular file";
  }
  return {};
}

}  // namespace tide::os
