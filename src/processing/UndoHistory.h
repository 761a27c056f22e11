// Kinds and storage of the undo history of TImageProc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxStream.h"

namespace velmora {

// What a snapshot holds.
enum TPxUndoSource : uint8_t {
  pxuUnknown = 0,           // nothing
  pxuImage = 1,             // a copy of the current image (TPxUndoSnapshot::image)
  pxuSelection = 2,         // the view's selection mask (stream)
  pxuObject = 3,            // vector objects: a plain image view has none
  pxuLayer = 4,             // one layer record per layer, without images (stream)
  pxuFullLayer = 5,         // as pxuLayer, the current layer's record with its image
  pxuObjectsAndLayers = 6,  // the whole layer stack with its images (stream)
};

using TPxSaveUndoEvent = std::function<void(void* sender, TPxUndoSource source)>;

// One history entry. Either may be null: an entry can hold nothing (an image
// smaller than 2 x 2, pxuUnknown, a kind without its view).
struct TPxUndoSnapshot {
  // Image snapshots live in temporary files (MinFileSize 0); UndoInfo holds
  // the index of the layer they were taken from, -1 without a view.
  std::unique_ptr<TPxBitmap> image;
  std::unique_ptr<TPxMemoryStream> stream;
};

// The entries of one history (undo or redo), oldest first, with the kind
// and caption of each.
struct TPxUndoStack {
  std::vector<std::unique_ptr<TPxUndoSnapshot>> list;
  std::vector<TPxUndoSource> source;
  std::vector<std::string> captions;
  // Appends, first dropping the oldest entries so that at most `limit` stay.
  void Push(std::unique_ptr<TPxUndoSnapshot> snap, TPxUndoSource src, int limit);
  void RemoveAt(int index);
  void Clear();
};

}  // namespace velmora
