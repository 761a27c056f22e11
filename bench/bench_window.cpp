// The main window on a 6000 x 4000 photo, as a user drives it: opening the
// file to its first fitted paint, "Start Conversion" with the window's undo
// history (25 steps kept in temporary files), the look list's thumbnails,
// and choosing looks from the list with the picture fitted into a
// 1280 x 800 view, each choice ending with the view's repaint. Also how
// soon Cancel stops a conversion of a 12000 x 8000 photo, and the window's
// peak memory, also after further use (run each of these two alone: the
// peak is the process's).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QTimer>

#include <chrono>
#include <fstream>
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

// The bundled sample upscaled and saved as JPEG, once per size.
QString Photo(int width, int height) {
  static QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("photo-%1x%2.jpg").arg(width).arg(height));
  if (QFile::exists(file)) return file;
  TImageView view;
  TImageIO* io = IO(view);
  io->LoadFromFile(std::string(VELMORA_SOURCE_DIR) + "/assets/chelsea.png");
  const TPxBitmap& small = *view.PxBitmap();
  TPxBitmap big;
  if (!ResampleRect(small, 0, 0, small.Width(), small.Height(), width, height, rfBilinear, false, &big))
    throw std::runtime_error("cannot make the test photo");
  view.PxBitmap()->Assign(&big);
  io->Params.JPEG_Quality = 90;
  io->SaveToFile(file.toStdString());
  return file;
}

QString Photo24() { return Photo(6000, 4000); }

// A window whose view control is 1280 x 800.
MainWindow* NewWindow() {
  OffscreenApp();
  static TOneFileDialogs dialogs(Photo24());
  auto* f = new MainWindow;
  f->show();
  const QSize control = f->pictureView->size();
  f->resize(f->size() + QSize(1280, 800) - control);
  QApplication::processEvents();
  return f;
}

// One window with the photo open.
MainWindow& Window() {
  static MainWindow* form = [] {
    MainWindow* f = NewWindow();
    f->openPicture();
    QApplication::processEvents();
    return f;
  }();
  return *form;
}

// The control draws the composite in its paint event.
void Repaint(MainWindow& f) { f.pictureView->viewport()->repaint(); }

// Open of the 24 MP JPEG until the fitted picture is painted.
void OpenToFirstPaint(benchmark::State& state) {
  static MainWindow* f = NewWindow();
  const QString photo = Photo24();
  for (auto _ : state) {
    if (!f->openFile(photo)) state.SkipWithError("the photo does not open");
    Repaint(*f);
  }
  state.SetLabel("zoom " + std::to_string(static_cast<int>(f->View().Zoom())) + "%");
}
BENCHMARK(OpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

// The thirteen thumbnails of the look list after a conversion; the figure
// is per look.
void LookThumbnails(benchmark::State& state) {
  MainWindow& f = Window();
  if (f.View().LayersCount() < 10) {
    f.startConversion();
    QApplication::processEvents();
  }
  for (auto _ : state) f.refreshLookThumbnails();
  state.counters["per look"] = benchmark::Counter(13, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(LookThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

// From Cancel to the window being ready again, on a 12000 x 8000 photo,
// cancelled a second into the conversion.
void CancelConversion(benchmark::State& state) {
  static MainWindow* f = NewWindow();
  static const bool opened = f->openFile(Photo(12000, 8000));
  if (!opened) {
    state.SkipWithError("the photo does not open");
    return;
  }
  using TClock = std::chrono::steady_clock;
  for (auto _ : state) {
    TClock::time_point asked;
    QTimer::singleShot(1000, f, [&] {
      asked = TClock::now();
      f->cancelConversion();
    });
    f->startConversion();
    const double seconds = std::chrono::duration<double>(TClock::now() - asked).count();
    state.SetIterationTime(seconds);
    if (f->View().LayersCount() != 1) state.SkipWithError("the conversion was not cancelled");
  }
}
BENCHMARK(CancelConversion)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The window's peak resident memory (VmHWM) after opening the 24 MP JPEG,
// converting it and choosing look 8: run alone
// (--benchmark_filter=PeakMemory), since the peak is the process's.
void CountPeak(benchmark::State& state) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) state.counters["VmHWM_kB"] = std::stod(line.substr(6));
}

void PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    MainWindow& f = Window();
    f.startConversion();
    f.lookCombo->setCurrentIndex(8);
    f.applyLook();
    Repaint(f);
  }
  CountPeak(state);
}
BENCHMARK(PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same peak when the user goes on: every look, the layer panel, then
// undoing the conversion's steps one by one and redoing them (run alone
// too: --benchmark_filter=MemoryThroughUse). What the conversion keeps out
// of memory (its undo snapshots) must not come back here.
void MemoryThroughUse(benchmark::State& state) {
  for (auto _ : state) {
    MainWindow& f = Window();
    f.startConversion();
    for (int look = 0; look < f.lookCombo->count(); ++look) {
      f.lookCombo->setCurrentIndex(look);
      f.applyLook();
      Repaint(f);
    }
    f.toggleLayersPanel();
    QApplication::processEvents();
    const int steps = Proc(f.View())->UndoCount();
    for (int i = 0; i < steps; ++i) {
      f.undo();
      Repaint(f);
    }
    for (int i = 0; i < steps; ++i) {
      f.redo();
      Repaint(f);
    }
  }
  CountPeak(state);
}
BENCHMARK(MemoryThroughUse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
