/*
 * Shared helpers for the format codecs: extension tables and a codec table turn a file name or
 * type into a reader and writer, and the dimension and save-size checks refuse pictures before any
 * work is done. AllocateImage is where every load reserves pixel memory. It applies
 * CheckDimensions first, then the size check that the current thread's TScopedLoadSizeCheck
 * installed, and it turns std::bad_alloc into an error message. The process-wide pixel limit is
 * shared through an atomic, and the size check is held per thread. FillRemainingRows,
 * DropAllZeroAlpha and the small converters tidy up after a decode.
 */
#include "io/Codec.h"

#include "imaging/Render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

// Atomic so that any thread may change the limit while loads on other threads read it through
// CheckDimensions.
std::atomic<int64_t> gMaxImagePixels{kDefaultMaxImagePixels};
// Per thread, so a load sees only the check installed by a TScopedLoadSizeCheck on its own thread;
// null means no extra check.
thread_local const TLoadSizeCheck* gLoadSizeCheck = nullptr;

struct TExtEntry {
  const char* ext;
  TIOFileType type;
};

constexpr TExtEntry kLoadExtensions[] = {
    {"tif", ioTIFF}, {"tiff", ioTIFF}, {"fax", ioTIFF},  {"g3n", ioTIFF},  {"g3f", ioTIFF},
    {"xif", ioTIFF}, {"gif", ioGIF},   {"jpg", ioJPEG},  {"jpeg", ioJPEG}, {"jpe", ioJPEG},
    {"jif", ioJPEG}, {"pcx", ioPCX},   {"bmp", ioBMP},   {"dib", ioBMP},   {"rle", ioBMP},
    {"png", ioPNG},  {"tga", ioTGA},   {"targa", ioTGA}, {"vda", ioTGA},   {"icb", ioTGA},
    {"vst", ioTGA},  {"pix", ioTGA},   {"webp", ioWEBP}, {"heic", ioHEIF}, {"heif", ioHEIF},
    {"avif", ioAVIF},
};

// Saving differs from loading only for Targa: "win" instead of "pix", and
// no "xif" for TIFF.
constexpr TExtEntry kSaveExtensions[] = {
    {"tif", ioTIFF}, {"tiff", ioTIFF}, {"fax", ioTIFF},  {"g3f", ioTIFF},  {"g3n", ioTIFF},
    {"gif", ioGIF},  {"jpg", ioJPEG},  {"jpeg", ioJPEG}, {"jpe", ioJPEG},  {"jif", ioJPEG},
    {"pcx", ioPCX},  {"bmp", ioBMP},   {"dib", ioBMP},   {"rle", ioBMP},   {"png", ioPNG},
    {"tga", ioTGA},  {"targa", ioTGA}, {"vda", ioTGA},   {"icb", ioTGA},   {"vst", ioTGA},
    {"win", ioTGA},  {"webp", ioWEBP}, {"avif", ioAVIF},
};

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which would be
// negative as plain char.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Table entries must be lower case and without a dot, because the argument is normalised that way:
// ".TIF" becomes "tif" and maps to ioTIFF. Only one leading dot is removed, and "" gives
// ioUnknown.
template <size_t N>
TIOFileType Lookup(const TExtEntry (&table)[N], const std::string& ext) {
  std::string e = Lower(ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  for (const TExtEntry& entry : table)
    if (e == entry.ext) return entry.type;
  return ioUnknown;
}

// When sysconf reports nothing usable, 4 GiB (2^32 bytes) is assumed.
int64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return int64_t{1} << 32;
  return static_cast<int64_t>(pages) * pageSize;
}

}  // namespace

