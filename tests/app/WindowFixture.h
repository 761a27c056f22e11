// A main window on the offscreen platform with its settings in a private
// folder, its dialogs answered by a fake, and pictures made to order.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "../platform/FakeDialogs.h"
#include "../platform/TestApp.h"
#include "app/MainWindow.h"
#include "imaging/ImageView.h"
#include "io/ImageIO.h"
#include "platform/ImageViewControl.h"

namespace velmora {

class WindowTest : public ::testing::Test {
protected:
  WindowTest() {
    TestApp();
    fOldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
  }
  ~WindowTest() override { qputenv("XDG_DATA_HOME", fOldData); }

  QString SettingsPath() const { return data.path() + "/Orbenly/VelmoraDemo.ini"; }

  // Where a window goes with no stored placement: centred, two thirds of
  // the screen, never below the smallest size.
  // `smallestWidth`: the window's minimum width (642, or wider when the top
  // bar's buttons need more room).
  static QRect FirstStartPlacement(int smallestWidth) {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    QRect r(0, 0, std::max(smallestWidth, room.width() * 2 / 3), std::max(462, room.height() * 2 / 3));
    r.moveCenter(room.center());
    return r;
  }

  // A fresh window (restoreSettings runs in the constructor).
  MainWindow& NewWindow() {
    form = std::make_unique<MainWindow>();
    return *form;
  }
  // The window shown, its picture area 400 x 350.
  MainWindow& ShownWindow() {
    MainWindow& f = NewWindow();
    f.pictureView->setFixedSize(400, 350);
    f.show();
    return f;
  }

  // A picture file with a colour gradient and no stored resolution,
  // written through the program's own file component.
  QString Picture(const char* name, int w, int h) {
    TImageView maker;
    TPxBitmap* bmp = maker.PxBitmap();
    bmp->Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        bmp->SetPixel24(x, y, TRGB{uint8_t((x + y) % 256), uint8_t((y * 5) % 256),
                                   uint8_t((x * 7) % 256)});
    const QString path = files.path() + "/" + QString::fromLatin1(name);
    IO(maker)->SaveToFile(path.toStdString());
    return path;
  }

  void Open(MainWindow& f, const QString& path) {
    dialogs.openAnswers.push_back(path);
    f.openPicture();
  }

  QTemporaryDir data, files;
  TFakeDialogs dialogs;
  std::unique_ptr<MainWindow> form;

private:
  QByteArray fOldData;
};

}  // namespace velmora
