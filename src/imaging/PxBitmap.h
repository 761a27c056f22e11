// TPxBitmap: the pixel buffer of the whole program.
//
// Conventions for everything in src/imaging:
// - Rows are numbered 0 (top) to Height-1. Pixel loops fetch a row address
//   with GetRow/ScanLine and walk bytes; per-pixel accessors are for
//   convenience and tests only.
// - 24-bit pixels are TRGB: blue, green, red in memory. A colour value
//   (TColor) holds red in the low byte, then green, then blue.
// - A buffer owns its storage, palette and alpha channel. Failure is
//   reported by return values (false, a 0 x 0 buffer); nothing here throws
//   except the streams of the raw record.
// - No Qt: pxTBitmap storage is a TPxPlatformBitmap (top-down rows, 32-bit
//   aligned) that the Qt layer can wrap in a QImage without copying.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class TPxStream;
class TPxMask;

using TColor = uint32_t;  // red in the low byte, then green, then blue

enum TPxPixelFormat : uint8_t {
  pxnull = 0,
  px1g = 1,
  px8p = 2,
  px8g = 3,
  px16g = 4,
  px24RGB = 5,
  px32f = 6,
  pxCMYK = 7,
  px48RGB = 8,
  pxCIELab = 9,
  px32RGB = 10,
};
constexpr int kPxPixelFormatCount = 11;

#pragma pack(push, 1)
struct TRGB {
  uint8_t b, g, r;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3);

enum TPxLocation : uint8_t { pxMemory = 0, pxFile = 1, pxTBitmap = 2 };
enum TPxBitmapOrigin : uint8_t { pxboBOTTOMLEFT = 0, pxboTOPLEFT = 1 };
enum TPxDitherMethod : uint8_t { pxOrdered = 0, pxThreshold = 1 };
enum TPxMemoryAllocator : uint8_t { pxmaClassLib = 0, pxmaSystem = 1, pxmaAuto = 2 };
enum TPxDataAccess : uint8_t { pxdRead = 1, pxdWrite = 2 };
enum TPxHAlign : uint8_t { pxhLeft, pxhCenter, pxhRight };
enum TPxVAlign : uint8_t { pxvTop, pxvCenter, pxvBottom };