// The table is a function-local static, so the returned pointer stays valid for the whole run.
// ioHEIF has a null Save, so callers must test Save before writing, and AVIF files load through
// LoadHEIF.
const TImageCodec* CodecFor(TIOFileType type) {
  static const TImageCodec kCodecs[] = {
      {ioTIFF, LoadTIFF, SaveTIFF}, {ioGIF, LoadGIF, SaveGIF}, {ioJPEG, LoadJPEG, SaveJPEG},
      {ioPCX, LoadPCX, SavePCX},    {ioBMP, LoadBMP, SaveBMP}, {ioPNG, LoadPNG, SavePNG},
      {ioTGA, LoadTGA, SaveTGA},    {ioWEBP, LoadWEBP, SaveWEBP}, {ioHEIF, LoadHEIF, nullptr},
      {ioAVIF, LoadHEIF, SaveAVIF},
  };
  for (const TImageCodec& c : kCodecs)
    if (c.FileType == type) return &c;
  return nullptr;
}

TIOFileType FileTypeForLoadExtension(const std::string& ext) { return Lookup(kLoadExtensions, ext); }
TIOFileType FileTypeForSaveExtension(const std::string& ext) { return Lookup(kSaveExtensions, ext); }

// Only '/' counts as a separator: "a/b.PNG" gives "png", "dir.v2/file" gives "" because the dot
// lies before the slash, and "a." gives "".
std::string LowerExtension(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(fileName.substr(dot + 1));
}

void SetMaxImagePixels(int64_t pixels) {
  gMaxImagePixels = pixels > 0 ? pixels : kDefaultMaxImagePixels;
}

int64_t MaxImagePixels() { return gMaxImagePixels; }

// The side checks run first, so width*height is at most 2^48 and times 4 still fits in int64. The
// 4 bytes per pixel count RGB plus alpha. On an 8 GiB machine half the memory allows 2^30 pixels,
// so the default limit of 2^28 is reached first.
bool CheckDimensions(int64_t width, int64_t height, std::string& error) {
  if (width < 1 || height < 1) {
    error = "The picture has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ").";
    return false;
  }
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > gMaxImagePixels ||
      width * height * 4 > PhysicalMemory() / 2) {
    error = "The picture is too large (" + std::to_string(width) + " x " + std::to_string(height) +
            " pixels).";
    return false;
  }
  return true;
}

bool CheckSaveSize(TIOFileType type, int64_t width, int64_t height, std::string& error) {
  struct TLimit {
    TIOFileType type;
    const char* name;
    int64_t width, height;
  };
  // Side fields of 16 bits; PCX also needs an even byte count per line in
  // 16 bits; JPEG's coder stops at 65500; libpng writes at most a million;
  // WebP's sides have 14 bits, AV1's 16.
  static const TLimit kLimits[] = {
      {ioGIF, "GIF", 65535, 65535},     {ioTGA, "Targa", 65535, 65535},
      {ioPCX, "PCX", 65534, 65535},     {ioJPEG, "JPEG", 65500, 65500},
      {ioPNG, "PNG", 1000000, 1000000}, {ioWEBP, "WebP", 16383, 16383},
      {ioAVIF, "AVIF", 65536, 65536},
  };
  for (const TLimit& l : kLimits) {
    // Types without an entry, BMP and TIFF, are never refused. For example, a WebP picture 16384
    // wide fails because 16384 > 16383.
    if (l.type != type || (width <= l.width && height <= l.height)) continue;
    error = std::string(l.name) + " files hold at most " + std::to_string(l.width) + " x " +
            std::to_string(l.height) + " pixels; the picture has " + std::to_string(width) + " x " +
            std::to_string(height) + ".";
    return false;
  }
  return true;
}

// The previous check is saved so that nested scopes restore it. `*check` tests whether the
// std::function holds a target, so a null pointer and an empty function both install nothing.
TScopedLoadSizeCheck::TScopedLoadSizeCheck(const TLoadSizeCheck* check) : fPrevious(gLoadSizeCheck) {
  gLoadSizeCheck = check && *check ? check : nullptr;
}

// Restores whatever was installed at construction, so the scopes must end in reverse order of
// creation.
TScopedLoadSizeCheck::~TScopedLoadSizeCheck() { gLoadSizeCheck = fPrevious; }

