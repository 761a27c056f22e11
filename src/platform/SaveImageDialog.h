// TSaveImageDialog: the save dialog of the image files. It offers the
// writable formats, gives a bare name the chosen entry's extension,
// confirms replacing an existing file, and carries an options button that
// edits the writing parameters of the input/output component it is
// attached to; cancelling the dialog puts those parameters back.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

#include "io/ImageIOParams.h"
#include "platform/Dialogs.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace velmora {

class TSaveImageDialog {
public:
  static const std::vector<TFileFilter>& ImageFilters();

  // True when the user chose a file; FileName then holds it.
  bool Execute(QWidget* parent);
  // The options dialog on the attached parameters, as the dialog's options
  // button runs it; true when the user accepted the changes.
  bool ExecuteOptions(QWidget* parent);

  QString FileName;
  QString InitialDir;
  // A name offered in InitialDir (none: the folder alone).
  QString SuggestedName;
  QString DefaultExt = QStringLiteral("jpg");
  // Ask before an existing file is replaced.
  bool OverwritePrompt = true;
  // Whose writing parameters the options button edits (none: no button).
  TImageIOParams* AttachedParams = nullptr;
};

// The options dialog: one page of the writing parameters of every format.
class TIOParamsDialog : public QDialog {
  Q_OBJECT
public:
  TIOParamsDialog(const TImageIOParams& params, QWidget* parent = nullptr);
  // The parameters with the dialog's values written over `params`.
  void Store(TImageIOParams& params) const;

  QSpinBox* JpegQuality;
  QSpinBox* PngCompression;
  QComboBox* TiffCompression;
  QCheckBox* TgaCompressed;
  QComboBox* BmpCompression;
  QSpinBox* WebpQuality;
  QCheckBox* WebpLossless;
  QSpinBox* AvifQuality;
  QSpinBox* AvifSpeed;
  QCheckBox* AvifChroma444;
  QCheckBox* AvifHighBitDepth;
  QCheckBox* StripMetadata;
  QCheckBox* StripLocation;
};

}  // namespace velmora
