/*
 * Backs the program's clipboard interface with Qt's clipboard. Between Open and Close, Empty,
 * SetDIB and SetPrivate fill one pending QMimeData; Close hands it to the system clipboard only if
 * something changed, so Open followed by Close leaves the clipboard untouched. A
 * device-independent bitmap is wrapped into a BMP file so Qt can decode it, and private formats
 * get a MIME type derived from their name.
 */
#include "platform/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include "imaging/BitmapInfoHeader.h"

namespace velmora {

QString PrivateMimeType(const std::string& formatName) {
  // Example: "Layer Stack Format" becomes "application/x-layer-stack": lowercased, the 7-character
  // " format" suffix chopped, blanks turned into dashes.
  QString name = QString::fromStdString(formatName).toLower();
  if (name.endsWith(QStringLiteral(" format"))) name.chop(7);
  name.replace(u' ', u'-');
  return QStringLiteral("application/x-") + name;
}

std::vector<uint8_t> DibToBmpFile(const std::vector<uint8_t>& dib) {
  constexpr size_t kFileHeader = 14;
  if (dib.size() < 40) return {};
  TByteReader in(dib.data(), dib.size());
  const uint32_t headerSize = in.U32LE();
  if (headerSize < 40 || headerSize > dib.size()) return {};
  in.Seek(14);
  const uint16_t bits = in.U16LE();
  const uint32_t compression = in.U32LE();
  in.Seek(32);
  uint32_t colours = in.U32LE();
  if (colours == 0 && bits <= 8) colours = 1u << bits;
  // Bit-field masks follow a 40-byte header when the compression says so.
  const uint32_t masks = (headerSize == 40 && compression == kBI_BITFIELDS) ? 12 : 0;
  // Example: a 40-byte header with 8 bits and no colour count gives 256 palette entries, so the
  // pixels start at 14 + 40 + 1024 = 1078.
  const uint64_t offset = kFileHeader + headerSize + masks + 4ull * colours;
  // An offset past the end of the file it would describe is refused.
  if (offset > kFileHeader + dib.size()) return {};
  TByteWriter file;
  file.Reserve(kFileHeader + dib.size());
  file.U8('B');
  file.U8('M');
  file.U32LE(static_cast<uint32_t>(kFileHeader + dib.size()));
  file.U32LE(0);
  file.U32LE(static_cast<uint32_t>(offset));
  file.Bytes(dib.data(), dib.size());
  return file.Take();
}

TQtClipboard::TQtClipboard() = default;
TQtClipboard::~TQtClipboard() = default;

// Fails when already open, so opens do not nest; a fresh open drops any pending data not yet
// handed over.
bool TQtClipboard::Open() {
  if (fOpen || !QGuiApplication::clipboard()) return false;
  fOpen = true;
  fChanged = false;
  fPending.reset();
  return true;
}

bool TQtClipboard::Empty() {
  if (!fOpen) return false;
  fPending = std::make_unique<QMimeData>();
  fChanged = true;
  return true;
}

bool TQtClipboard::SetDIB(std::vector<uint8_t> dib) {
  if (!fOpen) return false;
  const std::vector<uint8_t> file = DibToBmpFile(dib);
  if (file.empty()) return false;
  const QByteArray bytes(reinterpret_cast<const char*>(file.data()),
                         static_cast<qsizetype>(file.size()));
  const QImage image = QImage::fromData(bytes, "BMP");
  if (image.isNull()) return false;
  if (!fPending) fPending = std::make_unique<QMimeData>();
  fPending->setData(QStringLiteral("image/bmp"), bytes);
  // Both the BMP bytes and the decoded image are offered, so a reader can take either.
  fPending->setImageData(image);
  fChanged = true;
  return true;
}

bool TQtClipboard::SetPrivate(const std::string& formatName, std::vector<uint8_t> data) {
  if (!fOpen) return false;
  if (!fPending) fPending = std::make_unique<QMimeData>();
  fPending->setData(PrivateMimeType(formatName),
                    QByteArray(reinterpret_cast<const char*>(data.data()),
                               static_cast<qsizetype>(data.size())));
  fChanged = true;
  return true;
}

void TQtClipboard::Close() {
  if (!fOpen) return;
  fOpen = false;
  // Nothing put and nothing emptied: the clipboard keeps what it had.
  if (!fChanged) return;
  fChanged = false;
  // setMimeData takes ownership of the data, hence release().
  QGuiApplication::clipboard()->setMimeData(fPending ? fPending.release() : new QMimeData);
}

void InstallQtClipboard() {
  static TQtClipboard* clipboard = nullptr;
  if (clipboard) return;
  // Never destroyed: the process clipboard stays valid to the end.
  clipboard = new TQtClipboard;
  SetPxClipboard(clipboard);
}

}  // namespace velmora
