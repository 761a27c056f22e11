// The undo and redo of TImageProc: taking snapshots, putting them back.
#include <algorithm>
#include <cstring>

#include "imaging/PxMask.h"
#include "processing/ImageProc.h"

namespace velmora {

// True only when a bitmap is attached and both of its sides are at least 2 pixels. Smaller images
// get no image snapshot, and captioned saves skip them altogether.
bool TImageProc::ImageAtLeast2x2() const {
  return fAttachedPxBitmap != nullptr && fAttachedPxBitmap->Width() >= 2 &&
         fAttachedPxBitmap->Height() >= 2;
}

// Puts a new, empty snapshot into `snap` and fills in what the given kind needs. Returns false
// only for pxuImage when no bitmap is attached. A true return with `snap` reset means the image is
// smaller than 2 x 2 and nothing is pushed. Kinds that need the view leave the snapshot empty when
// no view is attached, but still return true.
bool TImageProc::MakeSnapshot(TPxUndoSource source, std::unique_ptr<TPxUndoSnapshot>& snap) {
  snap = std::make_unique<TPxUndoSnapshot>();
  TImageView* view = fAttachedImageView;
  switch (source) {
    case pxuImage: {
      if (fAttachedPxBitmap == nullptr) return false;
      if (!ImageAtLeast2x2()) {
        snap.reset();
        return true;
      }
      // MinFileSize 0 before the location: the copy goes to a temporary
      // file (deleted with the snapshot) unless none can be made. Its pages
      // go to the file as they are written (Assign), so the history does
      // not count in the process's memory: a conversion's five full-size
      // snapshots made the window's peak two thirds larger.
      auto image = std::make_unique<TPxBitmap>();
      image->SetMinFileSize(0);
      image->SetLocation(fUndoLocation);
      image->Assign(fAttachedPxBitmap);
      // An empty copy after Assign means the pixels could not be copied, so it is thrown as
      // std::bad_alloc rather than kept as a blank entry.
      if (image->IsEmpty()) throw std::bad_alloc();
      // Records which layer the copy came from, so RestoreImage writes it back to that layer. The
      // value -1 sends it to the attached bitmap instead.
      image->SetUndoInfo(view != nullptr ? view->LayersCurrent() : -1);
      snap->image = std::move(image);
      break;
    }
    case pxuSelection:
      if (view != nullptr) {
        snap->stream = std::make_unique<TPxMemoryStream>();
        view->SaveSelectionToStream(snap->stream.get());
      }
      break;
    case pxuLayer:
    case pxuFullLayer:
      if (view != nullptr) {
        snap->stream = std::make_unique<TPxMemoryStream>();
        // Each layer writes its own record into the one stream. The image is included only with
        // pxuFullLayer, and only for the current layer.
        for (int i = 0; i < view->LayersCount(); ++i)
          view->Layers(i)->SaveInfo(snap->stream.get(),
                                    source == pxuFullLayer && i == view->LayersCurrent());
      }
      break;
    case pxuObjectsAndLayers:
      if (view != nullptr) {
        snap->stream = std::make_unique<TPxMemoryStream>();
        view->LayersSaveToStream(snap->stream.get());
      }
      break;
    case pxuUnknown:
    case pxuObject:  // a plain image view has no vector objects
      break;
  }
  return true;
}

// Returns true when an entry was pushed.
bool TImageProc::Save(Stack& stack, TPxUndoSource source) {
  // A limit of zero switches the history off: no snapshot is taken, nothing is pushed and no
  // OnSaveUndo event fires.
  if (fUndoLimit == 0) return false;
  std::unique_ptr<TPxUndoSnapshot> snap;
  if (!MakeSnapshot(source, snap)) return false;
  // An image snapshot that MakeSnapshot reset (an image under 2 x 2) is not pushed, but other
  // kinds are pushed even when they hold nothing.
  const bool pushed = source != pxuImage || snap != nullptr;
  if (pushed) stack.Push(std::move(snap), source, fUndoLimit);
  // This fires for the undo stack whenever a snapshot was made, even if nothing was pushed, and
  // never fires for redo saves.
  if (&stack == &fUndo && OnSaveUndo) OnSaveUndo(this, source);
  return pushed;
}

void TImageProc::SaveUndo(TPxUndoSource source) { Save(fUndo, source); }
void TImageProc::SaveRedo(TPxUndoSource source) { Save(fRedo, source); }

void TImageProc::SaveUndoCaptioned(const std::string& caption, TPxUndoSource source) {
  if (!ImageAtLeast2x2()) return;
  // The caption belongs to the entry just pushed, which Push placed last. Without a push, the last
  // entry belongs to an earlier save and keeps its caption.
  if (Save(fUndo, source)) fUndo.captions.back() = caption;
}

void TImageProc::SaveRedoCaptioned(const std::string& caption, TPxUndoSource source) {
  if (!ImageAtLeast2x2()) return;
  if (Save(fRedo, source)) fRedo.captions.back() = caption;
}

// With a view and a recorded layer index, the index is clamped into the layer range, so index 7
// with 5 layers gives 4. The current layer is written through the view's PxBitmap and any other
// layer through its own Bitmap. In every other case the attached bitmap is used.
void TImageProc::RestoreImage(const TPxBitmap& snapshot) {
  TPxBitmap* target = fAttachedPxBitmap;
  TImageView* view = fAttachedImageView;
  if (view != nullptr && snapshot.UndoInfo() >= 0 && view->LayersCount() > 0) {
    const int index = std::clamp(snapshot.UndoInfo(), 0, view->LayersCount() - 1);
    target = index == view->LayersCurrent() ? view->PxBitmap() : view->Layers(index)->Bitmap;
  }
  if (target == nullptr) return;
  // Assign copies size, format, pixels, palette and the alpha channel, and
  // drops the target's alpha channel when the snapshot has none.
  target->Assign(&snapshot);
}

// `position` counts back from the newest entry: with 4 entries, position 0 is index 3 and position
// 3 is index 0. A position out of range, or no attached bitmap, does nothing. The entry is read
// where it is and is not removed.
void TImageProc::Restore(Stack& stack, int position, bool autoRedo) {
  const int count = static_cast<int>(stack.list.size());
  if (fAttachedPxBitmap == nullptr || position < 0 || position >= count) return;
  const int index = count - 1 - position;
  const TPxUndoSource source = stack.source[static_cast<size_t>(index)];
  // The redo snapshot goes on the other stack, so this entry stays put.
  if (autoRedo) SaveRedo(source);
  const TPxUndoSnapshot* snap = stack.list[static_cast<size_t>(index)].get();
  if (snap == nullptr) return;
  TImageView* view = fAttachedImageView;
  switch (source) {
    case pxuImage:
      if (snap->image) {
        RestoreImage(*snap->image);
        Update();
      }
      break;
    case pxuSelection:
      if (view != nullptr && snap->stream) {
        snap->stream->Seek(0);
        view->LoadSelectionFromStream(snap->stream.get());
        view->Update();
      }
      break;
    case pxuLayer:
    case pxuFullLayer:
      if (view != nullptr && snap->stream) {
        TPxMemoryStream* s = snap->stream.get();
        s->Seek(0);
        // Each record begins with a 4-byte length for the whole record, followed by a GUID. Fewer
        // than 20 bytes left, a short read or a length under 20 ends the walk.
        while (s->Remaining() >= 20) {
          const int64_t start = s->Position();
          uint32_t length = 0;
          TGUID guid{};
          if (!s->ReadExact(&length, 4) || !s->ReadExact(guid.data(), guid.size()) || length < 20)
            break;
          if (TPxLayer* layer = view->FindLayer(guid)) {
            // LoadInfo gets the stream at the start of the record, header included. A record whose
            // GUID matches no layer in the view is skipped.
            s->Seek(start);
            layer->LoadInfo(s);
          }
          // The next record is always found at start + length, however much LoadInfo read, so the
          // records stay in step.
          s->Seek(start + length);
        }
        Update();
      }
      break;
    case pxuObjectsAndLayers:
      if (view != nullptr && snap->stream) {
        snap->stream->Seek(0);
        view->LayersLoadFromStream(snap->stream.get());
        Update();
      }
      break;
    case pxuUnknown:
    case pxuObject:
      break;
  }
}

void TImageProc::UndoAt(int position, bool autoRedo) { Restore(fUndo, position, autoRedo); }
// Redo never saves an entry of its own on the undo stack.
void TImageProc::RedoAt(int position) { Restore(fRedo, position, false); }

void TImageProc::UndoRect(int x1, int y1, int x2, int y2) {
  TPxBitmap* img = fAttachedPxBitmap;
  if (img == nullptr || fUndo.list.empty() || fUndo.source.back() != pxuImage) return;
  const TPxUndoSnapshot* snap = fUndo.list.back().get();
  if (snap == nullptr || !snap->image) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  const TPxBitmap& shot = *snap->image;
  shot.CopyRectTo(img, x1, y1, x1, y1, w, h);
  // The alpha channel is copied over the same rectangle only when the snapshot has one, and the
  // target's alpha is then synced in full.
  if (const TPxBitmap* alpha = shot.AlphaChannelIfAny()) {
    alpha->CopyRectTo(img->AlphaChannel(), x1, y1, x1, y1, w, h);
    img->AlphaChannel()->SyncFull();
  }
  // Kept aside again: its pages go back to the file.
  shot.ReleaseFilePages();
  Update();
}

// As in Restore, position 0 is the newest entry.
void TImageProc::ClearUndoAt(int position) {
  const int count = UndoCount();
  if (position < 0 || position >= count) return;
  fUndo.RemoveAt(count - 1 - position);
}

void TImageProc::ClearRedo() {
  // Removes only the newest redo entry, not the whole redo list.
  if (!fRedo.list.empty()) fRedo.RemoveAt(RedoCount() - 1);
}

void TImageProc::ClearAllUndo() { fUndo.Clear(); }
void TImageProc::ClearAllRedo() { fRedo.Clear(); }

// Here position indexes from the oldest entry with no reversal, unlike the caption getters, where
// position 0 is the newest.
TPxUndoSource TImageProc::UndoPeekAt(int position) const {
  if (position < 0 || position >= UndoCount()) return pxuUnknown;
  return fUndo.source[static_cast<size_t>(position)];
}

TPxUndoSource TImageProc::RedoPeekAt(int position) const {
  if (position < 0 || position >= RedoCount()) return pxuUnknown;
  return fRedo.source[static_cast<size_t>(position)];
}

// Position 0 gives the newest entry's caption. When the position is out of range, `caption` is
// left as it was and the result is false.
bool TImageProc::UndoCaption(int position, std::string& caption) const {
  if (position < 0 || position >= UndoCount()) return false;
  caption = fUndo.captions[static_cast<size_t>(UndoCount() - 1 - position)];
  return true;
}

bool TImageProc::RedoCaption(int position, std::string& caption) const {
  if (position < 0 || position >= RedoCount()) return false;
  caption = fRedo.captions[static_cast<size_t>(RedoCount() - 1 - position)];
  return true;
}

}  // namespace velmora
