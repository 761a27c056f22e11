// TPxLayer: one layer of the view's stack: an image buffer and how it is
// drawn over the layers below it (position, opacity, visibility, blend).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "imaging/PxBitmap.h"

namespace velmora {

// What a layer needs of the screen it is shown on: picture (layer 0)
// coordinates to screen coordinates and back. The view's viewport is one.
class TPxScreenMapping {
public:
  virtual ~TPxScreenMapping() = default;
  virtual int XScr2Bmp(int x) const = 0;
  virtual int YScr2Bmp(int y) const = 0;
  virtual int XBmp2Scr(int x) const = 0;
  virtual int YBmp2Scr(int y) const = 0;
};

// One byte; 0..37 are offered by the layer panel, 38..42 are the stereo modes.
enum TPxRenderOperation : uint8_t {
  pxlNormal = 0,
  pxlAdd = 1,
  pxlSub = 2,
  pxlDiv = 3,
  pxlMul = 4,
  pxlOR = 5,
  pxlAND = 6,
  pxlXOR = 7,
  pxlMAX = 8,
  pxlMIN = 9,
  pxlAverage = 10,
  pxlScreen = 11,
  pxlNegation = 12,
  pxlExclusion = 13,
  pxlOverlay = 14,
  pxlHardLight = 15,
  pxlSoftLight = 16,
  pxlXFader = 17,
  pxlColorEdge = 18,
  pxlColorBurn = 19,
  pxlInverseColorDodge = 20,
  pxlInverseColorBurn = 21,
  pxlSoftDodge = 22,
  pxlSoftBurn = 23,
  pxlReflect = 24,
  pxlGlow = 25,
  pxlFreeze = 26,
  pxlEat = 27,
  pxlSubtractive = 28,
  pxlInterpolation = 29,
  pxlStamp = 30,
  pxlRed = 31,
  pxlGreen = 32,
  pxlBlue = 33,
  pxlHue = 34,
  pxlSaturation = 35,
  pxlColor = 36,
  pxlLuminosity = 37,
  pxlStereoBW = 38,
  pxlStereoColor = 39,
  pxlStereoColorDubois = 40,
  pxlStereoEven = 41,
  pxlStereoOdd = 42,
};
constexpr int kPxRenderOperationCount = pxlStereoOdd + 1;  // the last value + 1

enum TPxMagnifyStyle : uint8_t { pxmRectangle = 0, pxmEllipse = 1 };
enum TPxMagnifySource : uint8_t { pxmBackgroundLayer = 0, pxmCanvas = 1 };
enum TResampleFilter : uint8_t {
  rfNone = 0,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
};

struct TRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};
struct TPoint {
  int32_t x = 0, y = 0;
};

struct TPxMagnify {
  bool Enabled = false;
  double Rate = 2.0;
  TPxMagnifyStyle Style = pxmRectangle;
  TPxMagnifySource Source = pxmCanvas;
};

struct TPxDrawingInfo {
  int32_t XDst = 0, YDst = 0, WidthDst = 0, HeightDst = 0;
  int32_t XSrc = 0, YSrc = 0, WidthSrc = 0, HeightSrc = 0;
  std::array<TPoint, 4> RotatedDest{};
};

using TGUID = std::array<uint8_t, 16>;
TGUID NewGUID();

class TPxLayer {
public:
  // With justAssign the layer takes `templateBitmap` itself; otherwise it
  // gets a new buffer of the template's size, format and storage
  // (contents undefined), or an empty one without a template.
  // `screen` (may be null: screen and picture coordinates are then the
  // same) is what the Conv* functions map through.
  TPxLayer(const TPxScreenMapping* screen, TPxBitmap* templateBitmap, bool justAssign);
  ~TPxLayer();
  TPxLayer(const TPxLayer&) = delete;
  TPxLayer& operator=(const TPxLayer&) = delete;

  void SetDefaults();
  void Assign(const TPxLayer* source);

  int Width() const;
  int Height() const;
  void SetWidth(int w) { ResizedWidth = w; }
  void SetHeight(int h) { ResizedHeight = h; }
  double Rotate() const { return fRotate; }
  void SetRotate(double angle);

  // Appends one layer record (little-endian, no padding); the image as a raw
  // record only when saveBitmap. Stream errors propagate as exceptions.
  void SaveInfo(TPxStream* stream, bool saveBitmap) const;
  // Reads one record written by SaveInfo. False when the stream ends early
  // or holds a record that does not parse; the layer is then unchanged
  // (except possibly its image, when the image record itself was bad).
  // UserData is not read back: a pointer cannot be rebuilt from 32 bits.
  bool LoadInfo(TPxStream* stream);

  // Screen coordinates to this layer's buffer and back.
  int ConvXScr2Bmp(int x) const;
  int ConvYScr2Bmp(int y) const;
  int ConvXBmp2Scr(int x) const;
  int ConvYBmp2Scr(int y) const;

  int32_t ResizedWidth = 0, ResizedHeight = 0;
  double fRotate = 0;
  TPxBitmap* fCachedLayerMask = nullptr;
  const TPxScreenMapping* fScreen = nullptr;
  TPxBitmap* Bitmap = nullptr;
  bool Visible = true;
  bool VisibleBox = true;
  int32_t Transparency = 255;
  int32_t PosX = 0, PosY = 0;
  TRect ClientAreaBox;
  bool Cropped = false;
  bool Locked = false;
  bool Selectable = true;
  TPxMagnify Magnify;
  TPxRenderOperation Operation = pxlNormal;
  void* UserData = nullptr;  // freed with std::free when UserDataLen > 0
  int32_t UserDataLen = 0;
  bool FreeBitmapOnDestroy = true;
  TResampleFilter ResampleFilter = rfNone;
  bool UseResampleFilter = false;
  std::string Name;
  bool IsMask = false;
  TPxDrawingInfo DrawingInfo;
  bool DrawOuter = false;
  TGUID GUID;
  double RotateCenterX = 0.5, RotateCenterY = 0.5;
};

}  // namespace velmora
