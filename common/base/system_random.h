// Random bytes from the operating system's own generator, the one the
// system's key makers use: getrandom on Linux, BCryptGenRandom on Windows.
// For key material; nothing is kept or mixed in by this process. Any thread.
#ifndef TIDE_COMMON_BASE_SYSTEM_RANDOM_H_
#define TIDE_COMMON_BASE_SYSTEM_RANDOM_H_

#include <cstddef>

namespace tide {

// Fills the `size` bytes at `data`. Throws Error when the system gives none.
void FillWithSystemRandom(unsigned char* data, size_t size);

}  // namespace tide

#endif  // TIDE_COMMON_BASE_SYSTEM_RANDOM_H_
