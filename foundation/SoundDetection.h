// Sound detection: decides whether a packet of camera sound is loud for the
// camera's sensitivity, and drives the sound indicator that the user interface
// shows for the selected camera. Every audio packet a camera queues passes
// through it; it runs on whichever thread queues audio.
#pragma once

#include "foundation/MediaPacket.h"
#include "foundation/Types.h"

// True when the packet is loud for the camera and the camera's sound detection
// is on; reads the camera's "DetectSound" and "SoundSensitivity" settings and
// then works as DetectSoundWithSettings.
bool DetectSound(int camera, const MediaPacket& packet);

// True when the packet is loud for the camera and detection is on. The
// packet's bytes are read as signed 16-bit samples in host order; a last odd
// byte is not a whole sample and is left out. The packet is loud when its
// largest magnitude (-32768 counts as 32768) reaches 33790 minus the sound
// sensitivity.
//
// The indicator, one for all cameras: it goes on with a loud packet of the
// selected camera and off with a quiet packet of the selected camera that
// comes at least 501 ms after the last loud packet of any camera; each change
// is posted to the main thread (SoundDetected). With detection off nothing
// changes, not even an indicator that is on.
bool DetectSoundWithSettings(int camera, const MediaPacket& packet, bool detectSound, i32 soundSensitivity);

// Posts SoundDetected to the main thread without waiting.
void NotifySoundDetected(bool sound);

// Puts the indicator off and forgets the last loud packet, as at program start.
void ResetSoundDetectionForTesting();
