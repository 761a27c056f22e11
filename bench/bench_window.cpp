// The main window on a 6000 x 4000 photo, as a user drives it: opening the
// file, "Start Conversion" with the window's undo history (25 steps kept in
// temporary files), and choosing looks from the list with the picture
// fitted into a 1280 x 800 view, each choice ending with the view's repaint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>
#include <string>

#include "BenchTiming.h"
#include "OffscreenApp.h"
#include "app/MainWindow.h"
#include "imaging/ImageView.h"
#include "imaging/Render.h"
#include "io/ImageIO.h"
#include "platform/Dialogs.h"
#include "platform/ImageViewControl.h"
#include "processing/ImageProc.h"

namespace velmora {
namespace {

// Answers every open dialog with one file; everything else is declined.
class TOneFileDialogs : public TDialogHost {
public:
  explicit TOneFileDialogs(QString file) : fFile(std::move(file)) { SetDialogHost(this); }
  std::optional<QString> GetOpenFileName(QWidget*, const QString&,
                                         const std::vector<TFileFilter>&) override {
    return fFile;
  }
  std::optional<QString> GetSaveFileName(QWidget*, const QString&, const std::vector<TFileFilter>&,
                                         int&) override {
    return std::nullopt;
  }
  void ShowMessage(QWidget*, const QString&) override {}
  int ExecModal(QDialog&) override { return 0; }

private:
  QString fFile;
};

// The bundled sample upscaled to 6000 x 4000 and saved as JPEG, once.
QString Photo24() {
  static QTemporaryDir dir;
  static QString path = [] {
    TImageView view;
    TImageIO* io = IO(view);
    io->LoadFromFile(std::string(VELMORA_SOURCE_DIR) + "/assets/chelsea.png");
    const TPxBitmap& small = *view.PxBitmap();
    TPxBitmap big;
    if (!ResampleRect(small, 0, 0, small.Width(), small.Height(), 6000, 4000, rfBilinear, false,
                      &big))
      throw std::runtime_error("cannot make the test photo");
    view.PxBitmap()->Assign(&big);
    const QString file = dir.filePath(QStringLiteral("photo24.jpg"));
    io->Params.JPEG_Quality = 90;
    io->SaveToFile(file.toStdString());
    return file;
  }();
  return path;
}

// One window, its view control 1280 x 800, with the photo open.
MainWindow& Window() {
  static MainWindow* form = [] {
    OffscreenApp();
    static TOneFileDialogs dialogs(Photo24());
    auto* f = new MainWindow;
    f->show();
    const QSize control = f->pictureView->size();
    f->resize(f->size() + QSize(1280, 800) - control);
    QApplication::processEvents();
    f->openPicture();
    QApplication::processEvents();
    return f;
  }();
  return *form;
}

// The control draws the composite in its paint event.
void Repaint(MainWindow& f) { f.pictureView->viewport()->repaint(); }

void ConvertInWindow(benchmark::State& state) {
  MainWindow& f = Window();
  int undoSteps = 0;
  for (auto _ : state) {
    f.startConversion();
    Repaint(f);
    state.PauseTiming();
    undoSteps = Proc(f.View())->UndoCount();
    f.revert();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(undoSteps) + " undo steps");
}
BENCHMARK(ConvertInWindow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From the lightest look (untimed) to the heaviest; then through all looks.
void ChooseLook(benchmark::State& state, bool all) {
  MainWindow& f = Window();
  if (f.View().LayersCount() < 10) {
    f.startConversion();
    QApplication::processEvents();
  }
  f.zoomFit();
  Repaint(f);
  state.SetLabel("view " + std::to_string(f.View().ClientWidth()) + " x " +
                 std::to_string(f.View().ClientHeight()));
  int next = 0;
  for (auto _ : state) {
    if (all) {
      next = (next + 1) % f.lookCombo->count();
    } else {
      state.PauseTiming();
      f.lookCombo->setCurrentIndex(0);
      f.applyLook();
      Repaint(f);
      state.ResumeTiming();
      next = 8;
    }
    // What choosing an entry does: the list's handler, then the repaint.
    f.lookCombo->setCurrentIndex(next);
    f.applyLook();
    Repaint(f);
  }
}
BENCHMARK_CAPTURE(ChooseLook, lightest_to_heaviest, false)->Apply(WallAndCpu);
BENCHMARK_CAPTURE(ChooseLook, through_all_looks, true)->Apply(WallAndCpu);

}  // namespace
}  // namespace velmora