inline uint8_t ColorR(TColor c) { return static_cast<uint8_t>(c & 0xFF); }
inline uint8_t ColorG(TColor c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
inline uint8_t ColorB(TColor c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
inline TColor RGBToColor(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
inline TRGB ColorToTRGB(TColor c) { return TRGB{ColorB(c), ColorG(c), ColorR(c)}; }
inline TColor TRGBToColor(TRGB p) { return RGBToColor(p.r, p.g, p.b); }

constexpr TColor kColorBlack = 0x000000;
constexpr TColor kColorGrey = 0x808080;  // red, green and blue 128
constexpr TColor kColorWhite = 0xFFFFFF;

// Bits per pixel and channels per pixel of each format.
int PixelFormatBits(TPxPixelFormat f);
int PixelFormatChannels(TPxPixelFormat f);

// The process-wide gray weights (red, green, blue; sum 100).
struct TPxGrayWeights {
  int r = 21, g = 71, b = 8;
};
const TPxGrayWeights& GrayWeights();
inline uint8_t GrayOf(uint8_t r, uint8_t g, uint8_t b) {
  const TPxGrayWeights& w = GrayWeights();
  return static_cast<uint8_t>((r * w.r + g * w.g + b * w.b) / 100);
}

// The 8 x 8 Bayer ordered-dither matrix, values 0..63.
extern const uint8_t kBayer8x8[64];

// Process-wide override of the file-storage threshold; negative means none.
void SetMinFileSizeOverride(int64_t bytes);

// Keeps the memory of freed picture buffers in the process for the next
// ones (programs call this once at start). The C library otherwise returns
// every buffer above 32 MB to the system and the next one is faulted in page
// by page again, which made a 24-megapixel conversion's kernel time grow
// faster than its size.
void KeepFreedPictureMemory();
int64_t DefaultMinFileSize();

// Stand-in for the platform's bitmap: a top-down block of rows, each row
// padded to 32 bits, in depth 1, 8, 24 or 32. Qt wraps `bits` directly.
class TPxPlatformBitmap {
public:
  TPxPlatformBitmap(int width, int height, int depth);  // contents zeroed
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int Depth() const { return fDepth; }
  int BytesPerLine() const { return fBytesPerLine; }
  uint8_t* Bits() { return fBits.get(); }
  const uint8_t* Bits() const { return fBits.get(); }
  uint8_t* Row(int y) { return fBits.get() + static_cast<ptrdiff_t>(y) * fBytesPerLine; }
  bool Valid() const { return fBits != nullptr; }
  // Resizes keeping the content at the top left; new pixels are zero.
  bool SetSize(int width, int height);
  // A copy of the pixels and palette; null without the memory.
  std::unique_ptr<TPxPlatformBitmap> Clone() const;
  std::vector<TRGB> Palette;  // 8-bit bitmaps

private:
  TPxPlatformBitmap() = default;
  struct TFreeBits {
    void operator()(uint8_t* bits) const noexcept { std::free(bits); }
  };
  int fWidth = 0, fHeight = 0, fDepth = 24, fBytesPerLine = 0;
  std::unique_ptr<uint8_t[], TFreeBits> fBits;
};

class TPxBitmap;

// The drawing surface of a buffer: only what the program paints with it.
class TPxCanvas {
public:
  explicit TPxCanvas(TPxBitmap* owner) : fOwner(owner) {}
  TColor BrushColor = 0xFFFFFF;
  // Fills [left, right) x [top, bottom) with the brush colour, clipped; on an
  // alpha channel with CanvasCurrentAlpha set, with that gray level.
  void FillRect(int left, int top, int right, int bottom);

private:
  TPxBitmap* fOwner;
};

class TPxBaseBitmap {
public:
  virtual ~TPxBaseBitmap() = default;
  uint8_t fAccess = pxdRead | pxdWrite;
};

class TPxBitmap : public TPxBaseBitmap {
public:
  TPxBitmap();
  TPxBitmap(int width, int height, TPxPixelFormat format);
  explicit TPxBitmap(const TPxBitmap& image);  // Create(image): Assign
  TPxBitmap& operator=(const TPxBitmap&) = delete;
  ~TPxBitmap() override;

  static TPxBitmap* CreateAsAlphaChannel(int width, int height, TPxLocation location);

  // --- size and storage ---------------------------------------------------
  bool Allocate(int width, int height, TPxPixelFormat format);
  void FreeImage(bool freeAlpha = true);
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  void SetWidth(int w);
  void SetHeight(int h);
  void Resize(int newWidth, int newHeight, double backgroundValue, double alphaValue,
              TPxHAlign hAlign, TPxVAlign vAlign);

  TPxPixelFormat PixelFormat() const { return fPixelFormat; }
  void SetPixelFormat(TPxPixelFormat f);  // converts the pixels
  int Rowlen() const { return fRowLen; }
  int BitCount() const { return fBitCount; }
  int ChannelCount() const { return fChannelCount; }

  TPxLocation Location() const { return fLocation; }
  void SetLocation(TPxLocation loc);
  // Temporary-file storage (this buffer's and its alpha channel's): gives
  // the pages this process has mapped back to the kernel. The pixels stay
  // in the file and are read in again when next touched; a buffer kept
  // aside (an undo snapshot) then stops counting in the process's memory.
  // Nothing for other storage. Assign does this itself as it copies into
  // or out of such storage.
  void ReleaseFilePages() const;
  TPxBitmapOrigin Origin() const { return fOrigin; }
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int bits);
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t v) { fMinFileSize = v; }
  TPxDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TPxDitherMethod m) { fDefaultDitherMethod = m; }
  int PaletteUsed() const { return fPaletteUsed; }
  void SetPaletteUsed(int n) { fPaletteUsed = n; }
  double BlackValue() const { return fBlackValue; }
  double WhiteValue() const { return fWhiteValue; }
  int Contrast() const { return fContrast; }
  TPxMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TPxMemoryAllocator a) { fMemoryAllocator = a; }
  int32_t UndoInfo() const { return fUndoInfo; }
  void SetUndoInfo(int32_t v) { fUndoInfo = v; }
  int FragmentsCount() const { return fFragmentsCount; }
  bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  bool IsAlpha() const { return fIsAlpha; }

  // The palette of px8p buffers (256 entries), empty otherwise.
  TRGB* Palette() { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
  const TRGB* Palette() const { return fRGBPalette.empty() ? nullptr : fRGBPalette.data(); }
  int PaletteLen() const { return static_cast<int>(fRGBPalette.size()); }

  // The platform bitmap of pxTBitmap storage, or null.
  TPxPlatformBitmap* PlatformBitmap() const { return fBitmap; }

  bool EncapsulateTBitmap(TPxPlatformBitmap* bmp, bool doFreeImage);
  bool EncapsulateMemory(uint8_t* mem, int width, int height, TPxPixelFormat format,
                         bool doFreeImage, TPxBitmapOrigin origin);
  void SwitchTo(TPxBitmap* target);

  // --- copying --------------------------------------------------------------
  void Assign(const TPxBitmap* source);
  void AssignPlatformBitmap(const TPxPlatformBitmap* source);
  void AssignImage(const TPxBitmap* source);
  void CopyRectTo(TPxBitmap* dest, int srcX, int srcY, int dstX, int dstY, int rectWidth,
                  int rectHeight) const;
  void MergeAlphaRectTo(TPxBitmap* dest, int srcX, int srcY, int dstX, int dstY, int rectWidth,
                        int rectHeight);
  void MoveRegion(int x1, int y1, int x2, int y2, int dstX, int dstY, double backgroundValue,
                  bool fillSource);
  void CopyWithMask1(TPxBitmap* dest, TPxMask* sourceMask, TColor background);
  void CopyWithMask1(TPxBitmap* dest, TPxMask* sourceMask);
  void CopyWithMask2(TPxBitmap* dest, TPxMask* destMask);

  // --- filling --------------------------------------------------------------
  void Fill(double value);
  void FillRect(int x1, int y1, int x2, int y2, double value);

  // --- alpha channel --------------------------------------------------------
  TPxBitmap* AlphaChannel();  // creates a fully opaque one on first read
  void SetAlphaChannel(TPxBitmap* alpha);
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  TPxBitmap* AlphaChannelIfAny() const { return fAlphaChannel; }
  void RemoveAlphaChannel(bool merge, TColor backgroundColor);
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  void SyncFull();

  // --- access -----------------------------------------------------------------
  // Address of row `row` (0 = top). Valid until the next size, format or
  // storage change; callers keep row in range. Copies of a buffer share its
  // pixels until one is written: the const form only reads, the non-const
  // form first gives this buffer its own pixels (MakeUnique), so a row
  // address taken for reading through a non-const buffer costs a copy when
  // the pixels are shared (use ReadRow there).
  const uint8_t* GetRow(int row) const { return RowAddress(row); }
  uint8_t* GetRow(int row) {
    MakeUnique();
    return RowAddress(row);
  }
  const uint8_t* ReadRow(int row) const { return RowAddress(row); }
  const uint8_t* ScanLine(int row) const { return RowAddress(row); }
  uint8_t* ScanLine(int row) { return GetRow(row); }
  void FreeRow(int row) const { (void)row; }

  // The one step before any write to the pixels: a buffer whose pixels are
  // shared with copies takes a private copy of them. Safe to call from
  // several threads working on this buffer. Throws std::bad_alloc when the
  // copy cannot be had (the pixels are then still shared and unchanged).
  void MakeUnique() {
    TPxPixelBlock* block = fShared.load(std::memory_order_acquire);
    if (block != nullptr && block->refs.load(std::memory_order_acquire) > 1) Unshare();
  }
  // True when both buffers read the same pixel block.
  bool SharesPixelsWith(const TPxBitmap& other) const;

  uint8_t GetPixel1(int x, int y) const;
  void SetPixel1(int x, int y, uint8_t bit);
  uint8_t GetPixel8(int x, int y) const;
  void SetPixel8(int x, int y, uint8_t v);
  uint16_t GetPixel16(int x, int y) const;
  void SetPixel16(int x, int y, uint16_t v);
  TRGB GetPixel24(int x, int y) const;
  void SetPixel24(int x, int y, TRGB v);
  float GetPixel32f(int x, int y) const;
  void SetPixel32f(int x, int y, float v);
  uint8_t GetAlpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t v);

  TPxCanvas* Canvas();
  int CanvasCurrentAlpha() const { return fCanvasCurrentAlpha; }
  void SetCanvasCurrentAlpha(int v);

  // --- format conversion and raw record -------------------------------------
  void CopyAndConvertFormat(const TPxBitmap* source);
  void SaveRAWToBufferOrStream(uint8_t* buffer, TPxStream* stream) const;
  bool LoadRAWFromBufferOrStream(const uint8_t* buffer, TPxStream* stream);
  // Raw load from a buffer of known size (a record from outside: clipboard).
  bool LoadRAWFromBuffer(const uint8_t* buffer, size_t size);
  uint32_t CalcRAWSize() const;
  uint64_t CalcRAWSize64() const;

  // Row length for a width, bits per pixel and alignment; 0 on overflow.
  static int64_t CalcRowLen(int64_t width, int bits, int alignment);

