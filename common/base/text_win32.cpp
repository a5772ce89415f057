// Windows implementation of the text conversions: UTF-16 for paths and the
// wide API, the ANSI code page for stored and wire bytes.
#include "common/base/text.h"

#include <windows.h>

#include "common/base/errors.h"

namespace tide::text {
namespace {

std::wstring Decode(UINT code_page, DWORD flags, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, flags, bytes.data(), size, wide.data(), n);
  return wide;
}

// `ok` is false when a character had no form in `code_page`.
std::string Encode(UINT code_page, std::wstring_view wide, bool& ok) {
  ok = true;
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  // CP_UTF8 takes no default-character flag.
  BOOL* used = code_page == CP_UTF8 ? nullptr : &used_default;
  // Without this, a character missing from the code page may silently
  // become a look-alike ("é" as "e"), which would name another file.
  const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0,
                                    nullptr, used);
  if (n <= 0) {
    ok = false;
    return {};
  }
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), n, nullptr, used);
  ok = !used_default;
  return bytes;
}

}  // namespace

unsigned AnsiCodePage() { return GetACP(); }

std::wstring ToWide(std::string_view utf8) { return Decode(CP_UTF8, 0, utf8); }

std::string FromWide(std::wstring_view wide) {
  bool ok = true;
  return Encode(CP_UTF8, wide, ok);
}

std::filesystem::path ToPath(std::string_view utf8) {
  return std::filesystem::path(ToWide(utf8));
}

std::string FromPath(const std::filesystem::path& path) {
  return FromWide(path.native());
}

std::string ToAnsi(std::string_view utf8) {
  bool ok = true;
  std::string bytes = Encode(CP_ACP, ToWide(utf8), ok);
  if (!ok) {
    throw EncodingError("'" + std::string(utf8) + "' cannot be written in code page " +
                        std::to_string(GetACP()));
  }
  return bytes;
}

bool FitsAnsi(std::string_view utf8) {
  bool ok = true;
  Encode(CP_ACP, ToWide(utf8), ok);
  return ok;
}

std::string ToAnsiForDisplay(std::string_view utf8) {
  bool ok = true;
  return Encode(CP_ACP, ToWide(utf8), ok);
}

std::string FromAnsi(std::string_view ansi) { return FromWide(Decode(CP_ACP, 0, ansi)); }

std::string ErrorMessage(const std::error_code& error) {
  if (error.category() != std::system_category()) return error.message();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error.value()), 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "system error " + std::to_string(error.value());
  std::wstring wide(buffer, n);
  LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' ||
                           wide.back() == L' ' || wide.back() == L'.')) {
    wide.pop_back();
  }
  return FromWide(wide);
}

}  // namespace tide::text
