#include "app/ViewSteps.h"

#include <QUrl>

#include <string>

#include "app/Dialogs.h"
#include "app/PanelRules.h"
#include "app/ProgramStart.h"
#include "app/TaviSourceAppDelegate.h"
#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

void SelectItemWithData(QComboBox* menu, const QVariant& data) {
  const int index = menu->findData(data);
  if (index >= 0) menu->setCurrentIndex(index);
}

bool PreviewRedrawDue(timeval* last_redraw) {
  const timeval now = Now();
  if (ElapsedMs(now, *last_redraw) < kPreviewIntervalMs) return false;
  *last_redraw = now;
  return true;
}

void LoadPortRangeFields(ViewOutlets& outlets) {
  outlets.m_port_range_start->setText(QString::number(GetPortRangeStart()));
  outlets.m_port_range_end->setText(QString::number(GetPortRangeEnd()));
}

void LoadPortRangeSwitch(ViewOutlets& outlets) {
  if (CurrentSettingsStore()->Has("PortRangeSet")) {
    outlets.m_set_port_range->show();
    outlets.m_set_port_range_text->show();
  }
  outlets.m_set_port_range->setChecked(IsPortRangeSet());
  ShowPortRangeFields(outlets, IsPortRangeSet());
}

void ShowPortRangeFields(ViewOutlets& outlets, bool shown) {
  outlets.m_port_range_start->setVisible(shown);
  outlets.m_port_range_to->setVisible(shown);
  outlets.m_port_range_end->setVisible(shown);
}

bool StorePortRangeForStart(ViewOutlets& outlets, Dialogs& dialogs, const std::function<bool(bool)>& saved) {
  if (!outlets.m_set_port_range->isChecked()) return true;
  int start = 0, end = 0;
  if (const auto alert = CheckPortRangeFields(S(outlets.m_port_range_start->text()),
                                              S(outlets.m_port_range_end->text()), &start, &end)) {
    dialogs.Alert(Q(alert->message), Q(alert->informative));
    return false;
  }
  return saved(SetPortRange(start, end));
}

void StartOrBringUpWindow(PanelView& view, TaviSourceAppDelegate& delegate, bool has_status_item, bool start_now) {
  if (start_now) view.onGo();
  // The notice points at the status icon while the cameras run. A start
  // that did not happen (the stored port range was refused) leaves the
  // window to put it right, as does a missing status icon: the window is
  // then the only way to reach the program.
  if (start_now && view.IsRunning() && has_status_item) {
    view.ShowMenuBarNotice();
  } else {
    delegate.onPreferences();
  }
}

bool SaveFailureNotice::Check(bool saved, Dialogs& dialogs, const std::function<void()>& put_back) {
  if (saved) {
    m_told = false;
    return true;
  }
  // A save that put_back itself makes is not put back again.
  if (m_putting_back) return false;
  m_putting_back = true;
  put_back();
  m_putting_back = false;
  if (m_told) return false;
  m_told = true;
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  const std::string file =
      store->Path().empty() ? std::string("the settings file") : "the settings file " + store->Path();
  // The store may know no reason (a save refused before any writing).
  const std::string reason = store->LastWriteError();
  dialogs.Alert(QStringLiteral("The Settings Cannot Be Saved"),
                Q("The change was not saved: " + file + " cannot be written" +
                  (reason.empty() ? "" : " (" + reason + ")") +
                  ". The window shows the settings as they are stored, but for what was typed to be stored at "
                  "Start: that stays in its field until a Start stores it."));
  return false;
}

void ShowMotionEventsFolder(Dialogs& dialogs, int camera) {
  dialogs.OpenFolder(Q(GetMotionEventsFolder(static_cast<u32>(camera))));
}

bool ChooseMotionEventsFolder(Dialogs& dialogs, int camera) {
  const auto chosen = dialogs.ChooseFolder(Q(CameraSettings(camera).MotionEventsFolder));
  if (!chosen) return true;
  // The chooser ran modally: the record is read afresh, so that nothing
  // changed meanwhile is lost.
  CameraSettings settings(camera);
  settings.MotionEventsFolder = S(*chosen);
  return settings.Save(static_cast<u32>(camera));
}

void OpenNetworkCameraHelp(Dialogs& dialogs) {
  dialogs.OpenUrl(QUrl(Q(ProductPageAddress(kNetworkCameraHelpPath))));
}