// The int casts cannot overflow, because CheckDimensions has already capped each side at 2^24. The
// caller's budget check never sees sizes that CheckDimensions rejects.
bool AllocateImage(TPxBitmap& image, int64_t width, int64_t height, TPxPixelFormat format,
                   std::string& error) {
  if (!CheckDimensions(width, height, error)) return false;
  if (gLoadSizeCheck && !(*gLoadSizeCheck)(width, height, error)) return false;
  bool ok = false;
  try {
    ok = image.Allocate(static_cast<int>(width), static_cast<int>(height), format);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok || image.IsEmpty()) {
    error = "Not enough memory for a picture of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels.";
    image.FreeImage();
    return false;
  }
  return true;
}

// `alpha` is cleared first, so it is null on every failure path. If the alpha channel cannot be
// had, the colour buffer is freed as well.
bool AllocateImage(TPxBitmap& image, int64_t width, int64_t height, TPxPixelFormat format,
                   bool withAlpha, TPxBitmap*& alpha, std::string& error) {
  alpha = nullptr;
  if (!AllocateImage(image, width, height, format, error)) return false;
  if (!withAlpha) return true;
  try {
    alpha = image.AlphaChannel();
  } catch (const std::bad_alloc&) {
    alpha = nullptr;
  }
  if (!alpha || alpha->IsEmpty()) {
    image.FreeImage();
    error = "Not enough memory for the alpha channel.";
    return false;
  }
  return true;
}

// A negative start is clamped to 0. Every byte becomes 0xFF, which also makes the alpha rows fully
// opaque.
void FillRemainingRows(TPxBitmap& image, int fromRow) {
  fromRow = std::max(fromRow, 0);
  for (int y = fromRow; y < image.Height(); ++y) {
    std::memset(image.GetRow(y), 0xFF, static_cast<size_t>(image.Rowlen()));
  }
  if (TPxBitmap* alpha = image.AlphaChannelIfAny()) {
    for (int y = fromRow; y < alpha->Height(); ++y)
      std::memset(alpha->GetRow(y), 0xFF, static_cast<size_t>(alpha->Rowlen()));
  }
}

// The scan stops at the first nonzero alpha byte. The channel is removed only when every byte is
// 0.
void DropAllZeroAlpha(TPxBitmap& image) {
  TPxBitmap* alpha = image.AlphaChannelIfAny();
  if (!alpha) return;
  for (int y = 0; y < alpha->Height(); ++y) {
    const uint8_t* row = alpha->ReadRow(y);
    for (int x = 0; x < alpha->Width(); ++x)
      if (row[x] != 0) return;
  }
  image.RemoveAlphaChannel(false, 0);
}

bool IsBlackWhitePair(TRGB c0, TRGB c1) {
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  return (c0 == black && c1 == white) || (c0 == white && c1 == black);
}

// !(dpi >= 2) is also true for NaN. Rounding uses the current mode, by default to nearest-even:
// 71.5 gives 72, and 72.5 also gives 72. Huge finite values are capped at INT_MAX before the cast.
int ResolveDpi(double dpi) {
  if (!(dpi >= 2) || !std::isfinite(dpi)) return 300;
  return static_cast<int>(std::min(std::nearbyint(dpi), 2147483647.0));
}

// After the optional prefix is removed, at least 8 bytes starting with a TIFF byte-order mark are
// required. The remaining bytes are returned as a copy.
std::vector<uint8_t> TiffExif(const uint8_t* data, size_t size) {
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    size -= 6;
  }
  if (size < 8 || (std::memcmp(data, "II*\0", 4) != 0 && std::memcmp(data, "MM\0*", 4) != 0)) return {};
  return std::vector<uint8_t>(data, data + size);
}

void ReadRow24(const TPxBitmap& image, int y, TRGB* out) {
  ReadRow24(image, y, 0, image.Width(), out);
}

}  // namespace velmora
