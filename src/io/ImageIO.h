// TImageIO: the input/output component of an image view. Loads an image
// file into the view's current layer and writes that layer to a file.
//
// - Loading, the content chooses the format (a PNG named .jpg loads as
//   PNG); the extension decides only for content with no reliable mark.
//   Saving, the extension alone chooses (any case). See Codec.h for the
//   codecs' conventions.
// - A load turns the picture upright as the file's orientation says
//   (unless Params.AutoOrient is off) and keeps the file's metadata in
//   Params.Metadata; a save writes it back made to fit the saved picture.
//   Metadata that cannot be read or written never fails a load or save:
//   it is left out and Warning() says what was.
// - A file that cannot be opened or created raises EImageIOError with the
//   full path and the system's description of the error. Everything else
//   that goes wrong (unknown extension, undecodable or truncated content, a
//   failed write) sets Aborting() and is described by LastError().
// - A failed load leaves the layer as it was; a truncated one keeps the
//   rows decoded and fills the rest. Saving writes a temporary file in the
//   target folder and renames it over the target only when complete, so a
//   failed save never destroys the file that was there.
#pragma once

#include <stdexcept>
#include <string>

#include "imaging/ImageView.h"
#include "imaging/PxEvents.h"
#include "io/Codec.h"
#include "io/ImageIOParams.h"

namespace velmora {

class TPxBitmap;

class EImageIOError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TImageIO : public TPxViewIOComponent {
public:
  // Attached to `view` (may be null: then only a bitmap set with
  // SetAttachedBitmap is served).
  explicit TImageIO(TImageView* view = nullptr);

  TImageIOParams Params;
  // Always false: pictures arrive as px24RGB, px1g or px48RGB (see Codec.h).
  bool NativePixelFormat = false;
  // Progress (100 at the end) and completion of a load or save. When not
  // set, the attached view's events are raised instead.
  TPxProgressEvent OnProgress;
  TNotifyEvent OnFinishWork;

  // Asked with the picture's size before a load reserves pixel memory; a
  // refusal fails the load with its message (see TLoadSizeCheck).
  TLoadSizeCheck SizeCheck;

  bool Aborting() const { return fAborting; }
  const std::string& LastError() const { return fLastError; }
  // What of the metadata the last load or save left out, and why (one
  // sentence per line; empty when nothing was).
  const std::string& Warning() const { return fWarning; }

  TImageView* AttachedImageView() const { return fView; }
  // A buffer to serve instead of the view's current image.
  void SetAttachedBitmap(TPxBitmap* bitmap) { fBitmap = bitmap; }
  // The image loads and saves work on: the view's current layer's buffer.
  TPxBitmap* AttachedBitmap() const;

  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  // The view's loader for LayersAdd(fileName, x, y): false when the load
  // did not complete.
  bool LoadFileToCurrentLayer(const std::string& fileName) override;

  // The layer panel's Import: a new layer on top of the stack, made
  // current, holding the file's picture. Returns its index (-1 when the
  // load did not complete and the view took the layer away again).
  int Import(const std::string& fileName);

private:
  void Abort(const std::string& why);
  void Finish();

  TImageView* fView;
  TPxBitmap* fBitmap = nullptr;
  bool fAborting = false;
  std::string fLastError;
  std::string fWarning;
};

// The view's input/output component, created on first use.
TImageIO* IO(TImageView& view);

}  // namespace velmora
