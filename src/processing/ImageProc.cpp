/*
 * Implements the image-processing component: caption formatting, a process-wide clipboard pointer,
 * attachment either to a view's current bitmap or to an owned bitmap, a processing frame, several
 * operations and a clipboard cut. Most operations follow one path: RunInFrame calls
 * BeginImageProcessing (undo snapshot, format check, selection lookup, copy of the selection's
 * bounding box), then the routine, then EndImageProcessing (write-back through the mask, view
 * refresh), then ReportFinished. fAttachedPxBitmap is the shared working image, and fImageOwned
 * alone decides whether it is deleted. Every path that replaces that pointer goes through
 * ReleaseOwnImage first.
 */
#include "processing/ImageProc.h"

#include <array>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstring>
#include <thread>

#include "imaging/BitmapInfoHeader.h"
#include "imaging/PxMask.h"
#include "imaging/PxStream.h"
#include "processing/PxClipboard.h"

namespace velmora {

// --- captions ----------------------------------------------------------------

namespace {

// Formats v in fixed notation with two decimals and swaps the '.' for the locale's separator; e.g.
// 1.5 gives "1.50", or "1,50" when the locale's decimal point is ','.
std::string FixedTwoDecimals(double v) {
  // Fixed notation of the largest double needs a little over 300 characters, so 400 holds any
  // value.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  // The user's decimal separator: whatever the C locale says, so the
  // window's locale (set with setlocale) applies.
  const lconv* lc = std::localeconv();
  const char* dp = lc != nullptr && lc->decimal_point != nullptr && *lc->decimal_point != '\0'
                       ? lc->decimal_point
                       : ".";
  // Fixed output has at most one '.', so a single replacement covers it.
  if (const size_t pos = s.find('.'); pos != std::string::npos) s.replace(pos, 1, dp);
  return s;
}

}  // namespace

// Scans the text once and consumes args in order, one per %d or %f. E.g. "Blur %f" with {2.0}
// gives "Blur 2.00".
std::string FormatCaption(const char* text, std::initializer_list<std::variant<int, double>> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = text; *p != '\0'; ++p) {
    // A '%' at the very end of the text is copied as it is.
    if (p[0] != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    // The pre-increment steps onto the placeholder letter, and the loop's ++p then steps past it.
    const char kind = *++p;
    // "%%" yields one '%'. An unknown letter, or a placeholder with no argument left, is copied
    // verbatim with its '%'; e.g. "%d" with no args stays "%d".
    if (kind == '%' || (kind != 'd' && kind != 'f') || arg == args.end()) {
      if (kind != '%') out += '%';
      out += kind;
      continue;
    }
    // An int under %f is printed with two decimals; a double under %d still prints as "3.70", not
    // as "3".
    if (const int* i = std::get_if<int>(&*arg))
      out += kind == 'd' ? std::to_string(*i) : FixedTwoDecimals(*i);
    else
      out += FixedTwoDecimals(std::get<double>(*arg));  // a real prints as a real either way
    ++arg;
  }
  return out;
}

// --- clipboard -----------------------------------------------------------------

namespace {
// SetPxClipboard only stores the pointer; nothing in this file deletes it.
TPxClipboard* gClipboard = nullptr;
}
TPxClipboard* PxClipboard() { return gClipboard; }
void SetPxClipboard(TPxClipboard* clipboard) { gClipboard = clipboard; }

// --- construction and attachment ---------------------------------------------

TImageProc::TImageProc() { UseOwnImage(); }

// The given image is used without being owned (fImageOwned stays false), so the destructor leaves
// it alone; null falls back to an own image.
TImageProc::TImageProc(TPxBitmap* image) : AutoUndo(false) {
  if (image != nullptr)
    fAttachedPxBitmap = image;
  else
    UseOwnImage();
}

TImageProc::~TImageProc() {
  // Unregistering first matters because the callback captures this and must not fire into a
  // destroyed component.
  if (fAttachedImageView != nullptr && fBitmapChangeHandle >= 0)
    fAttachedImageView->UnregisterBitmapChangeEvent(fBitmapChangeHandle);
  fUndo.Clear();
  fRedo.Clear();
  ReleaseOwnImage();
}

// Releasing first keeps a previously owned image from leaking when this is called twice.
void TImageProc::UseOwnImage() {
  ReleaseOwnImage();
  fAttachedPxBitmap = new TPxBitmap();
  fImageOwned = true;
}

void TImageProc::ReleaseOwnImage() {
  if (fImageOwned) delete fAttachedPxBitmap;
  fImageOwned = false;
  fAttachedPxBitmap = nullptr;
}

// Unregisters any earlier view's callback and drops any owned image before taking the new view's
// bitmap, which is never owned here.
void TImageProc::SetAttachedImageView(TImageView* view) {
  if (fAttachedImageView != nullptr && fBitmapChangeHandle >= 0)
    fAttachedImageView->UnregisterBitmapChangeEvent(fBitmapChangeHandle);
  fBitmapChangeHandle = -1;
  fAttachedImageView = nullptr;
  ReleaseOwnImage();
  if (view == nullptr) {
    UseOwnImage();
    return;
  }
  fAttachedImageView = view;
  fAttachedPxBitmap = view->PxBitmap();
  // The lambda captures this, which is why both the destructor and a later reattach unregister the
  // handle.
  fBitmapChangeHandle = view->RegisterBitmapChangeEvent(
      [this](void*, bool destroying) { BitmapChanged(destroying); });
}

void TImageProc::BitmapChanged(bool destroying) {
  if (fAttachedImageView == nullptr) return;
  if (destroying) {
    // Forget the view; its buffers go with it, so work on an own empty
    // image rather than keep a pointer into them.
    fAttachedImageView = nullptr;
    fBitmapChangeHandle = -1;
    UseOwnImage();
    return;
  }
  // The view may have switched layers or reallocated, so the pointer is fetched again rather than
  // kept.
  fAttachedPxBitmap = fAttachedImageView->PxBitmap();
}

TColor TImageProc::Background() const {
  // While attached, the view's colour is used and set instead, so a value set then is not kept in
  // fBackground after detaching.
  return fAttachedImageView != nullptr ? fAttachedImageView->Background : fBackground;
}

void TImageProc::SetBackground(TColor c) {
  if (fAttachedImageView != nullptr)
    fAttachedImageView->Background = c;
  else
    fBackground = c;
}

TPxClipboard* TImageProc::ActiveClipboard() const {
  return Clipboard != nullptr ? Clipboard : PxClipboard();
}

TImageProc* Proc(TImageView& view) {
  // Reuses the component already stored in the view, so repeated calls share one history and one
  // set of handlers.
  if (auto* existing = dynamic_cast<TImageProc*>(view.ProcComponent())) return existing;
  auto proc = std::make_unique<TImageProc>();
  proc->SetAttachedImageView(&view);
  proc->OnProgress = view.OnProgress;
  proc->OnFinishWork = view.OnFinishWork;
  if (view.OnSaveUndo)
    proc->OnSaveUndo = [handler = view.OnSaveUndo](void* sender, TPxUndoSource source) {
      handler(sender, static_cast<int>(source));
    };
  TImageProc* result = proc.get();
  // The view takes ownership; the returned pointer stays valid only while the view keeps this
  // component.
  view.SetProcComponent(std::move(proc));
  return result;
}

// --- frame -------------------------------------------------------------------------

namespace {

// Candidates tried, in order, when an operation refuses the current format.
constexpr std::array<std::array<TPxPixelFormat, 7>, kPxPixelFormatCount> kConversionPreferences{{
    /* pxnull   */ {},
    /* px1g     */ {px8g, px16g, px32f, px24RGB},
    /* px8p     */ {px24RGB, pxCMYK, px48RGB, pxCIELab},
    /* px8g     */ {px16g, px32f, px24RGB, pxCMYK, px48RGB},
    /* px16g    */ {px32f, px8g, px48RGB, px24RGB, pxCMYK},
    /* px24RGB  */ {pxCMYK, pxCIELab, px48RGB, px8p, px16g, px8g},
    /* px32f    */ {px16g, px8g, px24RGB, px48RGB, pxCIELab},
    /* pxCMYK   */ {px24RGB, px48RGB, pxCIELab, px8g},
    /* px48RGB  */ {px24RGB, pxCMYK, pxCIELab, px16g},
    /* pxCIELab */ {px24RGB, pxCMYK, px48RGB, px8g},
    /* px32RGB  */ {px24RGB, pxCMYK, px48RGB, px8g},
}};

}  // namespace

// True without change for an empty set or an already allowed format. Otherwise it converts to the
// first allowed preferred format, or else to the highest allowed ordinal. Only that one candidate
// is tried, and the result reports whether the conversion took. E.g. px16g with {px8g, px24RGB}
// skips px32f and converts to px8g.
bool TImageProc::EnsureAllowedFormat(TPxPixelFormatSet allowedFormats) {
  TPxBitmap* img = fAttachedPxBitmap;
  if (img == nullptr || img->IsEmpty()) return false;
  if (allowedFormats.none() || allowedFormats.test(img->PixelFormat())) return true;
  if (!AutoConvertFormat) return false;
  for (TPxPixelFormat f : kConversionPreferences[img->PixelFormat()]) {
    // A pxnull entry ends the row's candidates.
    if (f == pxnull) break;
    if (allowedFormats.test(f)) {
      img->SetPixelFormat(f);
      return img->PixelFormat() == f;
    }
  }
  for (int f = px32RGB; f >= pxnull; --f) {
    if (allowedFormats.test(static_cast<size_t>(f))) {
      img->SetPixelFormat(static_cast<TPxPixelFormat>(f));
      return img->PixelFormat() == f;
    }
  }
  return false;
}

// Defaults to the whole image. The mask is filled in before the Selected check, so it can be
// non-null even when false is returned.
bool TImageProc::SelectionArea(int& selX1, int& selY1, int& selX2, int& selY2,
                               const TPoint*& polygon, int& polygonCount, TPxMask*& mask) {
  polygon = nullptr;
  polygonCount = 0;
  mask = nullptr;
  selX1 = selY1 = 0;
  selX2 = fAttachedPxBitmap != nullptr ? fAttachedPxBitmap->Width() : 0;
  selY2 = fAttachedPxBitmap != nullptr ? fAttachedPxBitmap->Height() : 0;
  if (fAttachedImageView == nullptr) return false;
  mask = fAttachedImageView->SelectionMask();
  if (!fAttachedImageView->Selected()) return false;
  if (mask != nullptr && !mask->IsEmpty()) {
    selX1 = mask->X1;
    selY1 = mask->Y1;
    // Mask bounds are inclusive and the result is exclusive; e.g. X1=10, X2=19 gives selX1=10,
    // selX2=20.
    selX2 = mask->X2 + 1;
    selY2 = mask->Y2 + 1;
  }
  return true;
}

bool TImageProc::BeginImageProcessing(TPxPixelFormatSet allowedFormats, int& x1, int& y1, int& x2,
                                      int& y2, const std::string& opName, TPxBitmap*& procBitmap,
                                      TPxMask*& mask) {
  procBitmap = nullptr;
  mask = nullptr;
  // The snapshot comes first: a refused format still leaves it in the history.
  if (AutoUndo) SaveUndoCaptioned(opName, pxuImage);
  if (!EnsureAllowedFormat(allowedFormats)) return false;
  const TPoint* polygon = nullptr;
  int polygonCount = 0;
  SelectionArea(x1, y1, x2, y2, polygon, polygonCount, mask);
  TPxBitmap* img = fAttachedPxBitmap;
  // Without a mask the routine works in place on the whole image.
  if (mask == nullptr || mask->IsEmpty()) {
    procBitmap = img;
    x1 = y1 = 0;
    x2 = img->Width();
    y2 = img->Height();
    return true;
  }
  // A selection: work on a copy of its bounding rectangle.
  auto copy = std::make_unique<TPxBitmap>();
  // Inclusive mask bounds, so X1=10, X2=19 gives a width of 10.
  const int w = mask->X2 - mask->X1 + 1, h = mask->Y2 - mask->Y1 + 1;
  if (copy->Allocate(w, h, img->PixelFormat())) {
    if (copy->Palette() != nullptr && img->Palette() != nullptr)
      std::memcpy(copy->Palette(), img->Palette(),
                  sizeof(TRGB) * static_cast<size_t>(std::min(copy->PaletteLen(), img->PaletteLen())));
    img->CopyRectTo(copy.get(), mask->X1, mask->Y1, 0, 0, w, h);
    if (img->HasAlphaChannel()) {
      img->AlphaChannelIfAny()->CopyRectTo(copy->AlphaChannel(), mask->X1, mask->Y1, 0, 0, w, h);
      copy->AlphaChannel()->SyncFull();  // the fresh channel said "all 255"
    }
  }
  // Ownership passes to the caller: EndImageProcessing, or RunInFrame's exception path, deletes
  // it. The routine sees coordinates relative to the copy.
  procBitmap = copy.release();
  x1 = y1 = 0;
  x2 = procBitmap->Width();
  y2 = procBitmap->Height();
  return true;
}

void TImageProc::EndImageProcessing(TPxBitmap*& procBitmap, TPxMask* mask) {
  TPxBitmap* img = fAttachedPxBitmap;
  // Only a copy differs from the image; the in-place case goes straight to Update.
  if (procBitmap != nullptr && procBitmap != img) {
    std::unique_ptr<TPxBitmap> copy(procBitmap);
    // Nulled so the caller cannot reuse the deleted copy.
    procBitmap = nullptr;
    if (mask != nullptr && img != nullptr) {
      mask->CopyPxBitmap(img, copy.get(), false, true, false);
      TPxBitmap* alpha = copy->AlphaChannelIfAny();
      // An alpha channel still marked full carries nothing to write back, so the image's channel
      // is left as it is.
      if (alpha != nullptr && !alpha->Full()) {
        mask->CopyPxBitmap(img->AlphaChannel(), alpha, false, true, false);
        // The image's channel now holds written values, so it is marked as no longer uniformly
        // full.
        img->AlphaChannel()->SetFull(false);
      }
    }
  }
  Update();
}

void TImageProc::Update() {
  if (fAttachedImageView == nullptr) return;
  fAttachedImageView->Update();
  fAttachedImageView->ImageChange();
}

void TImageProc::ReportFinished() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TImageProc::RunInFrame(TPxPixelFormatSet allowedFormats, const std::string& caption,
                            const TFrameRoutine& routine) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TPxBitmap* procBitmap = nullptr;
  TPxMask* mask = nullptr;
  // A refused frame runs no routine and reports nothing.
  if (!BeginImageProcessing(allowedFormats, x1, y1, x2, y2, caption, procBitmap, mask)) return;
  try {
    routine(procBitmap, x1, y1, x2, y2);
  } catch (...) {
    // The frame stays open; only the working copy of a selection is dropped.
    if (procBitmap != fAttachedPxBitmap) delete procBitmap;
    throw;
  }
  // On an exception neither of these runs, so the view is not refreshed and no finish is reported.
  EndImageProcessing(procBitmap, mask);
  ReportFinished();
}

