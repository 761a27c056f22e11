/*
 * Gives a layer of the picture stack its own image buffer, an identity and the settings for
 * drawing it over the layers below. The constructor either borrows a caller's buffer or makes a
 * new one shaped like a template. SaveInfo and LoadInfo move one layer record through a stream,
 * and LoadInfo changes the layer only after the whole record has parsed. The Conv functions map a
 * point in two stages: through the optional screen mapping to picture coordinates, then through
 * the layer's position and drawn size to buffer pixels, or the reverse.
 */
#include "imaging/PxLayer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "imaging/PxRecord.h"
#include "imaging/PxStream.h"

namespace velmora {

TGUID NewGUID() {
  // The generator is seeded once per thread, from eight random_device words, so concurrent callers
  // neither share state nor need a lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  TGUID g;
  // Each draw fills eight bytes, so two 64-bit draws cover the sixteen-byte identifier.
  for (size_t i = 0; i < g.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(g.data() + i, &v, 8);
  }
  // Version 4 (random) and the standard variant, so the value reads as a
  // well-formed identifier wherever it is shown.
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, and byte 6 gets 4 as its high nibble.
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

TPxLayer::TPxLayer(const TPxScreenMapping* screen, TPxBitmap* templateBitmap, bool justAssign)
    : fScreen(screen), GUID(NewGUID()) {
  // With justAssign the caller's buffer becomes this layer's buffer; no copy is made.
  if (justAssign && templateBitmap != nullptr) {
    Bitmap = templateBitmap;
    return;
  }
  // The unique_ptr releases the new buffer if one of the setup calls below throws; ownership
  // passes to Bitmap only at the end.
  auto bmp = std::make_unique<TPxBitmap>();
  if (!justAssign && templateBitmap != nullptr) {
    // The minimum file size is taken over only when the template's location is not pxTBitmap.
    if (templateBitmap->Location() != pxTBitmap) bmp->SetMinFileSize(templateBitmap->MinFileSize());
    bmp->SetLocation(templateBitmap->Location());
    if (!templateBitmap->IsEmpty())
      bmp->Allocate(templateBitmap->Width(), templateBitmap->Height(),
                    templateBitmap->PixelFormat());
  }
  Bitmap = bmp.release();
}

TPxLayer::~TPxLayer() {
  if (FreeBitmapOnDestroy) delete Bitmap;
  if (UserDataLen > 0) std::free(UserData);
  delete fCachedLayerMask;
}

void TPxLayer::SetDefaults() {
  Visible = true;
  Transparency = 255;
  PosX = PosY = 0;
  ClientAreaBox = TRect{};
  ResizedWidth = ResizedHeight = 0;
  Cropped = false;
  VisibleBox = true;
  Selectable = true;
  Locked = false;
  Magnify = TPxMagnify{};
  Operation = pxlNormal;
  // The block is ours when UserDataLen > 0; dropping the pointer would leak it.
  if (UserDataLen > 0) std::free(UserData);
  UserData = nullptr;
  UserDataLen = 0;
  IsMask = false;
  DrawOuter = false;
  DrawingInfo = TPxDrawingInfo{};
  fRotate = 0;
  RotateCenterX = RotateCenterY = 0.5;
}

void TPxLayer::Assign(const TPxLayer* source) {
  // Self-assignment returns early, so freeing our own UserData below can never free the block we
  // are about to share.
  if (source == nullptr || source == this) return;
  // Pixels are copied only when both layers have a buffer; otherwise only the settings are taken
  // over.
  if (Bitmap != nullptr && source->Bitmap != nullptr) Bitmap->Assign(source->Bitmap);
  ResizedWidth = source->ResizedWidth;
  ResizedHeight = source->ResizedHeight;
  Visible = source->Visible;
  VisibleBox = source->VisibleBox;
  Selectable = source->Selectable;
  Transparency = source->Transparency;
  PosX = source->PosX;
  PosY = source->PosY;
  ClientAreaBox = source->ClientAreaBox;
  Cropped = source->Cropped;
  Locked = source->Locked;
  Magnify = source->Magnify;
  Operation = source->Operation;
  // Only the pointer is shared; the block stays the source's. A block of our
  // own goes first, or destroying this layer would free the source's block.
  if (UserDataLen > 0) {
    std::free(UserData);
    UserDataLen = 0;
  }
  UserData = source->UserData;
  ResampleFilter = source->ResampleFilter;
  UseResampleFilter = source->UseResampleFilter;
  Name = source->Name;
  IsMask = source->IsMask;
  DrawOuter = source->DrawOuter;
}

int TPxLayer::Width() const {
  // A nonzero ResizedWidth is the drawn width and overrides the buffer's own width, so a 100-pixel
  // buffer with ResizedWidth 200 reports 200.
  if (ResizedWidth != 0) return ResizedWidth;
  return Bitmap != nullptr ? Bitmap->Width() : 0;
}

int TPxLayer::Height() const {
  if (ResizedHeight != 0) return ResizedHeight;
  return Bitmap != nullptr ? Bitmap->Height() : 0;
}

// Any multiple of 360, negative ones included, is stored as 0; other angles stay as given, so 370
// stays 370 and is not reduced to 10.
void TPxLayer::SetRotate(double angle) { fRotate = std::fmod(angle, 360.0) == 0.0 ? 0.0 : angle; }

// --- layer record -------------------------------------------------------------

void TPxLayer::SaveInfo(TPxStream* stream, bool saveBitmap) const {
  // The start position is remembered so that the length field can be patched in after the
  // variable-sized name and image are written.
  const int64_t start = stream->Position();
  TRecordWriter w;
  w.U32(0);  // length, patched below
  w.Put(GUID.data(), GUID.size());
  w.I32(ResizedWidth);
  w.I32(ResizedHeight);
  w.Bool(Visible);
  w.Bool(VisibleBox);
  w.Bool(Selectable);
  w.I32(Transparency);
  w.I32(PosX);
  w.I32(PosY);
  w.I32(ClientAreaBox.left);
  w.I32(ClientAreaBox.top);
  w.I32(ClientAreaBox.right);
  w.I32(ClientAreaBox.bottom);
  w.Bool(Cropped);
  w.Bool(Locked);
  w.Bool(Magnify.Enabled);
  // The zero runs keep the record's fixed field offsets; LoadInfo skips the same seven and six
  // bytes.
  w.Zeros(7);
  w.F64(Magnify.Rate);
  w.U8(Magnify.Style);
  w.U8(Magnify.Source);
  w.Zeros(6);
  w.U8(Operation);
  w.U32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(UserData)));
  w.U8(ResampleFilter);
  w.Bool(UseResampleFilter);
  w.U32(static_cast<uint32_t>(Name.size()));
  w.Put(Name.data(), Name.size());
  w.Bool(IsMask);
  w.Bool(DrawOuter);
  w.F64(fRotate);
  w.F64(RotateCenterX);
  w.F64(RotateCenterY);
  const bool withImage = saveBitmap && Bitmap != nullptr;
  w.Bool(withImage);
  w.WriteTo(stream);
  if (withImage) Bitmap->SaveRAWToBufferOrStream(nullptr, stream);

