// Running pixel work on a few threads, and choosing vector code, in one
// place for the whole program.
//
// - Work is split into items (rows, columns or bands of rows) that do not
//   depend on each other, so a threaded run gives the same bits as a serial
//   one. One worker limit (SetMaxWorkerThreads) bounds every split.
// - Vector code is chosen once by VectorLevel(); every vector path gives the
//   bits of the scalar code beside it.
// - Plain paths (SetPlainPaths) run everything on the calling thread and
//   through the scalar code: tests compare the fast paths with them.
#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

// work(begin, end) processes items [begin, end) in chunks of `grain` and
// may run on any thread. itemDone(i), when set, is called on the calling
// thread for i = 0 .. count-1 in order, as soon as all items up to i are
// done, so progress handlers never see another thread nor a value go
// backwards. `itemCost` (bytes or pixels touched per item) decides whether
// threads are worth starting. An exception thrown by work or itemDone stops
// the hand-out of further chunks and is rethrown after all threads joined.
void ParallelItems(int count, int grain, int64_t itemCost,
                   const std::function<void(int begin, int end)>& work,
                   const std::function<void(int item)>& itemDone);

// Runs fn(begin, end) over the rows [begin, end) split in one band per
// worker when the work (rows x pixelsPerRow) is large enough; band starts
// are taken only from rows for which canStart(row) is true (null = any).
void ParallelRows(int begin, int end, int64_t pixelsPerRow,
                  const std::function<void(int, int)>& fn,
                  const std::function<bool(int)>& canStart = nullptr);

// Upper bound on the threads any split uses; 1 forces serial runs. 0
// restores the default (the machine's core count).
void SetMaxWorkerThreads(int n);
int MaxWorkerThreads();

// The widest vector instructions fast paths may use.
enum class TVectorLevel { kScalar, kBaseline, kAvx2, kAvx512 };
TVectorLevel VectorLevel();

// On: one thread and the scalar code everywhere (the worker limit is then
// 1 and VectorLevel() kScalar). Off restores the limit set before.
void SetPlainPaths(bool on);
bool PlainPaths();

}  // namespace velmora