// --- operations ----------------------------------------------------------------------

void TImageProc::AdjustBrightnessContrastSaturation(int brightness, int contrast, int saturation) {
  // The lambda captures by reference; that is sound because RunInFrame calls it before returning.
  RunInFrame(PxFormats({px24RGB}),
             FormatCaption("AdjustBrightnessContrastSaturation %d, %d, %d",
                           {brightness, contrast, saturation}),
             [&](TPxBitmap* bmp, int x1, int y1, int x2, int y2) {
               AdjustBrightnessContrastSaturationRoutine(bmp, x1, y1, x2, y2, brightness, contrast,
                                                         saturation, this, OnProgress);
             });
}

void TImageProc::Colorize(int hue, int saturation, double luminosity) {
  RunInFrame(PxFormats({px8p, px24RGB}),
             FormatCaption("Colorize %d, %d, %f", {hue, saturation, luminosity}),
             [&](TPxBitmap* bmp, int x1, int y1, int x2, int y2) {
               ColorizeRoutine(bmp, x1, y1, x2, y2, hue, saturation, luminosity, this, OnProgress);
             });
}

void TImageProc::Blur(double radius) {
  RunInFrame(PxFormats({px8g, px24RGB}), FormatCaption("Blur %f", {radius}),
             [&](TPxBitmap* bmp, int x1, int y1, int x2, int y2) {
               BlurRoutine(bmp, x1, y1, x2, y2, radius, this, OnProgress);
             });
}

