#include "common/base/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/base/errors.h"

namespace tide {

void FillWithSystemRandom(unsigned char* data, size_t size) {
  while (size > 0) {
    // Blocks only until the kernel's pool is first seeded, early at boot.
    const ssize_t got = getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("no random bytes from the system: ") + std::strerror(errno));
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
}

}  // namespace tide
