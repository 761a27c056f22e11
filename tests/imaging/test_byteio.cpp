// The byte writer and reader, the record writer and reader, and the bitmap
// information header shared by BMP files and clipboard bitmaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/BitmapInfoHeader.h"
#include "imaging/ByteIO.h"
#include "imaging/PxRecord.h"
#include "imaging/PxStream.h"

namespace velmora {
namespace {

// Writes one value of each kind, checks the first 17 bytes against their little- and big-endian
// layouts, then reads everything back in the same order.
TEST(ByteIO, WriterAndReaderAgreeInBothByteOrders) {
  TByteWriter w;
  w.U8(0xAB);
  w.U16LE(0x1234);
  w.U32LE(0xDEADBEEF);
  w.I32LE(-2);
  w.U16BE(0x1234);
  w.U32BE(0x01020304);
  w.F64LE(-0.1);
  w.Zeros(2);
  const std::vector<uint8_t> expectedStart = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE,
                                              0xFE, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 1, 2, 3, 4};
  // GE rather than EQ because the double and the two zero bytes follow the compared prefix, making
  // 27 bytes in all.
  ASSERT_GE(w.Size(), expectedStart.size());
  EXPECT_EQ(std::vector<uint8_t>(w.Data(), w.Data() + expectedStart.size()), expectedStart);
  // Overwrites the four bytes at offset 3, which held 0xDEADBEEF, so the reader sees 7 there; it
  // has to come after the byte comparison above.
  w.PatchU32LE(3, 7);

  TByteReader r(w.Data(), w.Size());
  EXPECT_EQ(r.U8(), 0xAB);
  EXPECT_EQ(r.U16LE(), 0x1234);
  EXPECT_EQ(r.U32LE(), 7u);
  EXPECT_EQ(static_cast<int32_t>(r.U32LE()), -2);
  EXPECT_EQ(r.U16BE(), 0x1234);
  EXPECT_EQ(r.U32BE(), 0x01020304u);
  // Steps over the double's eight bytes; the two zero bytes then end the data exactly, so there is
  // no overrun yet.
  r.Skip(8);
  EXPECT_EQ(r.U16LE(), 0);
  EXPECT_FALSE(r.Overrun());
  EXPECT_EQ(r.U8(), 0);  // past the end: zero, and remembered
  EXPECT_TRUE(r.Overrun());
}

// A record written to a block, a stream and a collected block reads back
// the same from each; a short one fails once and stays failed.
TEST(Records, WriteAndReadBackFromBlocksAndStreams) {
  auto write = [](TRecordWriter& w) {
    w.U8(9);
    w.Bool(true);
    w.U32(0xCAFEBABE);
    w.I32(-40);
    w.F64(2.5);
    w.Zeros(3);
    const uint8_t row[2] = {5, 6};
    // Two bytes of data padded to four; the reader later expects the fourth byte to be zero.
    w.PutRow(row, 2, 4);  // padded
    w.U32(5);
    w.Put("hello", 5);
  };
  // 34 bytes: each field's width in write order, with the padded row counted as 4 and the string
  // as its 4-byte length plus 5 characters.
  const size_t size = 1 + 1 + 4 + 4 + 8 + 3 + 4 + 4 + 5;
  std::vector<uint8_t> block(size);
  TRecordWriter toBlock(block.data());
  write(toBlock);
  TPxMemoryStream stream;
  TRecordWriter toStream(&stream);
  write(toStream);
  // With no target, the writer keeps the bytes itself until WriteTo copies them to a stream.
  TRecordWriter collected;
  write(collected);
  TPxMemoryStream later;
  collected.WriteTo(&later);
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(size));
  ASSERT_EQ(later.Size(), static_cast<int64_t>(size));

  auto check = [&](TRecordReader& r) {
    EXPECT_EQ(r.U8(), 9);
    EXPECT_TRUE(r.Bool());
    EXPECT_EQ(r.U32(), 0xCAFEBABEu);
    int32_t v = 0;
    EXPECT_TRUE(r.GetValue(v));
    EXPECT_EQ(v, -40);
    EXPECT_EQ(r.F64(), 2.5);
    r.Skip(3);
    uint8_t peeked = 0;
    // After the skip the reader sits on the padded row 5, 6, 0, 0; peeking at offset 1 gives 6
    // without moving, so Get still reads all four bytes.
    EXPECT_TRUE(r.PeekByte(1, peeked));
    EXPECT_EQ(peeked, 6);
    uint8_t row[4];
    EXPECT_TRUE(r.Get(row, 4));
    EXPECT_EQ(row[3], 0);
    std::string s;
    EXPECT_TRUE(r.String(s));
    EXPECT_EQ(s, "hello");
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.U8(), 0);  // nothing left
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.U32(), 0u);
  };
  TRecordReader fromBlock(block.data(), block.size());
  check(fromBlock);
  // Writing left the stream at its end, so it is moved back before reading.
  stream.Seek(0);
  TRecordReader fromStream(&stream);
  check(fromStream);
  later.Seek(0);
  TRecordReader fromLater(&later);
  check(fromLater);
  fromLater.Rewind();
  EXPECT_EQ(later.Position(), 0);

  // A string length beyond the data is refused, not allocated.
  TRecordWriter huge;
  // Only the length prefix is written, with nothing after it.
  huge.U32(0xFFFFFFF0u);
  TPxMemoryStream hugeStream;
  huge.WriteTo(&hugeStream);
  hugeStream.Seek(0);
  TRecordReader r(&hugeStream);
  std::string s;
  EXPECT_FALSE(r.String(s));
  EXPECT_TRUE(s.empty());
}

TEST(BitmapInfoHeader, FortyBytesWithResolutionRounded) {
  TByteWriter w;
  TBitmapInfoHeader h;
  h.width = 3;
  h.height = 2;
  h.bitsPerPixel = 8;
  h.compression = kBI_RLE8;
  h.imageBytes = 24;
  h.dpiX = 72;  // 2834.6 pixels per metre
  h.dpiY = 300;
  h.coloursUsed = 256;
  WriteBitmapInfoHeader(w, h);
  ASSERT_EQ(w.Size(), 40u);
  TByteReader r(w.Data(), w.Size());
  const uint32_t want[] = {40, 3, 2};
  for (uint32_t v : want) EXPECT_EQ(r.U32LE(), v);
  EXPECT_EQ(r.U16LE(), 1);  // planes
  EXPECT_EQ(r.U16LE(), 8);
  EXPECT_EQ(r.U32LE(), kBI_RLE8);
  EXPECT_EQ(r.U32LE(), 24u);
  // Both resolutions are rounded to the nearest whole number: 72 dpi up to 2835, and 300 dpi,
  // 11811.02 per metre, down to 11811.
  EXPECT_EQ(r.U32LE(), 2835u);
  EXPECT_EQ(r.U32LE(), 11811u);
  EXPECT_EQ(r.U32LE(), 256u);
  // The important-colours field is written as zero; with it the reader ends exactly at 40 bytes.
  EXPECT_EQ(r.U32LE(), 0u);
  EXPECT_FALSE(r.Overrun());
}

}  // namespace
}  // namespace velmora
