// The metadata a picture carries besides its pixels: EXIF, XMP, IPTC and the
// ICC colour profile (TImageMetadata).
//
// - Codecs only find and embed the raw blocks; the reading and rewriting of
//   their contents happens here, through Exiv2 (EXIF, XMP, IPTC) and lcms2
//   (ICC).
// - Nothing here throws and nothing here can cost a picture: a block that
//   cannot be read is dropped, and why is appended to `warnings` (one
//   sentence per problem). Exiv2 is called under one lock, since its XMP
//   toolkit is not safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/ImageIOParams.h"

namespace velmora {

// Checks every block of a loaded file's metadata and drops those that
// cannot be read. Returns the EXIF orientation (1..8; 1 when there is none
// or it is not a valid value).
int CheckMetadata(TImageMetadata& metadata, std::string& warnings);

// What the saved picture is, for FitMetadata.
struct TMetadataFit {
  int Width = 0;
  int Height = 0;
  int DpiX = 0;
  int DpiY = 0;
  bool StripMetadata = false;  // no EXIF, XMP or IPTC (the ICC profile stays)
  bool StripLocation = false;  // no GPS data
};

// The blocks to write with a picture: EXIF with orientation 1, the pixel
// dimensions and resolution of the saved picture and no thumbnail; XMP
// with its orientation and dimensions updated likewise; the strip options
// applied. The ICC profile is kept byte for byte.
TImageMetadata FitMetadata(const TImageMetadata& metadata, const TMetadataFit& fit,
                           std::string& warnings);

// EXIF, XMP and IPTC of a TIFF file: the descriptive tags of its first
// page with its EXIF and GPS directories, without the tags that describe
// how the pixels are stored.
void ReadTiffMetadata(const uint8_t* data, size_t size, TImageMetadata& metadata,
                      std::string& warnings);

// Adds the EXIF and IPTC of `metadata` to the TIFF file just written to
// `file` (open for reading and writing), rewriting it in place. False with
// `warnings` set when they could not be added; the file is then as it was.
bool AddTiffMetadata(FILE* file, const TImageMetadata& metadata, std::string& warnings);

// IPTC records inside Photoshop image resources (as in JPEG APP13 after
// "Photoshop 3.0\0", and in PNG "Raw profile type iptc"): the records of
// the first IPTC resource, empty when there is none.
std::vector<uint8_t> IptcFromImageResources(const uint8_t* data, size_t size);
// IPTC records wrapped as a single Photoshop image resource.
std::vector<uint8_t> ImageResourcesFromIptc(const std::vector<uint8_t>& iptc);

// True when lcms2 accepts the profile.
bool IccProfileUsable(const std::vector<uint8_t>& icc);

}  // namespace velmora
