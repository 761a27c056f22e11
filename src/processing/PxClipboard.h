// The clipboard as the processing component sees it: a small interface the
// Qt layer implements (and tests fake). Calls mirror the platform's:
// open, empty, put data under a format, close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// Name of the private format that carries a raw image record.
inline constexpr const char* kPxRawClipboardFormat = "PXBITMAP RAW FORMAT";

class TPxClipboard {
public:
  virtual ~TPxClipboard() = default;
  // One attempt; false when another program holds the clipboard.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Empty() = 0;
  // A device-independent bitmap: BITMAPINFOHEADER, palette, bottom-up rows.
  // False when the clipboard refuses the data (the caller keeps nothing).
  virtual bool SetDIB(std::vector<uint8_t> dib) = 0;
  // Data under a private format registered by name.
  virtual bool SetPrivate(const std::string& formatName, std::vector<uint8_t> data) = 0;
};

// The process-wide clipboard (null until the window installs one).
TPxClipboard* PxClipboard();
void SetPxClipboard(TPxClipboard* clipboard);

}  // namespace velmora
