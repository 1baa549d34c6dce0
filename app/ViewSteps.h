// ViewSteps: what both views of the preferences window (the multi-camera
// panel, TaviSourceView2, and the single-camera view, TaviSourceView) do
// alike with the controls they share and with the program around them.
// Each step is the whole of what both views do at that point; what one view
// does besides stays in that view.
#pragma once

#include <sys/time.h>

#include <QComboBox>
#include <QSignalBlocker>
#include <QVariant>

#include <functional>

#include "app/PanelView.h"
#include "app/ViewOutlets.h"
#include "foundation/Types.h"

class Dialogs;
class TaviSourceAppDelegate;

// The audio menu's item for no sound, and the device ID stored for it.
inline constexpr const char* kNoAudio = "No Audio";

// A capture device's preview is redrawn at most once in this many ms.
inline constexpr i32 kPreviewIntervalMs = 67;
// True when a capture device's preview may be redrawn now, kPreviewIntervalMs
// after *last_redraw; *last_redraw then becomes now.
bool PreviewRedrawDue(timeval* last_redraw);

// Sets a control's value without it reporting a change: only the user's
// own changes are written back.
template <class Control, class Value>
void SetValueQuietly(Control* control, Value value) {
  const QSignalBlocker quiet(control);
  control->setValue(value);
}

// Selects the menu's first item that carries data; the selection stays as
// it is when no item does.
void SelectItemWithData(QComboBox* menu, const QVariant& data);

// Fills the two port fields from the global settings. Only at loading: the
// range is stored only at Start, so what the user typed in them stays there
// until then, also when a save fails meanwhile.
void LoadPortRangeFields(ViewOutlets& outlets);
// Shows the port range switch as the global settings hold it, at loading
// and to put it back after a failed save. The switch and its explanation
// appear only where the option was ever stored; the fields only while it is
// on.
void LoadPortRangeSwitch(ViewOutlets& outlets);
// Shows or hides the two port fields and the word between them.
void ShowPortRangeFields(ViewOutlets& outlets, bool shown);

// At Start, with the port range switch on: checks the two fields and stores
// the range. Fields that make no range are explained in an alert, and the
// answer is false: the start goes no further. A range that cannot be stored
// goes to saved (the view's failed-save handling) and stops the start too.
bool StorePortRangeForStart(ViewOutlets& outlets, Dialogs& dialogs, const std::function<bool(bool)>& saved);

// The end of start-up. With start_now the view starts at once and the
// notice that it keeps running points at the status icon. Without a status
// icon, without start_now, or when the start did not happen (its checks
// refused the stored values), the window comes up instead.
void StartOrBringUpWindow(PanelView& view, TaviSourceAppDelegate& delegate, bool has_status_item, bool start_now);

// What a view does with the outcome of a save its user asked for. The store
// takes a change back when it cannot write it, so after a failed save the
// controls that save at once must show the stored settings again, and the
// user must learn why: once, not at every key typed into a field, until a
// save goes through again. What the user typed into a field that is stored
// only at Start is no change the store took back: it stays in its field
// for the next Start.
class SaveFailureNotice {
 public:
  // Passes saved on. On false, put_back loads the controls that save at
  // once from the stored settings and, the first time since a save went
  // through, an alert gives the store's reason.
  bool Check(bool saved, Dialogs& dialogs, const std::function<void()>& put_back);
  // True while put_back runs: saves made in loading are not the user's and
  // are left out.
  bool PuttingBack() const { return m_putting_back; }

 private:
  bool m_told = false;
  bool m_putting_back = false;
};

// Shows the camera's motion-events folder in the file manager.
void ShowMotionEventsFolder(Dialogs& dialogs, int camera);
// Lets the user choose the camera's motion-events folder, starting at the
// present one, and stores the choice. False when the choice could not be
// saved.
bool ChooseMotionEventsFolder(Dialogs& dialogs, int camera);
// Opens the product web site's page about network cameras.
void OpenNetworkCameraHelp(Dialogs& dialogs);
