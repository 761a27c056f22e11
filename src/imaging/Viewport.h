// TViewport: where the picture lies on the screen. The picture is layer 0's
// rectangle scaled by Zoom/100; when the scaled picture is narrower (lower)
// than the client area it is centred, otherwise ViewX (ViewY) is the scroll
// offset in screen pixels. Knows nothing of pixels or repainting: the view
// repaints when a setter reports a change.
#pragma once

#include "imaging/PxLayer.h"

namespace velmora {

class TLayerStack;

class TViewport : public TPxScreenMapping {
public:
  // The picture's size is read from layer 0 of `stack` whenever needed.
  TViewport(const TLayerStack& stack, int clientWidth, int clientHeight);

  double Zoom() const { return fZoom; }
  // Keeps the picture point under the centre of the client area in place.
  // False (nothing changed) for zoom <= 0 or not finite.
  bool SetZoom(double zoom);
  // The zoom that shows the whole picture, scrolled to the start. False
  // when there is no picture or no client area.
  bool Fit();
  // The zoom one wheel step in or out leads to.
  double WheelZoomTarget(bool zoomIn) const;

  int ClientWidth() const { return fClientWidth; }
  int ClientHeight() const { return fClientHeight; }
  // True when the size changed.
  bool SetClientSize(int width, int height);
  int ViewX() const { return fViewX; }
  int ViewY() const { return fViewY; }
  // Clamped to the scrollable range; true when the position changed.
  bool SetViewXY(int x, int y);
  // Brings the scroll position back into range after the picture or the
  // zoom changed.
  void ClampScroll();

  int ImageWidth() const;  // layer 0's Width, 0 without layers
  int ImageHeight() const;
  int ZoomedWidth() const;
  int ZoomedHeight() const;
  // Screen position of picture coordinate (0, 0).
  int OffsetX() const;
  int OffsetY() const;
  int XBmp2Scr(int x) const override;
  int YBmp2Scr(int y) const override;
  int XScr2Bmp(int x) const override;
  int YScr2Bmp(int y) const override;

private:
  const TLayerStack& fStack;
  double fZoom = 100.0;
  int fClientWidth = 0, fClientHeight = 0;
  int fViewX = 0, fViewY = 0;
};

}  // namespace velmora
