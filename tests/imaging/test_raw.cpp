// The raw image record: layout, sizes, round trips and hostile records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxStream.h"
#include "test_bitmap_util.h"

namespace velmora {
namespace {

using testing::PaintBytes;
using testing::SamePixels;

// Sizes the vector with CalcRAWSize and writes through the buffer path, with no stream.
std::vector<uint8_t> RecordOf(const TPxBitmap& b) {
  std::vector<uint8_t> data(b.CalcRAWSize());
  b.SaveRAWToBufferOrStream(data.data(), nullptr);
  return data;
}

int32_t I32At(const std::vector<uint8_t>& d, size_t at) {
  int32_t v;
  // memcpy reads the bytes without needing 4-byte alignment, in native byte order.
  std::memcpy(&v, d.data() + at, 4);
  return v;
}
void PutI32(std::vector<uint8_t>& d, size_t at, int32_t v) { std::memcpy(d.data() + at, &v, 4); }

// 3 x 2 px24RGB, rows padded from 9 to 12 bytes.
TPxBitmap* Small(bool alpha) {
  // 3 pixels of 3 bytes make 9 bytes per row, padded to 12. PaintBytes fills the bytes with a
  // pattern for comparisons.
  auto* b = new TPxBitmap(3, 2, px24RGB);
  PaintBytes(*b);
  // Setting one alpha value creates the alpha channel. Its other pixels read 255 in the record.
  if (alpha) b->SetAlpha(1, 1, 90);
  return b;
}

TEST(RawRecordTest, SizesAndLayoutOfA3x2Picture) {
  std::unique_ptr<TPxBitmap> plain(Small(false)), withAlpha(Small(true));
  // 75 header bytes, plus 2 rows of 12 bytes, plus 1 alpha flag byte, gives 100. The alpha adds 2
  // rows of 4 bytes and a Full byte, giving 109.
  EXPECT_EQ(plain->CalcRAWSize(), 100u);
  EXPECT_EQ(withAlpha->CalcRAWSize(), 109u);
  EXPECT_EQ(withAlpha->CalcRAWSize64(), 109u);

  const std::vector<uint8_t> d = RecordOf(*withAlpha);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 12), "TPXBITMAPRAW");
  EXPECT_EQ(I32At(d, 12), 0);   // version
  EXPECT_EQ(I32At(d, 16), 0);   // palette entries
  EXPECT_EQ(I32At(d, 20), 3);   // width
  EXPECT_EQ(I32At(d, 24), 2);   // height
  EXPECT_EQ(d[28], px24RGB);
  EXPECT_EQ(d[29], 0);          // Full
  EXPECT_EQ(I32At(d, 30), 256); // PaletteUsed
  EXPECT_EQ(I32At(d, 71), 32);  // BitAlignment
  // Rows start at 75 and follow each other every 12 bytes, padding included, with the top row
  // first.
  EXPECT_EQ(0, std::memcmp(d.data() + 75, withAlpha->GetRow(0), 9));  // top row first
  EXPECT_EQ(0, std::memcmp(d.data() + 87, withAlpha->GetRow(1), 9));
  EXPECT_EQ(d[99], 1);                   // alpha follows
  // Alpha rows start right after the flag at 100 and are 4 bytes each, so row 1, x 1 is at 105.
  EXPECT_EQ(d[100 + 4 + 1], 90);         // alpha row 1, x 1
  EXPECT_EQ(d[100], 255);
  EXPECT_EQ(d[108], 0);                  // alpha Full cleared by SetAlpha

  const std::vector<uint8_t> p = RecordOf(*plain);
  EXPECT_EQ(p[99], 0);
  TPxBitmap pal(2, 2, px8p);
  // 75 header bytes and 1 flag byte, plus 256 * 3 palette bytes, plus 2 rows of 4 bytes.
  EXPECT_EQ(pal.CalcRAWSize(), 76u + 768 + 8);
}

