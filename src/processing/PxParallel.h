// Row-parallel helper for the pixel routines. Work items (rows or columns)
// are handed out in chunks to a few threads; every item must be
// independent of the others, so the result is the same bits as a serial
// run. The per-item callback runs on the calling thread, in item order,
// as soon as all items up to it are finished, so progress handlers never
// see another thread and never see a value go backwards.
#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

// work(begin, end) processes items [begin, end) and may run on any thread.
// itemDone(i), when set, is called on the calling thread for i = 0 .. count-1
// in order. `itemCost` (bytes or pixels touched per item) decides whether
// threads are worth starting. An exception thrown by work or itemDone stops
// the hand-out of further chunks and is rethrown after all threads joined.
void ParallelItems(int count, int grain, int64_t itemCost,
                   const std::function<void(int begin, int end)>& work,
                   const std::function<void(int item)>& itemDone);

// Upper bound on threads ParallelItems uses; 1 forces serial runs (tests
// compare both). 0 restores the default (the machine's core count).
void SetMaxWorkerThreads(int n);
int MaxWorkerThreads();

}  // namespace velmora
