#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pictures over 64 K pixels take the two-part decode, as large photos do.
  static const bool split = (velmora::SetJpegSplitPixels(int64_t{1} << 16), true);
  (void)split;
  return velmora::FuzzLoad(*velmora::CodecFor(velmora::ioJPEG), data, size);
}
