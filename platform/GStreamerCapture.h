// What the capture device and the capture session share inside the platform
// layer: GStreamer's start-up and the back-end's side of a device. Only the
// platform's capture sources include this header; the rest of the system
// reaches capture through CaptureDevice.h and CaptureSession.h.
#pragma once

#include <gst/gst.h>

#include <string>

#include "platform/CaptureDevice.h"

// Starts GStreamer once for the process; false when it cannot start.
bool EnsureGStreamer();

struct CaptureDeviceState {
  CaptureDeviceInfo info;
  GstDevice* device = nullptr;   // the listed device; null for a test source
  std::string test_pipeline;     // the test source's element description
  i32 first_width = 0;           // size of the first format, 0 when unknown
  i32 first_height = 0;
  bool needs_jpeg_decoder = false;  // the camera offers only JPEG frames
  GstElement* source = nullptr;  // the source element while the device is open

  CaptureDeviceState() = default;
  CaptureDeviceState(const CaptureDeviceState&) = delete;
  CaptureDeviceState& operator=(const CaptureDeviceState&) = delete;
  ~CaptureDeviceState();
};
