#include "app/TaviSourceAppDelegate.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/PanelRules.h"
#include "foundation/Utilities.h"
#include "platform/Resources.h"

namespace {

QString ResourcePath(const char* file_name) {
  std::string name = file_name;
  const size_t dot = name.rfind('.');
  return QString::fromStdString(FindResource(name.substr(0, dot), name.substr(dot + 1)));
}

}  // namespace

QSize PreferencesPanel::OpeningSize(const QRect& work_area, const QMargins& frame) {
  // The content's wishes count once the style has set its fonts and
  // margins; the layouts, which keep their widgets' wishes from before
  // (hidden ones are not told of a change), ask them afresh.
  ensurePolished();
  for (QWidget* widget : findChildren<QWidget*>()) widget->updateGeometry();
  for (QLayout* layout : findChildren<QLayout*>()) layout->invalidate();
  const QSize smallest = minimumSize().expandedTo(minimumSizeHint());
  return sizeHint().boundedTo(work_area.size().shrunkBy(frame)).expandedTo(smallest);
}

void PreferencesPanel::setVisible(bool visible) {
  if (visible && !m_opened) {
    m_opened = true;
    // The window manager draws its frame only once the window is shown; the
    // style's own frame of a window inside a window (a title bar and a
    // border) stands for it until then.
    const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this);
    const QMargins frame(border, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this), border, border);
    if (const QScreen* shown_on = screen()) resize(OpeningSize(shown_on->availableGeometry(), frame));
  }
  QMainWindow::setVisible(visible);
}

void PreferencesPanel::closeEvent(QCloseEvent* event) {
  if (should_close && !should_close()) {
    event->ignore();
    return;
  }
  event->accept();
}

TaviSourceAppDelegate::TaviSourceAppDelegate(ViewEnvironment environment)
    : m_environment(std::move(environment)), m_panel(std::make_unique<PreferencesPanel>()) {
  m_panel->setWindowTitle(QStringLiteral("TaviSource Preferences"));
  if (m_environment.panel == PanelKind::kSingleCamera) {
    p_single_view = new TaviSourceView(*this, m_environment, m_panel.get());
    p_view = p_single_view;
    m_panel->setCentralWidget(p_single_view);
  } else {
    p_view2 = new TaviSourceView2(*this, m_environment, m_panel.get());
    p_view = p_view2;
    m_panel->setCentralWidget(p_view2);
  }

  // The about window: what the program is, and the way to its web site.
  m_about_panel = new QDialog(m_panel.get());
  m_about_panel->setWindowTitle(QStringLiteral("About TaviSource"));
  auto* about = new QVBoxLayout(m_about_panel);
  auto* icon = new QLabel(m_about_panel);
  icon->setPixmap(QPixmap(ResourcePath("tavi_menu_bar_icon_alert.png")));
  icon->setAlignment(Qt::AlignCenter);
  about->addWidget(icon);
  auto* name = new QLabel(QStringLiteral("<b>TaviSource</b><br>Version %1")
                              .arg(QString::fromStdString(GetBundleVersion())),
                          m_about_panel);
  name->setAlignment(Qt::AlignCenter);
  about->addWidget(name);
  auto* buttons = new QHBoxLayout;
  auto* visit = new QPushButton(QStringLiteral("Visit Web Site"), m_about_panel);
  auto* close = new QPushButton(QStringLiteral("Close"), m_about_panel);
  buttons->addWidget(visit);
  buttons->addWidget(close);
  about->addLayout(buttons);
  connect(visit, &QPushButton::clicked, this, [this] { onAboutVisit(); });
  connect(close, &QPushButton::clicked, m_about_panel, &QDialog::hide);
}

TaviSourceAppDelegate::~TaviSourceAppDelegate() {
  // The view stops the cameras as it goes; the menu and the icon go after.
  m_panel.reset();
  delete m_status_item;
  delete m_menu;
}

