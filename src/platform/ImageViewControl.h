// TImageViewControl: the on-screen control around a core TImageView. It
// shows the view's composite at the view's zoom (nearest-neighbour, drawn
// by the core), with optional scroll bars and a soft drop shadow around the
// picture, and feeds the core with client size, scrolling, wheel zoom and
// clicks. The composite is rebuilt only when the view asks for a repaint or
// its geometry changes; other paint requests reuse it. A picture whose
// file carries a colour profile other than sRGB is shown converted to sRGB
// (the layers keep the file's values).
#pragma once

#include <QAbstractScrollArea>
#include <QImage>

#include <memory>

#include "imaging/ImageView.h"
#include "io/ScreenColour.h"

class QMenu;

namespace velmora {

class TImageViewControl : public QAbstractScrollArea {
  Q_OBJECT
public:
  explicit TImageViewControl(QWidget* parent = nullptr);
  ~TImageViewControl() override;

  TImageView& View() const { return *fView; }

  // Both scroll bars (shown when the picture needs them) or none.
  void SetScrollBars(bool both);
  bool ScrollBars() const { return fScrollBars; }
  void SetBackgroundStyle(TPxBackgroundStyle style);

  double Zoom() const { return fView->Zoom(); }
  void SetZoom(double zoom);
  void Fit();
  // One wheel step, as a turn of the mouse wheel makes it.
  void WheelStep(bool zoomIn);
  // The area the picture is fitted into (the control without scroll bars).
  int ClientWidth() const;
  int ClientHeight() const;

  // Repaints from the stack after any change, to pixels too (the core's
  // Update).
  void Update();

  QMenu* PopupMenu = nullptr;

  // How many times the composite was rebuilt (for the repaint checks).
  int CompositeCount() const { return fCompositeCount; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  // Rebuilds the composite at the next paint (the core's repaint request).
  void Invalidate();
  void SyncGeometry();
  void Recomposite();
  // The composite's size: the viewport in device pixels.
  QSize DeviceSize() const;
  void DrawSoftShadow(QImage& target, const QRect& picture, double scale) const;
  // The picture's part of fDrawn from its file's profile to sRGB.
  void ConvertToScreenColours(const QRect& picture);

  std::unique_ptr<TImageView> fView;
  // Both at device pixels (twice the viewport's size on a screen of
  // device pixel ratio 2), so that the picture is drawn sharp there.
  QImage fDrawn;      // what the core draws (24-bit)
  QImage fComposite;  // what is painted (32-bit, with the shadow)
  TScreenColour fScreenColour;
  bool fDirty = true;
  bool fScrollBars = false;
  bool fSyncing = false;
  bool fPressed = false;
  int fCompositeCount = 0;
};

}  // namespace velmora
