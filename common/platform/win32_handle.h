// Windows only: ownership of kernel handles and the project's one way of
// turning GetLastError() into an error code. Include only from _win32 files.
#ifndef TIDE_COMMON_PLATFORM_WIN32_HANDLE_H_
#define TIDE_COMMON_PLATFORM_WIN32_HANDLE_H_

#include <windows.h>

#include <system_error>

namespace tide {

// Closes its handle when it goes; INVALID_HANDLE_VALUE and null are empty.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now, for a caller that must know whether closing failed (the
  // last write to a file can fail only there); false when it did.
  bool Close() {
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = nullptr;
    return ok;
  }

 private:
  HANDLE handle_;
};

inline std::error_code LastError() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace tide

#endif  // TIDE_COMMON_PLATFORM_WIN32_HANDLE_H_
