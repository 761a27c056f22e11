// Locks the whole pipeline to the bits: the bundled photo converted with and
// without Auto Enhance, every look flattened over white as the print preview
// and the converter show it. A speed-up anywhere below must keep these.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "conversion/Conversion.h"
#include "imaging/ImageView.h"
#include "imaging/Parallel.h"
#include "io/ImageIO.h"
#include "processing/ImageProc.h"

using namespace velmora;

namespace {

uint64_t Fnv1a(const TPxBitmap& b) {
  uint64_t h = 1469598103934665603ull;
  const size_t n = static_cast<size_t>(b.Width()) * 3;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetRow(y);
    for (size_t i = 0; i < n; ++i) h = (h ^ r[i]) * 1099511628211ull;
  }
  return h;
}

// With onePerLook each look gets its own stack that computes only the
// layers it draws, as the converter does for a single look.
std::vector<uint64_t> LookHashes(bool autoEnhance, bool onePerLook = false) {
  std::unique_ptr<TImageView> fresh;
  auto convert = [&](int onlyLook) {
    fresh = std::make_unique<TImageView>();
    TImageView& view = *fresh;
    IO(view)->LoadFromFile(std::string(VELMORA_SOURCE_DIR) + "/assets/chelsea.png");
    EXPECT_FALSE(IO(view)->Aborting());
    TConversionOptions opt;
    opt.autoEnhance = autoEnhance;
    opt.onlyLook = onlyLook;
    ConvertStack(view, opt);
  };
  if (!onePerLook) convert(-1);
  std::vector<uint64_t> hashes;
  int opacity = 255;
  for (int look = 0; look < kLookCount; ++look) {
    if (onePerLook) convert(look);
    TImageView& view = *fresh;
    ApplyLook(view, look);
    // From look 8 on the looks are faded (the opacity stays on the stack).
    if (look == 8) opacity = 100;
    if (opacity != 255 && (look == 8 || onePerLook)) SetLookOpacity(view, opacity);
    TPxBitmap flat;
    const TColor grey = view.Background;
    view.Background = 0xFFFFFF;
    view.LayersDrawTo(&flat);
    view.Background = grey;
    EXPECT_EQ(flat.Width(), 451);
    EXPECT_EQ(flat.Height(), 300);
    hashes.push_back(Fnv1a(flat));
  }
  return hashes;
}

void Expect(const std::vector<uint64_t>& got, const std::vector<uint64_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "look " << i << ": 0x" << std::hex << got[i] << "ull";
}

}  // namespace

const std::vector<uint64_t> kPlain = {
    0x4b58a16ee3407824ull, 0xfc0763ba140911d2ull, 0x3fe65135755156d9ull, 0x4f72aece03c62300ull,
    0x494ff42b4f9e4cb4ull, 0x8d6fd72ce057230aull, 0xad3a6e5f271079efull, 0xe3b275d4c305cbf4ull,
    0xc2fb6602036d219eull, 0x5e2a6255880d9168ull, 0xce6337c8a5e901b8ull, 0x50946670550fb55bull,
    0xd58d3a1ef84da571ull,
};
const std::vector<uint64_t> kEnhanced = {
    0x216d7afebd9f5c8bull, 0x7fe7109417a6745dull, 0xaed4430c1a0905bbull, 0x19eb877a53a1f61eull,
    0xba6903a9100a1ad5ull, 0x266b0253492dc251ull, 0x41bc631aac779a23ull, 0x9460cd38015f2d10ull,
    0xd9c48fb663d850feull, 0xbdc7c75f11b1e052ull, 0x0e3c81594d8b3f0aull, 0x7eab759ded2393a3ull,
    0x159230b749df6560ull,
};

TEST(Golden, EveryLookOfTheSamplePhoto) { Expect(LookHashes(false), kPlain); }

TEST(Golden, EveryLookOfTheSamplePhotoWithAutoEnhance) { Expect(LookHashes(true), kEnhanced); }

TEST(Golden, EachLookFromAStackOfOnlyTheLayersItDraws) {
  Expect(LookHashes(false, true), kPlain);
  Expect(LookHashes(true, true), kEnhanced);
}

// The serial, scalar paths give the same bits as the threaded, vector ones.
TEST(Golden, PlainCodePathsGiveTheSameBits) {
  SetPlainPaths(true);
  Expect(LookHashes(false), kPlain);
  Expect(LookHashes(true), kEnhanced);
  SetPlainPaths(false);
}
