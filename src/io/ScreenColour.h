// Showing a picture whose ICC profile is not sRGB as it is meant to look on
// a screen, which shows sRGB. Only what is shown is converted: the layers
// keep the file's own values, so every computed look and every saved file
// stays as it was (and carries the same profile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

class TScreenColour {
public:
  TScreenColour();
  TScreenColour(const TScreenColour&) = delete;
  TScreenColour& operator=(const TScreenColour&) = delete;
  ~TScreenColour();

  // Takes the picture's profile (empty: none). Returns Active().
  bool SetProfile(const std::vector<uint8_t>& icc);
  // True when the profile is usable and not (close to) sRGB, so that
  // pixels need converting.
  bool Active() const { return fTransform != nullptr; }
  const std::vector<uint8_t>& Profile() const { return fProfile; }

  // Converts `rows` rows of `width` 24-bit pixels (blue, green, red),
  // `stride` bytes apart, in place. Nothing happens when not Active().
  // Profiles made of three curves and a matrix (nearly all camera and
  // working-space profiles) go through tables built from them, within one
  // level of ConvertWithLcms; other profiles through lcms2.
  void Convert(uint8_t* first, int width, int rows, ptrdiff_t stride) const;
  // The same through lcms2's transform alone: the reference.
  void ConvertWithLcms(uint8_t* first, int width, int rows, ptrdiff_t stride) const;
  bool HasTables() const { return fTables != nullptr; }

private:
  struct TTables;
  void Release();
  template <class Band>
  void InTwoHalves(int rows, Band&& band) const;

  std::vector<uint8_t> fProfile;
  void* fTransform = nullptr;  // cmsHTRANSFORM
  std::unique_ptr<TTables> fTables;
};

}  // namespace velmora