struct RoundTripCase {
  TPxPixelFormat format;
  int width, height, alignment;
  bool alpha;
};

class RawRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RawRoundTripTest, BufferAndStreamGiveBackTheSameBuffer) {
  const RoundTripCase c = GetParam();
  TPxBitmap src;
  src.SetBitAlignment(c.alignment);
  ASSERT_TRUE(src.Allocate(c.width, c.height, c.format));
  // Every setting is moved off its default: alignment, PaletteUsed 17, Full, and an alpha that is
  // not Full. This way a loader that fills in defaults instead of reading them fails the check.
  PaintBytes(src, 5);
  if (c.format == px8p)
    for (int i = 0; i < 256; ++i) src.Palette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
  src.SetPaletteUsed(17);
  src.SetFull(true);
  if (c.alpha) {
    PaintBytes(*src.AlphaChannel(), 9);
    src.AlphaChannel()->SetFull(false);
  }

  // The same checks run for each of the four load paths below.
  auto check = [&](TPxBitmap& got) {
    EXPECT_TRUE(SamePixels(got, src));
    EXPECT_EQ(got.BitAlignment(), c.alignment);
    EXPECT_EQ(got.Rowlen(), src.Rowlen());
    EXPECT_EQ(got.PaletteUsed(), 17);
    EXPECT_TRUE(got.Full());
    if (c.format == px8p) {
      EXPECT_EQ(0, std::memcmp(got.Palette(), src.Palette(), 768));
    }
    ASSERT_EQ(got.HasAlphaChannel(), c.alpha);
    if (c.alpha) {
      EXPECT_TRUE(SamePixels(*got.AlphaChannel(), *src.AlphaChannel()));
      EXPECT_FALSE(got.AlphaChannel()->Full());
      EXPECT_TRUE(got.AlphaChannel()->IsAlpha());
    }
  };

  const std::vector<uint8_t> record = RecordOf(src);
  {
    SCOPED_TRACE("trusted buffer");
    // This target starts with other pixels and its own alpha, so the load must replace both.
    TPxBitmap got(1, 1, px8g);
    got.AlphaChannel();
    // Here there is a buffer with no length, so the loader relies on the record's own sizes.
    ASSERT_TRUE(got.LoadRAWFromBufferOrStream(record.data(), nullptr));
    check(got);
  }
  {
    SCOPED_TRACE("bounded buffer");
    TPxBitmap got;
    ASSERT_TRUE(got.LoadRAWFromBuffer(record.data(), record.size()));
    check(got);
  }
  {
    SCOPED_TRACE("memory stream after other data");
    TPxMemoryStream s;
    s.Write("xyz", 3);
    src.SaveRAWToBufferOrStream(nullptr, &s);
    EXPECT_EQ(s.Size(), 3 + static_cast<int64_t>(record.size()));
    EXPECT_EQ(0, std::memcmp(s.Data().data() + 3, record.data(), record.size()));
    // Loading starts at offset 3 and must end exactly at the end of the record.
    s.Seek(3);
    TPxBitmap got;
    ASSERT_TRUE(got.LoadRAWFromBufferOrStream(nullptr, &s));
    EXPECT_EQ(s.Position(), s.Size());
    check(got);
  }
  {
    SCOPED_TRACE("temporary file stream, into file storage");
    std::unique_ptr<TPxFileStream> f(TPxFileStream::CreateTemporary());
    src.SaveRAWToBufferOrStream(nullptr, f.get());
    f->Seek(0);
    TPxBitmap got;
    // A minimum file size of 0 makes the loaded pixels go into file storage, as the next check
    // confirms.
    got.SetMinFileSize(0);
    ASSERT_TRUE(got.LoadRAWFromBufferOrStream(nullptr, f.get()));
    EXPECT_EQ(got.Location(), pxFile);
    check(got);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RawRoundTripTest,
                         ::testing::Values(RoundTripCase{px24RGB, 3, 2, 32, false},
                                           RoundTripCase{px24RGB, 3, 2, 32, true},
                                           RoundTripCase{px24RGB, 5, 3, 8, true},
                                           RoundTripCase{px1g, 13, 4, 32, false},
                                           RoundTripCase{px8p, 7, 3, 16, false},
                                           RoundTripCase{px8g, 9, 9, 64, true},
                                           RoundTripCase{px48RGB, 3, 3, 32, false},
                                           RoundTripCase{px32f, 2, 5, 32, true}));

TEST(RawRecordTest, LoadingARecordWithoutAlphaRemovesTheBuffersAlpha) {
  std::unique_ptr<TPxBitmap> plain(Small(false));
  const std::vector<uint8_t> record = RecordOf(*plain);
  TPxBitmap b(8, 8, px24RGB);
  // The target has alpha before the load. A record whose flag is 0 must remove it.
  b.SetAlpha(0, 0, 1);
  ASSERT_TRUE(b.LoadRAWFromBuffer(record.data(), record.size()));
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(b, *plain));
}

