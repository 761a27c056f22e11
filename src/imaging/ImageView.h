// TImageView: the object the program works with: a stack of layers
// (TLayerStack, index 0 at the bottom), a viewport (TViewport: zoom, scroll
// and screen coordinates), the selection, the events, the screen cache and
// the view's companion components. The layer and geometry calls delegate to
// the stack and the viewport and add what the screen needs (repaints,
// dropping the screen cache, following the selection, events).
//
// - The view owns its layers; a layer owns its buffer. Exactly one layer is
//   current and PxBitmap() is that layer's buffer.
// - Out-of-range indices are ignored by the list operations that accept
//   them (LayersCurrent, LayersRemove, LayersMove); Layers(i) wants a valid i.
// - No Qt: the widget in src/platform sets the client size, forwards wheel
//   and click input, and repaints through OnRepaint by calling DrawToScreen.
// - The processing and input/output components live in src/processing and
//   src/io, which this folder cannot depend on; the view holds them through
//   TPxViewComponent slots and tells them about image changes through the
//   bitmap-change callbacks they register.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/LayerStack.h"
#include "imaging/PxBitmap.h"
#include "imaging/PxEvents.h"
#include "imaging/PxLayer.h"
#include "imaging/Viewport.h"

namespace velmora {

class TPxMask;
class TPxStream;
struct TScreenCache;

enum TPxBackgroundStyle : uint8_t { pxbsSolid = 0, pxbsSoftShadow = 1 };

// destroying = true: the view is going away; the receiver only forgets it.
using TPxBitmapChangeEvent = std::function<void(void* sender, bool destroying)>;
// newZoom is the zoom about to be applied.
using TPxZoomEvent = std::function<void(void* sender, double newZoom)>;
// source is a TPxUndoSource value (declared with the history).
using TPxViewSaveUndoEvent = std::function<void(void* sender, int source)>;

// A component attached to a view (the processing or input/output component).
// The view destroys it before its layers.
class TPxViewComponent {
public:
  virtual ~TPxViewComponent() = default;
};

// What the view needs of its input/output component.
class TPxViewIOComponent : public TPxViewComponent {
public:
  // Loads the file into the view's current layer. False when the load did
  // not complete; throws when the file cannot be accessed.
  virtual bool LoadFileToCurrentLayer(const std::string& fileName) = 0;
};

class TImageView {
public:
  // The client size is also the size of the initial layer's buffer.
  explicit TImageView(int clientWidth = 8, int clientHeight = 8);
  ~TImageView();
  TImageView(const TImageView&) = delete;
  TImageView& operator=(const TImageView&) = delete;

  // --- layer list ----------------------------------------------------------
  int LayersCount() const { return fStack.Count(); }
  TPxLayer* Layers(int index) const { return fStack.At(index); }
  const std::vector<std::unique_ptr<TPxLayer>>& LayersList() const { return fStack.List(); }
  // Index of the layer in the list, -1 when it is not there.
  int LayerIndex(const TPxLayer* layer) const { return fStack.IndexOf(layer); }
  TPxLayer* FindLayer(const TGUID& guid) const { return fStack.Find(guid); }

  int LayersCurrent() const { return fStack.CurrentIndex(); }
  void SetLayersCurrent(int v) { fStack.SetCurrent(v); }
  TPxLayer* CurrentLayer() const { return fStack.Current(); }
  TPxBitmap* PxBitmap() const { return fStack.CurrentBitmap(); }
  // The model and the geometry themselves.
  const TLayerStack& Stack() const { return fStack; }
  const TViewport& Viewport() const { return fViewport; }

