/*
 * Tests the open and save image dialogs and the application's handling of exceptions thrown by
 * handlers. Each test creates a TFakeDialogs first, so file dialogs are answered from its queues
 * and shown messages land in its messages list. The dialog tests check the filters offered, the
 * file name returned, and the folder each later run starts in. The application tests call
 * TestApp() so the single application object exists, then check that a thrown exception becomes
 * one message and does not escape.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QObject>

#include <new>
#include <stdexcept>

#include "FakeDialogs.h"
#include "io/Codec.h"
#include "platform/SaveImageDialog.h"
#include "TestApp.h"

namespace velmora {
namespace {

TEST(OpenImageDialogTest, OffersTheImageFormatsInOrderAndRemembersTheFile) {
  TFakeDialogs fake;
  TOpenImageDialog dlg;
  // The second answer, nullopt, is used by the later Execute that must return false.
  fake.openAnswers = {QStringLiteral("/pics/a/photo.jpg"), std::nullopt};
  ASSERT_TRUE(dlg.Execute(nullptr));
  EXPECT_EQ(dlg.FileName, "/pics/a/photo.jpg");
  // "All Graphic Files" first, then one filter per format.
  ASSERT_EQ(fake.lastFilters.size(), 11u);
  EXPECT_EQ(fake.lastFilters[0].description, "All Graphic Files");
  EXPECT_EQ(fake.lastFilters[0].patterns, "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.png;*.tga;*.webp;*.heic;*.heif;*.avif;");
  EXPECT_EQ(fake.lastFilters[3].description, "JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)");
  EXPECT_EQ(fake.lastFilters[7].patterns, "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix");
  EXPECT_EQ(fake.lastFilters[9].patterns, "*.heic;*.heif");
  // Every pattern offered is one the loader reads.
  for (const TFileFilter& f : fake.lastFilters)
    for (const QString& pattern : f.patterns.split(u';', Qt::SkipEmptyParts))
      EXPECT_NE(FileTypeForLoadExtension(pattern.mid(2).toStdString()), ioUnknown) << pattern.toStdString();
  // Cancelling keeps the file; the next run starts in its folder.
  EXPECT_FALSE(dlg.Execute(nullptr));
  EXPECT_EQ(dlg.FileName, "/pics/a/photo.jpg");
  EXPECT_EQ(fake.openDirs.back(), "/pics/a");
}

TEST(SaveImageDialogTest, BareNamesGetTheChosenExtensionAndTheFolderIsRemembered) {
  TFakeDialogs fake;
  TSaveImageDialog dlg;
  struct Case {
    const char* typed;
    int filter;
    const char* expected;
  };
  // Filter 4 (PNG) adds .png to a bare name; -1 keeps offered index 0, adding .jpg; a name that
  // has an extension keeps it.
  for (const Case c : {Case{"/out/one", 4, "/out/one.png"}, Case{"/out/two", -1, "/out/two.jpg"},
                       Case{"/else/three.bmp", 4, "/else/three.bmp"}}) {
    SCOPED_TRACE(c.typed);
    fake.chosenFilter = c.filter;
    fake.saveAnswers = {QString::fromLatin1(c.typed)};
    ASSERT_TRUE(dlg.Execute(nullptr));
    EXPECT_EQ(dlg.FileName, QString::fromLatin1(c.expected));
    EXPECT_EQ(fake.offeredFilter, 0);  // "JPEG Bitmap (JPG)" first
  }
  // The first run starts in an empty folder, each later run in the folder of the last file.
  EXPECT_EQ(fake.saveDirs, (std::vector<QString>{QString(), "/out", "/out"}));
  EXPECT_EQ(dlg.InitialDir, "/else");
  ASSERT_EQ(fake.lastFilters.size(), 9u);
  EXPECT_EQ(fake.lastFilters[4].description, "Portable Network Graphics (PNG)");
  EXPECT_EQ(fake.lastFilters[8].patterns, "*.avif");
  for (const TFileFilter& f : fake.lastFilters)
    EXPECT_NE(FileTypeForSaveExtension(f.patterns.mid(2).toStdString()), ioUnknown) << f.patterns.toStdString();
  fake.saveAnswers = {std::nullopt};
  EXPECT_FALSE(dlg.Execute(nullptr));
  EXPECT_EQ(dlg.FileName, "/else/three.bmp");
}

// Throws from its own event handler, as a handler reached by any event may.
class TThrowingObject : public QObject {
public:
  int runs = 0;
  // Only User events are counted: the first throws runtime_error, the second bad_alloc, the third
  // returns true; any other event goes to QObject::event.
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    if (++runs == 1) throw std::runtime_error("Cannot open file \"/x.jpg\". No such file");
    if (runs == 2) throw std::bad_alloc();
    return true;
  }
};

TEST(ApplicationTest, AnExceptionFromAnEventHandlerIsShownAndTheProgramGoesOn) {
  TApplication& app = TestApp();
  TFakeDialogs fake;
  TThrowingObject target;
  for (int i = 0; i < 3; ++i) {
    QEvent e(QEvent::User);
    // The runtime_error text is shown as is, bad_alloc as "Out of memory", and the third run shows
    // nothing.
    EXPECT_NO_THROW(app.notify(&target, &e));
  }
  EXPECT_EQ(target.runs, 3);
  EXPECT_EQ(fake.messages, (std::vector<QString>{"Cannot open file \"/x.jpg\". No such file",
                                                 "Out of memory"}));
}

TEST(ApplicationTest, RunHandlerShowsWhatTheHandlerThrows) {
  // The application must exist even though this test never uses it directly.
  TestApp();
  TFakeDialogs fake;
  RunHandler([] { throw std::runtime_error("Unable to write to /x"); });
  // A handler that returns normally adds no message.
  RunHandler([] {});
  EXPECT_EQ(fake.messages, (std::vector<QString>{"Unable to write to /x"}));
}

}  // namespace
}  // namespace velmora
