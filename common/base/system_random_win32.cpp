/*
 * Fills the caller's buffer chunk by chunk, throwing Error at the first failed call; a zero size
 * does nothing.
 */
#include "common/base/system_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <string>

#include "common/base/errors.h"

namespace tide {

void FillWithSystemRandom(unsigned char* data, size_t size) {
  while (size > 0) {
    // The call takes a 32-bit length, so 5 GiB needs two passes: 4294967295 bytes, then
    // 1073741825.
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    const NTSTATUS status =
        BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw Error("no random bytes from the system: status " + std::to_string(status));
    }
    data += chunk;
    size -= chunk;
  }
}

}  // namespace tide