private:
  friend class TPxCanvas;
  // Reference count of a pixel block read by several buffers.
  struct TPxPixelBlock {
    std::atomic<int> refs{1};
    uint8_t* real = nullptr;               // what malloc gave, or
    TPxPlatformBitmap* bitmap = nullptr;   // the platform bitmap
    void Free();
  };
  uint8_t* RowAddress(int row) const {
    if (fFragmentsCount == 0) return fRowBase + static_cast<ptrdiff_t>(row) * fRowStride;
    return FragmentRow(row);
  }
  uint8_t* FragmentRow(int row) const;
  // ReleaseFilePages for rows [first, end) of this buffer alone.
  void ReleaseFileRows(int first, int end) const;
  void Unshare();
  bool CanSharePixels() const;
  bool SharePixelsOf(const TPxBitmap* source);
  void ReleaseStorage();
  void SetRowAddressing();
  bool AllocateStorage(int64_t blockSize);
  bool AllocateMemoryBlock(int64_t blockSize);
  bool AllocateFragments();
  bool AllocateFile(int64_t blockSize);
  bool AllocatePlatform();
  void ChangeDimension(int newWidth, int newHeight);
  // Rebuilds the pixels in a new block of this size, storage and row
  // alignment, keeping the top-left content, palette and alpha channel.
  // False, buffer exactly as before, when the new block cannot be had.
  bool Relayout(int width, int height, TPxLocation location, int alignment);
  void ConvertFrom(TPxBitmap* tmp);

  // storage
  int fFileFd = -1;
  uint8_t* fFileMap = nullptr;
  int64_t fFileMapSize = 0;
  std::vector<TRGB> fRGBPalette;
  TPxBitmap* fAlphaChannel = nullptr;
  uint8_t* fMemory = nullptr;
  uint8_t* fRealMemory = nullptr;
  // Set once the pixels (fRealMemory or fBitmap) are, or were, read by more
  // than one buffer.
  mutable std::atomic<TPxPixelBlock*> fShared{nullptr};
  std::mutex fUnshareGate;
  TPxPlatformBitmap* fBitmap = nullptr;
  bool fOwnsBitmap = false;
  bool fOwnsMemory = true;
  TPxBitmapOrigin fOrigin = pxboBOTTOMLEFT;
  int fWidth = 0, fHeight = 0;
  int fBitCount = 0, fChannelCount = 0;
  int fRowLen = 0;
  TPxPixelFormat fPixelFormat = pxnull;
  bool fIsAlpha = false;
  TPxLocation fLocation = pxFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false, fEncapsulatedFromMemory = false;
  int64_t fMinFileSize;
  TPxDitherMethod fDefaultDitherMethod = pxThreshold;
  int fPaletteUsed = 256;
  double fBlackValue = 0, fWhiteValue = 0;
  uint8_t fChannelOffset[16] = {};
  bool fEnableChannelOffset = false;
  int fContrast = 0;
  int fBitAlignment = 32;
  TPxMemoryAllocator fMemoryAllocator = pxmaAuto;
  bool fFullReallocate = true;
  int32_t fUndoInfo = 0;
  int fCanvasCurrentAlpha = -1;
  int fFragmentsCount = 0, fRowsPerFragment = 0;
  std::vector<uint8_t*> fFragments;
  std::unique_ptr<TPxCanvas> fCanvas;
  // Contiguous row addressing: row r at fRowBase + r * fRowStride.
  uint8_t* fRowBase = nullptr;
  ptrdiff_t fRowStride = 0;
};

}  // namespace velmora
