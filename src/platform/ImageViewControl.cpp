#include "platform/ImageViewControl.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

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

void TImageViewControl::Recomposite() {
  const QSize size = viewport()->size();
  if (fComposite.size() != size) fComposite = QImage(size, QImage::Format_BGR888);
  if (fComposite.isNull()) return;
  fView->SetClientSize(size.width(), size.height());
  fView->DrawToScreen(fComposite.bits(), size.width(), size.height(),
                      static_cast<int>(fComposite.bytesPerLine()));
  if (fView->BackgroundStyle == pxbsSoftShadow) DrawSoftShadow(fComposite);
  fDirty = false;
  ++fCompositeCount;
}

void TImageViewControl::DrawSoftShadow(QImage& target) const {
  const QRect picture(fView->OffsetX(), fView->OffsetY(), fView->ZoomedWidth(),
                      fView->ZoomedHeight());
  if (picture.isEmpty()) return;
  QPainter p(&target);
  // Only the background around the picture darkens.
  QPainterPath outside;
  outside.addRect(target.rect());
  QPainterPath inside;
  inside.addRect(picture);
  p.setClipPath(outside.subtracted(inside));
  p.setPen(Qt::NoPen);
  constexpr int kRadius = 8;
  constexpr int kOffset = 4;
  // Nested rectangles of faint black add up to a gradient that is darkest
  // next to the picture.
  for (int i = kRadius; i >= 1; --i) {
    p.setBrush(QColor(0, 0, 0, 14));
    p.drawRoundedRect(picture.translated(kOffset, kOffset).adjusted(-i, -i, i, i), i, i);
  }
}

void TImageViewControl::paintEvent(QPaintEvent* event) {
  if (fDirty || fComposite.size() != viewport()->size()) RunHandler([this] { Recomposite(); });
  QPainter p(viewport());
  const QRect r = event->rect();
  p.drawImage(r, fComposite, r);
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