  // The length field counts every byte from the start of the record to its end, the image record
  // included.
  const int64_t end = stream->Position();
  stream->Seek(start);
  w.U32(static_cast<uint32_t>(end - start));
  w.WriteTo(stream);
  stream->Seek(end);
}

bool TPxLayer::LoadInfo(TPxStream* stream) {
  TRecordReader r(stream);
  // Every field is read into a local first, so a short or malformed record leaves the layer's
  // settings as they were.
  r.U32();  // length: only for readers that skip records
  TGUID guid;
  r.Get(guid.data(), guid.size());
  const int32_t resizedWidth = r.I32();
  const int32_t resizedHeight = r.I32();
  const bool visible = r.Bool();
  const bool visibleBox = r.Bool();
  const bool selectable = r.Bool();
  const int32_t transparency = r.I32();
  const int32_t posX = r.I32();
  const int32_t posY = r.I32();
  TRect box;
  box.left = r.I32();
  box.top = r.I32();
  box.right = r.I32();
  box.bottom = r.I32();
  const bool cropped = r.Bool();
  const bool locked = r.Bool();
  TPxMagnify magnify;
  magnify.Enabled = r.Bool();
  r.Skip(7);
  magnify.Rate = r.F64();
  magnify.Style = static_cast<TPxMagnifyStyle>(r.U8());
  magnify.Source = static_cast<TPxMagnifySource>(r.U8());
  r.Skip(6);
  const auto operation = static_cast<TPxRenderOperation>(r.U8());
  r.U32();  // UserData
  const auto resampleFilter = static_cast<TResampleFilter>(r.U8());
  const bool useResampleFilter = r.Bool();
  std::string name;
  r.String(name);
  const bool isMask = r.Bool();
  const bool drawOuter = r.Bool();
  const double rotate = r.F64();
  const double centerX = r.F64();
  const double centerY = r.F64();
  const uint8_t hasImage = r.U8();
  // A has-image byte other than 0 or 1 rejects the record along with any read error.
  if (!r.Ok() || hasImage > 1) return false;

  if (hasImage == 1) {
    // A layer without a buffer gets a new one that it owns, so the destructor deletes it.
    if (Bitmap == nullptr) {
      Bitmap = new TPxBitmap();
      FreeBitmapOnDestroy = true;
    }
    if (!Bitmap->LoadRAWFromBufferOrStream(nullptr, stream)) return false;
  }

  // Settings are committed only here, after the header and any image have loaded.
  GUID = guid;
  ResizedWidth = resizedWidth;
  ResizedHeight = resizedHeight;
  Visible = visible;
  VisibleBox = visibleBox;
  Selectable = selectable;
  Transparency = transparency;
  PosX = posX;
  PosY = posY;
  ClientAreaBox = box;
  Cropped = cropped;
  Locked = locked;
  Magnify = magnify;
  Operation = operation;
  ResampleFilter = resampleFilter;
  UseResampleFilter = useResampleFilter;
  Name = std::move(name);
  IsMask = isMask;
  DrawOuter = drawOuter;
  fRotate = rotate;
  RotateCenterX = centerX;
  RotateCenterY = centerY;
  return true;
}

