// The metadata path of a JPEG: arbitrary APP1 (EXIF, XMP), APP2 (ICC) and
// APP13 (IPTC) segments in front of a small valid picture, loaded, checked,
// turned upright, fitted for saving and written as JPEG, PNG and TIFF.
//
// Input: a sequence of segments, each one byte of kind (low two bits: 0
// EXIF, 1 XMP, 2 ICC, 3 IPTC; bit 2 strips the location, bit 3 all
// metadata), two bytes of length (big-endian) and the segment's body. The
// identifying prefix of each kind is added here, so mutations go to the
// contents.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxOrient.h"
#include "io/Codec.h"
#include "io/Metadata.h"

namespace velmora {
namespace {

// A 16 x 8 JPEG without its start marker.
const std::vector<uint8_t>& PictureBody() {
  static const std::vector<uint8_t> body = [] {
    TPxBitmap image;
    image.Allocate(16, 8, px24RGB);
    image.Fill(0x336699);
    std::vector<uint8_t> out;
    std::string error;
    if (FILE* f = tmpfile()) {
      if (SaveJPEG(image, TImageIOParams{}, f, error)) {
        fseek(f, 0, SEEK_END);
        out.resize(static_cast<size_t>(ftell(f)));
        rewind(f);
        if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
      }
      fclose(f);
    }
    if (out.size() > 2) out.erase(out.begin(), out.begin() + 2);
    return out;
  }();
  return body;
}

void Prefix(std::vector<uint8_t>& jpeg, int kind, size_t bodyLength) {
  static const char* const kIds[] = {"Exif\0", "http://ns.adobe.com/xap/1.0/", "ICC_PROFILE", "Photoshop 3.0"};
  static const size_t kIdLengths[] = {6, 29, 12, 14};
  static const uint8_t kMarkers[] = {0xE1, 0xE1, 0xE2, 0xED};
  const size_t extra = kind == 2 ? 2 : 0;  // ICC: sequence number and count
  const size_t length = 2 + kIdLengths[kind] + extra + bodyLength;
  jpeg.insert(jpeg.end(), {0xFF, kMarkers[kind], static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  jpeg.insert(jpeg.end(), kIds[kind], kIds[kind] + kIdLengths[kind]);
  if (kind == 2) jpeg.insert(jpeg.end(), {1, 1});
}

void WriteWith(const TImageCodec& codec, const TPxBitmap& image, const TImageIOParams& params) {
  if (FILE* f = tmpfile()) {
    std::string error;
    codec.Save(image, params, f, error);
    fclose(f);
  }
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  bool stripLocation = false, stripAll = false;
  size_t pos = 0;
  while (size - pos >= 3) {
    const int kind = data[pos] & 3;
    stripLocation |= (data[pos] & 4) != 0;
    stripAll |= (data[pos] & 8) != 0;
    size_t n = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    n = std::min({n, size - pos, size_t{65000}});
    Prefix(jpeg, kind, n);
    jpeg.insert(jpeg.end(), data + pos, data + pos + n);
    pos += n;
  }
  jpeg.insert(jpeg.end(), PictureBody().begin(), PictureBody().end());

  TPxBitmap image;
  TCodecInfo info;
  std::string error;
  if (LoadJPEG(jpeg.data(), jpeg.size(), image, info, error) == lsFailed) return 0;
  std::string warnings;
  const int orientation = CheckMetadata(info.Metadata, warnings);
  OrientUpright(image, orientation);
  TImageIOParams params;
  params.Metadata = FitMetadata(info.Metadata, {image.Width(), image.Height(), 72, 72, stripAll, stripLocation},
                                warnings);
  for (TIOFileType type : {ioJPEG, ioPNG, ioTIFF}) WriteWith(*CodecFor(type), image, params);
  return 0;
}
