// The raw image record: a buffer, alpha channel included, as one
// self-contained run of little-endian bytes (undo history, clipboard).
//
//   "TPXBITMAPRAW", version (0), palette count n, n x (b, g, r),
//   width, height, format, Full, PaletteUsed, BlackValue, WhiteValue,
//   16 channel offsets, offsets enabled, Contrast, BitAlignment,
//   rows top first (row length from width, bits and BitAlignment),
//   alpha flag, [alpha rows (8-bit, 32-bit aligned), alpha Full]
//
// Records also arrive from outside (the clipboard), so loading checks the
// whole header and the amount of data before it touches the buffer, decodes
// into a scratch buffer and only then takes the result over.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxRecord.h"
#include "imaging/PxStream.h"

namespace velmora {

namespace {

constexpr char kMagic[12] = {'T', 'P', 'X', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};
constexpr int kFixedHeader = 75;  // header bytes besides the palette
constexpr int kAlphaAlignment = 32;
constexpr int kMaxPaletteEntries = 256;

struct RecordHeader {
  int32_t version = 0;
  std::vector<TRGB> palette;
  int32_t width = 0, height = 0;
  uint8_t format = 0, full = 0;
  int32_t paletteUsed = 0;
  double blackValue = 0, whiteValue = 0;
  uint8_t channelOffset[16] = {};
  uint8_t offsetsEnabled = 0;
  int32_t contrast = 0, bitAlignment = 0;
  int64_t rowLen = 0;
};

bool ReadHeader(TRecordReader& in, RecordHeader& h) {
  char magic[12];
  int32_t count = 0;
  if (!in.Get(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return false;
  if (!in.GetValue(h.version) || h.version < 0) return false;
  if (!in.GetValue(count) || count < 0 || count > kMaxPaletteEntries) return false;
  h.palette.resize(static_cast<size_t>(count));
  if (!in.Get(h.palette.data(), h.palette.size() * sizeof(TRGB))) return false;
  if (!(in.GetValue(h.width) && in.GetValue(h.height) && in.GetValue(h.format) &&
        in.GetValue(h.full) && in.GetValue(h.paletteUsed) && in.GetValue(h.blackValue) &&
        in.GetValue(h.whiteValue) && in.Get(h.channelOffset, sizeof h.channelOffset) &&
        in.GetValue(h.offsetsEnabled) && in.GetValue(h.contrast) && in.GetValue(h.bitAlignment)))
    return false;
  if (h.format >= kPxPixelFormatCount || h.width < 0 || h.height < 0) return false;
  if (h.bitAlignment <= 0 || h.bitAlignment % 8 != 0) return false;
  if (h.width == 0 || h.height == 0) return true;  // an empty picture: no rows
  if (h.format == pxnull) return false;
  h.rowLen = TPxBitmap::CalcRowLen(h.width, PixelFormatBits(static_cast<TPxPixelFormat>(h.format)),
                                   h.bitAlignment);
  return h.rowLen > 0;
}

// Reads `rows` rows of `recordLen` bytes into `dst` rows of `dstLen` bytes.
bool ReadRows(TRecordReader& in, TPxBitmap& dst, int64_t recordLen) {
  const auto dstLen = static_cast<size_t>(dst.Rowlen());
  const auto recLen = static_cast<size_t>(recordLen);
  std::vector<uint8_t> scratch;
  if (dstLen != recLen) scratch.resize(recLen);
  for (int y = 0; y < dst.Height(); ++y) {
    if (scratch.empty()) {
      if (!in.Get(dst.GetRow(y), recLen)) return false;
    } else {
      if (!in.Get(scratch.data(), recLen)) return false;
      std::memcpy(dst.GetRow(y), scratch.data(), std::min(dstLen, recLen));
    }
  }
  return true;
}

int64_t RecordRowLen(const TPxBitmap& b) {
  return TPxBitmap::CalcRowLen(b.Width(), b.BitCount(), b.BitAlignment());
}

int64_t AlphaRecordRowLen(int width) { return TPxBitmap::CalcRowLen(width, 8, kAlphaAlignment); }

}  // namespace

uint64_t TPxBitmap::CalcRAWSize64() const {
  uint64_t size = kFixedHeader + 1 + 3 * fRGBPalette.size();
  if (IsEmpty()) return size;
  size += static_cast<uint64_t>(RecordRowLen(*this)) * static_cast<uint64_t>(fHeight);
  if (fAlphaChannel)
    size += static_cast<uint64_t>(AlphaRecordRowLen(fWidth)) * static_cast<uint64_t>(fHeight) + 1;
  return size;
}

uint32_t TPxBitmap::CalcRAWSize() const {
  // 0 says "does not fit"; such buffers need CalcRAWSize64 and a stream.
  const uint64_t size = CalcRAWSize64();
  return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
}

void TPxBitmap::SaveRAWToBufferOrStream(uint8_t* buffer, TPxStream* stream) const {
  if (!buffer && !stream) return;
  TRecordWriter out = buffer ? TRecordWriter(buffer) : TRecordWriter(stream);
  const bool empty = IsEmpty();
  out.Put(kMagic, sizeof kMagic);
  out.I32(0);
  out.I32(static_cast<int32_t>(fRGBPalette.size()));
  out.Put(fRGBPalette.data(), fRGBPalette.size() * sizeof(TRGB));
  out.I32(empty ? 0 : fWidth);
  out.I32(empty ? 0 : fHeight);
  out.U8(fPixelFormat);
  out.U8(fFull ? 1 : 0);
  out.I32(fPaletteUsed);
  out.F64(fBlackValue);
  out.F64(fWhiteValue);
  out.Put(fChannelOffset, sizeof fChannelOffset);
  out.U8(fEnableChannelOffset ? 1 : 0);
  out.I32(fContrast);
  out.I32(fBitAlignment);
  if (empty) {
    out.U8(0);
    return;
  }
  const auto rowLen = static_cast<size_t>(RecordRowLen(*this));
  out.Reserve(static_cast<uint64_t>(rowLen) * static_cast<uint64_t>(fHeight));
  for (int y = 0; y < fHeight; ++y) out.PutRow(GetRow(y), static_cast<size_t>(fRowLen), rowLen);
  const TPxBitmap* alpha = fAlphaChannel;
  const bool hasAlpha = alpha && alpha->fWidth == fWidth && alpha->fHeight == fHeight &&
                        alpha->fPixelFormat == px8g;
  out.U8(hasAlpha ? 1 : 0);
  if (!hasAlpha) return;
  const auto alphaLen = static_cast<size_t>(AlphaRecordRowLen(fWidth));
  out.Reserve(static_cast<uint64_t>(alphaLen) * static_cast<uint64_t>(fHeight) + 1);
  for (int y = 0; y < fHeight; ++y)
    out.PutRow(alpha->GetRow(y), static_cast<size_t>(alpha->fRowLen), alphaLen);
  out.U8(alpha->fFull ? 1 : 0);
}

namespace {

// Decodes one record into `scratch`, an empty buffer carrying the storage
// settings of the buffer that will take the result over. False when the
// record is malformed, short or cannot be held.
bool DecodeRecord(TRecordReader& in, bool intoAlphaChannel, TPxBitmap& scratch, RecordHeader& h) {
  if (!ReadHeader(in, h)) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(h.rowLen) * static_cast<uint64_t>(h.height);
  uint8_t alphaFlag = 0;
  if (!in.PeekByte(rowBytes, alphaFlag) || alphaFlag > 1) return false;
  const int64_t alphaLen = AlphaRecordRowLen(h.width);
  if (alphaFlag &&
      !in.Has(rowBytes + 1 + static_cast<uint64_t>(alphaLen) * static_cast<uint64_t>(h.height) + 1))
    return false;
  if (h.width == 0 || h.height == 0) return in.GetValue(alphaFlag);

  const auto format = static_cast<TPxPixelFormat>(h.format);
  scratch.SetBitAlignment(h.bitAlignment);
  if (!scratch.Allocate(h.width, h.height, format) || scratch.PixelFormat() != format) return false;
  if (format == px8p && scratch.Palette())
    std::copy_n(h.palette.begin(), std::min<size_t>(h.palette.size(), scratch.PaletteLen()),
                scratch.Palette());
  if (!ReadRows(in, scratch, h.rowLen) || !in.GetValue(alphaFlag)) return false;
  scratch.SetFull(h.full != 0);
  if (!alphaFlag) return true;
  std::unique_ptr<TPxBitmap> alpha(
      TPxBitmap::CreateAsAlphaChannel(h.width, h.height, scratch.Location()));
  uint8_t alphaFull = 0;
  if (alpha->IsEmpty() || !ReadRows(in, *alpha, alphaLen) || !in.GetValue(alphaFull)) return false;
  alpha->SetFull(alphaFull != 0);
  // an alpha channel has no alpha channel of its own: the rows are skipped
  if (!intoAlphaChannel) scratch.SetAlphaChannel(alpha.release());
  return true;
}

// A bounded, read-only stream over a block the caller owns.
class TBlockStream : public TPxStream {
public:
  TBlockStream(const uint8_t* data, size_t size) : fData(data), fSize(static_cast<int64_t>(size)) {}
  size_t Read(void* buf, size_t count) override {
    if (fPos >= fSize) return 0;
    const size_t n = std::min(count, static_cast<size_t>(fSize - fPos));
    std::memcpy(buf, fData + fPos, n);
    fPos += static_cast<int64_t>(n);
    return n;
  }
  void Write(const void*, size_t) override { throw std::runtime_error("Read-only block"); }
  int64_t Position() const override { return fPos; }
  void Seek(int64_t pos) override { fPos = pos < 0 ? 0 : pos; }
  int64_t Size() const override { return fSize; }
  bool SetSize(int64_t) override { return false; }

private:
  const uint8_t* fData;
  int64_t fSize;
  int64_t fPos = 0;
};

}  // namespace

bool TPxBitmap::LoadRAWFromBufferOrStream(const uint8_t* buffer, TPxStream* stream) {
  if (!buffer && !stream) return false;
  // A block without a size is one of our own records: its header says how
  // long it is.
  TRecordReader in = buffer ? TRecordReader(buffer, std::numeric_limits<uint64_t>::max())
                           : TRecordReader(stream);
  RecordHeader h;
  TPxBitmap scratch;
  scratch.SetMinFileSize(fMinFileSize);
  scratch.SetMemoryAllocator(fMemoryAllocator);
  scratch.SetLocation(fLocation);
  if (!DecodeRecord(in, fIsAlpha, scratch, h)) {
    in.Rewind();
    return false;
  }
  if (scratch.IsEmpty()) {
    FreeImage(true);
    fPixelFormat = static_cast<TPxPixelFormat>(h.format);
    fBitCount = PixelFormatBits(fPixelFormat);
    fChannelCount = PixelFormatChannels(fPixelFormat);
    fBitAlignment = h.bitAlignment;
  } else {
    scratch.SwitchTo(this);
  }
  fPaletteUsed = h.paletteUsed;
  fBlackValue = h.blackValue;
  fWhiteValue = h.whiteValue;
  std::memcpy(fChannelOffset, h.channelOffset, sizeof fChannelOffset);
  fEnableChannelOffset = h.offsetsEnabled != 0;
  fContrast = h.contrast;
  return true;
}

bool TPxBitmap::LoadRAWFromBuffer(const uint8_t* buffer, size_t size) {
  if (!buffer) return false;
  TBlockStream block(buffer, size);
  return LoadRAWFromBufferOrStream(nullptr, &block);
}

}  // namespace velmora