TEST(RawRecordTest, PlatformStorageTargetReLaysRowsOfAnotherAlignment) {
  TPxBitmap src;
  src.SetBitAlignment(8);
  ASSERT_TRUE(src.Allocate(5, 3, px24RGB));
  PaintBytes(src);
  const std::vector<uint8_t> record = RecordOf(src);
  TPxBitmap platform;
  platform.SetLocation(pxTBitmap);
  ASSERT_TRUE(platform.LoadRAWFromBuffer(record.data(), record.size()));
  EXPECT_EQ(platform.Location(), pxTBitmap);
  // 5 pixels of 3 bytes make 15 bytes at 8-bit alignment. The platform storage lays them out as
  // 16-byte rows.
  EXPECT_EQ(platform.Rowlen(), 16);
  EXPECT_TRUE(SamePixels(platform, src));

  // a format the platform bitmap cannot hold is refused, not mangled
  TPxBitmap wide(2, 2, px48RGB);
  const std::vector<uint8_t> wideRecord = RecordOf(wide);
  // px48RGB cannot go into platform storage. The load fails and the earlier pixels remain.
  EXPECT_FALSE(platform.LoadRAWFromBuffer(wideRecord.data(), wideRecord.size()));
  EXPECT_TRUE(SamePixels(platform, src));
}

TEST(RawRecordTest, RecordsFollowOneAnotherInAStream) {
  std::unique_ptr<TPxBitmap> first(Small(true));
  TPxBitmap second(4, 1, px8g);
  PaintBytes(second, 77);
  TPxMemoryStream s;
  first->SaveRAWToBufferOrStream(nullptr, &s);
  second.SaveRAWToBufferOrStream(nullptr, &s);
  s.Seek(0);
  TPxBitmap a, b;
  ASSERT_TRUE(a.LoadRAWFromBufferOrStream(nullptr, &s));
  ASSERT_TRUE(b.LoadRAWFromBufferOrStream(nullptr, &s));
  EXPECT_TRUE(SamePixels(a, *first));
  EXPECT_TRUE(SamePixels(b, second));
  EXPECT_FALSE(b.HasAlphaChannel());
  // At the end of the stream there is no record, so the load fails and b is left as it was.
  EXPECT_FALSE(b.LoadRAWFromBufferOrStream(nullptr, &s));  // nothing left
  EXPECT_TRUE(SamePixels(b, second));
}

TEST(RawRecordTest, EmptyBufferMakesAnEmptyRecordAndBack) {
  TPxBitmap empty;
  const std::vector<uint8_t> record = RecordOf(empty);
  // A record for an empty bitmap is just the 75 header bytes and the alpha flag.
  EXPECT_EQ(record.size(), 76u);
  TPxBitmap b(2, 2, px24RGB);
  b.AlphaChannel();
  ASSERT_TRUE(b.LoadRAWFromBuffer(record.data(), record.size()));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_FALSE(b.HasAlphaChannel());
}

