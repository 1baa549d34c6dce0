// Dialogs: everything the application asks of the desktop besides its own
// windows - modal alerts, the folder chooser, the browser and the file
// manager, and bringing a window to the front. The program uses the Qt
// implementation; tests install a recorder that answers as they script it.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

class QWidget;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A modal warning with the message, the explanation and one "OK" button;
  // both texts are shown as they are, never read as markup.
  virtual void Alert(const QString& message, const QString& informative) = 0;
  // A modal notice with an icon image file and two buttons; true when the
  // first was chosen.
  virtual bool AskTwoWay(const QString& message, const QString& informative, const QString& first,
                         const QString& second, const QString& icon_path) = 0;
  // A modal information box with one "OK" button.
  virtual void Inform(const QString& title, const QString& message) = 0;
  // Lets the user pick one folder, starting in start; nothing on Cancel.
  virtual std::optional<QString> ChooseFolder(const QString& start) = 0;
  // Opens the address in the default browser.
  virtual void OpenUrl(const QUrl& url) = 0;
  // Shows the folder in the file manager.
  virtual void OpenFolder(const QString& path) = 0;
  // Shows the window, restored when it was minimized, and brings it in
  // front of other programs' windows.
  virtual void BringToFront(QWidget* window) = 0;
};

// The desktop's own dialogs, browser and file manager.
class QtDialogs final : public Dialogs {
 public:
  void Alert(const QString& message, const QString& informative) override;
  bool AskTwoWay(const QString& message, const QString& informative, const QString& first, const QString& second,
                 const QString& icon_path) override;
  void Inform(const QString& title, const QString& message) override;
  std::optional<QString> ChooseFolder(const QString& start) override;
  void OpenUrl(const QUrl& url) override;
  void OpenFolder(const QString& path) override;
  void BringToFront(QWidget* window) override;
};

// "TaviSource Is Still Running": the notice shown when the window closes
// while the program goes on, unless the user chose not to see it again
// ("OK"); "Remind Me Next Time" changes nothing. It points at the status
// icon, or, where the desktop has no status area (has_status_item false),
// at starting the program again and at Quit in the window's menu.
void ShowStillRunningNotice(Dialogs& dialogs, bool has_status_item);