void TaviSourceAppDelegate::applicationDidFinishLaunching() {
  m_menu = new QMenu(QStringLiteral("TaviSource"));
  connect(m_menu->addAction(QStringLiteral("About TaviSource")), &QAction::triggered, this, [this] { onAbout(); });
  connect(m_menu->addAction(QStringLiteral("Check For Updates...")), &QAction::triggered, this,
          [this] { onCheckForUpdates(); });
  m_menu->addSeparator();
  connect(m_menu->addAction(QStringLiteral("Preferences")), &QAction::triggered, this, [this] { onPreferences(); });
  m_menu->addSeparator();
  m_start_menu_item = m_menu->addAction(QStringLiteral("Start"));
  m_start_menu_item->setEnabled(false);
  connect(m_start_menu_item, &QAction::triggered, this, [this] { onStartStop(); });
  m_menu->addSeparator();
  connect(m_menu->addAction(QStringLiteral("Quit TaviSource")), &QAction::triggered, this, [this] { onQuit(); });

  if (m_environment.has_status_item) {
    m_status_item = new QSystemTrayIcon;
    m_status_item->setContextMenu(m_menu);
    m_status_item->setToolTip(QStringLiteral("TaviSource"));
    connect(m_status_item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        applicationShouldHandleReopen();
      }
    });
  } else {
    m_panel->menuBar()->addMenu(m_menu);
  }
  SetStatusImages("TaviSourceStatus_Stopped.png", "TaviSourceStatus_Stopped_alt.png");
  if (m_status_item != nullptr) m_status_item->show();

  m_panel->should_close = [this] { return windowShouldClose(); };
  p_view->viewDidLoad();
}

void TaviSourceAppDelegate::SetStatusImages(const char* image, const char* alternate) {
  m_status_image = image;
  QIcon icon;
  icon.addFile(ResourcePath(image), QSize(), QIcon::Normal);
  icon.addFile(ResourcePath(alternate), QSize(), QIcon::Selected);
  icon.addFile(ResourcePath(alternate), QSize(), QIcon::Active);
  if (m_status_item != nullptr) m_status_item->setIcon(icon);
  // The window shows the state too, in the task bar.
  m_panel->setWindowIcon(icon);
}

void TaviSourceAppDelegate::onAbout() { m_environment.dialogs->BringToFront(m_about_panel); }

void TaviSourceAppDelegate::onAboutVisit() {
  m_environment.dialogs->OpenUrl(QUrl(QString::fromUtf8(kProductWebSite)));
}

void TaviSourceAppDelegate::onCheckForUpdates() {
  PrintLine("check for updates");
  // This program does not look for updates itself, and sends nothing.
  m_environment.dialogs->Inform(
      QStringLiteral("Check For Updates"),
      QStringLiteral("TaviSource %1 is installed.\n\nUpdates of TaviSource come from your system's package manager.")
          .arg(QString::fromStdString(GetBundleVersion())));
}

void TaviSourceAppDelegate::onPreferences() { m_environment.dialogs->BringToFront(m_panel.get()); }

void TaviSourceAppDelegate::onStartStop() { p_view->onGo(); }

void TaviSourceAppDelegate::onQuit() {
  PrintLine("quit");
  m_quit_requested = true;
  // exit, not quit: quit would first ask every window to close.
  QCoreApplication::exit(0);
}

void TaviSourceAppDelegate::setStartStopEnabled(bool enabled) {
  if (m_start_menu_item != nullptr) m_start_menu_item->setEnabled(enabled);
}

void TaviSourceAppDelegate::setStatusRunning(bool running) {
  if (m_start_menu_item != nullptr) m_start_menu_item->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
  if (running) {
    SetStatusImages("TaviSourceStatus_Running.png", "TaviSourceStatus_Running_alt.png");
  } else {
    SetStatusImages("TaviSourceStatus_Stopped.png", "TaviSourceStatus_Stopped_alt.png");
  }
}

bool TaviSourceAppDelegate::windowShouldClose() {
  // The window hides and the program keeps running: behind its status
  // icon, or, where the desktop has none, until it is started again (which
  // brings the window back) and Quit is chosen in the window's menu.
  p_view->ShowMenuBarNotice();
  return true;
}

void TaviSourceAppDelegate::applicationShouldHandleReopen() { onPreferences(); }

void TaviSourceAppDelegate::ReceivedVideoFrame() { p_view->ReceivedVideoFrame(); }
void TaviSourceAppDelegate::ReceivedMJPEGFrame(ByteBuffer jpeg) { p_view->ReceivedMJPEGFrame(std::move(jpeg)); }
void TaviSourceAppDelegate::MotionDetected(bool motion) { p_view->MotionDetected(motion); }
void TaviSourceAppDelegate::SoundDetected(bool sound) { p_view->SoundDetected(sound); }
void TaviSourceAppDelegate::ReceivedMJPEGError(int camera) { p_view->ReceivedMJPEGError(camera); }
void TaviSourceAppDelegate::MotionDetectionSettingsUpdated(int camera) { p_view->UpdateMotionDetectionSettings(camera); }
void TaviSourceAppDelegate::NoPushNotificationTokens(int camera) { p_view->TurnOffSendPushNotifications(camera); }
void TaviSourceAppDelegate::EnableSendPushNotifications() { p_view->EnableSendPushNotifications(); }
void TaviSourceAppDelegate::CheckThreadData() { p_view->CheckThreadData(); }
void TaviSourceAppDelegate::ReceivedPong() { p_view->ReceivedPong(); }
