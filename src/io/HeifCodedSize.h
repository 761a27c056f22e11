// The picture sizes announced inside the coded streams of a HEIF/AVIF file
// (see HeifCodedSize.cpp), read before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct TCodedSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Every size the file's HEVC parameter sets, AV1 sequence headers, grid and
// overlay items announce; what cannot be read is passed over. Two faults
// that libheif does not survive or reads its own way are reported in
// `damage` (empty when there are none): an item location table with field
// sizes the format does not have (other than 0, 4 or 8 bytes), so where
// the items lie is unknown, and a derived picture (grid, overlay, identity)
// made of an item that is not a picture, on which libheif 1.15 aborts.
std::vector<TCodedSize> HeifCodedSizes(const uint8_t* data, size_t size, std::string* damage = nullptr);

}  // namespace velmora
