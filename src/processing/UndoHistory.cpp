// One list of history entries.
#include "processing/UndoHistory.h"

namespace velmora {

// Drops the oldest entries until fewer than `limit` remain, then appends. A limit of 0 or less
// empties the list first, so one entry remains after the push.
void TPxUndoStack::Push(std::unique_ptr<TPxUndoSnapshot> snap, TPxUndoSource src, int limit) {
  while (!list.empty() && static_cast<int>(list.size()) >= limit) RemoveAt(0);
  list.push_back(std::move(snap));
  source.push_back(src);
  captions.emplace_back();
}

// Erases the same index from all three vectors so that they stay aligned.
void TPxUndoStack::RemoveAt(int index) {
  list.erase(list.begin() + index);
  source.erase(source.begin() + index);
  captions.erase(captions.begin() + index);
}

void TPxUndoStack::Clear() {
  list.clear();
  source.clear();
  captions.clear();
}

}  // namespace velmora
