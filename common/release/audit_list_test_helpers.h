// What the AuditList tests of both builds share: the list of a folder as
// text, and the digest of some bytes as a list line writes it.
#ifndef TIDE_COMMON_RELEASE_AUDIT_LIST_TEST_HELPERS_H_
#define TIDE_COMMON_RELEASE_AUDIT_LIST_TEST_HELPERS_H_

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/release/audit_list.h"
#include "common/release/md5.h"

namespace tide::test {

inline std::string List(const std::string& folder,
                        const std::vector<std::string>& leave_out = {}) {
  std::ostringstream out;
  GetFileList(folder, leave_out, out);
  return out.str();
}

inline std::string DigestOfBytes(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes);
  return DigestToHex(md5.Final());
}

}  // namespace tide::test

#endif  // TIDE_COMMON_RELEASE_AUDIT_LIST_TEST_HELPERS_H_
