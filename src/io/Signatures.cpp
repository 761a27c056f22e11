// Telling a file's format from its first bytes. Formats whose files start
// with no reliable mark (PCX, Targa) are not in the table: for them the
// extension decides.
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

struct TSignature {
  TIOFileType type;
  bool (*matches)(const uint8_t* data, size_t size);
};

constexpr TSignature kSignatures[] = {
    {ioJPEG, IsJPEG}, {ioPNG, IsPNG}, {ioGIF, IsGIF}, {ioTIFF, IsTIFF}, {ioBMP, IsBMP},
};

}  // namespace

TIOFileType FileTypeFromContent(const uint8_t* data, size_t size) {
  for (const TSignature& s : kSignatures)
    if (s.matches(data, size)) return s.type;
  return ioUnknown;
}

}  // namespace velmora