  // New layer of the current layer's size and format, filled with Background.
  int LayersAdd();
  // New layer with a new, uncleared buffer.
  int LayersAdd(int width, int height, TPxPixelFormat format);
  // With doCopy the layer gets a copy; otherwise it takes `bitmap` over.
  int LayersAdd(TPxBitmap* bitmap, bool doCopy);
  // LayersAdd(), then loads the file into the new layer through the IO
  // component and places it at (posX, posY). When the load fails the new
  // layer is taken away again: -1 for an incomplete load, the exception
  // passed on otherwise. Throws std::runtime_error without an IO component.
  int LayersAdd(const std::string& fileName, int posX, int posY);
  void LayersInsert(int position);
  int LayersCreateFromSelection();
  void LayersRemove(int idx);
  void LayersClear();
  void LayersMove(int curIndex, int newIndex);

  // Compositing (defined with the renderer).
  void LayersDrawTo(TPxBitmap* destination);
  // The same, drawn in bands of rows from the top when `bandDone` is set:
  // bandDone(rows) is called on this thread each time the first `rows`
  // rows of the destination are final, so that a writer can follow the
  // drawing (the bits are those of the plain draw). With `replaceContent`
  // a given destination is treated as a new one: where no layer covers
  // it, it shows the background, not what it held.
  void LayersDrawTo(TPxBitmap* destination, const std::function<void(int rows)>& bandDone,
                    bool replaceContent = false);
  void LayersMergeTo(int layer0, int layer1, TPxBitmap* destination);
  void LayersMerge(int layer0, int layer1, bool removeUpperLayer);
  void LayersMergeAll();
  // Paints the client area (24-bit rows, blue-green-red) at the current zoom
  // and scroll position over the background. `scale` is the number of
  // device pixels per screen pixel (2 on a high-density screen): the
  // destination is then that much larger and the picture is drawn at
  // Zoom × scale, so it stays sharp instead of being enlarged afterwards.
  void DrawToScreen(uint8_t* dst24, int dstWidth, int dstHeight, int dstRowBytes, double scale = 1.0);
  // Where DrawToScreen puts the picture at `scale` (right and bottom
  // exclusive).
  TRect PictureOnScreen(double scale = 1.0) const;

  // Whole stack as one stream (all layers with their images) and back. Load
  // replaces the stack only when every record parses.
  void LayersSaveToStream(TPxStream* stream) const;
  bool LayersLoadFromStream(TPxStream* stream);

  // --- the current image -----------------------------------------------------
  void Clear();
  void RemoveAlphaChannel(bool merge);
  // Repaints after any change, to pixels too: calls OnRepaint when set.
  void Update();
  // Repaints after a change that leaves every layer's pixels as they were
  // (visibility, operation, transparency, order of draws, zoom, scroll):
  // what the screen composite keeps between repaints stays valid.
  void Redraw();
  // Forgets what the screen composite keeps between repaints (Update and
  // every list operation do this; needed only after pixels were changed
  // without either).
  void DropScreenPreviews();
  void CallBitmapChangeEvents();
  // Returns a handle for UnregisterBitmapChangeEvent.
  int RegisterBitmapChangeEvent(TPxBitmapChangeEvent event);
  void UnregisterBitmapChangeEvent(int handle);
  // Raises OnImageChange.
  void ImageChange();
  // Raises OnClick (the widget calls this on a mouse click).
  void Click();

  // --- settings --------------------------------------------------------------
  TColor Background = kColorGrey;
  bool EnableAlphaChannel = true;
  bool LegacyBitmap = true;  // new layers keep their buffers in pxTBitmap storage
  bool LayersSync = false;
  bool LayersSelectConstrains = true;
  bool LayersAutoUndo = false;
  TResampleFilter ZoomFilter = rfNone;
  // The screen composite keeps each layer's pixels at the display size and
  // the screen under the layers that did not change, so that changing layer
  // properties redraws quickly. Same bits either way.
  bool KeepScreenPreviews = true;
  TPxBackgroundStyle BackgroundStyle = pxbsSolid;
  int MinBitmapSize = 2;
  int DpiX = 300, DpiY = 300;

  // --- events ----------------------------------------------------------------
  TNotifyEvent OnImageChange;
  TPxProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TPxViewSaveUndoEvent OnSaveUndo;
  TPxZoomEvent OnZoomIn, OnZoomOut;
  TNotifyEvent OnClick;
  std::function<void()> OnRepaint;

