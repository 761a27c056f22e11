/*
 * Maps between picture and screen coordinates for a zoomed, scrolled view, reading the picture
 * size from layer 0 each time it is needed. Zoom is a percentage; a zoomed picture smaller than
 * the client area is centred, otherwise its offset is the negated scroll position. Setters report
 * whether anything changed so the view knows to repaint. SetZoom and SetClientSize leave the
 * scroll position unclamped, so ClampScroll must follow them.
 */
#include "imaging/Viewport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/LayerStack.h"

namespace velmora {

namespace {

// The negated comparisons send NaN to int's minimum, and out-of-range values saturate. Anything
// else truncates toward zero.
int ClampToInt(double v) {
  if (!(v > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(v < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

// With this factor, one step in from 100% gives 125 and one step out gives 80.
constexpr double kWheelStep = 1.25;

}  // namespace

TViewport::TViewport(const TLayerStack& stack, int clientWidth, int clientHeight)
    : fStack(stack), fClientWidth(std::max(clientWidth, 0)),
      fClientHeight(std::max(clientHeight, 0)) {}

int TViewport::ImageWidth() const { return fStack.Count() == 0 ? 0 : fStack.At(0)->Width(); }
int TViewport::ImageHeight() const { return fStack.Count() == 0 ? 0 : fStack.At(0)->Height(); }

int TViewport::ZoomedWidth() const {
  return ClampToInt(std::nearbyint(static_cast<double>(ImageWidth()) * fZoom / 100.0));
}

int TViewport::ZoomedHeight() const {
  return ClampToInt(std::nearbyint(static_cast<double>(ImageHeight()) * fZoom / 100.0));
}

int TViewport::OffsetX() const {
  const int zw = ZoomedWidth();
  // Example: a client 800 wide with a zoomed width of 600 gives an offset of 100. A zoomed width
  // of 1000 with ViewX 150 gives -150.
  return zw < fClientWidth ? (fClientWidth - zw) / 2 : -fViewX;
}

int TViewport::OffsetY() const {
  const int zh = ZoomedHeight();
  return zh < fClientHeight ? (fClientHeight - zh) / 2 : -fViewY;
}

int TViewport::XBmp2Scr(int x) const {
  return ClampToInt(OffsetX() + std::floor(static_cast<double>(x) * fZoom / 100.0));
}

int TViewport::YBmp2Scr(int y) const {
  return ClampToInt(OffsetY() + std::floor(static_cast<double>(y) * fZoom / 100.0));
}

int TViewport::XScr2Bmp(int x) const {
  // Flooring maps screen points left of the picture to negative picture columns, for example -1
  // rather than 0.
  return ClampToInt(std::floor((static_cast<double>(x) - OffsetX()) * 100.0 / fZoom));
}

int TViewport::YScr2Bmp(int y) const {
  return ClampToInt(std::floor((static_cast<double>(y) - OffsetY()) * 100.0 / fZoom));
}

void TViewport::ClampScroll() {
  fViewX = std::clamp(fViewX, 0, std::max(0, ZoomedWidth() - fClientWidth));
  fViewY = std::clamp(fViewY, 0, std::max(0, ZoomedHeight() - fClientHeight));
}

bool TViewport::SetZoom(double zoom) {
  if (!(zoom > 0) || !std::isfinite(zoom)) return false;
  // This is the picture point under the client centre divided by 100. It is found with the old
  // zoom before fZoom changes.
  const double cx = (fClientWidth / 2.0 - OffsetX()) / fZoom;
  const double cy = (fClientHeight / 2.0 - OffsetY()) / fZoom;
  fZoom = zoom;
  fViewX = ClampToInt(std::nearbyint(cx * fZoom - fClientWidth / 2.0));
  fViewY = ClampToInt(std::nearbyint(cy * fZoom - fClientHeight / 2.0));
  return true;
}

bool TViewport::Fit() {
  const int w = ImageWidth(), h = ImageHeight();
  if (w <= 0 || h <= 0 || fClientWidth <= 0 || fClientHeight <= 0) return false;
  // Taking the smaller ratio makes both sides fit. For example, a client of 800x600 and an image
  // of 1600x800 give min(50, 75) = 50.
  fZoom = std::min(fClientWidth * 100.0 / w, fClientHeight * 100.0 / h);
  fViewX = fViewY = 0;
  return true;
}

double TViewport::WheelZoomTarget(bool zoomIn) const {
  return zoomIn ? fZoom * kWheelStep : fZoom / kWheelStep;
}

bool TViewport::SetClientSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == fClientWidth && height == fClientHeight) return false;
  fClientWidth = width;
  fClientHeight = height;
  return true;
}

bool TViewport::SetViewXY(int x, int y) {
  const int oldX = fViewX, oldY = fViewY;
  fViewX = x;
  fViewY = y;
  ClampScroll();
  return fViewX != oldX || fViewY != oldY;
}

}  // namespace velmora
