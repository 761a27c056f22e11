/*
 * Splits pixel work across threads and picks the vector level, from shared settings in two
 * atomics. A thread count of 0 means the hardware's count, and plain mode forces one thread and
 * scalar code. ParallelRows turns a row range into one band per thread, adjusting band starts with
 * canStart, and hands the bands to ParallelItems. ParallelItems hands out fixed-size chunks
 * through an atomic counter to a pool that includes the calling thread. Only the calling thread
 * calls itemDone, in item order, for the prefix of chunks already finished. An exception from any
 * thread stops the hand-out, and the first one is rethrown once all threads are joined.
 */
#include "imaging/Parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// 0 means no explicit limit.
std::atomic<int> gMaxThreads{0};
std::atomic<bool> gPlain{false};

// Below this much work per call, starting threads costs more than it saves.
constexpr int64_t kMinParallelCost = int64_t{1} << 18;  // bytes or pixels touched
constexpr int64_t kMinParallelPixels = int64_t{1} << 17;  // 24-bit pixels drawn

TVectorLevel DetectVectorLevel() {
  // AVX-512 is chosen only when the foundation, DQ and VL extensions are all present.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    return TVectorLevel::kAvx512;
  return __builtin_cpu_supports("avx2") ? TVectorLevel::kAvx2 : TVectorLevel::kBaseline;
}

}  // namespace

void SetMaxWorkerThreads(int n) { gMaxThreads.store(n < 0 ? 0 : n); }

int MaxWorkerThreads() {
  if (gPlain.load()) return 1;
  const int n = gMaxThreads.load();
  if (n > 0) return n;
  const unsigned hc = std::thread::hardware_concurrency();
  // An unknown core count (0) gives one thread; the default never exceeds 16.
  return hc == 0 ? 1 : static_cast<int>(std::min(hc, 16u));
}

void SetPlainPaths(bool on) { gPlain.store(on); }
bool PlainPaths() { return gPlain.load(); }

TVectorLevel VectorLevel() {
  // Detected once, on first use; plain mode masks it without changing what was detected.
  static const TVectorLevel detected = DetectVectorLevel();
  return gPlain.load() ? TVectorLevel::kScalar : detected;
}

void ParallelRows(int begin, int end, int64_t pixelsPerRow, const std::function<void(int, int)>& fn,
                  const std::function<bool(int)>& canStart) {
  const int rows = end - begin;
  if (rows <= 0) return;
  const int threads = MaxWorkerThreads();
  // Runs serially with one thread, with fewer than two rows per thread, or with too few pixels
  // overall.
  if (threads == 1 || rows < 2 * threads ||
      static_cast<int64_t>(rows) * pixelsPerRow < kMinParallelPixels) {
    fn(begin, end);
    return;
  }
  std::vector<int> starts{begin};
  for (int t = 1; t < threads; ++t) {
    // Evenly spaced starts: rows 0..100 on 4 threads give 25, 50 and 75 before canStart moves any
    // forward.
    int s = begin + static_cast<int>(static_cast<int64_t>(rows) * t / threads);
    if (canStart)
      while (s < end && !canStart(s)) ++s;
    // Starts pushed onto another start or onto the end are dropped, so no band is empty.
    if (s > starts.back() && s < end) starts.push_back(s);
  }
  starts.push_back(end);
  const int bands = static_cast<int>(starts.size()) - 1;
  // One band per item; the bands were sized for the threads already.
  ParallelItems(bands, 1, kMinParallelCost, [&](int b, int e) {
    for (int band = b; band < e; ++band) fn(starts[band], starts[band + 1]);
  }, nullptr);
}

void ParallelItems(int count, int grain, int64_t itemCost,
                   const std::function<void(int, int)>& work,
                   const std::function<void(int)>& itemDone) {
  if (count <= 0) return;
  grain = std::max(1, grain);
  // Chunks round up: count 10 with grain 4 gives [0,4), [4,8) and [8,10).
  const int chunks = static_cast<int>((static_cast<int64_t>(count) + grain - 1) / grain);
  const int threads = std::min(MaxWorkerThreads(), chunks);
  auto chunkBegin = [&](int c) { return static_cast<int>(static_cast<int64_t>(c) * grain); };
  auto chunkEnd = [&](int c) { return std::min(count, chunkBegin(c) + grain); };

  if (threads <= 1 || static_cast<int64_t>(count) * std::max<int64_t>(itemCost, 1) < kMinParallelCost) {
    for (int c = 0; c < chunks; ++c) {
      work(chunkBegin(c), chunkEnd(c));
      // Serially, progress is reported after each chunk, in the same order as the threaded path.
      if (itemDone)
        for (int i = chunkBegin(c); i < chunkEnd(c); ++i) itemDone(i);
    }
    return;
  }

  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  // Read and written under m, so the calling thread sees finished chunks in any order and reports
  // only the done prefix.
  std::vector<char> chunkDone(static_cast<size_t>(chunks), 0);
  std::exception_ptr workerError;

  auto worker = [&] {
    while (!stop.load()) {
      const int c = next.fetch_add(1);
      if (c >= chunks) break;
      try {
        work(chunkBegin(c), chunkEnd(c));
      } catch (...) {
        std::lock_guard<std::mutex> lk(m);
        // Only the first exception is kept; setting stop makes the other threads quit after their
        // current chunk.
        if (!workerError) workerError = std::current_exception();
        stop.store(true);
        cv.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lk(m);
        chunkDone[static_cast<size_t>(c)] = 1;
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // If a thread cannot be started, the threads already running and the calling thread take all
      // remaining chunks.
      break;  // fewer threads; the calling thread does the rest
    }
  }
  auto joinAll = [&] {
    // Stop is set so workers end after their current chunk even when the calling thread failed.
    stop.store(true);
    for (std::thread& th : pool) th.join();
    pool.clear();
  };

  int reported = 0;  // first chunk whose items have not been reported
  auto reportReady = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m);
        // The lock is released before itemDone runs, so workers are not held up by progress
        // handlers.
        if (reported >= chunks || !chunkDone[static_cast<size_t>(reported)]) return;
      }
      if (itemDone)
        for (int i = chunkBegin(reported); i < chunkEnd(reported); ++i) itemDone(i);
      ++reported;
    }
  };

  try {
    // The calling thread takes chunks too and reports whatever prefix is done.
    while (!stop.load()) {
      const int c = next.fetch_add(1);
      if (c >= chunks) break;
      work(chunkBegin(c), chunkEnd(c));
      {
        std::lock_guard<std::mutex> lk(m);
        chunkDone[static_cast<size_t>(c)] = 1;
      }
      reportReady();
    }
    for (;;) {
      reportReady();
      std::unique_lock<std::mutex> lk(m);
      // After a worker error, chunks not yet reported are left unreported.
      if (reported >= chunks || workerError) break;
      // Wakes when the next unreported chunk is done or a worker has failed.
      cv.wait(lk, [&] { return workerError || chunkDone[static_cast<size_t>(reported)]; });
    }
  } catch (...) {
    // An exception from work or itemDone on this thread still joins every worker before it
    // propagates.
    joinAll();
    throw;
  }
  joinAll();
  if (workerError) std::rethrow_exception(workerError);
}

}  // namespace velmora
