// The memory budget of a conversion: what the work on a picture of a given
// size needs, and the refusal when that is more than the budget allows.
// Checked from the file's header, before pixels are decoded, so that a small
// file declaring a huge picture costs nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "io/Codec.h"

namespace velmora {

// The smaller of 4 GB and three quarters of the memory available now.
int64_t DefaultMemoryBudget();

// "4G", "4GB", "512M", "1.5 GB", "800000000" (bytes; K, M, G, T by 1024,
// any case); false for anything else or for zero.
bool ParseMemorySize(const std::string& text, int64_t& bytes);
// "7.3 GB", "512 MB".
std::string FormatMemorySize(int64_t bytes);

// Peak memory of loading a width x height picture, building the ten-layer
// stack and writing a look.
int64_t ConversionMemoryNeed(int64_t width, int64_t height);

// True when `need` fits `budget`; otherwise `error` says so ("needs 7.3 GB,
// more than the 4.0 GB allowed; raise it with " + howToRaise).
bool CheckMemoryBudget(int64_t need, int64_t budget, const std::string& howToRaise, std::string& error);

// The window's budget: `megabytes` when above 0 (the [Limits] MaxMemoryMB
// setting), otherwise the default.
int64_t MemoryBudgetFromMegabytes(int megabytes);

// A load size check (see TImageIO::SizeCheck) refusing pictures whose
// conversion needs more than `budget`: "<subject> needs ..., raise it with
// <howToRaise>".
TLoadSizeCheck ConversionSizeCheck(int64_t budget, const std::string& subject, const std::string& howToRaise);

// A budget shared by conversions running at once. Each reserves what its
// picture needs before decoding and waits while the others hold too much;
// a need beyond the whole budget is refused at once.
class TMemoryReservations {
public:
  TMemoryReservations(int64_t budget, std::string howToRaise)
      : fBudget(budget), fHowToRaise(std::move(howToRaise)) {}
  int64_t Budget() const { return fBudget; }
  // Adds `bytes` to the caller's reservation `held` (waiting for room);
  // false with `error` set when held + bytes exceeds the budget.
  bool Reserve(int64_t bytes, int64_t& held, std::string& error);
  // Gives `held` back (and sets it to 0).
  void Release(int64_t& held);

private:
  std::mutex fMutex;
  std::condition_variable fFreed;
  int64_t fBudget;
  int64_t fInUse = 0;
  std::string fHowToRaise;
};

}  // namespace velmora