// --- coordinates --------------------------------------------------------------

namespace {

// NaN fails both comparisons and maps to the int minimum; 3e9 maps to the int maximum.
int ClampToInt(double v) {
  if (!(v > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(v < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// Image coordinate (of layer 0) to this layer's buffer and back: the buffer
// of `buf` pixels is drawn stretched to `drawn` pixels at `pos`.
int ImageToBuffer(int v, int pos, int drawn, int buf) {
  // A zero drawn or buffer size falls back to a plain offset, which avoids dividing by zero.
  if (drawn == 0 || buf == 0) return ClampToInt(static_cast<double>(v) - pos);
  // Example: pos 10, drawn 200, buffer 100, v 50 gives floor(40 * 100 / 200) = 20; v 9 gives
  // floor(-0.5) = -1, so points left of the layer stay negative.
  return ClampToInt(std::floor((static_cast<double>(v) - pos) * buf / drawn));
}

int BufferToImage(int b, int pos, int drawn, int buf) {
  if (drawn == 0 || buf == 0) return ClampToInt(static_cast<double>(b) + pos);
  // Inverse of the example above: buffer 20 gives 10 + floor(20 * 200 / 100) = 50.
  return ClampToInt(pos + std::floor(static_cast<double>(b) * drawn / buf));
}

}  // namespace

int TPxLayer::ConvXScr2Bmp(int x) const {
  // Width() is the drawn size and Bitmap->Width() the real buffer size; their ratio is the stretch
  // being undone.
  return ImageToBuffer(fScreen != nullptr ? fScreen->XScr2Bmp(x) : x, PosX, Width(),
                       Bitmap != nullptr ? Bitmap->Width() : 0);
}

int TPxLayer::ConvYScr2Bmp(int y) const {
  return ImageToBuffer(fScreen != nullptr ? fScreen->YScr2Bmp(y) : y, PosY, Height(),
                       Bitmap != nullptr ? Bitmap->Height() : 0);
}

int TPxLayer::ConvXBmp2Scr(int x) const {
  const int ix = BufferToImage(x, PosX, Width(), Bitmap != nullptr ? Bitmap->Width() : 0);
  return fScreen != nullptr ? fScreen->XBmp2Scr(ix) : ix;
}

int TPxLayer::ConvYBmp2Scr(int y) const {
  const int iy = BufferToImage(y, PosY, Height(), Bitmap != nullptr ? Bitmap->Height() : 0);
  return fScreen != nullptr ? fScreen->YBmp2Scr(iy) : iy;
}

}  // namespace velmora
