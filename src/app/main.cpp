// Program start: the application object, the main window, the message loop.
#include <QIcon>

#include "app/Style.h"
#include "app/MainWindow.h"
#include "imaging/PxBitmap.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
  velmora::KeepFreedPictureMemory();
  velmora::TApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("VelmoraDemo"));
  app.setApplicationDisplayName(QStringLiteral("Velmora Demo"));
  app.setDesktopFileName(QStringLiteral("velmora"));
  app.setFont(velmora::WindowFont());
  app.setStyleSheet(velmora::VelmoraStyleSheet());
  velmora::MainWindow window;
  app.setWindowIcon(window.windowIcon());
  window.show();
  return app.exec();
}
