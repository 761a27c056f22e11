/*
 * Turns a TPxBitmap into a small RGB image by point sampling, and shows such images as a scrolling
 * vertical list. MakeThumbnail fits the size, builds one sample table per axis and reads each
 * sampled source row once; when a matching alpha channel exists, it blends over a background.
 * TThumbView keeps one Entry per image and lays entries out at the fixed height from EntryHeight,
 * so EntryRect and IndexAt convert indexes and points by arithmetic alone. fSelected is the
 * current entry and fMulti holds the selected indexes in selection order; UserClick and
 * SetSelectedImage keep fSelected among them whenever it is not -1.
 */
#include "platform/ThumbView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imaging/PxBitmap.h"

namespace velmora {

namespace {

constexpr int kMargin = 4;

// Source column (or row) sampled for each thumbnail column: the centre of
// the span the thumbnail pixel covers.
std::vector<int> SampleTable(int from, int to) {
  // Each output index maps to the centre of its source span, computed in 64 bits; from 10 to 4
  // gives 1, 3, 6, 8.
  std::vector<int> table(static_cast<size_t>(to));
  for (int i = 0; i < to; ++i)
    table[static_cast<size_t>(i)] =
        static_cast<int>((static_cast<int64_t>(2 * i + 1) * from) / (2 * static_cast<int64_t>(to)));
  return table;
}

struct Rgb {
  uint8_t r, g, b;
};

// One sampled pixel of a row; false for a format the list cannot show.
bool SamplePixel(const TPxBitmap& bmp, const uint8_t* row, int x, Rgb& out) {
  switch (bmp.PixelFormat()) {
    case px24RGB:
      // 24- and 32-bit rows hold blue, green and red in that byte order, so red is the third byte
      // of each pixel.
      out = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
      return true;
    case px32RGB:
      out = {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
      return true;
    case px8g:
      out = {row[x], row[x], row[x]};
      return true;
    case px16g: {
      const uint8_t v = row[2 * x + 1];  // little-endian: the high byte
      out = {v, v, v};
      return true;
    }
    case px48RGB:
      // 48-bit samples take two bytes each, in red, green, blue order; the odd bytes are their
      // high bytes.
      out = {row[6 * x + 1], row[6 * x + 3], row[6 * x + 5]};
      return true;
    case px1g: {
      const uint8_t v = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      out = {v, v, v};
      return true;
    }
    case px8p: {
      const TRGB* pal = bmp.Palette();
      if (!pal) return false;
      const TRGB p = pal[row[x]];
      out = {p.r, p.g, p.b};
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

QImage MakeThumbnail(const TPxBitmap& bitmap, int maxWidth, int maxHeight, QColor background) {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (bitmap.IsEmpty() || maxWidth <= 0 || maxHeight <= 0) return QImage();
  // Fit, keeping the aspect ratio; small pictures keep their size.
  int tw = w, th = h;
  if (tw > maxWidth || th > maxHeight) {
    // Cross-multiplying in 64 bits compares the aspect ratios without division or overflow. 400 x
    // 300 into 92 x 69 ties (27600 each) and takes the width branch, giving 92 x 69; 1000 x 100
    // gives 92 x 9.
    if (static_cast<int64_t>(w) * maxHeight >= static_cast<int64_t>(h) * maxWidth) {
      tw = maxWidth;
      // The max keeps a very thin picture at one row: 10000 x 1 would otherwise give 0.
      th = static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(h) * maxWidth / w));
    } else {
      th = maxHeight;
      tw = static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(w) * maxHeight / h));
    }
  }
  QImage thumb(tw, th, QImage::Format_RGB888);
  if (thumb.isNull()) return QImage();
  const std::vector<int> xs = SampleTable(w, tw);
  const std::vector<int> ys = SampleTable(h, th);
  const TPxBitmap* alpha = bitmap.AlphaChannelIfAny();
  // An alpha channel of another size or format is ignored, and the picture is drawn opaque.
  const bool useAlpha = alpha && alpha->Width() == w && alpha->Height() == h &&
                        alpha->PixelFormat() == px8g;
  const Rgb bg{static_cast<uint8_t>(background.red()), static_cast<uint8_t>(background.green()),
               static_cast<uint8_t>(background.blue())};
  for (int ty = 0; ty < th; ++ty) {
    // Only the sampled rows are read, once each, so the cost follows the thumbnail's size rather
    // than the picture's.
    const uint8_t* row = bitmap.ReadRow(ys[static_cast<size_t>(ty)]);
    const uint8_t* arow = useAlpha ? alpha->ReadRow(ys[static_cast<size_t>(ty)]) : nullptr;
    uint8_t* out = thumb.scanLine(ty);
    for (int tx = 0; tx < tw; ++tx, out += 3) {
      const int x = xs[static_cast<size_t>(tx)];
      Rgb p;
      // A format that SamplePixel cannot read yields a thumbnail filled with the background
      // colour.
      if (!SamplePixel(bitmap, row, x, p)) p = bg;
      if (arow) {
        const int a = arow[x];
        // Integer blend of the pixel over the background: red 200 over 255 at alpha 128 gives
        // (25600 + 32385) / 255 = 227.
        p = {static_cast<uint8_t>((p.r * a + bg.r * (255 - a)) / 255),
             static_cast<uint8_t>((p.g * a + bg.g * (255 - a)) / 255),
             static_cast<uint8_t>((p.b * a + bg.b * (255 - a)) / 255)};
      }
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
    }
  }
  return thumb;
}

TThumbView::TThumbView(QWidget* parent) : QAbstractScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  verticalScrollBar()->setSingleStep(16);
}

void TThumbView::Clear() {
  fEntries.clear();
  fSelected = -1;
  fMulti.clear();
  UpdateScrollRange();
}

int TThumbView::AppendImage() {
  fEntries.push_back(Entry{});
  UpdateScrollRange();
  return ImageCount() - 1;
}

void TThumbView::SetPxBitmap(int index, const TPxBitmap* bitmap) {
  if (index < 0 || index >= ImageCount()) return;
  fEntries[static_cast<size_t>(index)].thumb =
      bitmap ? MakeThumbnail(*bitmap, ThumbWidth, ThumbHeight, ThumbnailBackground) : QImage();
  viewport()->update();
}

void TThumbView::SetImageTopText(int index, const QString& text, QColor colour) {
  if (index < 0 || index >= ImageCount()) return;
  Entry& e = fEntries[static_cast<size_t>(index)];
  e.text = text;
  e.textColour = colour;
  viewport()->update();
}

QString TThumbView::ImageTopText(int index) const {
  if (index < 0 || index >= ImageCount()) return QString();
  return fEntries[static_cast<size_t>(index)].text;
}

void TThumbView::SetSelectedImage(int index) {
  fMulti.clear();
  // An index out of range clears the selection instead of keeping the old one.
  fSelected = index >= 0 && index < ImageCount() ? index : -1;
  if (fSelected >= 0) {
    fMulti.push_back(fSelected);
    const QRect r = EntryRect(fSelected);
    // The view scrolls only to an entry that is not wholly visible, placing it at the top; the
    // scroll bar clamps the value at its maximum.
    if (r.top() < 0 || r.bottom() > viewport()->height())
      verticalScrollBar()->setValue(fSelected * EntryHeight());
  }
  viewport()->update();
}

void TThumbView::MultiSelectSortList() { std::sort(fMulti.begin(), fMulti.end()); }

bool TThumbView::IsSelected(int index) const {
  return std::find(fMulti.begin(), fMulti.end(), index) != fMulti.end();
}

void TThumbView::UserClick(int index, Qt::KeyboardModifiers modifiers) {
  if (index < 0 || index >= ImageCount()) return;
  if (MultiSelect && (modifiers & Qt::ControlModifier)) {
    const auto it = std::find(fMulti.begin(), fMulti.end(), index);
    // The size check keeps the last selected entry from being removed; Ctrl-click on it changes
    // nothing.
    if (it != fMulti.end() && fMulti.size() > 1) {
      // Ctrl-click on a selected entry takes it out; the newest remaining
      // one becomes the selected entry.
      fMulti.erase(it);
      fSelected = fMulti.back();
    } else if (it == fMulti.end()) {
      fMulti.push_back(index);
      fSelected = index;
    }
  } else if (MultiSelect && (modifiers & Qt::ShiftModifier) && fSelected >= 0) {
    const int from = std::min(fSelected, index), to = std::max(fSelected, index);
    fMulti.clear();
    for (int i = from; i <= to; ++i) fMulti.push_back(i);
    fSelected = index;
  } else {
    fMulti.assign(1, index);
    fSelected = index;
  }
  viewport()->update();
  // Fires after every click on an entry, even when the selection did not change.
  if (OnImageSelect) OnImageSelect(this, fSelected);
}

int TThumbView::CaptionHeight() const { return fontMetrics().height() + 2; }

int TThumbView::EntryHeight() const {
  // With the default 69-pixel picture and a font 16 pixels high: 1 + 18 + 69 + 8 + 2 = 98 pixels
  // per entry.
  return GridWidth + CaptionHeight() + ThumbHeight + 2 * kMargin + 2;
}

QRect TThumbView::EntryRect(int index) const {
  const int top = index * EntryHeight() - verticalScrollBar()->value();
  return QRect(0, top + GridWidth, viewport()->width(), EntryHeight() - GridWidth);
}

int TThumbView::IndexAt(QPoint point) const {
  if (point.x() < 0 || point.x() >= viewport()->width()) return -1;
  const int y = point.y() + verticalScrollBar()->value();
  // Points above the content or below the last entry give -1, which UserClick ignores.
  if (y < 0) return -1;
  const int index = y / EntryHeight();
  return index < ImageCount() ? index : -1;
}

QSize TThumbView::sizeHint() const { return QSize(128, 265); }

void TThumbView::UpdateScrollRange() {
  const int content = ImageCount() * EntryHeight() + GridWidth;
  verticalScrollBar()->setPageStep(viewport()->height());
  verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
  viewport()->update();
}

void TThumbView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollRange();
}

