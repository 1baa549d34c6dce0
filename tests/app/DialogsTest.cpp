// The desktop's own alert (QtDialogs::Alert) as it comes up: texts from
// outside, such as a camera's error reply, are shown exactly as they are
// and whole, however long. Bringing a window up shows it restored, whatever
// state the user left it in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/Dialogs.h"
#include "tests/app/AppFixture.h"

namespace {

QMessageBox* VisibleMessageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

struct AlertSeen {
  bool found = false;
  QString message;
  QString informative;
  bool informative_fits = false;
  int informative_width = 0;
  int average_character = 0;
};

// Runs the alert and reads it while it is up, then presses OK.
AlertSeen RunAlert(const QString& message, const QString& informative) {
  AlertSeen seen;
  QTimer::singleShot(0, [&seen] {
    QMessageBox* box = VisibleMessageBox();
    if (box == nullptr) return;
    const auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const auto* explanation = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (title != nullptr && explanation != nullptr) {
      seen.found = true;
      seen.message = QString::fromStdString(ShownText(*title));
      seen.informative = QString::fromStdString(ShownText(*explanation));
      // Laid out within the label's width, nothing of the text is cut off.
      seen.informative_fits = explanation->minimumSizeHint().width() <= explanation->width() &&
                              explanation->heightForWidth(explanation->width()) <= explanation->height();
      seen.informative_width = explanation->width();
      seen.average_character = explanation->fontMetrics().averageCharWidth();
    }
    box->button(QMessageBox::Ok)->click();
  });
  // Should the box not have come up as expected, it is closed all the same.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QMessageBox* box = VisibleMessageBox()) box->reject();
  });
  guard.start(30000);
  QtDialogs dialogs;
  dialogs.Alert(message, informative);
  return seen;
}

TEST(QtDialogs, AnAlertShowsItsTextsAsTheyAreAndWhole) {
  const struct {
    const char* name;
    QString message;
    QString informative;
  } cases[] = {
      {"markup and a link", QStringLiteral("MJPEG <i>Error</i>"),
       QStringLiteral("<b>401</b> Unauthorized: see <a href=\"http://203.0.113.9/\">here</a> &amp; retry")},
      {"spaces and lines", QStringLiteral("MJPEG Error"), QStringLiteral("a  b\nc \"d\" 'e'")},
      {"a long camera error", QStringLiteral("MJPEG Error"),
       QStringLiteral("Your network IP camera could not be connected to. Please make sure that the Camera URL "
                      "contains the correct network address for your camera. ")
           .repeated(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AlertSeen seen = RunAlert(c.message, c.informative);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.message.toStdString(), c.message.toStdString());
    EXPECT_EQ(seen.informative.toStdString(), c.informative.toStdString());
    EXPECT_TRUE(seen.informative_fits);
    // Lines of a readable length, not a narrow column under the short message.
    EXPECT_GE(seen.informative_width, 50 * seen.average_character);
  }
}

TEST(QtDialogs, BringingAWindowUpShowsItRestoredFromMinimized) {
  const struct {
    const char* name;
    bool shown;
    Qt::WindowStates state;
    Qt::WindowStates expected;
  } cases[] = {
      {"shown", true, Qt::WindowNoState, Qt::WindowNoState},
      {"minimized", true, Qt::WindowMinimized, Qt::WindowNoState},
      {"minimized while maximized", true, Qt::WindowMinimized | Qt::WindowMaximized, Qt::WindowMaximized},
      {"closed while minimized", false, Qt::WindowMinimized, Qt::WindowNoState},
      {"closed", false, Qt::WindowNoState, Qt::WindowNoState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(200, 100);
    window.show();
    window.setWindowState(c.state);
    if (!c.shown) window.hide();
    ProcessQtEvents();
    QtDialogs().BringToFront(&window);
    ProcessQtEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.expected);
  }
}

}  // namespace
