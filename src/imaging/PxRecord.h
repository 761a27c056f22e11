// Records in little-endian bytes: the one writer and reader of the raw
// image record (PxRaw.cpp) and of the layer record (PxLayer.cpp).
//
// - A writer puts bytes into a caller-sized memory block, at a stream's
//   position, or into a growing block that is written out later.
// - A reader takes bytes from a block of known size, a block trusted to hold
//   a whole record, or a stream. After the first short read every later
//   read fails too (delivering zeros), so a parser may check Ok() once.
// - Stream errors on writing propagate as the stream's exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "imaging/ByteIO.h"

namespace velmora {

class TPxStream;

class TRecordWriter {
public:
  // Collects the bytes (see WriteTo).
  TRecordWriter() = default;
  explicit TRecordWriter(uint8_t* block) : fBlock(block) {}
  explicit TRecordWriter(TPxStream* stream) : fStream(stream) {}

  void Put(const void* data, size_t n);
  void U8(uint8_t v) { Put(&v, 1); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void F64(double v);
  void Zeros(size_t n);
  // Grows a stream once for what follows; a failure shows up in the writes.
  void Reserve(uint64_t n);
  // One row as `recordLen` bytes: the stored row, cut or zero-padded.
  void PutRow(const uint8_t* row, size_t rowLen, size_t recordLen);
  // Writes the collected bytes to `stream` and forgets them.
  void WriteTo(TPxStream* stream);

private:
  uint8_t* fBlock = nullptr;
  TPxStream* fStream = nullptr;
  TByteWriter fCollected;
  std::vector<uint8_t> fScratch;
};

class TRecordReader {
public:
  TRecordReader(const uint8_t* block, uint64_t size) : fBlock(block), fLeft(size) {}
  explicit TRecordReader(TPxStream* stream);

  bool Ok() const { return fOk; }
  // At least n more bytes are there.
  bool Has(uint64_t n) const;
  // False (and `data` zeroed) when fewer than n bytes are left.
  bool Get(void* data, size_t n);
  uint8_t U8();
  bool Bool() { return U8() != 0; }
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  double F64();
  // v from the next sizeof(T) bytes; false when they are not there.
  template <class T>
  bool GetValue(T& v) {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, int32_t> ||
                  std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, uint8_t>) v = U8();
    if constexpr (std::is_same_v<T, int32_t>) v = I32();
    if constexpr (std::is_same_v<T, double>) v = F64();
    return fOk;
  }
  void Skip(size_t n);
  // A 32-bit length and that many bytes; a length beyond the data is a
  // broken record, not an allocation request.
  bool String(std::string& out);
  // The byte `offset` bytes ahead, without moving.
  bool PeekByte(uint64_t offset, uint8_t& v);
  // A stream goes back to where the record began (a failed load leaves it
  // there).
  void Rewind();

private:
  const uint8_t* fBlock = nullptr;
  uint64_t fLeft = 0;
  TPxStream* fStream = nullptr;
  int64_t fStart = 0;
  bool fOk = true;
};

}  // namespace velmora
