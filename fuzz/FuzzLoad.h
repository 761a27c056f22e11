// Shared body of the loader fuzz targets: decode one input with a codec
// under a small pixel limit, then write the result back with the same codec.
#pragma once

#include <cstdio>
#include <string>

#include "imaging/PxBitmap.h"
#include "io/Codec.h"

namespace velmora {

// `writeBack` off for formats whose writer would spend the run encoding
// (AV1) or that have none (HEIC).
inline int FuzzLoad(const TImageCodec& codec, const uint8_t* data, size_t size, bool writeBack = true) {
  static const bool init = [] {
    // Small pictures keep each run fast; big ones stay in memory.
    SetMaxImagePixels(int64_t{1} << 20);
    SetMinFileSizeOverride(int64_t{1} << 40);
    return true;
  }();
  (void)init;
  TPxBitmap image;
  TCodecInfo info;
  std::string error;
  if (codec.Load(data, size, image, info, error) == lsFailed || !writeBack || !codec.Save) return 0;
  // What loads must also write; small pictures suffice for the writers
  // (large ones would spend the run in the GIF quantizer).
  if (int64_t{image.Width()} * image.Height() > (1 << 16)) return 0;
  if (FILE* out = tmpfile()) {
    codec.Save(image, TImageIOParams{}, out, error);
    fclose(out);
  }
  return 0;
}

}  // namespace velmora
