// TaviSourceAppDelegate: the application object of the desktop program. It
// builds the status icon with its menu (About, Check For Updates...,
// Preferences, Start/Stop, Quit), the preferences window and the about
// window, relays the menu's commands to the preferences view, mirrors the
// running or stopped state in the icon and the Start/Stop item, and hands
// every message the engine posts to the main thread on to the view. The
// window's content is the multi-camera panel (TaviSourceView2) or, when the
// program is asked for it, the single-camera view (TaviSourceView). Where
// the desktop has no status area, the preferences window opens at start and
// carries the same menu in its menu bar; closing it hides it all the same.
#pragma once

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

#include "app/PanelView.h"
#include "app/TaviSourceView.h"
#include "app/TaviSourceView2.h"
#include "foundation/ByteBuffer.h"

// The preferences window: its content is the view; closing it asks the
// delegate first. It first opens as large as its content needs, within
// the screen's work area; later it keeps the size the user gave it.
class PreferencesPanel : public QMainWindow {
 public:
  std::function<bool()> should_close;

  // The size the window opens at on a screen whose work area (the screen
  // less its panels) is work_area, with the window manager's frame around
  // it: all that its content needs, so that nothing has to be scrolled to,
  // but no more than the work area leaves inside the frame (the column
  // then scrolls), and never less than the window's minimum size.
  QSize OpeningSize(const QRect& work_area, const QMargins& frame);
  // Showing the window the first time gives it its opening size.
  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool m_opened = false;
};

class TaviSourceAppDelegate : public QObject {
 public:
  // environment.has_status_item says whether to build the status icon (the
  // desktop has a status area) or put the menu into the window;
  // environment.panel which view the window holds.
  explicit TaviSourceAppDelegate(ViewEnvironment environment);
  ~TaviSourceAppDelegate() override;

  // Start-up, once: the menu, the status icon, then the view's loading.
  void applicationDidFinishLaunching();

  // ---- Menu commands ----
  void onAbout();
  void onAboutVisit();
  void onCheckForUpdates();
  void onPreferences();
  void onStartStop();
  // Ends the program's event loop at once. Its windows are not closed
  // first: a quit is no close of the preferences window, which would show
  // the "still running" notice.
  void onQuit();
  // True once onQuit ran; a quit asked for while the program was still
  // starting (in a start-up alert) is kept here, for the loop never runs.
  bool QuitRequested() const { return m_quit_requested; }

  // ---- Called by the view ----
  void setStartStopEnabled(bool enabled);
  void setStatusRunning(bool running);

  // The user closes the preferences window: true lets it close (hide).
  bool windowShouldClose();
  // The user asks for the program again (a click on the status icon, or
  // the program started again on the same settings file).
  void applicationShouldHandleReopen();

  // ---- Messages of the engine, on the main thread ----
  void ReceivedVideoFrame();
  void ReceivedMJPEGFrame(ByteBuffer jpeg);
  void MotionDetected(bool motion);
  void SoundDetected(bool sound);
  void ReceivedMJPEGError(int camera);
  void MotionDetectionSettingsUpdated(int camera);
  void NoPushNotificationTokens(int camera);
  void EnableSendPushNotifications();
  void CheckThreadData();
  void ReceivedPong();

  // ---- Its windows and menu, for the program and for tests ----
  PreferencesPanel* Panel() const { return m_panel.get(); }
  // The window's view: the multi-camera panel, or null when the window
  // holds the single-camera view, which SingleView gives (null otherwise).
  TaviSourceView2* View() const { return p_view2; }
  TaviSourceView* SingleView() const { return p_single_view; }
  QMenu* Menu() const { return m_menu; }
  QAction* StartMenuItem() const { return m_start_menu_item; }
  QDialog* AboutPanel() const { return m_about_panel; }
  // The file name of the status image in use.
  const std::string& StatusImage() const { return m_status_image; }

 private:
  void SetStatusImages(const char* image, const char* alternate);

  ViewEnvironment m_environment;
  std::unique_ptr<PreferencesPanel> m_panel;
  // The view, owned by m_panel, as the delegate talks to it and as its class.
  PanelView* p_view = nullptr;
  TaviSourceView2* p_view2 = nullptr;
  TaviSourceView* p_single_view = nullptr;
  QDialog* m_about_panel = nullptr;   // owned by m_panel
  QSystemTrayIcon* m_status_item = nullptr;
  QMenu* m_menu = nullptr;
  QAction* m_start_menu_item = nullptr;
  std::string m_status_image;
  bool m_quit_requested = false;
};
