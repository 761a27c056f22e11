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
// overlay items announce; what cannot be read is passed over, except an
// item location table with field sizes the format does not have (other
// than 0, 4 or 8 bytes): libheif reads those its own way, so where the
// items lie is then unknown and `unreadable` is set.
std::vector<TCodedSize> HeifCodedSizes(const uint8_t* data, size_t size, bool* unreadable = nullptr);

}  // namespace velmora
