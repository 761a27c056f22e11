// TLayerStack: the layers of a picture, bottom (index 0) to top, and which
// one is current. The list operations, the merges and the stream record of
// the whole stack live here; the view (ImageView.h) adds the screen, the
// selection and the events on top and is what the rest of the program uses.
//
// - The stack owns its layers; a layer owns its buffer. When there are
//   layers, exactly one is current and CurrentBitmap() is its buffer.
// - Out-of-range indices are ignored by the operations that accept them
//   (Remove, Move, Insert); At(i) wants a valid i.
// - OnCurrentChanged runs after every change of the current layer, so the
//   owner can follow (the view adapts the selection, tells its components
//   and repaints).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxLayer.h"

namespace velmora {

class TPxStream;

class TLayerStack {
public:
  // New layers map screen coordinates through `screen` (may be null). The
  // two settings belong to the owner and are read when needed:
  // legacyBitmap keeps new buffers in platform-bitmap storage,
  // selectConstrains passes the current mark from an unselectable layer to
  // the one below.
  TLayerStack(const TPxScreenMapping* screen, const bool& legacyBitmap,
              const bool& selectConstrains);
  ~TLayerStack();
  TLayerStack(const TLayerStack&) = delete;
  TLayerStack& operator=(const TLayerStack&) = delete;

  std::function<void()> OnCurrentChanged;

  int Count() const { return static_cast<int>(fLayers.size()); }
  TPxLayer* At(int index) const { return fLayers[static_cast<size_t>(index)].get(); }
  const std::vector<std::unique_ptr<TPxLayer>>& List() const { return fLayers; }
  // Index of the layer in the list, -1 when it is not there.
  int IndexOf(const TPxLayer* layer) const;
  TPxLayer* Find(const TGUID& guid) const;

  int CurrentIndex() const { return fCurrent; }
  TPxLayer* Current() const;
  TPxBitmap* CurrentBitmap() const { return fCurrentBitmap; }
  // The live buffer of layer i (the current layer's may not be stored back
  // into the layer yet).
  TPxBitmap* BufferOf(int i) const;

  // Makes `first` the only layer, current, without notice (a new view).
  void Reset(std::unique_ptr<TPxLayer> first);
  // Drops every layer without notice (a view going away).
  void DestroyAll();

  void SetCurrent(int index);
  // A layer for this stack: with justAssign it takes `templateBitmap`
  // itself, otherwise a new buffer of the template's size and format.
  std::unique_ptr<TPxLayer> NewLayer(TPxBitmap* templateBitmap, bool justAssign) const;
  // Storage for a layer buffer created from scratch.
  void PrepareNewBuffer(TPxBitmap* bmp, TPxPixelFormat format) const;
  // Appends the layer and makes it current; returns its index.
  int Add(std::unique_ptr<TPxLayer> layer);
  // A new layer like the current one at `position` (below a mask layer's
  // owner rather than between the two), made current.
  void Insert(int position);
  // Removes layer idx with its mask layer; never the last layer.
  void Remove(int idx);
  // Keeps layer 0 only, with its defaults, current.
  void Clear();
  // Moves a layer (with its mask layer) to newIndex; the current layer
  // stays current.
  void Move(int curIndex, int newIndex);

  // The merger: layers layer0 and layer1 composed into `destination` (the
  // lower one with its alpha, the upper one with its alpha, opacity and
  // operation). Resized layers are resampled with `filter`; union pixels
  // outside both are `background` with alpha 0. False, no layer touched,
  // for bad indices or when memory runs out.
  bool MergeTo(int layer0, int layer1, TPxBitmap* destination, TResampleFilter filter,
               TColor background) const;
  // Replaces the lower of the two layers by their merge (keeping its lock,
  // box and selectability) and, with removeUpperLayer, removes the upper
  // one with its mask layer. Leaves no layer current; false, stack as it
  // was, when the merge could not be made.
  bool Merge(int layer0, int layer1, bool removeUpperLayer, TResampleFilter filter,
             TColor background);

  // The whole stack as one record (all layers with their images), and
  // back; load replaces the stack only when every layer record parses.
  void SaveToStream(TPxStream* stream) const;
  bool LoadFromStream(TPxStream* stream);

  // Puts the current buffer back into the current layer (operations that
  // change the current layer do this first).
  void StoreCurrentBitmap();
  // No layer current: the next SetCurrent takes any index.
  void MarkNoCurrent();

private:
  std::unique_ptr<TPxLayer> Take(int index);

  const TPxScreenMapping* fScreen;
  const bool& fLegacyBitmap;
  const bool& fSelectConstrains;
  std::vector<std::unique_ptr<TPxLayer>> fLayers;
  int fCurrent = -1;
  TPxBitmap* fCurrentBitmap = nullptr;
};

}  // namespace velmora