void TImageProc::AutoImageEnhance3(double gamma, int saturation) {
  RunInFrame(PxFormats({px24RGB}), FormatCaption("AutoImageEnhance3 %f, %d", {gamma, saturation}),
             [&](TPxBitmap* bmp, int, int, int, int) {
               // The rectangle is ignored, so the routine processes all of bmp, which is the
               // selection's copy when one exists.
               AutoImageEnhance3Routine(bmp, gamma, saturation, this, OnProgress);
             });
}

void TImageProc::Rotate(double angle, bool antialias, TPxAntialiasMode mode,
                        TColor backgroundColor) {
  // A zero angle returns before any undo snapshot is taken.
  if (angle == 0) return;
  // Rotate works on the whole image, outside the frame, so any selection is ignored. Its snapshot
  // comes after the format check, unlike in BeginImageProcessing.
  if (!EnsureAllowedFormat({})) return;
  if (AutoUndo) SaveUndoCaptioned(FormatCaption("Rotate %f", {angle}), pxuImage);
  // kPxUseBackground stands for the component's current Background.
  const TColor bg = backgroundColor == kPxUseBackground ? Background() : backgroundColor;
  // A result that could not be allocated leaves the image as it was; that
  // is no completed rotation, so no refresh and no finish report.
  if (!RotateRoutine(fAttachedPxBitmap, angle, antialias, mode, bg, this, OnProgress)) return;
  Update();
  ReportFinished();
}

