// Qt Test of the About box: its texts and icon, how it closes, and that an
// update goes on behind it.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/AboutDlg.h"
#include "window_harness.h"

using varnholt::CAboutDlg;
using varnholt::test::ImageBytes;
using varnholt::test::WindowHarness;

class AboutBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void showsNameVersionAndIcon();
  void closes_data();
  void closes();
  void updateGoesOnBehindIt();
};

void AboutBoxTest::showsNameVersionAndIcon() {
  CAboutDlg about;
  QCOMPARE(about.windowTitle(), QString("About OmniFirmwareWriter-V1.0"));
  QStringList texts;
  for (const QLabel* label : about.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  QCOMPARE(texts.size(), 2);
  QCOMPARE(texts.first(), QString("OmniFirmwareWriter 1.0 ver"));
  const QLabel* icon = about.findChild<QLabel*>("icon");
  QVERIFY(icon);
  QVERIFY(!icon->pixmap().isNull());
  QCOMPARE(about.minimumSize(), about.maximumSize());

  const QList<QPushButton*> buttons = about.findChildren<QPushButton*>();
  QCOMPARE(buttons.size(), 1);
  QCOMPARE(buttons.first()->text(), QString("Enter"));
  QVERIFY(buttons.first()->isDefault());
  // Nothing overflows the box.
  for (const QWidget* child : about.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    QVERIFY2(about.rect().contains(child->geometry()), qPrintable(child->metaObject()->className()));
  }
}

void AboutBoxTest::closes_data() {
  QTest::addColumn<QString>("way");
  QTest::newRow("the Enter button") << "button";
  QTest::newRow("the Return key") << "return";
  QTest::newRow("Escape") << "escape";
  QTest::newRow("the close box") << "close box";
}

void AboutBoxTest::closes() {
  QFETCH(QString, way);
  CAboutDlg about;
  about.show();
  QVERIFY(QTest::qWaitForWindowExposed(&about));
  if (way == "button") {
    about.findChild<QPushButton*>()->click();
  } else if (way == "return") {
    QTest::keyClick(&about, Qt::Key_Return);
  } else if (way == "escape") {
    QTest::keyClick(&about, Qt::Key_Escape);
  } else {
    about.close();
  }
  QVERIFY(!about.isVisible());
}

// The box is modal, yet the worker's reports reach the window through its
// loop: an update started before it opened ends while it is open.
void AboutBoxTest::updateGoesOnBehindIt() {
  WindowHarness h(1, std::chrono::milliseconds(varnholt::TICK_PERIOD_MS));
  h.Start();
  h.LoadChosen(h.WriteFile("image.kvf", ImageBytes(1000)));
  h.ScriptSuccessfulUpdate(1000, {"erasing", "writing"});
  h.button(varnholt::NAME_UPDATE)->click();

  int closedBy = -1;
  h.window->SetAboutHandler([&](QWidget* owner) {
    CAboutDlg about(owner);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &about, [&] {
      if (!h.window->IsUpdateRunning()) about.accept();
    });
    watch.start(10);
    // Only a guard against hanging the suite; nothing is measured.
    QTimer::singleShot(120000, &about, &QDialog::reject);
    closedBy = about.exec();
  });
  h.window->OnAbout();

  QCOMPARE(closedBy, int(QDialog::Accepted));
  QVERIFY(h.log()->toPlainText().endsWith("UPDATE SUCCESS!\n"));
  QCOMPARE(h.progress()->value(), varnholt::PROGRESS_MAX);
}

QTEST_MAIN(AboutBoxTest)
#include "about_box_test.moc"
