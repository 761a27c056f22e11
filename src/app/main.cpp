// Program start: the application object, the main window, the message loop.
// A file named on the command line (a path or a file URL, as a desktop's
// %F gives them) opens at start, with the same steps as Open.
#include <QIcon>
#include <QUrl>

#include "app/MainWindow.h"
#include "app/Style.h"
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
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith(u'-')) continue;
    const QUrl url(args[i]);
    window.openFile(url.isLocalFile() ? url.toLocalFile() : args[i]);
    break;
  }
  return app.exec();
}
