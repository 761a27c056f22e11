// Telling a file's format from its first bytes. Formats whose files start
// with no reliable mark (PCX, Targa) are not in the table: for them the
// extension decides.
#include <algorithm>
#include <cstring>

#include "io/Codec.h"

namespace velmora {

namespace {

bool Starts(const uint8_t* d, size_t n, const char* mark, size_t len) {
  return n >= len && std::memcmp(d, mark, len) == 0;
}

bool IsJPEG(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }
bool IsPNG(const uint8_t* d, size_t n) { return Starts(d, n, "\x89PNG\r\n\x1A\n", 8); }
bool IsGIF(const uint8_t* d, size_t n) { return Starts(d, n, "GIF87a", 6) || Starts(d, n, "GIF89a", 6); }
bool IsTIFF(const uint8_t* d, size_t n) {
  return Starts(d, n, "II*\0", 4) || Starts(d, n, "MM\0*", 4) || Starts(d, n, "II+\0", 4) ||
         Starts(d, n, "MM\0+", 4);
}
// "BM" alone is too common a start; the size of the header that follows
// must be one of the known ones.
bool IsBMP(const uint8_t* d, size_t n) {
  if (!Starts(d, n, "BM", 2) || n < 18) return false;
  const uint32_t header = d[14] | (d[15] << 8) | (d[16] << 16) | (static_cast<uint32_t>(d[17]) << 24);
  return header == 12 || header == 16 || header == 40 || header == 52 || header == 56 || header == 64 ||
         header == 108 || header == 124;
}

bool IsWEBP(const uint8_t* d, size_t n) { return Starts(d, n, "RIFF", 4) && n >= 12 && std::memcmp(d + 8, "WEBP", 4) == 0; }

// An ISO media file: "ftyp" box first, its brands naming what it holds.
// Returns the brands (major, minor version skipped, compatible ones), each
// four bytes, or nothing.
bool FtypBrands(const uint8_t* d, size_t n, const uint8_t*& brands, size_t& count) {
  if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0) return false;
  const size_t box = (static_cast<size_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  if (box < 16) return false;
  const size_t end = std::min(box, n);
  brands = d + 8;
  count = 1 + (end >= 16 ? (end - 16) / 4 : 0);
  return true;
}

bool HasBrand(const uint8_t* d, size_t n, const char* const* wanted) {
  const uint8_t* brands;
  size_t count;
  if (!FtypBrands(d, n, brands, count)) return false;
  for (size_t i = 0; i < count; ++i) {
    // the minor version sits between the major brand and the compatible ones
    const uint8_t* b = i == 0 ? brands : brands + 4 + 4 * i;
    for (const char* const* w = wanted; *w; ++w)
      if (std::memcmp(b, *w, 4) == 0) return true;
  }
  return false;
}

bool IsAVIF(const uint8_t* d, size_t n) {
  static const char* const kBrands[] = {"avif", "avis", nullptr};
  return HasBrand(d, n, kBrands);
}
bool IsHEIF(const uint8_t* d, size_t n) {
  static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", nullptr};
  return HasBrand(d, n, kBrands);
}

struct TSignature {
  TIOFileType type;
  bool (*matches)(const uint8_t* data, size_t size);
};

constexpr TSignature kSignatures[] = {
    {ioJPEG, IsJPEG}, {ioPNG, IsPNG}, {ioGIF, IsGIF},   {ioTIFF, IsTIFF},
    {ioBMP, IsBMP},   {ioWEBP, IsWEBP}, {ioAVIF, IsAVIF}, {ioHEIF, IsHEIF},  // AVIF files often list mif1 too
};

}  // namespace

TIOFileType FileTypeFromContent(const uint8_t* data, size_t size) {
  for (const TSignature& s : kSignatures)
    if (s.matches(data, size)) return s.type;
  return ioUnknown;
}

}  // namespace velmora
