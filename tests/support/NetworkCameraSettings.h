// Camera 0 stored as a network camera for the camera-client tests: the
// default settings with the camera's URL, account and stream kind, and motion
// detection off so that no picture is analysed.
#pragma once

#include <string>

#include "foundation/Types.h"

// mjpegType: 0 a multipart stream, 1 one request per picture. False when
// the record cannot be saved.
bool SaveNetworkCamera(const std::string& url, const std::string& login = "", const std::string& password = "",
                       i32 mjpegType = 0);
