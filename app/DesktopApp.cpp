#include "app/DesktopApp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/Dialogs.h"
#include "app/ProgramStart.h"
#include "app/QtEngineTimers.h"
#include "app/QtMainThreadPosts.h"
#include "app/RunningCopy.h"
#include "app/TaviSourceAppDelegate.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/Utilities.h"

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// SIGINT and SIGTERM, which the desktop program takes through its event
// loop: blocked before any thread starts, so that every thread leaves them
// to the descriptor that the loop reads.
sigset_t BlockStopSignals() {
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Has whichever event loop runs, also an alert's, read the stop signals
// from signal_fd, say each, and then call stop. Nothing when there is no
// descriptor (signals sent before this wait, blocked, for the first read).
std::unique_ptr<QSocketNotifier> WatchStopSignals(int signal_fd, QObject* context, std::function<void()> stop) {
  if (signal_fd < 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(signal_fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, context, [signal_fd, stop = std::move(stop)] {
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const char* name = StopSignalName(static_cast<int>(info.ssi_signo));
      PrintLine(("TaviSource: stopping (" + std::string(name != nullptr ? name : "signal") + ")").c_str());
    }
    stop();
  });
  return notifier;
}

// Has the event loop answer the later starts on the settings file that
// copy keeps (each asks for this copy's window): bring_up runs for each.
// Nothing when copy listens for none.
std::unique_ptr<QSocketNotifier> WatchLaterStarts(RunningCopy& copy, QObject* context,
                                                  std::function<void()> bring_up) {
  if (copy.ListenerFd() < 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(copy.ListenerFd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, context,
                   [&copy, bring_up = std::move(bring_up)] { copy.AnswerRequests(bring_up); });
  return notifier;
}

// A start-up alert (said on stderr first), alone: no window stands behind
// it, for none was loaded yet. It ends when read, or on a stop signal read
// from signal_fd; true when a stop signal ended it. A later start on the
// settings file that copy keeps (when given) brings the alert up, since it
// is all this copy shows.
bool AlertAlone(const StartAlert& alert, int signal_fd, RunningCopy* copy) {
  QtDialogs dialogs;
  QObject context;
  bool stopped = false;
  const std::unique_ptr<QSocketNotifier> stop_notifier = WatchStopSignals(signal_fd, &context, [&stopped] {
    stopped = true;
    QCoreApplication::exit(1);
  });
  std::unique_ptr<QSocketNotifier> copy_notifier;
  if (copy != nullptr) {
    copy_notifier = WatchLaterStarts(*copy, &context, [&dialogs] {
      PrintLine("TaviSource: started again on this settings file; bringing the alert up");
      dialogs.BringToFront(QApplication::activeModalWidget());
    });
  }
  dialogs.Alert(QString::fromStdString(alert.message), QString::fromStdString(alert.informative));
  return stopped;
}

// A start refused before the program's own application exists: the alert
// gets one of its own.
void AlertStartFailure(int argc, char** argv, const StartAlert& alert) {
  const sigset_t stop_signals = BlockStopSignals();
  SayStartAlert(alert);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("TaviSource"));
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  AlertAlone(alert, signal_fd, nullptr);
  if (signal_fd >= 0) close(signal_fd);
}

}  // namespace

bool CanShowWindows() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"); }

