#include "app/Dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "foundation/GlobalSettings.h"
#include "platform/Resources.h"

namespace {

// An alert's text gets at least this many characters to a line: the box
// would otherwise wrap a long explanation under a short message into a
// tall narrow column.
constexpr int kReadableLineCharacters = 60;

void GiveReadableWidth(QMessageBox& box) {
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  if (label == nullptr) label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  if (label == nullptr) return;
  int width = label->fontMetrics().averageCharWidth() * kReadableLineCharacters;
  // Never more than a small screen leaves room for beside the box's icon
  // and margins.
  if (const QScreen* screen = box.screen()) width = std::min(width, screen->availableGeometry().width() / 2);
  label->setMinimumWidth(width);
}

}  // namespace

void QtDialogs::Alert(const QString& message, const QString& informative) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("TaviSource"), message, QMessageBox::Ok);
  // Alert texts may come from outside (a camera's error reply): they are
  // shown as they are, never read as markup or links. The explanation's
  // label reads markup whatever the box's format, so it gets the text
  // escaped, its spaces and line breaks kept but free to wrap: a long error
  // must not run off the box's edge.
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(QStringLiteral("<p style=\"white-space:pre-wrap\">") + informative.toHtmlEscaped() +
                         QStringLiteral("</p>"));
  GiveReadableWidth(box);
  box.exec();
}

bool QtDialogs::AskTwoWay(const QString& message, const QString& informative, const QString& first,
                          const QString& second, const QString& icon_path) {
  QMessageBox box(QMessageBox::Information, QStringLiteral("TaviSource"), message);
  box.setInformativeText(informative);
  const QPixmap icon(icon_path);
  if (!icon.isNull()) box.setIconPixmap(icon);
  QPushButton* first_button = box.addButton(first, QMessageBox::AcceptRole);
  box.addButton(second, QMessageBox::RejectRole);
  box.setDefaultButton(first_button);
  GiveReadableWidth(box);
  box.exec();
  return box.clickedButton() == first_button;
}

void QtDialogs::Inform(const QString& title, const QString& message) {
  QMessageBox box(QMessageBox::Information, title, message, QMessageBox::Ok);
  GiveReadableWidth(box);
  box.exec();
}

std::optional<QString> QtDialogs::ChooseFolder(const QString& start) {
  // Directories only, one of them; symbolic links are followed to the
  // folder they name.
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), start, QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

void QtDialogs::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

void QtDialogs::OpenFolder(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void QtDialogs::BringToFront(QWidget* window) {
  if (window == nullptr) return;
  // Showing and raising leave a minimized window minimized: its minimized
  // state goes first, while a maximized or full-screen state stays.
  if (window->windowState() & Qt::WindowMinimized) {
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  }
  window->show();
  window->raise();
  window->activateWindow();
}

void ShowStillRunningNotice(Dialogs& dialogs, bool has_status_item) {
  if (GetSkipMenuBarNotice()) return;
  const bool ok = dialogs.AskTwoWay(
      QStringLiteral("TaviSource Is Still Running"),
      has_status_item
          ? QStringLiteral("To access the TaviSource application, simply click on the TaviSource icon in the menu bar.")
          : QStringLiteral("TaviSource goes on running without its window. To get the window back, start "
                           "TaviSource again. To stop TaviSource, choose Quit TaviSource in the window's menu."),
      QStringLiteral("OK"), QStringLiteral("Remind Me Next Time"),
      QString::fromStdString(FindResource("tavi_menu_bar_icon_alert", "png")));
  if (ok) SetSkipMenuBarNotice(true);
}
