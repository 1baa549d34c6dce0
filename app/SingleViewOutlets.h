// SingleViewOutlets: the layout of the single-camera view. The view
// (TaviSourceView) holds every control under the name it acts on; its
// controls are those ViewOutlets names, all of which the preferences window
// has too, and a status line of its own. This component only builds them,
// places them and gives them their ranges. It decides nothing about what
// they show.
#pragma once

#include <QWidget>

#include "app/ViewOutlets.h"

struct SingleViewOutlets : ViewOutlets {
  // Builds every control as a child of view and lays them out.
  void BuildLayout(QWidget* view);

  // What the run reports that is no failure of the camera (the relay
  // connection's complaint); the camera's own errors come as an alert.
  QLabel* m_status_text = nullptr;
};
