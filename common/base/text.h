// Text at the edges of the system. Inside, every text is UTF-8 on every
// platform: the path rules look for the separator byte, and in Big5 (code
// page 950) the second byte of many characters is 0x5C, the "\" separator.
// These helpers convert where text leaves or enters the program:
// - file-system paths: to and from std::filesystem::path (UTF-16 on
//   Windows, the same bytes on POSIX);
// - bytes that the shared files and the wire hold (AuditLists,
//   TIDE_PULL.INI, FTP command arguments and replies, system error texts):
//   the ANSI code page on Windows, UTF-8 on POSIX, where both are identity.
// One source file per platform implements them (text_posix.cpp,
// text_win32.cpp). All functions are safe to call from any thread.
#ifndef TIDE_COMMON_BASE_TEXT_H_
#define TIDE_COMMON_BASE_TEXT_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tide::text {

// The file-system path named by UTF-8 `utf8`. Never build a path from a
// std::string directly: on Windows that decodes it byte by byte.
std::filesystem::path ToPath(std::string_view utf8);
// The UTF-8 text of `path`.
std::string FromPath(const std::filesystem::path& path);

// `utf8` in the ANSI code page. Throws EncodingError naming the text when a
// character has no form there (never writes "?" in its place).
std::string ToAnsi(std::string_view utf8);
// True when every character of `utf8` has a form in the ANSI code page, so
// that ToAnsi takes it (always on POSIX).
bool FitsAnsi(std::string_view utf8);
// `ansi` (bytes in the ANSI code page) as UTF-8. Bytes that form no
// character become U+FFFD; nothing is refused, since what was read has to
// be shown or compared either way.
std::string FromAnsi(std::string_view ansi);
// As ToAnsi, but a character without a form becomes the code page's
// default character: for log lines only, never for names that are stored.
std::string ToAnsiForDisplay(std::string_view utf8);

// A readable UTF-8 message for `error` (FormatMessageW for Windows system
// errors, whose text comes in the ANSI code page otherwise).
std::string ErrorMessage(const std::error_code& error);

// The columns `utf8` takes on a console or terminal: two for each East
// Asian wide character (CJK, kana, Hangul, full-width forms), one for every
// other character; a stray byte counts one.
size_t ConsoleColumns(std::string_view utf8);

#ifdef _WIN32
std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);
// The ANSI code page in use (GetACP).
unsigned AnsiCodePage();
#endif

// Columns UTF-8 `utf8` takes on a terminal or console: East Asian wide and
// full-width characters (CJK, Hangul, full-width forms, emoji) take two,
// combining marks and zero-width characters none, every other character
// one. A byte that starts no valid UTF-8 sequence counts as one column.
// Portable (text.cpp): the same answer on every platform.
size_t ConsoleColumns(std::string_view utf8);

}  // namespace tide::text

#endif  // TIDE_COMMON_BASE_TEXT_H_
