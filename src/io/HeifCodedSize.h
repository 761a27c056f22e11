// The picture sizes announced inside the coded streams of a HEIF/AVIF file
// (see HeifCodedSize.cpp), read before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

struct TCodedSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Every size the file's HEVC parameter sets, AV1 sequence headers, grid and
// overlay items announce; what cannot be read is passed over.
std::vector<TCodedSize> HeifCodedSizes(const uint8_t* data, size_t size);

}  // namespace velmora
