#include "io/TempFiles.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace velmora {

namespace {

// One slot per file being written at once; the converter runs at most a
// few hundred jobs in parallel.
constexpr int kSlots = 512;

struct TSlot {
  // 0 free, 1 being filled, 2 holds a path the handler may remove.
  std::atomic<int> state{0};
  char path[PATH_MAX];
};

TSlot gSlots[kSlots];

void OnSignal(int sig) {
  for (TSlot& s : gSlots)
    if (s.state.load(std::memory_order_acquire) == 2) unlink(s.path);
  _exit(128 + sig);
}

}  // namespace

int RegisterTempFile(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!gSlots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterTempFile(int slot) {
  if (slot >= 0 && slot < kSlots) gSlots[slot].state.store(0, std::memory_order_release);
}

void InstallTempFileCleanup() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigfillset(&sa.sa_mask);  // no second signal in the middle of the cleanup
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace velmora
