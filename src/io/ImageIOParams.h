// TImageIOParams: the facts read from the last loaded file and the format
// parameters used when writing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

enum TIOFileType : int {
  ioUnknown = 0,
  ioTIFF,
  ioGIF,
  ioJPEG,
  ioPCX,
  ioBMP,
  ioPNG,
  ioTGA,
  ioWEBP,
  ioHEIF,  // HEIC/HEIF (read only)
  ioAVIF,
};

enum TIOTIFFCompression : int {
  ioTIFF_UNCOMPRESSED = 0,
  ioTIFF_CCITT1D,   // modified Huffman, 1-bit pictures only
  ioTIFF_G3FAX1D,   // 1-bit pictures only
  ioTIFF_G4FAX,     // 1-bit pictures only
  ioTIFF_LZW,
  ioTIFF_JPEG,      // colour pictures only
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,       // deflate
};

enum TIOBMPCompression : int { ioBMP_UNCOMPRESSED = 0, ioBMP_RLE = 1 };
enum TIOPCXCompression : int { ioPCX_UNCOMPRESSED = 0, ioPCX_RLE = 1 };

// Row filters offered by PNG writers; ioPNG_FILTER_ALL lets the encoder pick.
enum TIOPNGFilter : int {
  ioPNG_FILTER_NONE = 0,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_PAETH,
  ioPNG_FILTER_ALL,
};

// What a file says about its picture besides the pixels, kept from load to
// save so that camera data and the colour profile survive a conversion.
// Blocks are stored raw, as the file held them; an empty block is absent.
struct TImageMetadata {
  std::vector<uint8_t> Exif;  // TIFF-structured EXIF ("II*\0"/"MM\0*"), no "Exif\0\0" prefix
  std::string Xmp;            // the XMP packet (UTF-8 XML)
  std::vector<uint8_t> Iptc;  // IPTC-IIM records (as in a Photoshop 8BIM 0x0404 resource)
  std::vector<uint8_t> Icc;   // the ICC colour profile, byte for byte
  bool Empty() const { return Exif.empty() && Xmp.empty() && Iptc.empty() && Icc.empty(); }
};

struct TImageIOParams {
  // Read from the last loaded file (written by the save too).
  int DpiX = 300;
  int DpiY = 300;
  std::string FileName;
  TIOFileType FileType = ioUnknown;
  int Width = 0;   // picture size of the last load
  int Height = 0;
  // Metadata of the last loaded file. Codecs that can hold it write it back
  // when saving; by then it is already made to fit the saved picture.
  TImageMetadata Metadata;

  // Loading: turn the picture upright as its file's orientation says (EXIF,
  // TIFF's tag); false loads it as stored.
  bool AutoOrient = true;
  // Saving: write no EXIF, XMP or IPTC (the ICC profile stays: it is
  // colour, not metadata); write no GPS data.
  bool StripMetadata = false;
  bool StripLocation = false;

  // Layered files: load their layers as separate layers of the view.
  bool PSD_LoadLayers = false;
  bool PSD_ReplaceLayers = true;

  // Writing while the picture is still being drawn, top down: when set, a
  // writer calls it before reading rows that may not be final, and it
  // blocks until at least `rows` rows are, returning how many are (0 when
  // the picture will not be finished: the write then fails). Writers that
  // go top down (JPEG) follow the drawing; the others wait for all rows.
  std::function<int(int rows)> WaitForRows;

  // Writing.
  int JPEG_Quality = 80;  // 1..100
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;
  int PCX_Version = 5;
  int PNG_Compression = 5;  // zlib level 0..9
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  bool PNG_Interlaced = false;
  bool TGA_Compressed = true;
  std::string GIF_Version = "GIF89a";
  int WEBP_Quality = 80;         // 1..100, lossy
  bool WEBP_Lossless = false;
  int AVIF_Quality = 60;         // 1..100
  int AVIF_Speed = 6;            // 0 (slowest, smallest file) .. 9
  bool AVIF_Chroma444 = false;   // full-resolution colour instead of 4:2:0
  bool AVIF_HighBitDepth = false;  // 12 bits per channel for 16-bit pictures

  // One quality for every lossy format, as the converter's --quality gives.
  void SetLossyQuality(int quality) {
    JPEG_Quality = quality;
    WEBP_Quality = quality;
    AVIF_Quality = quality;
  }
};

}  // namespace velmora
