/*
 * Fuzzes the HEIF loader through FuzzLoad, with writing back turned off.
 */
#include "FuzzLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora::FuzzLoad(*velmora::CodecFor(velmora::ioHEIF), data, size, false);
}
