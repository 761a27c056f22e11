/*
 * Tests for TPxLayer in two parts. The first covers construction, the GUID, SetDefaults, Assign,
 * size fallback and rotation: a layer built from a template gets its own buffer of the same size
 * and format, or takes the given buffer when the third argument is true. The second covers the
 * record that SaveInfo writes and LoadInfo reads: its byte offsets, a full round trip with pixels,
 * and the refusal of truncated or hostile input. Decorate and ExpectInitialValues work as a pair.
 * Decorate moves fields away from their starting values, so each test can tell which fields were
 * copied, kept or reset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "imaging/PxLayer.h"
#include "imaging/PxStream.h"

namespace velmora {
namespace {

// Every field differs from its initial value.
void Decorate(TPxLayer& l) {
  // Every value here differs from the one ExpectInitialValues expects, so any field that is
  // copied, loaded or reset shows up in the checks.
  l.ResizedWidth = 11;
  l.ResizedHeight = 12;
  l.fRotate = 33.5;
  l.Visible = false;
  l.VisibleBox = false;
  l.Transparency = 77;
  l.PosX = -5;
  l.PosY = 9;
  l.ClientAreaBox = TRect{1, 2, 3, 4};
  l.Cropped = true;
  l.Locked = true;
  l.Selectable = false;
  l.Magnify = TPxMagnify{true, 3.25, pxmEllipse, pxmBackgroundLayer};
  l.Operation = pxlSoftLight;
  l.ResampleFilter = rfLanczos3;
  l.UseResampleFilter = true;
  // The name is 11 bytes long, and the record tests use that length to work out the offsets that
  // come after it.
  l.Name = "shadow copy";
  l.IsMask = true;
  l.DrawOuter = true;
  l.DrawingInfo.XDst = 8;
  l.RotateCenterX = 0.25;
  l.RotateCenterY = 0.75;
}

// Name, GUID, Bitmap, ResampleFilter and UseResampleFilter are left out on purpose, because
// SetDefaults keeps them and the reset test checks them on its own.
void ExpectInitialValues(const TPxLayer& l) {
  EXPECT_EQ(l.ResizedWidth, 0);
  EXPECT_EQ(l.ResizedHeight, 0);
  EXPECT_EQ(l.Rotate(), 0.0);
  EXPECT_TRUE(l.Visible);
  EXPECT_TRUE(l.VisibleBox);
  EXPECT_EQ(l.Transparency, 255);
  EXPECT_EQ(l.PosX, 0);
  EXPECT_EQ(l.PosY, 0);
  EXPECT_EQ(l.ClientAreaBox, TRect{});
  EXPECT_FALSE(l.Cropped);
  EXPECT_FALSE(l.Locked);
  EXPECT_TRUE(l.Selectable);
  EXPECT_FALSE(l.Magnify.Enabled);
  EXPECT_EQ(l.Magnify.Rate, 2.0);
  EXPECT_EQ(l.Magnify.Style, pxmRectangle);
  EXPECT_EQ(l.Magnify.Source, pxmCanvas);
  EXPECT_EQ(l.Operation, pxlNormal);
  EXPECT_EQ(l.UserData, nullptr);
  EXPECT_EQ(l.UserDataLen, 0);
  EXPECT_FALSE(l.IsMask);
  EXPECT_FALSE(l.DrawOuter);
  EXPECT_EQ(l.DrawingInfo.XDst, 0);
  EXPECT_EQ(l.RotateCenterX, 0.5);
  EXPECT_EQ(l.RotateCenterY, 0.5);
}

TEST(Layer, CreateGivesInitialValuesAndBufferFromTemplate) {
  TPxBitmap tmpl(7, 5, px24RGB);
  // The template is only copied from: the layer's buffer is a new bitmap with 7 x 5 px24RGB, and
  // the layer owns it.
  TPxLayer l(nullptr, &tmpl, false);
  ExpectInitialValues(l);
  EXPECT_TRUE(l.FreeBitmapOnDestroy);
  EXPECT_EQ(l.Name, "");
  ASSERT_NE(l.Bitmap, nullptr);
  EXPECT_NE(l.Bitmap, &tmpl);
  EXPECT_EQ(l.Bitmap->Width(), 7);
  EXPECT_EQ(l.Bitmap->Height(), 5);
  EXPECT_EQ(l.Bitmap->PixelFormat(), px24RGB);
}

TEST(Layer, TemplateOnPlatformBitmapGivesANewPlatformBitmap) {
  // The template wraps a 24-bit platform bitmap. The layer must make a new platform bitmap of the
  // same depth and must not share the template's one.
  auto* platform = new TPxPlatformBitmap(6, 4, 24);
  TPxBitmap tmpl;
  ASSERT_TRUE(tmpl.EncapsulateTBitmap(platform, true));
  TPxLayer l(nullptr, &tmpl, false);
  EXPECT_EQ(l.Bitmap->Location(), pxTBitmap);
  ASSERT_NE(l.Bitmap->PlatformBitmap(), nullptr);
  EXPECT_NE(l.Bitmap->PlatformBitmap(), platform);
  EXPECT_EQ(l.Bitmap->PlatformBitmap()->Depth(), 24);
  EXPECT_EQ(l.Bitmap->Width(), 6);
}

TEST(Layer, JustAssignTakesTheBufferAndNoTemplateGivesAnEmptyOne) {
  auto* bmp = new TPxBitmap(3, 3, px8g);
  TPxLayer taken(nullptr, bmp, true);  // frees bmp
  EXPECT_EQ(taken.Bitmap, bmp);

  // With no template and false, the layer still gets a bitmap object, but an empty one.
  TPxLayer bare(nullptr, nullptr, false);
  ASSERT_NE(bare.Bitmap, nullptr);
  EXPECT_TRUE(bare.Bitmap->IsEmpty());
}

TEST(Layer, EveryLayerGetsItsOwnGUID) {
  std::set<TGUID> seen;
  // Fifty layers in a row, and each insert must succeed, so no GUID repeats within the run.
  for (int i = 0; i < 50; ++i) {
    TPxLayer l(nullptr, nullptr, false);
    EXPECT_TRUE(seen.insert(l.GUID).second);
  }
  EXPECT_NE(NewGUID(), NewGUID());
}

TEST(Layer, SetDefaultsKeepsBufferGUIDNameFilterAndOwnership) {
  TPxBitmap tmpl(4, 4, px24RGB);
  TPxLayer l(nullptr, &tmpl, false);
  Decorate(l);
  // Ownership is set here by hand, so the test can show that SetDefaults keeps it along with the
  // buffer pointer.
  l.FreeBitmapOnDestroy = true;
  TPxBitmap* bmp = l.Bitmap;
  const TGUID guid = l.GUID;
  l.SetDefaults();
  ExpectInitialValues(l);
  EXPECT_EQ(l.Bitmap, bmp);
  EXPECT_EQ(l.GUID, guid);
  EXPECT_EQ(l.Name, "shadow copy");
  EXPECT_EQ(l.ResampleFilter, rfLanczos3);
  EXPECT_TRUE(l.UseResampleFilter);
}

TEST(Layer, SetDefaultsFreesAnOwnedUserBlock) {
  TPxLayer l(nullptr, nullptr, false);
  // A heap block with a non-zero length. SetDefaults must free it and zero both fields.
  l.UserData = std::malloc(16);
  l.UserDataLen = 16;
  l.SetDefaults();  // ASan reports the block if it leaks
  EXPECT_EQ(l.UserData, nullptr);
  EXPECT_EQ(l.UserDataLen, 0);
}

TEST(Layer, AssignCopiesPixelsAndListedFieldsOnly) {
  TPxBitmap tmpl(3, 2, px24RGB);
  TPxLayer src(nullptr, &tmpl, false);
  src.Bitmap->Fill(RGBToColor(10, 20, 30));
  src.Bitmap->AlphaChannel()->SetPixel8(1, 1, 40);
  Decorate(src);
  // A stack address with UserDataLen still 0 in src. The test only checks that Assign copies the
  // pointer itself.
  int block = 0;
  src.UserData = &block;

  TPxLayer dst(nullptr, nullptr, false);
  const TGUID guid = dst.GUID;
  // Assign copies src's pixels and alpha into dst's own buffer. dst keeps its GUID, and the
  // rotation, rotate centre and DrawingInfo are not copied.
  dst.Assign(&src);

  EXPECT_EQ(dst.GUID, guid);
  EXPECT_EQ(dst.Bitmap->Width(), 3);
  EXPECT_EQ(dst.Bitmap->GetPixel24(2, 1), (TRGB{30, 20, 10}));
  ASSERT_TRUE(dst.Bitmap->HasAlphaChannel());
  EXPECT_EQ(dst.Bitmap->AlphaChannel()->GetPixel8(1, 1), 40);
  EXPECT_NE(dst.Bitmap, src.Bitmap);
  // copied
  EXPECT_EQ(dst.ResizedWidth, 11);
  EXPECT_FALSE(dst.Visible);
  EXPECT_FALSE(dst.VisibleBox);
  EXPECT_FALSE(dst.Selectable);
  EXPECT_EQ(dst.Transparency, 77);
  EXPECT_EQ(dst.PosX, -5);
  EXPECT_EQ(dst.ClientAreaBox, (TRect{1, 2, 3, 4}));
  EXPECT_TRUE(dst.Cropped);
  EXPECT_TRUE(dst.Locked);
  EXPECT_EQ(dst.Magnify.Rate, 3.25);
  EXPECT_EQ(dst.Operation, pxlSoftLight);
  EXPECT_EQ(dst.UserData, &block);
  EXPECT_EQ(dst.ResampleFilter, rfLanczos3);
  EXPECT_EQ(dst.Name, "shadow copy");
  EXPECT_TRUE(dst.IsMask);
  EXPECT_TRUE(dst.DrawOuter);
  // not copied
  EXPECT_EQ(dst.Rotate(), 0.0);
  EXPECT_EQ(dst.RotateCenterX, 0.5);
  EXPECT_EQ(dst.DrawingInfo.XDst, 0);
  EXPECT_EQ(dst.UserDataLen, 0);
  // The borrowed stack pointer is cleared, so the test ends with dst no longer pointing at block.
  dst.UserData = nullptr;
}

TEST(Layer, AssignOverAnOwnedUserBlockDoesNotFreeTheSourceBlockLater) {
  auto src = std::make_unique<TPxLayer>(nullptr, nullptr, false);
  src->UserData = std::malloc(8);
  src->UserDataLen = 8;
  TPxLayer dst(nullptr, nullptr, false);
  dst.UserData = std::malloc(4);
  dst.UserDataLen = 4;
  // Afterwards dst shares src's pointer but its length is 0, which the next checks confirm.
  dst.Assign(src.get());
  EXPECT_EQ(dst.UserData, src->UserData);
  EXPECT_EQ(dst.UserDataLen, 0);
  src.reset();  // frees its block once; dst must not free it again
  dst.UserData = nullptr;
}

TEST(Layer, WidthAndHeightFallBackToTheBuffer) {
  TPxBitmap tmpl(20, 10, px24RGB);
  TPxLayer l(nullptr, &tmpl, false);
  EXPECT_EQ(l.Width(), 20);
  EXPECT_EQ(l.Height(), 10);
  // SetWidth writes ResizedWidth. While ResizedWidth is 0, Width reports the buffer's 20 instead.
  l.SetWidth(40);
  EXPECT_EQ(l.Width(), 40);
  EXPECT_EQ(l.ResizedWidth, 40);
  EXPECT_EQ(l.Height(), 10);
  // Setting 0 falls back to the buffer, so Height reports 10 again.
  l.SetHeight(0);
  EXPECT_EQ(l.Height(), 10);
}

TEST(Layer, RotateStoresWholeTurnsAsZero) {
  struct Case {
    double in, stored;
  } cases[] = {{0, 0}, {360, 0}, {-720, 0}, {1080, 0}, {90, 90}, {450, 450}, {-90, -90}, {359.5, 359.5}};
  for (const Case& c : cases) {
    TPxLayer l(nullptr, nullptr, false);
    l.SetRotate(c.in);
    EXPECT_EQ(l.Rotate(), c.stored) << c.in;
  }
}

// --- layer record -------------------------------------------------------------

uint32_t U32At(const std::vector<uint8_t>& d, size_t at) {
  // Little-endian read. The top byte is widened to uint32_t before the 24-bit shift, so a byte of
  // 0x80 or more never shifts into the sign bit of an int.
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

TEST(LayerRecord, ByteLayoutWithoutImage) {
  TPxLayer l(nullptr, nullptr, false);
  Decorate(l);
  TPxMemoryStream s;
  s.Write("XY", 2);  // the record starts wherever the stream is
  l.SaveInfo(&s, false);
  const std::vector<uint8_t>& d = s.Data();
  const size_t n = l.Name.size();
  // For this record with no image, the size is 123 fixed bytes plus the 11 name bytes. The two
  // bytes before it belong to the stream, not to the record.
  ASSERT_EQ(d.size(), 2 + 123 + n);
  const size_t o = 2;
  // The first field is the record's own length, counted from its start at offset 2 and including
  // the 4 length bytes.
  EXPECT_EQ(U32At(d, o), 123 + n);
  EXPECT_EQ(std::memcmp(d.data() + o + 4, l.GUID.data(), 16), 0);
  EXPECT_EQ(U32At(d, o + 20), 11u);   // ResizedWidth
  EXPECT_EQ(U32At(d, o + 24), 12u);   // ResizedHeight
  EXPECT_EQ(d[o + 28], 0);            // Visible
  EXPECT_EQ(d[o + 30], 0);            // Selectable
  EXPECT_EQ(U32At(d, o + 31), 77u);   // Transparency
  // A signed position is stored in two's complement, so -5 reads back as 0xFFFFFFFB.
  EXPECT_EQ(U32At(d, o + 35), 0xFFFFFFFBu);  // PosX -5
  EXPECT_EQ(U32At(d, o + 55), 4u);    // ClientAreaBox.bottom
  EXPECT_EQ(d[o + 59], 1);            // Cropped
  EXPECT_EQ(d[o + 61], 1);            // Magnify.Enabled
  double rate;
  std::memcpy(&rate, d.data() + o + 69, 8);
  EXPECT_EQ(rate, 3.25);
  EXPECT_EQ(d[o + 77], pxmEllipse);
  EXPECT_EQ(d[o + 78], pxmBackgroundLayer);
  EXPECT_EQ(d[o + 85], pxlSoftLight);  // Operation
  EXPECT_EQ(d[o + 90], rfLanczos3);
  EXPECT_EQ(U32At(d, o + 92), n);
  // The name is written without a terminator at offset 96. The fields after it move with its
  // length n, as the rotate offset 98 + n shows.
  EXPECT_EQ(std::memcmp(d.data() + o + 96, "shadow copy", n), 0);
  double rotate;
  std::memcpy(&rotate, d.data() + o + 98 + n, 8);
  EXPECT_EQ(rotate, 33.5);
  // The final byte is the image flag, and 0 means no pixel data follows.
  EXPECT_EQ(d.back(), 0);  // no image
  EXPECT_EQ(s.Position(), static_cast<int64_t>(d.size()));
}

TEST(LayerRecord, RoundTripWithImage) {
  TPxBitmap tmpl(3, 2, px24RGB);
  TPxLayer src(nullptr, &tmpl, false);
  Decorate(src);
  src.Bitmap->Fill(RGBToColor(1, 2, 3));
  src.Bitmap->SetPixel24(2, 1, TRGB{200, 100, 50});
  src.Bitmap->AlphaChannel()->SetPixel8(0, 0, 9);

  TPxMemoryStream s;
  src.SaveInfo(&s, true);
  // With an image, the length field covers the pixel data too, so here it equals the whole stream
  // size.
  EXPECT_EQ(U32At(s.Data(), 0), s.Data().size());

  TPxLayer dst(nullptr, nullptr, false);
  s.Seek(0);
  ASSERT_TRUE(dst.LoadInfo(&s));
  // LoadInfo must consume exactly one record and leave the stream at its end.
  EXPECT_EQ(s.Remaining(), 0);
  EXPECT_EQ(dst.GUID, src.GUID);
  EXPECT_EQ(dst.ResizedWidth, 11);
  EXPECT_EQ(dst.ResizedHeight, 12);
  EXPECT_FALSE(dst.Visible);
  EXPECT_FALSE(dst.VisibleBox);
  EXPECT_FALSE(dst.Selectable);
  EXPECT_EQ(dst.Transparency, 77);
  EXPECT_EQ(dst.PosX, -5);
  EXPECT_EQ(dst.PosY, 9);
  EXPECT_EQ(dst.ClientAreaBox, (TRect{1, 2, 3, 4}));
  EXPECT_TRUE(dst.Cropped);
  EXPECT_TRUE(dst.Locked);
  EXPECT_TRUE(dst.Magnify.Enabled);
  EXPECT_EQ(dst.Magnify.Rate, 3.25);
  EXPECT_EQ(dst.Magnify.Style, pxmEllipse);
  EXPECT_EQ(dst.Magnify.Source, pxmBackgroundLayer);
  EXPECT_EQ(dst.Operation, pxlSoftLight);
  EXPECT_EQ(dst.ResampleFilter, rfLanczos3);
  EXPECT_TRUE(dst.UseResampleFilter);
  EXPECT_EQ(dst.Name, "shadow copy");
  EXPECT_TRUE(dst.IsMask);
  EXPECT_TRUE(dst.DrawOuter);
  // The rotation and its centre come through the record, even though Assign does not copy them.
  EXPECT_EQ(dst.Rotate(), 33.5);
  EXPECT_EQ(dst.RotateCenterX, 0.25);
  EXPECT_EQ(dst.RotateCenterY, 0.75);
  ASSERT_EQ(dst.Bitmap->Width(), 3);
  ASSERT_EQ(dst.Bitmap->Height(), 2);
  EXPECT_EQ(dst.Bitmap->GetPixel24(2, 1), (TRGB{200, 100, 50}));
  // Fill(RGBToColor(1, 2, 3)) reads back as TRGB{3, 2, 1}, because the TRGB braces list blue
  // first.
  EXPECT_EQ(dst.Bitmap->GetPixel24(0, 0), (TRGB{3, 2, 1}));
  ASSERT_TRUE(dst.Bitmap->HasAlphaChannel());
  EXPECT_EQ(dst.Bitmap->AlphaChannel()->GetPixel8(0, 0), 9);
}

TEST(LayerRecord, RecordWithoutImageLeavesTheBufferAlone) {
  TPxLayer src(nullptr, nullptr, false);
  src.Transparency = 5;
  TPxMemoryStream s;
  src.SaveInfo(&s, false);
  TPxBitmap tmpl(4, 4, px24RGB);
  TPxLayer dst(nullptr, &tmpl, false);
  s.Seek(0);
  // The flag is 0 here, so only the fields are loaded, and dst keeps its 4 x 4 buffer.
  ASSERT_TRUE(dst.LoadInfo(&s));
  EXPECT_EQ(dst.Transparency, 5);
  EXPECT_EQ(dst.Bitmap->Width(), 4);
}

TEST(LayerRecord, EveryTruncationFailsCleanlyAndKeepsTheFields) {
  TPxBitmap tmpl(3, 2, px24RGB);
  TPxLayer src(nullptr, &tmpl, false);
  Decorate(src);
  src.Bitmap->Fill(0);
  TPxMemoryStream full;
  src.SaveInfo(&full, true);
  const std::vector<uint8_t>& bytes = full.Data();
  // Every prefix is tried, from 0 bytes to one byte short of the full record.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TPxMemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    TPxLayer dst(nullptr, nullptr, false);
    dst.Name = "keep";
    const TGUID guid = dst.GUID;
    EXPECT_FALSE(dst.LoadInfo(&s)) << "cut at " << cut;
    EXPECT_EQ(dst.Name, "keep") << "cut at " << cut;
    EXPECT_EQ(dst.GUID, guid) << "cut at " << cut;
    // After a failure, Name, GUID and Transparency still hold their values from before the load,
    // so a partial read must not be applied.
    EXPECT_EQ(dst.Transparency, 255) << "cut at " << cut;
  }
}

TEST(LayerRecord, HostileNameLengthOrImageFlagIsRejected) {
  TPxLayer src(nullptr, nullptr, false);
  TPxMemoryStream good;
  src.SaveInfo(&good, false);

  std::vector<uint8_t> hugeName = good.Data();
  // A default layer has an empty name, so its length field sits at offset 92. Here it is raised to
  // 0x7FFFFFFF, far more than the bytes that remain.
  hugeName[92] = hugeName[93] = hugeName[94] = 0xFF;
  hugeName[95] = 0x7F;
  std::vector<uint8_t> badFlag = good.Data();
  // The last byte is the image flag, and SaveInfo wrote 0 there. A 7 must be refused.
  badFlag.back() = 7;
  for (auto* bytes : {&hugeName, &badFlag}) {
    TPxMemoryStream s(*bytes);
    TPxLayer dst(nullptr, nullptr, false);
    EXPECT_FALSE(dst.LoadInfo(&s));
  }
}

}  // namespace
}  // namespace velmora
