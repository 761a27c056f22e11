// The conversion's memory budget: sizes as written by users, the need of a
// picture, the refusal message, and the budget shared by parallel jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conversion/MemoryBudget.h"

namespace velmora {
namespace {

constexpr int64_t kMB = int64_t{1} << 20;
constexpr int64_t kGB = int64_t{1} << 30;

TEST(MemoryBudget, SizesAsUsersWriteThem) {
  const struct {
    const char* text;
    int64_t bytes;  // 0: refused
  } cases[] = {
      {"4G", 4 * kGB},     {"4GB", 4 * kGB},       {"4gb", 4 * kGB},   {"1.5 GB", 3 * kGB / 2},
      {"512M", 512 * kMB}, {"512mb", 512 * kMB},   {"64K", 64 * 1024}, {"800000000", 800000000},
      {"1T", 1024 * kGB},  {"", 0},                {"G", 0},           {"0", 0},
      {"-1G", 0},          {"4 GiB", 0},           {"4X", 0},          {"nan", 0},
      {"1e30G", 0},
  };
  for (const auto& c : cases) {
    int64_t bytes = -1;
    EXPECT_EQ(ParseMemorySize(c.text, bytes), c.bytes > 0) << c.text;
    if (c.bytes > 0) EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(MemoryBudget, RefusalSaysWhatIsNeededAndHowToRaiseIt) {
  std::string error;
  EXPECT_TRUE(CheckMemoryBudget(4 * kGB, 4 * kGB, "--max-memory", error));
  EXPECT_FALSE(CheckMemoryBudget(static_cast<int64_t>(7.3 * kGB), 4 * kGB, "--max-memory", error));
  EXPECT_EQ(error, "needs 7.3 GB, more than the 4.0 GB allowed; raise it with --max-memory");
  EXPECT_FALSE(CheckMemoryBudget(300 * kMB, 200 * kMB, "MaxMemoryMB", error));
  EXPECT_EQ(error, "needs 300 MB, more than the 200 MB allowed; raise it with MaxMemoryMB");
}

TEST(MemoryBudget, NeedGrowsWithPixelsAndRows) {
  // A 16384 x 16384 picture from a tiny file is far beyond the default.
  EXPECT_GT(ConversionMemoryNeed(16384, 16384), 8 * kGB);
  EXPECT_LE(DefaultMemoryBudget(), 4 * kGB);
  EXPECT_GT(DefaultMemoryBudget(), 0);
  // A 24-megapixel photo fits the default of a machine with 4 GB free.
  EXPECT_LT(ConversionMemoryNeed(6000, 4000), 3 * kGB);
  // So does a 96-megapixel one (12000 x 8000, converted in 1.5 GB).
  EXPECT_LT(ConversionMemoryNeed(12000, 8000), 4 * kGB);
  // One-pixel-wide strips pay for their rows.
  EXPECT_GT(ConversionMemoryNeed(1, 1 << 22), ConversionMemoryNeed(2048, 2048) / 4);
}

TEST(MemoryBudget, WindowSettingAndLoadCheck) {
  EXPECT_EQ(MemoryBudgetFromMegabytes(512), 512 * kMB);
  EXPECT_EQ(MemoryBudgetFromMegabytes(0), DefaultMemoryBudget());
  const TLoadSizeCheck check = ConversionSizeCheck(200 * kMB, "This picture", "MaxMemoryMB");
  std::string error;
  EXPECT_TRUE(check(1000, 1000, error));
  EXPECT_FALSE(check(4000, 3000, error));
  EXPECT_EQ(error.rfind("This picture needs ", 0), 0u) << error;
  EXPECT_NE(error.find("more than the 200 MB allowed; raise it with MaxMemoryMB"), std::string::npos) << error;
}

TEST(MemoryBudget, ParallelJobsShareTheBudget) {
  TMemoryReservations pool(100 * kMB, "--max-memory");
  std::string error;
  int64_t first = 0, second = 0, third = 0;
  ASSERT_TRUE(pool.Reserve(60 * kMB, first, error));
  // More than the whole budget is refused at once, holding nothing.
  EXPECT_FALSE(pool.Reserve(101 * kMB, third, error));
  EXPECT_EQ(third, 0);
  // What fits the budget but not beside the first waits for it.
  std::atomic<bool> got{false};
  std::thread t([&] {
    std::string e;
    got = pool.Reserve(50 * kMB, second, e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  pool.Release(first);
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(second, 50 * kMB);
  pool.Release(second);
}

}  // namespace
}  // namespace velmora