  // --- zoom and scroll (see Viewport.h) --------------------------------------
  double Zoom() const { return fViewport.Zoom(); }
  void SetZoom(double zoom);  // zoom <= 0 (or NaN) is ignored
  // Zoom that shows the whole picture in the client area.
  void Fit();
  // One wheel step: raises OnZoomIn / OnZoomOut with the new zoom, then
  // applies it.
  void WheelZoom(bool zoomIn);
  int ClientWidth() const { return fViewport.ClientWidth(); }
  int ClientHeight() const { return fViewport.ClientHeight(); }
  void SetClientSize(int width, int height);  // repaints only when it changes
  int ViewX() const { return fViewport.ViewX(); }
  int ViewY() const { return fViewport.ViewY(); }
  void SetViewXY(int x, int y);  // clamped to the scrollable range; repaints on a change
  int ImageWidth() const { return fViewport.ImageWidth(); }  // layer 0's Width
  int ImageHeight() const { return fViewport.ImageHeight(); }
  int ZoomedWidth() const { return fViewport.ZoomedWidth(); }
  int ZoomedHeight() const { return fViewport.ZoomedHeight(); }
  // Screen position of image coordinate (0, 0).
  int OffsetX() const { return fViewport.OffsetX(); }
  int OffsetY() const { return fViewport.OffsetY(); }
  int XBmp2Scr(int x) const { return fViewport.XBmp2Scr(x); }
  int YBmp2Scr(int y) const { return fViewport.YBmp2Scr(y); }
  int XScr2Bmp(int x) const { return fViewport.XScr2Bmp(x); }
  int YScr2Bmp(int y) const { return fViewport.YScr2Bmp(y); }

  // --- selection ---------------------------------------------------------------
  bool Selected() const { return fSelected; }
  // The mask, created on first use at the current image's size and kept at
  // that size (a changed image size adapts it, keeping the top-left part).
  TPxMask* SelectionMask();
  void DeSelect();
  int SelectionMaskDepth() const { return fSelectionMaskDepth; }
  void SetSelectionMaskDepth(int bits);  // 1 or 8; a change drops the selection
  int SelectionIntensity() const { return fSelectionIntensity; }
  void SetSelectionIntensity(int v);  // clamped to 0..255
  // Adds the inclusive rectangle at `value` (-1: SelectionIntensity).
  void SelectRect(int x1, int y1, int x2, int y2, int value = -1);
  // A self-contained record of the selection, and back (adapted to the
  // current image). False, selection unchanged, for a short or bad record.
  void SaveSelectionToStream(TPxStream* stream) const;
  bool LoadSelectionFromStream(TPxStream* stream);

  // --- components --------------------------------------------------------------
  TPxViewComponent* ProcComponent() const { return fProc.get(); }
  void SetProcComponent(std::unique_ptr<TPxViewComponent> component);
  TPxViewIOComponent* IOComponent() const { return fIO.get(); }
  void SetIOComponent(std::unique_ptr<TPxViewIOComponent> component);

private:
  void AdaptSelection();

  // The stack reads LegacyBitmap and LayersSelectConstrains above; the
  // viewport reads the stack's layer 0 and the layers map through it.
  TLayerStack fStack{&fViewport, LegacyBitmap, LayersSelectConstrains};
  TViewport fViewport;

  bool fSelected = false;
  std::unique_ptr<TPxMask> fSelectionMask;
  int fSelectionMaskDepth = 8;
  int fSelectionIntensity = 255;

  std::map<int, TPxBitmapChangeEvent> fBitmapChangeEvents;
  int fNextEventHandle = 1;

  std::unique_ptr<TPxViewComponent> fProc;
  std::unique_ptr<TPxViewIOComponent> fIO;

  std::unique_ptr<TScreenCache> fScreenCache;
};

}  // namespace velmora
