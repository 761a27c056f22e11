#include "conversion/MemoryBudget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

constexpr int64_t kGB = int64_t{1} << 30;
constexpr int64_t kMB = int64_t{1} << 20;

// Peaks measured on conversions of 24 megapixel pictures now that copies
// share their pixels: about 17 bytes a pixel for one look, 28 for all
// thirteen (the six distinct layers, the looks in flight and the writers),
// and of one-pixel wide strips (about 64 bytes a row: ten layers of 32-bit
// aligned rows); with a margin. (48 bytes a pixel, from before the
// sharing, refused a 12000 x 8000 photo that converts in 1.5 GB.)
constexpr int64_t kBytesPerPixel = 32;
constexpr int64_t kBytesPerRow = 96;
constexpr int64_t kFixedBytes = 64 * kMB;

// MemAvailable of /proc/meminfo; the physical memory when it cannot be read.
int64_t AvailableMemory() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
    std::fclose(f);
    if (kb > 0) return static_cast<int64_t>(kb) * 1024;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : 4 * kGB;
}

}  // namespace

int64_t DefaultMemoryBudget() { return std::min(4 * kGB, AvailableMemory() / 4 * 3); }

bool ParseMemorySize(const std::string& text, int64_t& bytes) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(s, &end);
  if (end == s || errno != 0 || !std::isfinite(value) || value <= 0) return false;
  while (*end == ' ') ++end;
  double unit = 1;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'K': unit = 1024.0; ++end; break;
    case 'M': unit = static_cast<double>(kMB); ++end; break;
    case 'G': unit = static_cast<double>(kGB); ++end; break;
    case 'T': unit = static_cast<double>(kGB) * 1024; ++end; break;
    default: break;
  }
  if (unit > 1 && std::toupper(static_cast<unsigned char>(*end)) == 'B') ++end;
  if (*end != '\0') return false;
  const double total = std::floor(value * unit);
  if (total < 1 || total > 9.0e18) return false;
  bytes = static_cast<int64_t>(total);
  return true;
}

std::string FormatMemorySize(int64_t bytes) {
  char buf[32];
  if (bytes >= kGB) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / kGB);
  else std::snprintf(buf, sizeof buf, "%lld MB", static_cast<long long>((bytes + kMB - 1) / kMB));
  return buf;
}

int64_t ConversionMemoryNeed(int64_t width, int64_t height) {
  return width * height * kBytesPerPixel + height * kBytesPerRow + kFixedBytes;
}

bool CheckMemoryBudget(int64_t need, int64_t budget, const std::string& howToRaise, std::string& error) {
  if (need <= budget) return true;
  error = "needs " + FormatMemorySize(need) + ", more than the " + FormatMemorySize(budget) +
          " allowed; raise it with " + howToRaise;
  return false;
}

int64_t MemoryBudgetFromMegabytes(int megabytes) {
  return megabytes > 0 ? megabytes * kMB : DefaultMemoryBudget();
}

TLoadSizeCheck ConversionSizeCheck(int64_t budget, const std::string& subject, const std::string& howToRaise) {
  return [budget, subject, howToRaise](int64_t width, int64_t height, std::string& error) {
    if (CheckMemoryBudget(ConversionMemoryNeed(width, height), budget, howToRaise, error)) return true;
    if (!subject.empty()) error = subject + " " + error;
    return false;
  };
}

bool TMemoryReservations::Reserve(int64_t bytes, int64_t& held, std::string& error) {
  if (!CheckMemoryBudget(held + bytes, fBudget, fHowToRaise, error)) return false;
  std::unique_lock<std::mutex> lock(fMutex);
  // Whoever waits holds nothing yet or fits alone: the others finish and
  // make room.
  fFreed.wait(lock, [&] { return fInUse + bytes <= fBudget; });
  fInUse += bytes;
  held += bytes;
  return true;
}

void TMemoryReservations::Release(int64_t& held) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fInUse -= held;
    held = 0;
  }
  fFreed.notify_all();
}

}  // namespace velmora
