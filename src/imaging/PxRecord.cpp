/*
 * Byte-level record encoding. TRecordWriter sends little-endian values to a caller's block, a
 * stream or an internal collected buffer. TRecordReader reads them back from a block or a stream
 * with a sticky failure flag, so a run of reads can be checked once at the end.
 */
#include "imaging/PxRecord.h"

#include <algorithm>
#include <cstring>

#include "imaging/PxStream.h"

namespace velmora {

void TRecordWriter::Put(const void* data, size_t n) {
  if (n == 0) return;
  if (fBlock) {
    std::memcpy(fBlock, data, n);
    fBlock += n;
  } else if (fStream) {
    fStream->Write(data, n);
  } else {
    fCollected.Bytes(data, n);
  }
}

// Writes the least significant byte first whatever the host order; F64 writes the IEEE bit pattern
// the same way.
void TRecordWriter::U32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  Put(b, 4);
}

void TRecordWriter::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
  Put(b, 8);
}

void TRecordWriter::Zeros(size_t n) {
  fScratch.assign(n, 0);
  Put(fScratch.data(), n);
}

// Grows a stream once, ahead of a long run of writes; a refused SetSize is ignored.
void TRecordWriter::Reserve(uint64_t n) {
  if (!fStream) return;
  const int64_t end = fStream->Position() + static_cast<int64_t>(n);
  if (end > fStream->Size()) (void)fStream->SetSize(end);
}

void TRecordWriter::PutRow(const uint8_t* row, size_t rowLen, size_t recordLen) {
  if (rowLen == recordLen) {
    Put(row, rowLen);
    return;
  }
  // Truncates or zero-pads to the record length: a 10-byte row in a 12-byte record gets two zero
  // bytes appended.
  fScratch.assign(recordLen, 0);
  std::memcpy(fScratch.data(), row, std::min(rowLen, recordLen));
  Put(fScratch.data(), recordLen);
}

void TRecordWriter::WriteTo(TPxStream* stream) {
  if (fCollected.Size() > 0) stream->Write(fCollected.Data(), fCollected.Size());
  fCollected.Buffer().clear();
}

TRecordReader::TRecordReader(TPxStream* stream) : fStream(stream), fStart(stream->Position()) {}

bool TRecordReader::Has(uint64_t n) const {
  if (fStream) {
    const int64_t left = fStream->Remaining();
    return left >= 0 && static_cast<uint64_t>(left) >= n;
  }
  return fLeft >= n;
}

bool TRecordReader::Get(void* data, size_t n) {
  // fOk is sticky here: after one failure every later Get fails, and its output is zeroed, so U8,
  // U32 and F64 then yield 0.
  if (fOk && !Has(n)) fOk = false;
  if (fOk && n > 0) {
    if (fStream) {
      fOk = fStream->ReadExact(data, n);
    } else {
      std::memcpy(data, fBlock, n);
      fBlock += n;
      fLeft -= n;
    }
  }
  if (!fOk && n > 0) std::memset(data, 0, n);
  return fOk;
}

uint8_t TRecordReader::U8() {
  uint8_t v;
  Get(&v, 1);
  return v;
}

uint32_t TRecordReader::U32() {
  uint8_t b[4];
  Get(b, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

double TRecordReader::F64() {
  uint8_t b[8];
  Get(b, 8);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

void TRecordReader::Skip(size_t n) {
  uint8_t b[64];
  while (n > 0) {
    const size_t k = std::min(n, sizeof b);
    Get(b, k);
    n -= k;
  }
}

bool TRecordReader::String(std::string& out) {
  const uint32_t n = U32();
  if (!fOk) return false;
  // The length is checked against the remaining data before the resize, so a bogus length cannot
  // force a huge allocation.
  if (!Has(n)) {
    fOk = false;
    return false;
  }
  out.resize(n);
  if (n > 0) Get(out.data(), n);
  return fOk;
}

// Reads the byte that lies offset bytes ahead without consuming anything; for a stream, the
// position is restored after the read.
bool TRecordReader::PeekByte(uint64_t offset, uint8_t& v) {
  if (!fOk || !Has(offset + 1)) return false;
  if (!fStream) {
    v = fBlock[offset];
    return true;
  }
  const int64_t pos = fStream->Position();
  fStream->Seek(pos + static_cast<int64_t>(offset));
  const bool ok = fStream->ReadExact(&v, 1);
  fStream->Seek(pos);
  return ok;
}

void TRecordReader::Rewind() {
  if (fStream) fStream->Seek(fStart);
}

}  // namespace velmora