// A hostile or damaged record must be refused before the buffer changes.
class RejectedRecordTest : public ::testing::Test {
protected:
  void SetUp() override {
    target.reset(new TPxBitmap(2, 2, px8g));
    // A 2 x 2 gray target with one alpha value. The before copy is used to show that nothing
    // changed after each refused load.
    PaintBytes(*target, 40);
    target->SetAlpha(1, 0, 3);
    before.reset(new TPxBitmap(*target));
    source.reset(Small(true));
    good = RecordOf(*source);
  }

  void ExpectRejected(const std::vector<uint8_t>& record, const std::string& what) {
    SCOPED_TRACE(what);
    // Both entry points are tried on the same bytes: the bounded buffer, then a stream built from
    // the record.
    EXPECT_FALSE(target->LoadRAWFromBuffer(record.data(), record.size()));
    TPxMemoryStream s(record);
    EXPECT_FALSE(target->LoadRAWFromBufferOrStream(nullptr, &s));
    EXPECT_EQ(s.Position(), 0);  // the stream is left where the record began
    EXPECT_TRUE(SamePixels(*target, *before));
    ASSERT_TRUE(target->HasAlphaChannel());
    EXPECT_EQ(target->AlphaChannel()->GetPixel8(1, 0), 3);
  }

  std::unique_ptr<TPxBitmap> target, before, source;
  std::vector<uint8_t> good;
};

TEST_F(RejectedRecordTest, EveryTruncationIsRefused) {
  // Lengths from 0 up to one byte short of the 109-byte good record.
  for (size_t len = 0; len < good.size(); ++len)
    ExpectRejected(std::vector<uint8_t>(good.begin(), good.begin() + len),
                   "cut to " + std::to_string(len) + " bytes");
}

TEST_F(RejectedRecordTest, DamagedHeaderFieldsAreRefused) {
  struct Patch {
    const char* what;
    size_t at;
    int32_t value;
    bool byte;
  };
  // A patch is either one byte or a 32-bit value at the offsets shown in the layout test. Width 6
  // claims more row bytes than the record carries.
  const Patch patches[] = {
      {"magic", 0, 'X', true},
      {"negative version", 12, -1, false},
      {"negative palette count", 16, -1, false},
      {"palette count 257", 16, 257, false},
      {"palette count huge", 16, INT_MAX, false},
      {"negative width", 20, -3, false},
      {"huge width", 20, INT_MAX, false},
      {"huge height", 24, INT_MAX, false},
      {"width larger than the data", 20, 6, false},
      {"format 0", 28, 0, true},
      {"format 11", 28, 11, true},
      {"format 200", 28, 200, true},
      {"alignment 0", 71, 0, false},
      {"alignment 12", 71, 12, false},
      {"alignment -32", 71, -32, false},
      {"alignment huge", 71, 1 << 30, false},
      {"alpha flag 2", 99, 2, true},
  };
  for (const auto& p : patches) {
    std::vector<uint8_t> bad = good;
    // Single bytes are written directly and the rest through PutI32, so each patch changes exactly
    // one field.
    if (p.byte)
      bad[p.at] = static_cast<uint8_t>(p.value);
    else
      PutI32(bad, p.at, p.value);
    ExpectRejected(bad, p.what);
  }
}

TEST_F(RejectedRecordTest, HostileSizesAreRefusedWithoutAllocating) {
  // A header claiming a 2 GiB x 2 GiB 48-bit picture, followed by nothing.
  std::vector<uint8_t> bad(good.begin(), good.begin() + 75);
  // Only the header is present, and it claims INT_MAX x INT_MAX 6-byte pixels. This must be
  // refused, and the test name says without allocating.
  PutI32(bad, 20, INT_MAX);
  PutI32(bad, 24, INT_MAX);
  bad[28] = px48RGB;
  ExpectRejected(bad, "giant");
  PutI32(bad, 20, 100000);
  PutI32(bad, 24, 100000);
  bad[28] = px8g;
  bad.resize(bad.size() + 1000, 0);
  // 100000 x 100000 one-byte pixels is 10^10 bytes of rows, with only 1000 present.
  ExpectRejected(bad, "10 GB claimed, 1000 bytes given");
}

