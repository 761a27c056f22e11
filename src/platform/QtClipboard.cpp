#include "platform/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace velmora {

namespace {

void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

uint32_t GetLE32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x = 0;
  for (int i = 3; i >= 0; --i) x = (x << 8) | v[at + static_cast<size_t>(i)];
  return x;
}

}  // namespace

QString PrivateMimeType(const std::string& formatName) {
  QString name = QString::fromStdString(formatName).toLower();
  if (name.endsWith(QStringLiteral(" format"))) name.chop(7);
  name.replace(u' ', u'-');
  return QStringLiteral("application/x-") + name;
}

std::vector<uint8_t> DibToBmpFile(const std::vector<uint8_t>& dib) {
  constexpr size_t kFileHeader = 14;
  if (dib.size() < 40) return {};
  const uint32_t headerSize = GetLE32(dib, 0);
  if (headerSize < 40 || headerSize > dib.size()) return {};
  const uint16_t bits = static_cast<uint16_t>(dib[14] | (dib[15] << 8));
  const uint32_t compression = GetLE32(dib, 16);
  uint32_t colours = GetLE32(dib, 32);
  if (colours == 0 && bits <= 8) colours = 1u << bits;
  // Bit-field masks follow a 40-byte header when the compression says so.
  const uint32_t masks = (headerSize == 40 && compression == 3) ? 12 : 0;
  const uint64_t offset = kFileHeader + headerSize + masks + 4ull * colours;
  if (offset > kFileHeader + dib.size()) return {};
  std::vector<uint8_t> file(kFileHeader + dib.size());
  file[0] = 'B';
  file[1] = 'M';
  PutLE32(file, 2, static_cast<uint32_t>(file.size()));
  PutLE32(file, 10, static_cast<uint32_t>(offset));
  std::copy(dib.begin(), dib.end(), file.begin() + kFileHeader);
  return file;
}

TQtClipboard::TQtClipboard() = default;
TQtClipboard::~TQtClipboard() = default;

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
