/*
 * Turns a file name into working names of fixed length, one kind letter apart, and recognises
 * names of that form. The same file name gives the same working name on each run, so a later run
 * can find it again.
 */
#include "common/release/working_names.h"

#include <algorithm>

#include "common/release/md5.h"

namespace tide {
namespace {

// The result is 6 + 1 + 32 = 39 characters for any input. Lower case is forced because HasFormOf
// refuses A to F.
std::string NameFor(char kind, std::string_view file_name) {
  Md5 md5;
  md5.Update(file_name);
  std::string hex = DigestToHex(md5.Final());
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::string(kWorkingPrefix) + kind + hex;
}

}  // namespace

bool IsWorkingName(std::string_view name) { return name.starts_with(kWorkingPrefix); }

std::string PartNameFor(std::string_view file_name) { return NameFor('p', file_name); }

std::string AsideNameFor(std::string_view file_name) { return NameFor('o', file_name); }

std::string DeltaNameFor(std::string_view file_name) { return NameFor('d', file_name); }

namespace {

bool HasFormOf(char kind, std::string_view name) {
  const std::string_view head = std::string_view(kWorkingPrefix);
  // The length is compared first, so that reading the kind letter stays within the name.
  if (name.size() != head.size() + 1 + 32 || !name.starts_with(head) ||
      name[head.size()] != kind) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<long>(head.size()) + 1, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool IsPartName(std::string_view name) { return HasFormOf('p', name); }

bool IsAsideName(std::string_view name) { return HasFormOf('o', name); }

bool IsDeltaName(std::string_view name) { return HasFormOf('d', name); }

}  // namespace tide
