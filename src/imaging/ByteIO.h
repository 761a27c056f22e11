// Reading and writing little- and big-endian values in byte blocks: the
// one byte reader and writer of the codecs, the records and the clipboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora {

// Bounds-checked little/big-endian reading over a byte block. Reads past
// the end deliver zeros and set Overrun(), so parsers check once per unit.
class TByteReader {
public:
  TByteReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  size_t Size() const { return fSize; }
  size_t Pos() const { return fPos; }
  size_t Remaining() const { return fPos < fSize ? fSize - fPos : 0; }
  bool Overrun() const { return fOverrun; }
  void Seek(size_t pos) {
    if (pos > fSize) {
      fOverrun = true;
      fPos = fSize;
    } else {
      fPos = pos;
    }
  }
  void Skip(size_t n) { Seek(n > Remaining() ? fSize + 1 : fPos + n); }
  uint8_t U8() {
    if (fPos >= fSize) {
      fOverrun = true;
      return 0;
    }
    return fData[fPos++];
  }
  uint16_t U16LE() { uint16_t a = U8(); return static_cast<uint16_t>(a | (U8() << 8)); }
  uint32_t U32LE() { uint32_t a = U16LE(); return a | (static_cast<uint32_t>(U16LE()) << 16); }
  uint16_t U16BE() { uint16_t a = U8(); return static_cast<uint16_t>((a << 8) | U8()); }
  uint32_t U32BE() { uint32_t a = U16BE(); return (a << 16) | U16BE(); }
  const uint8_t* Ptr() const { return fData + fPos; }
  const uint8_t* Data() const { return fData; }

private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  bool fOverrun = false;
};

// Appends little- and big-endian values to a growing block.
class TByteWriter {
public:
  void U8(uint8_t v) { fBytes.push_back(v); }
  void U16LE(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32LE(uint32_t v) {
    U16LE(static_cast<uint16_t>(v));
    U16LE(static_cast<uint16_t>(v >> 16));
  }
  void I32LE(int32_t v) { U32LE(static_cast<uint32_t>(v)); }
  void F64LE(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    U32LE(static_cast<uint32_t>(bits));
    U32LE(static_cast<uint32_t>(bits >> 32));
  }
  void U16BE(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32BE(uint32_t v) {
    U16BE(static_cast<uint16_t>(v >> 16));
    U16BE(static_cast<uint16_t>(v));
  }
  void Bytes(const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    fBytes.insert(fBytes.end(), b, b + n);
  }
  void Zeros(size_t n) { fBytes.insert(fBytes.end(), n, uint8_t{0}); }
  // Overwrites four bytes written before.
  void PatchU32LE(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) fBytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Reserve(size_t n) { fBytes.reserve(n); }

  size_t Size() const { return fBytes.size(); }
  const uint8_t* Data() const { return fBytes.data(); }
  std::vector<uint8_t>& Buffer() { return fBytes; }
  // The bytes written, leaving the writer empty.
  std::vector<uint8_t> Take() { return std::move(fBytes); }

private:
  std::vector<uint8_t> fBytes;
};

}  // namespace velmora
