// TImageProc: the image-processing component of a view.
//
// Conventions:
// - Every operation works on the current image: the buffer of the attached
//   view's current layer (followed through the view's bitmap-change
//   callback), or the component's own buffer when no view is attached.
// - Operations that cannot run (no image, refused format) return without
//   effect; the component owns its history snapshots and nothing else of the
//   view. Exhausted memory propagates as std::bad_alloc.
// - Progress (OnProgress) and completion (OnFinishWork) are reported
//   synchronously; every completed operation reports 100 last.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "imaging/ImageView.h"
#include "imaging/PxBitmap.h"
#include "imaging/PxEvents.h"
#include "imaging/PxLayer.h"
#include "imaging/PxMask.h"
#include "processing/PxRoutines.h"
#include "processing/UndoHistory.h"

namespace velmora {

class TPxClipboard;

// A set of pixel formats: bit n stands for the format with ordinal n. The
// empty set means any format.
using TPxPixelFormatSet = std::bitset<kPxPixelFormatCount>;
inline TPxPixelFormatSet PxFormats(std::initializer_list<TPxPixelFormat> formats) {
  TPxPixelFormatSet s;
  for (TPxPixelFormat f : formats) s.set(f);
  return s;
}

// Formats a resource text with "%d" (int) and "%f" (double: fixed, two
// decimals, the C locale's decimal point) placeholders, in order.
std::string FormatCaption(const char* text, std::initializer_list<std::variant<int, double>> args);

// Colour value meaning "the component's Background" (Rotate).
constexpr TColor kPxUseBackground = 0xFFFFFFFFu;

class TImageProc : public TPxViewComponent {
public:
  // A component that works on its own empty image until attached; AutoUndo on.
  TImageProc();
  // A component for a bare image it does not own; AutoUndo off.
  explicit TImageProc(TPxBitmap* image);
  ~TImageProc() override;
  TImageProc(const TImageProc&) = delete;
  TImageProc& operator=(const TImageProc&) = delete;

  // --- attachment -----------------------------------------------------------
  TImageView* AttachedImageView() const { return fAttachedImageView; }
  // Attaches to a view (nullptr detaches: the component then works on an
  // empty image of its own).
  void SetAttachedImageView(TImageView* view);
  // The current image (never null, possibly empty).
  TPxBitmap* AttachedPxBitmap() const { return fAttachedPxBitmap; }

  // --- settings ---------------------------------------------------------------
  bool AutoUndo = true;
  bool AutoConvertFormat = true;
  TColor Background() const;
  void SetBackground(TColor c);
  TPxProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;
  TPxSaveUndoEvent OnSaveUndo;
  // Where the clipboard cut goes; nullptr means the process-wide clipboard.
  TPxClipboard* Clipboard = nullptr;

  // --- frame -----------------------------------------------------------------
  bool BeginImageProcessing(TPxPixelFormatSet allowedFormats, int& x1, int& y1, int& x2, int& y2,
                            const std::string& opName, TPxBitmap*& procBitmap, TPxMask*& mask);
  void EndImageProcessing(TPxBitmap*& procBitmap, TPxMask* mask);
  // The attached view's selection: its bounds (right and bottom exclusive,
  // the whole image when no mask bounds it) and its mask; false without a
  // selection. polygon/polygonCount stay empty (this view has no polygon
  // selection).
  virtual bool SelectionArea(int& selX1, int& selY1, int& selX2, int& selY2,
                             const TPoint*& polygon, int& polygonCount, TPxMask*& mask);
  bool EnsureAllowedFormat(TPxPixelFormatSet allowedFormats);
  // Repaints the attached view and fires its image-change event.
  void Update();
  virtual void ReportFinished();

  // --- operations --------------------------------------------------------------
  void AdjustBrightnessContrastSaturation(int brightness, int contrast, int saturation);
  void Colorize(int hue, int saturation, double luminosity);
  void Blur(double radius);
  void Rotate(double angle, bool antialias, TPxAntialiasMode mode, TColor backgroundColor);
  void Flip(TFlipDirection direction);
  void AutoImageEnhance3(double gamma, int saturation);
  bool SelCutToClip(bool useInternalFormat);

  // --- undo history ------------------------------------------------------------
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int limit) { fUndoLimit = limit < 0 ? 0 : limit; }  // trims on the next save
  TPxLocation UndoLocation() const { return fUndoLocation; }
  void SetUndoLocation(TPxLocation loc) { fUndoLocation = loc; }
  int UndoCount() const { return static_cast<int>(fUndo.list.size()); }
  int RedoCount() const { return static_cast<int>(fRedo.list.size()); }
  bool CanUndo() const { return !fUndo.list.empty(); }
  bool CanRedo() const { return !fRedo.list.empty(); }

  void SaveUndo(TPxUndoSource source);
  void SaveUndoCaptioned(const std::string& caption, TPxUndoSource source);
  void SaveRedo(TPxUndoSource source);
  void SaveRedoCaptioned(const std::string& caption, TPxUndoSource source);
  void Undo(bool autoRedo) { UndoAt(0, autoRedo); }
  // Positions count from the newest entry (0 = newest).
  void UndoAt(int position, bool autoRedo);
  void Redo() { RedoAt(0); }
  void RedoAt(int position);
  void UndoRect(int x1, int y1, int x2, int y2);
  void ClearUndo() { ClearUndoAt(0); }
  void ClearUndoAt(int position);
  void ClearRedo();
  void ClearAllUndo();
  void ClearAllRedo();
  // Positions count from the oldest entry (0 = oldest); pxuUnknown when out
  // of range.
  TPxUndoSource UndoPeekAt(int position) const;
  TPxUndoSource RedoPeekAt(int position) const;
  // Caption at a position from the newest entry; false (caption untouched)
  // when out of range.
  bool UndoCaption(int position, std::string& caption) const;
  bool RedoCaption(int position, std::string& caption) const;

  // Called by the view when its current image changes or it goes away.
  void BitmapChanged(bool destroying);

private:
  using Stack = TPxUndoStack;

  using TFrameRoutine = std::function<void(TPxBitmap* bmp, int x1, int y1, int x2, int y2)>;
  // The common calling order: frame, routine, write-back, ReportFinished.
  void RunInFrame(TPxPixelFormatSet allowedFormats, const std::string& caption,
                  const TFrameRoutine& routine);
  void UseOwnImage();
  void ReleaseOwnImage();
  bool ImageAtLeast2x2() const;
  // Builds the snapshot for a kind; false when nothing at all may be pushed
  // (no image for pxuImage).
  bool MakeSnapshot(TPxUndoSource source, std::unique_ptr<TPxUndoSnapshot>& snap);
  bool Save(Stack& stack, TPxUndoSource source);
  void Restore(Stack& stack, int position, bool autoRedo);
  void RestoreImage(const TPxBitmap& snapshot);
  TPxClipboard* ActiveClipboard() const;
  void CallProgress(int per);

  TImageView* fAttachedImageView = nullptr;
  int fBitmapChangeHandle = -1;
  TColor fBackground = 0;
  TPxBitmap* fAttachedPxBitmap = nullptr;
  bool fImageOwned = false;

  // Each stack keeps three parallel lists: snapshot, kind, caption; index 0
  // is the oldest entry.
  Stack fUndo, fRedo;
  TPxLocation fUndoLocation = pxFile;
  int fUndoLimit = 1;
};

// The processing component of a view, created on first use with the view's
// OnProgress, OnFinishWork and OnSaveUndo handlers copied into it.
TImageProc* Proc(TImageView& view);

}  // namespace velmora