void TImageProc::Flip(TFlipDirection direction) {
  if (!EnsureAllowedFormat({})) return;
  if (AutoUndo) SaveUndoCaptioned("Flip", pxuImage);
  // A failed flip leaves no refresh and no finish report, but the snapshot already saved stays in
  // the history.
  if (!FlipRoutine(fAttachedPxBitmap, direction)) return;
  Update();
  ReportFinished();
}

// --- cut to the clipboard ------------------------------------------------------------

namespace {

// A device-independent bitmap of `img` (1, 8 or 24 bits; other formats as
// 24-bit): BITMAPINFOHEADER, palette, bottom-up rows padded to 4 bytes.
std::vector<uint8_t> BuildDIB(const TPxBitmap& source, int dpiX, int dpiY) {
  const TPxBitmap* img = &source;
  TPxBitmap converted;
  const TPxPixelFormat f = source.PixelFormat();
  // Formats other than 1-bit, 8-bit and 24-bit are converted on a copy, so the source is
  // unchanged.
  if (f != px1g && f != px8g && f != px8p && f != px24RGB) {
    converted.Assign(&source);
    converted.SetPixelFormat(px24RGB);
    img = &converted;
  }
  const int bits = img->PixelFormat() == px1g ? 1 : img->PixelFormat() == px24RGB ? 24 : 8;
  const int w = img->Width(), h = img->Height();
  // Rows are padded to 32 bits; e.g. w=10 at 24 bits gives (240+31)/32*4 = 32 bytes, of which
  // dataBytes is 30, so 2 zero bytes follow.
  const int64_t rowBytes = ((int64_t{w} * bits + 31) / 32) * 4;
  const int64_t dataBytes = ((int64_t{w} * bits) + 7) / 8;
  // Only 1-bit and 8-bit images carry a colour table: 2 or 256 entries.
  const int colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  TByteWriter dib;
  // 40 is the header size, followed by 4 bytes per palette entry and then the rows.
  dib.Reserve(static_cast<size_t>(40 + colours * 4 + rowBytes * h));
  TBitmapInfoHeader info;
  info.width = w;
  info.height = h;  // positive: bottom-up
  info.bitsPerPixel = static_cast<uint16_t>(bits);
  info.imageBytes = static_cast<uint32_t>(rowBytes * h);
  info.dpiX = dpiX;
  info.dpiY = dpiY;
  info.coloursUsed = static_cast<uint32_t>(colours);
  WriteBitmapInfoHeader(dib, info);
  for (int i = 0; i < colours; ++i) {
    TRGB c{};
    // 1-bit images get black and white; px8p images use their own palette; other 8-bit images and
    // palette entries past PaletteLen get a grey ramp.
    if (bits == 1)
      c = i == 0 ? TRGB{0, 0, 0} : TRGB{255, 255, 255};
    else if (img->PixelFormat() == px8p && img->Palette() != nullptr && i < img->PaletteLen())
      c = img->Palette()[i];
    else
      c = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    // Entries are written in blue, green, red, reserved order.
    dib.U8(c.b);
    dib.U8(c.g);
    dib.U8(c.r);
    dib.U8(0);
  }
  // Writes the last row first, matching the positive height.
  for (int y = h - 1; y >= 0; --y) {
    dib.Bytes(img->ReadRow(y), static_cast<size_t>(dataBytes));
    dib.Zeros(static_cast<size_t>(rowBytes - dataBytes));
  }
  return dib.Take();
}

}  // namespace

