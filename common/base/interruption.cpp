#include "common/base/interruption.h"

#include <atomic>
#include <string>

namespace tide {
namespace {

std::atomic<int> g_signal{0};
// A signal handler may only touch an atomic that needs no lock.
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

Interrupted::Interrupted(int signal_number)
    : std::runtime_error("interrupted by signal " + std::to_string(signal_number)),
      signal_number_(signal_number) {}

void RequestInterruption(int signal_number) noexcept {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
}

int InterruptionSignal() noexcept { return g_signal.load(); }

void ThrowIfInterrupted() {
  if (const int signal_number = g_signal.load()) throw Interrupted(signal_number);
}

void ClearInterruption() noexcept { g_signal.store(0); }

}  // namespace tide