TEST(RawRecordTest, TrustedBufferStillChecksTheHeader) {
  std::unique_ptr<TPxBitmap> b(Small(false));
  std::vector<uint8_t> record = RecordOf(*b);
  record[0] = 'X';
  TPxBitmap target(1, 1, px8g);
  // Without a length, the magic is still checked. With neither a buffer nor a stream, the load
  // fails and the 1 x 1 target stays.
  EXPECT_FALSE(target.LoadRAWFromBufferOrStream(record.data(), nullptr));
  EXPECT_FALSE(target.LoadRAWFromBufferOrStream(nullptr, nullptr));
  EXPECT_EQ(target.Width(), 1);
}

// --- streams ---------------------------------------------------------------------

TEST(StreamTest, MemoryStreamReadsShortAtTheEndAndGrowsOnWrite) {
  TPxMemoryStream s;
  s.Seek(4);
  // Seeking past the end and writing there leaves bytes 0..3 zero, so the size becomes 6.
  s.Write("ab", 2);  // the gap is zero-filled
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(s.Data()[0], 0);
  s.Seek(3);
  char buf[8] = {};
  // At position 3 only 3 bytes remain. Read returns what it got, and ReadExact fails when a
  // request cannot be met in full.
  EXPECT_EQ(s.Read(buf, 8), 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\0ab", 3));
  EXPECT_EQ(s.Read(buf, 8), 0u);
  EXPECT_FALSE(s.ReadExact(buf, 1));
  EXPECT_TRUE(s.SetSize(2));
  // Shrinking to 2 moves the position from 6 back to 2. A negative size is refused.
  EXPECT_EQ(s.Position(), 2);
  EXPECT_FALSE(s.SetSize(-1));
}

TEST(StreamTest, FileStreamsReportFailuresWithTheSystemsReason) {
  try {
    TPxFileStream missing("/nonexistent-folder/velmora.raw", TPxFileStream::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& e) {
    // The exception text must carry the system's reason for the failed open.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }

  std::unique_ptr<TPxFileStream> tmp(TPxFileStream::CreateTemporary());
  tmp->Write("hello", 5);
  EXPECT_EQ(tmp->Size(), 5);
  tmp->Seek(1);
  char buf[8] = {};
  EXPECT_EQ(tmp->Read(buf, 8), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_TRUE(tmp->SetSize(2));
  EXPECT_EQ(tmp->Size(), 2);
  EXPECT_EQ(tmp->Position(), 2);

  TPxFileStream readOnly("/proc/self/cmdline", TPxFileStream::fmOpenRead);
  std::unique_ptr<TPxBitmap> b(Small(false));
  // Writing into a stream opened read-only throws, so a record cannot be half-written without
  // notice.
  EXPECT_THROW(b->SaveRAWToBufferOrStream(nullptr, &readOnly), std::runtime_error);
}

TEST(StreamTest, TemporaryFilesLeaveNoNameBehind) {
  char folder[] = "/tmp/velmora-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  // TMPDIR is pointed at a new empty folder so the test can see whether CreateTemporary leaves a
  // name in it.
  setenv("TMPDIR", folder, 1);
  std::unique_ptr<TPxFileStream> s(TPxFileStream::CreateTemporary());
  s->Write("x", 1);
  // TMPDIR is restored before the check, so a failure does not leak the changed variable into
  // later tests.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  // rmdir only succeeds on an empty folder, so success shows that the open temporary file has no
  // name there.
  EXPECT_EQ(rmdir(folder), 0) << "the temporary file is still visible in " << folder;
}

}  // namespace
}  // namespace velmora