int RunDesktop(const std::string& defaults_path, int argc, char** argv, PanelKind panel) {
  PrintLine(("TaviSource: version " + GetBundleVersion()).c_str());
  // One copy runs per settings file; a second start brings the running
  // copy's window up and leaves before it touches the file (a stop signal
  // still ends it while it waits for the answer).
  const std::string settings_path = ProgramSettingsPath(defaults_path);
  RunningCopy copy(settings_path, RunningCopy::Kind::kDesktop);
  StartAlert refusal;
  if (const auto status = TakeSettingsFile(copy, settings_path, &refusal)) {
    if (!refusal.message.empty()) AlertStartFailure(argc, argv, refusal);
    return *status;
  }

  // SIGINT and SIGTERM end the program through its event loop, like Quit,
  // so the cameras stop cleanly.
  const sigset_t stop_signals = BlockStopSignals();

  if (!UseProgramSettings(defaults_path)) return 1;
  InstallProgramServices();

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("TaviSource"));
  QApplication::setApplicationVersion(QString::fromStdString(GetBundleVersion()));
  // Ties the windows to the installed desktop entry (its name and icon).
  QGuiApplication::setDesktopFileName(QStringLiteral("tavisource"));
  // Closing the window leaves the program running behind its status icon;
  // the delegate decides when to quit.
  QApplication::setQuitOnLastWindowClosed(false);

  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);

  int status = 0;
  bool stopped = false;
  if (const auto alert = CheckCamerasCanBeStored()) {
    // Nothing the window offers works without its settings: the program
    // says why, with no window behind the alert, and ends once the alert
    // is read (or a stop signal came).
    SayStartAlert(*alert);
    AlertAlone(*alert, signal_fd, &copy);
    status = 1;
  } else if (bool go_on = true; const auto kinds = KeepCameraValuesOfOtherKinds(&go_on)) {
    // A camera value of another kind is said before the view loads and
    // writes the file over, once the file's version is kept beside it. The
    // start goes on unless that version could not be kept; a stop signal
    // meanwhile ends the program as Quit does, before the view loads.
    SayStartAlert(*kinds);
    stopped = AlertAlone(*kinds, signal_fd, &copy);
    if (!go_on) status = 1;
  }
  if (status == 0 && !stopped) {
    QtEngineTimers timers;
    QtDialogs dialogs;
    ViewEnvironment environment;
    environment.dialogs = &dialogs;
    environment.list_devices = &ListCaptureDevices;
    environment.timers = &timers;
    environment.bodies = ProgramCameraThreadBodies();
    environment.has_status_item = QSystemTrayIcon::isSystemTrayAvailable();
    environment.panel = panel;
    if (panel == PanelKind::kSingleCamera) {
      PrintLine("TaviSource: single-camera view (camera 0)");
      for (const QString& argument : QCoreApplication::arguments()) {
        environment.arguments.push_back(argument.toStdString());
      }
    }
    if (!environment.has_status_item) {
      PrintLine("TaviSource: the desktop has no status area; the preferences window carries the menu");
    }
    if (const auto notice = CameraLimitNotice()) PrintLine(("TaviSource: " + *notice).c_str());
    auto delegate = std::make_unique<TaviSourceAppDelegate>(environment);
    auto posts = std::make_shared<QtMainThreadPosts>(delegate.get());
    SetMainThreadPosts(posts);
    // A stop signal quits like the menu's Quit, also in a start-up alert.
    std::unique_ptr<QSocketNotifier> signal_notifier =
        WatchStopSignals(signal_fd, delegate.get(), [app = delegate.get()] { app->onQuit(); });
    // A later start on the same settings file asks for the window, as a
    // click on the status icon does.
    std::unique_ptr<QSocketNotifier> copy_notifier = WatchLaterStarts(copy, delegate.get(), [app = delegate.get()] {
      PrintLine("TaviSource: started again on this settings file; bringing the window up");
      app->applicationShouldHandleReopen();
    });
    delegate->applicationDidFinishLaunching();
    // A quit while the program was starting (in a start-up alert) ended
    // only that alert; the program's own loop is then not entered at all.
    if (!delegate->QuitRequested()) status = QApplication::exec();
    signal_notifier.reset();
    copy_notifier.reset();
    // No message may reach the delegate once it starts to go; the cameras
    // stop with it.
    SetMainThreadPosts(nullptr);
    posts->Detach();
    delegate.reset();
  }
  if (signal_fd >= 0) close(signal_fd);
  return FinishProgram(copy, status);
}
