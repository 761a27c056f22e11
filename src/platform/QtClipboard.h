// The clipboard of the processing component over the Qt clipboard: a
// device-independent bitmap goes out as a BMP image (with the picture
// also offered as an image), the private raw record under its own MIME
// type. Data is collected between Open and Close and handed over at Close,
// so a cut posts one clipboard content, not a sequence of them.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processing/PxClipboard.h"

class QMimeData;

namespace velmora {

// MIME type that carries a clipboard format registered by name
// ("PXBITMAP RAW FORMAT" -> "application/x-pxbitmap-raw").
QString PrivateMimeType(const std::string& formatName);

// A BMP file made of a DIB (file header in front); empty for a DIB too
// short to hold its header.
std::vector<uint8_t> DibToBmpFile(const std::vector<uint8_t>& dib);

class TQtClipboard final : public TPxClipboard {
public:
  TQtClipboard();
  ~TQtClipboard() override;

  bool Open() override;
  void Close() override;
  bool Empty() override;
  bool SetDIB(std::vector<uint8_t> dib) override;
  bool SetPrivate(const std::string& formatName, std::vector<uint8_t> data) override;

private:
  bool fOpen = false;
  bool fChanged = false;
  std::unique_ptr<QMimeData> fPending;
};

// Makes the Qt clipboard the process clipboard (once; later calls keep it).
void InstallQtClipboard();

}  // namespace velmora
