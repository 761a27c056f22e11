// TThumbView: a vertical list of thumbnails, one entry per image it is
// given, each with a caption above its picture.
//
// - An entry keeps a reduced copy of its image (SetPxBitmap), sampled with
//   a stride straight from the source rows: no full-size copy is made, so a
//   rebuild of the whole list after every operation stays cheap.
// - One entry is "selected" (the current one); with MultiSelect, Ctrl-click
//   adds or removes further entries and Shift-click a range. Only clicks
//   raise OnImageSelect; selecting from the program raises nothing.
#pragma once

#include <QColor>
#include <QImage>
#include <QAbstractScrollArea>
#include <QString>

#include <functional>
#include <vector>

namespace velmora {

class TPxBitmap;

// The reduced copy of `bitmap` that fits in maxWidth x maxHeight, keeping the
// aspect ratio (never enlarged); transparent parts over `background`. Empty
// for an empty buffer or a format it cannot show.
QImage MakeThumbnail(const TPxBitmap& bitmap, int maxWidth, int maxHeight, QColor background);

class TThumbView : public QAbstractScrollArea {
  Q_OBJECT
public:
  explicit TThumbView(QWidget* parent = nullptr);

  // --- entries ---------------------------------------------------------------
  void Clear();
  // Appends an entry without a picture; returns its index.
  int AppendImage();
  int ImageCount() const { return static_cast<int>(fEntries.size()); }
  // Gives the entry its thumbnail of `bitmap` (nothing for a bad index).
  void SetPxBitmap(int index, const TPxBitmap* bitmap);
  const QImage& Thumbnail(int index) const { return fEntries[static_cast<size_t>(index)].thumb; }
  void SetImageTopText(int index, const QString& text, QColor colour);
  QString ImageTopText(int index) const;

  // --- selection ---------------------------------------------------------------
  // -1 when nothing is selected.
  int SelectedImage() const { return fSelected; }
  // Selects one entry (dropping the others); no event. -1 clears.
  void SetSelectedImage(int index);
  int MultiSelectedImagesCount() const { return static_cast<int>(fMulti.size()); }
  // The selected index at `position` (in selection order until sorted).
  int MultiSelectedImages(int position) const { return fMulti[static_cast<size_t>(position)]; }
  void MultiSelectSortList();
  bool IsSelected(int index) const;
  // A click on entry `index` as the user makes it: the selection changes
  // and OnImageSelect fires.
  void UserClick(int index, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // --- look ------------------------------------------------------------------
  QColor Background{243, 243, 243};
  QColor ThumbnailBackground = Qt::white;
  QColor ThumbnailBorder = Qt::black;
  QColor SelectionColor{192, 192, 192};
  int GridWidth = 1;
  int SelectionWidth = 1;
  bool MultiSelect = true;
  // Room for the picture inside an entry (used by the next SetPxBitmap).
  int ThumbWidth = 92;
  int ThumbHeight = 69;
  // The entry's rectangle in viewport coordinates (after scrolling); the
  // entry at a viewport point (-1: none).
  QRect EntryRect(int index) const;
  int IndexAt(QPoint point) const;

  // (sender, index): the user selected an entry.
  std::function<void(void* sender, int index)> OnImageSelect;

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  struct Entry {
    QImage thumb;
    QString text;
    QColor textColour = Qt::black;
  };
  int EntryHeight() const;
  int CaptionHeight() const;
  void UpdateScrollRange();

  std::vector<Entry> fEntries;
  int fSelected = -1;
  std::vector<int> fMulti;
};

}  // namespace velmora