void TThumbView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), Background);
  const int first = std::max(0, IndexAt(QPoint(0, 0)));
  for (int i = first; i < ImageCount(); ++i) {
    const QRect r = EntryRect(i);
    if (r.top() > viewport()->height()) break;
    const Entry& e = fEntries[static_cast<size_t>(i)];
    // Selected entries stand out from the light list by a darker ground.
    if (IsSelected(i)) p.fillRect(r, Background.darker(i == fSelected ? 125 : 110));
    // Grid line above the entry.
    p.fillRect(QRect(0, r.top() - GridWidth, r.width(), GridWidth), QColor(200, 200, 200));
    // A dark caption strip keeps the silver caption readable on the light list.
    const QRect caption(r.left(), r.top(), r.width(), CaptionHeight());
    p.fillRect(caption, QColor(60, 60, 60));
    p.setPen(e.textColour);
    p.drawText(caption.adjusted(kMargin, 0, -kMargin, 0), Qt::AlignLeft | Qt::AlignVCenter, e.text);
    // The picture centred in its box on the thumbnail background, framed.
    const QRect box((r.width() - ThumbWidth) / 2 - 1, caption.bottom() + 1 + kMargin, ThumbWidth + 2,
                    ThumbHeight + 2);
    QRect pic = box.adjusted(1, 1, -1, -1);
    if (!e.thumb.isNull()) {
      pic = QRect(box.left() + 1 + (ThumbWidth - e.thumb.width()) / 2,
                  box.top() + 1 + (ThumbHeight - e.thumb.height()) / 2, e.thumb.width(),
                  e.thumb.height());
    }
    p.fillRect(pic, ThumbnailBackground);
    if (!e.thumb.isNull()) p.drawImage(pic.topLeft(), e.thumb);
    p.setPen(ThumbnailBorder);
    p.setBrush(Qt::NoBrush);
    // A 1-pixel pen draws a rectangle one pixel wider and taller than its size. Moving only the
    // top-left corner out by one therefore frames pic one pixel outside on all four sides.
    p.drawRect(pic.adjusted(-1, -1, 0, 0));
    if (IsSelected(i)) {
      QPen pen(SelectionColor, SelectionWidth);
      pen.setJoinStyle(Qt::MiterJoin);
      p.setPen(pen);
      // Shrinking by the pen width keeps the selection frame inside the entry.
      p.drawRect(r.adjusted(0, 0, -SelectionWidth, -SelectionWidth));
    }
  }
}

void TThumbView::mousePressEvent(QMouseEvent* event) {
  // Other buttons do nothing; a click below the last entry passes -1 and leaves the selection
  // alone.
  if (event->button() != Qt::LeftButton) return;
  UserClick(IndexAt(event->position().toPoint()), event->modifiers());
}

}  // namespace velmora
