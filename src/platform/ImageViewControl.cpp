#include "platform/ImageViewControl.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

#include "io/ImageIO.h"
#include "platform/Application.h"

namespace velmora {

TImageViewControl::TImageViewControl(QWidget* parent)
    // The initial layer is a single pixel, below the size the view draws:
    // an empty control shows only its background.
    : QAbstractScrollArea(parent), fView(std::make_unique<TImageView>(0, 0)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  // The composite covers the whole viewport; Qt need not clear it first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  fView->OnRepaint = [this] { Invalidate(); };
}

TImageViewControl::~TImageViewControl() {
  // The core may call back while it tears down its layers.
  fView->OnRepaint = nullptr;
}

void TImageViewControl::SetScrollBars(bool both) {
  fScrollBars = both;
  Invalidate();
}

void TImageViewControl::SetBackgroundStyle(TPxBackgroundStyle style) {
  fView->BackgroundStyle = style;
  Invalidate();
}

// The room inside the frame, whether scroll bars take part of it or not.
int TImageViewControl::ClientWidth() const { return contentsRect().width(); }
int TImageViewControl::ClientHeight() const { return contentsRect().height(); }

void TImageViewControl::SetZoom(double zoom) {
  fView->SetZoom(zoom);
  Invalidate();
}

void TImageViewControl::Fit() {
  // Fit into the whole control: once the picture fits, no scroll bar shows.
  fSyncing = true;  // the core repaints in between; settle afterwards
  fView->SetClientSize(ClientWidth(), ClientHeight());
  fView->Fit();
  fSyncing = false;
  Invalidate();
}

void TImageViewControl::WheelStep(bool zoomIn) {
  fView->WheelZoom(zoomIn);
  Invalidate();
}

void TImageViewControl::Update() { fView->Update(); }

void TImageViewControl::Invalidate() {
  fDirty = true;
  SyncGeometry();
  viewport()->update();
}

void TImageViewControl::SyncGeometry() {
  if (fSyncing) return;
  fSyncing = true;
  // Decide the scroll bars from the whole control, the way a bar that
  // appears narrows the room for the other.
  const QSize room = contentsRect().size();
  const int zw = fView->ZoomedWidth(), zh = fView->ZoomedHeight();
  bool needX = fScrollBars && zw > room.width();
  bool needY = fScrollBars && zh > room.height();
  const int barW = verticalScrollBar()->sizeHint().width();
  const int barH = horizontalScrollBar()->sizeHint().height();
  if (needX && !needY) needY = fScrollBars && zh > room.height() - barH;
  if (needY && !needX) needX = fScrollBars && zw > room.width() - barW;
  // Shown or hidden here rather than by Qt's as-needed rule, which settles
  // only later and would leave the core with a stale client size meanwhile.
  setHorizontalScrollBarPolicy(needX ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(needY ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  const int vw = room.width() - (needY ? barW : 0);
  const int vh = room.height() - (needX ? barH : 0);
  horizontalScrollBar()->setRange(0, needX ? zw - vw : 0);
  horizontalScrollBar()->setPageStep(std::max(1, vw));
  horizontalScrollBar()->setSingleStep(std::max(1, vw / 20));
  verticalScrollBar()->setRange(0, needY ? zh - vh : 0);
  verticalScrollBar()->setPageStep(std::max(1, vh));
  verticalScrollBar()->setSingleStep(std::max(1, vh / 20));
  fView->SetClientSize(viewport()->width(), viewport()->height());
  horizontalScrollBar()->setValue(fView->ViewX());
  verticalScrollBar()->setValue(fView->ViewY());
  fSyncing = false;
}

void TImageViewControl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  fDirty = true;
  SyncGeometry();
}

void TImageViewControl::scrollContentsBy(int, int) {
  if (fSyncing) return;
  fView->SetViewXY(horizontalScrollBar()->value(), verticalScrollBar()->value());
  fDirty = true;
  viewport()->update();
}

namespace {

// 24-bit rows (blue, green, red) to the 32-bit form screens take, so that a
// paint is a plain copy rather than a conversion inside the painter.
void Widen(const QImage& from, QImage* to) {
  const int w = from.width();
  for (int y = 0; y < from.height(); ++y) {
    const uchar* s = from.constScanLine(y);
    auto* d = reinterpret_cast<QRgb*>(to->scanLine(y));
    for (int x = 0; x < w; ++x, s += 3) d[x] = qRgb(s[2], s[1], s[0]);
  }
}

}  // namespace

QSize TImageViewControl::DeviceSize() const {
  const QSize size = viewport()->size();
  const double ratio = viewport()->devicePixelRatioF();
  return QSize(static_cast<int>(std::ceil(size.width() * ratio)), static_cast<int>(std::ceil(size.height() * ratio)));
}

void TImageViewControl::Recomposite() {
  const QSize size = viewport()->size();
  const QSize device = DeviceSize();
  const double ratio = viewport()->devicePixelRatioF();
  if (fDrawn.size() != device) fDrawn = QImage(device, QImage::Format_BGR888);
  if (fComposite.size() != device) fComposite = QImage(device, QImage::Format_RGB32);
  if (fDrawn.isNull() || fComposite.isNull()) return;
  fComposite.setDevicePixelRatio(ratio);
  fView->SetClientSize(size.width(), size.height());
  fView->DrawToScreen(fDrawn.bits(), device.width(), device.height(), static_cast<int>(fDrawn.bytesPerLine()),
                      ratio);
  const TRect on = fView->PictureOnScreen(ratio);
  const QRect picture(QPoint(on.left, on.top), QPoint(on.right - 1, on.bottom - 1));
  ConvertToScreenColours(picture);
  Widen(fDrawn, &fComposite);
  if (fView->BackgroundStyle == pxbsSoftShadow) DrawSoftShadow(fComposite, picture, ratio);
  fDirty = false;
  ++fCompositeCount;
}

void TImageViewControl::ConvertToScreenColours(const QRect& where) {
  // The profile is the one of the file the view's picture came from.
  static const std::vector<uint8_t> kNoProfile;
  const auto* io = dynamic_cast<const TImageIO*>(fView->IOComponent());
  if (!fScreenColour.SetProfile(io ? io->Params.Metadata.Icc : kNoProfile)) return;
  const QRect picture = where & fDrawn.rect();
  if (picture.isEmpty()) return;
  const ptrdiff_t stride = fDrawn.bytesPerLine();
  fScreenColour.Convert(fDrawn.bits() + stride * picture.top() + ptrdiff_t{3} * picture.left(), picture.width(),
                        picture.height(), stride);
}

void TImageViewControl::DrawSoftShadow(QImage& target, const QRect& picture, double ratio) const {
  if (picture.isEmpty()) return;
  constexpr int kShadowRadius = 8;  // in screen pixels
  constexpr int kShadowOffset = 4;
  const int kRadius = std::max(1, static_cast<int>(std::lround(kShadowRadius * ratio)));
  const int kOffset = static_cast<int>(std::lround(kShadowOffset * ratio));
  // The shadow is the picture's rectangle moved down and right; a pixel
  // within distance i of it lies in the i-th of kRadius nested rounded
  // rectangles of faint black (alpha 14), so it is darkened once for every
  // rectangle that reaches it: darkest next to the picture.
  const double sl = picture.left() + kOffset, st = picture.top() + kOffset;
  const double sr = sl + picture.width(), sb = st + picture.height();
  // 256 * (241/255)^k, the rings spread over more device pixels when
  // each screen pixel has several
  std::vector<int> scale(static_cast<size_t>(kRadius) + 1);
  for (int k = 0; k <= kRadius; ++k)
    scale[static_cast<size_t>(k)] = static_cast<int>(std::lround(256 * std::pow(241.0 / 255.0, k / ratio)));
  const QRect reach =
      picture.translated(kOffset, kOffset).adjusted(-kRadius, -kRadius, kRadius, kRadius) &
      target.rect();
  for (int y = reach.top(); y <= reach.bottom(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(target.scanLine(y));
    const double py = y + 0.5;
    const double dy = std::max({st - py, 0.0, py - sb});
    const bool besidePicture = y >= picture.top() && y <= picture.bottom();
    for (int x = reach.left(); x <= reach.right(); ++x) {
      if (besidePicture && x >= picture.left() && x <= picture.right()) {
        x = picture.right();  // only the background around the picture darkens
        continue;
      }
      const double px = x + 0.5;
      const double dx = std::max({sl - px, 0.0, px - sr});
      const double dist = std::sqrt(dx * dx + dy * dy);
      const int k = std::clamp(kRadius + 1 - static_cast<int>(std::ceil(dist)), 0, kRadius);
      if (k == 0) continue;
      const QRgb c = row[x];
      const int m = scale[static_cast<size_t>(k)];
      row[x] = qRgb((qRed(c) * m) >> 8, (qGreen(c) * m) >> 8, (qBlue(c) * m) >> 8);
    }
  }
}

void TImageViewControl::paintEvent(QPaintEvent* event) {
  if (fDirty || fComposite.size() != DeviceSize()) RunHandler([this] { Recomposite(); });
  QPainter p(viewport());
  // The composite carries the device pixel ratio: drawn at the origin it
  // covers the viewport one device pixel for one.
  p.setClipRect(event->rect());
  p.drawImage(QPointF(0, 0), fComposite);
}

void TImageViewControl::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  if (dy == 0) {
    event->ignore();
    return;
  }
  event->accept();
  RunHandler([&] { WheelStep(dy > 0); });
}

void TImageViewControl::mousePressEvent(QMouseEvent* event) {
  fPressed = event->button() == Qt::LeftButton;
  QAbstractScrollArea::mousePressEvent(event);
}

void TImageViewControl::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = fPressed && event->button() == Qt::LeftButton &&
                     viewport()->rect().contains(event->position().toPoint());
  fPressed = false;
  QAbstractScrollArea::mouseReleaseEvent(event);
  if (click) RunHandler([this] { fView->Click(); });
}

void TImageViewControl::contextMenuEvent(QContextMenuEvent* event) {
  if (!PopupMenu) return;
  PopupMenu->exec(event->globalPos());
}

}  // namespace velmora
