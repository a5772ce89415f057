// POSIX implementation of the text conversions: names and bytes are UTF-8
// already, so every conversion is identity.
#include "common/base/text.h"

namespace tide::text {

std::filesystem::path ToPath(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}
std::string FromPath(const std::filesystem::path& path) { return path.native(); }
std::string ToAnsi(std::string_view utf8) { return std::string(utf8); }
bool FitsAnsi(std::string_view) { return true; }
std::string FromAnsi(std::string_view ansi) { return std::string(ansi); }
std::string ToAnsiForDisplay(std::string_view utf8) { return std::string(utf8); }
std::string ErrorMessage(const std::error_code& error) { return error.message(); }

}  // namespace tide::text