bool TImageProc::SelCutToClip(bool useInternalFormat) {
  if (!EnsureAllowedFormat({})) return false;
  int selX1 = 0, selY1 = 0, selX2 = 0, selY2 = 0, polygonCount = 0;
  const TPoint* polygon = nullptr;
  TPxMask* mask = nullptr;
  // Without a selection nothing is snapshotted or cut.
  if (!SelectionArea(selX1, selY1, selX2, selY2, polygon, polygonCount, mask)) return false;
  if (AutoUndo) SaveUndoCaptioned("SelCutToClip", pxuImage);

  TPxClipboard* clip = ActiveClipboard();
  if (clip == nullptr) return false;
  bool opened = false;
  // Up to 10 attempts 20 ms apart, about 200 ms in all, in case another holder has the clipboard
  // open.
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    opened = clip->Open();
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!opened) return false;
  clip->Empty();

  TPxBitmap* img = fAttachedPxBitmap;
  const bool maskEmpty = mask == nullptr || mask->IsEmpty();
  const TColor bg = Background();
  // The cut part: the rectangle for an empty mask, else the bounding box
  // over the background with the image written in through the mask.
  TPxBitmap part;
  // The rectangle case uses SelectionArea's exclusive bounds; the masked case uses the mask's
  // inclusive bounding box over a background fill.
  if (maskEmpty) {
    if (part.Allocate(selX2 - selX1, selY2 - selY1, img->PixelFormat())) {
      if (part.Palette() != nullptr && img->Palette() != nullptr)
        std::memcpy(part.Palette(), img->Palette(), sizeof(TRGB) * part.PaletteLen());
      img->CopyRectTo(&part, selX1, selY1, 0, 0, part.Width(), part.Height());
    }
  } else if (part.Allocate(mask->X2 - mask->X1 + 1, mask->Y2 - mask->Y1 + 1, img->PixelFormat())) {
    if (part.Palette() != nullptr && img->Palette() != nullptr)
      std::memcpy(part.Palette(), img->Palette(), sizeof(TRGB) * part.PaletteLen());
    part.Fill(static_cast<double>(bg));
    mask->CopyPxBitmap(&part, img, true, false, false);
  }
  // 96 DPI is used when no view supplies a resolution.
  const int dpiX = fAttachedImageView != nullptr ? fAttachedImageView->DpiX : 96;
  const int dpiY = fAttachedImageView != nullptr ? fAttachedImageView->DpiY : 96;
  if (!clip->SetDIB(BuildDIB(part, dpiX, dpiY))) {
    // The DIB was refused, so the image is returned untouched and nothing is cut.
    clip->Close();
    return false;
  }
  if (useInternalFormat) {
    TPxBitmap selected;
    if (maskEmpty)
      selected.Assign(&part);
    else
      img->CopyWithMask1(&selected, mask);
    // Through a stream: no 32-bit size limit on the record.
    TPxMemoryStream raw;
    selected.SaveRAWToBufferOrStream(nullptr, &raw);
    clip->SetPrivate(kPxRawClipboardFormat, std::move(raw.Data()));  // refused: simply not there
  }
  clip->Close();

  // Clear what was cut to the background.
  if (maskEmpty) {
    // FillRect takes inclusive corners, hence the -1 on the exclusive bounds.
    img->FillRect(selX1, selY1, selX2 - 1, selY2 - 1, static_cast<double>(bg));
  } else {
    TPxBitmap fill(mask->X2 - mask->X1 + 1, mask->Y2 - mask->Y1 + 1, img->PixelFormat());
    if (!fill.IsEmpty()) {
      fill.Fill(static_cast<double>(bg));
      // The background fill is written into the image through the mask, so only the selected
      // pixels are cleared.
      mask->CopyPxBitmap(img, &fill, false, true, false);
    }
  }
  // Refreshes the view but, unlike the other operations, sends no finish report.
  Update();
  return true;
}

}  // namespace velmora
