// The codec interface behind TImageIO, one implementation per file format.
//
// Conventions for every codec in src/io:
// - Load decodes a whole file held in memory into a fresh, empty buffer.
//   Colour, grey and palette pictures arrive as px24RGB, black-and-white
//   (1-bit black/white) pictures as px1g, HEIF/AVIF pictures of 10 or 12
//   bits per channel as px48RGB; an alpha channel is attached only when the
//   file stores per-pixel transparency.
// - Nothing a file holds may crash, hang or exhaust memory: every size and
//   offset is checked before use and dimensions pass CheckDimensions before
//   any pixel memory is reserved.
// - Load reports lsFailed (buffer left empty, `error` says why), lsPartial
//   (the data ended or broke part-way: rows decoded so far are kept, the
//   rest is filled, never left as garbage) or lsOk. A load that decodes no
//   row at all fails.
// - Save writes the buffer to an open stdio file and returns false with
//   `error` set on failure. It embeds the metadata blocks of the
//   parameters as they are (TImageIO has made them fit the picture), those
//   the format can hold; when the picture was written but a block could
//   not be, it returns true with `error` saying what was left out. No
//   codec throws.
// - Each format is a pair of functions, LoadXXX and SaveXXX, in CodecXXX.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "imaging/ByteIO.h"
#include "imaging/PxBitmap.h"
#include "io/ImageIOParams.h"

namespace velmora {

enum TLoadStatus { lsOk, lsPartial, lsFailed };

// Facts a decoder found besides the pixels. Resolution in dots per inch,
// 0 when the file gives none.
struct TCodecInfo {
  double DpiX = 0;
  double DpiY = 0;
  // Raw metadata blocks found in the file (the loader leaves the pixels as
  // stored; orientation is applied above the codecs).
  TImageMetadata Metadata;
  // Set by codecs whose library already turned the picture upright (HEIF's
  // irot/imir); the EXIF orientation is then not applied a second time.
  bool AlreadyUpright = false;
  // The orientation the format records outside EXIF (TIFF's Orientation
  // tag), 1..8; 0 when it records none.
  int Orientation = 0;
  // Metadata the codec found but could not read (the picture is fine).
  std::string Warning;
};

using TLoadFunc = TLoadStatus (*)(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                                  std::string& error);
using TSaveFunc = bool (*)(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
                           std::string& error);

// One format: its reader and its writer.
struct TImageCodec {
  TIOFileType FileType;
  TLoadFunc Load;
  TSaveFunc Save;
};

// The codec of a format; null for ioUnknown.
const TImageCodec* CodecFor(TIOFileType type);

TLoadStatus LoadBMP(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadPCX(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadTGA(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadGIF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadTIFF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadJPEG(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
// Sequential JPEGs of at least this many pixels (4 MP; <= 0 restores it)
// are decoded in two parts at once. Tests and fuzzing lower it to reach
// that path with small files.
void SetJpegSplitPixels(int64_t pixels);
TLoadStatus LoadPNG(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
bool SaveBMP(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SavePCX(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SaveTGA(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SaveGIF(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SaveTIFF(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SaveJPEG(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SavePNG(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
// WebP; HEIF and AVIF share one reader (AVIF is HEIF holding AV1).
TLoadStatus LoadWEBP(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
TLoadStatus LoadHEIF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error);
bool SaveWEBP(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);
bool SaveAVIF(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error);

// An EXIF block as the metadata keeps it: from its TIFF header on, without
// the "Exif\0\0" some containers put in front; empty when there is none.
std::vector<uint8_t> TiffExif(const uint8_t* data, size_t size);

// The format an extension (with or without the dot, any case) selects for
// loading or saving; ioUnknown when it selects none.
TIOFileType FileTypeForLoadExtension(const std::string& ext);
TIOFileType FileTypeForSaveExtension(const std::string& ext);
// The format a file's first bytes mark it as; ioUnknown for content with no
// reliable mark (PCX and Targa have none).
TIOFileType FileTypeFromContent(const uint8_t* data, size_t size);
// The lower-cased extension of a file name without the dot ("" if none).
std::string LowerExtension(const std::string& fileName);

// Dimension limits. A picture must be at least 1 x 1, each side at most
// kMaxImageSide, and width x height at most the pixel limit (2^28 by
// default; fuzzing lowers it) and small enough that its 24-bit pixels plus
// an alpha channel fit in half the physical memory.
constexpr int64_t kMaxImageSide = 1 << 24;
constexpr int64_t kDefaultMaxImagePixels = int64_t{1} << 28;
void SetMaxImagePixels(int64_t pixels);  // <= 0 restores the default
int64_t MaxImagePixels();
bool CheckDimensions(int64_t width, int64_t height, std::string& error);

// Whether a writer can store a picture of this size; false with `error`
// naming the format's limit when it cannot. Writers check it themselves,
// and callers can before doing any work for a picture that cannot be saved.
bool CheckSaveSize(TIOFileType type, int64_t width, int64_t height, std::string& error);

// A check of the picture size made by every load on this thread just
// before pixel memory is reserved (the caller's memory budget): false with
// `error` set refuses the picture. Installed for the scope of one load.
using TLoadSizeCheck = std::function<bool(int64_t width, int64_t height, std::string& error)>;
class TScopedLoadSizeCheck {
public:
  explicit TScopedLoadSizeCheck(const TLoadSizeCheck* check);
  ~TScopedLoadSizeCheck();
  TScopedLoadSizeCheck(const TScopedLoadSizeCheck&) = delete;
  TScopedLoadSizeCheck& operator=(const TScopedLoadSizeCheck&) = delete;

private:
  const TLoadSizeCheck* fPrevious;
};

// Checks the dimensions (and the load's size check) and allocates `image`;
// false with `error` set when the picture is too large or the memory
// cannot be had.
bool AllocateImage(TPxBitmap& image, int64_t width, int64_t height, TPxPixelFormat format,
                   std::string& error);
// AllocateImage plus, when `withAlpha`, an opaque alpha channel returned in
// `alpha` (null otherwise). On failure the buffer is left empty.
bool AllocateImage(TPxBitmap& image, int64_t width, int64_t height, TPxPixelFormat format,
                   bool withAlpha, TPxBitmap*& alpha, std::string& error);
// Fills rows [fromRow, Height) with white (opaque where there is alpha);
// what a truncated load leaves below the rows it decoded.
void FillRemainingRows(TPxBitmap& image, int fromRow);
// Drops an alpha channel that is 0 everywhere: formats whose "alpha" byte
// is often an unused field would otherwise load as invisible pictures.
void DropAllZeroAlpha(TPxBitmap& image);
// True when the two palette colours are pure black and white (either order).
bool IsBlackWhitePair(TRGB c0, TRGB c1);

// A whole row of any buffer as 24-bit pixels (the renderer's reading).
void ReadRow24(const TPxBitmap& image, int y, TRGB* out);

// Resolution helpers: per-metre and per-centimetre values to dots per inch.
inline double DpmToDpi(double perMetre) { return perMetre * 0.0254; }
inline double DpcmToDpi(double perCm) { return perCm * 2.54; }
// The resolution the view shows: 300 when the file gives less than 2,
// otherwise the value rounded (halves to even).
int ResolveDpi(double dpi);

// Writes all of `size` bytes; false with `error` set when the stream failed.
inline bool WriteAll(FILE* out, const void* data, size_t size, std::string& error) {
  if (size == 0 || fwrite(data, 1, size, out) == size) return true;
  error = "Write error.";
  return false;
}

}  // namespace velmora
