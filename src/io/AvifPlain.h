// The common AVIF file -- one AV1 picture with nothing derived from it --
// decoded by dav1d and turned into RGB here, both on every core (see
// AvifPlain.cpp). Everything else in a HEIF/AVIF file goes through libheif.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/PxBitmap.h"

namespace velmora {

enum class TAvifPlainResult {
  kDecoded,   // the picture is in `image`
  kOtherWay,  // not such a file, or its picture did not decode here
  kFailed,    // decoded, but no buffer could be had for it (`error` says why)
};

// Decodes `data` when it is an AVIF file whose primary item is a single AV1
// picture with no property this path does not apply (rotation, mirror,
// crop, layers...): px24RGB for 8 bits, px48RGB for 10 and 12 bits, sized
// as declared (`width` x `height`, already checked against the limits),
// converted by the file's nclx colour box or else its AV1 sequence header.
// On kOtherWay the caller takes libheif's way, which also gives the reason
// a broken file fails; `image` is then untouched.
TAvifPlainResult DecodePlainAvif(const uint8_t* data, size_t size, int width, int height, TPxBitmap& image,
                                 std::string& error);

}  // namespace velmora
