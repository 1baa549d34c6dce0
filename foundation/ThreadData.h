// ThreadData: the state that the camera threads, the capture callbacks and the
// user interface share. One record per camera index (0 to 15) carries the stop
// flag of the camera's threads, its viewer count, the audio packets queued for
// its viewers with their sequence counter, status and error texts, and the
// flags by which one side tells the other that something happened; two globals
// hold the selected camera and a status text not tied to one camera.
//
// Every operation holds the one shared-state lock (SharedStateLock()) and
// nothing else; none holds it while it posts to the main thread, detects
// sound or loads settings. Get reads, Set writes, Take reads and then clears
// (a flag to 0, a text to "", the queue to empty). A camera index outside 0
// to 15 is refused: Set and Queue return false and change nothing, Get and
// Take give 0, "" or an empty list. Texts go in and out as copies.
#pragma once

#include <string>
#include <vector>

#include "foundation/MainThreadPosts.h"
#include "foundation/MediaPacket.h"
#include "foundation/Types.h"

// The number of camera records; camera indexes run from 0 to 15.
constexpr int kMaxCameras = 16;
bool IsCameraIndex(int camera);

// Resets the per-camera flags, counts and error texts of all 16 records: the
// viewer count, stop flag, packet counter, spare, push, settings-changed,
// motion and sound-notification flags become 0, the error text "", and the
// time of the last sound notification the current time minus 55 s (so the
// first sound notification after a start can come 6 s later at the earliest).
// Queued packets, router status texts and the globals are left as they are.
//
// Call contract: called once per start of the cameras, by the start of all
// cameras, before the first camera starts. It must not run while a camera is
// running: it would clear that camera's stop flag and counters under it.
void InitThreadData();

u32 GetNumConnected(int camera);
bool SetNumConnected(int camera, u32 count);

// 1 tells the camera's threads to end.
u8 GetKillThread(int camera);
bool SetKillThread(int camera, u8 kill);

// The sequence number that the next queued packet of the camera receives.
// Sequence numbers run 0, 1, ..., 2147483647 and then start again at 0.
i32 GetPacketCounter(int camera);

// Queues a packet of camera sound: runs the sound detection on it and, when
// it is loud and the camera sends sound push notifications, marks a sound
// notification pending, at most once every 61 seconds (by whole seconds of
// the clock); then queues the packet as ThreadData_QueuePacket does.
bool QueueAudioPacket(int camera, const MediaPacket& packet);
// Gives the packet the camera's next sequence number and appends it to the
// camera's queue. The queue has no limit: the camera's connection manager
// empties it on every step of its loop.
bool ThreadData_QueuePacket(int camera, MediaPacket packet);
// The queued packets in queueing order; the queue is left empty.
std::vector<MediaPacket> TakeQueuedPackets(int camera);

// Only the single-camera view reads it.
u8 GetSpareFlag(int camera);
bool SetSpareFlag(int camera, u8 flag);

// A motion push notification is to be sent.
bool SetPushNotificationPending(int camera, u8 pending);
u8 TakePushNotificationPending(int camera);

// The camera's settings changed and its viewers are to be told.
bool SetSettingsChanged(int camera, u8 changed);
u8 TakeSettingsChanged(int camera);

// Motion state of the latest analysed frame.
u8 GetMotionDetected(int camera);
bool SetMotionDetected(int camera, u8 motion);

// Latest router-mapping status of the camera.
bool SetRouterStatusText(int camera, const std::string& text);
std::string TakeRouterStatusText(int camera);

// Where a camera's error text comes from. The network-camera clients report
// a failure of the camera itself: it cannot be reached, refuses the login or
// sends no pictures. The relay connection reports that it cannot work (no
// relay servers are configured) while the camera's pictures still come.
// Both are shown as the camera's error text; only the single-camera view,
// which stops on a failure of the camera, tells them apart.
enum class CameraErrorSource : u8 { kNetworkCamera, kRelay };

struct CameraError {
  std::string text;
  CameraErrorSource source = CameraErrorSource::kNetworkCamera;
};

// Latest error of the camera, with its source. Setting it posts
// ReceivedMJPEGError with the camera index once the text is stored and the
// lock released, so the handler can read the new text.
bool SetCameraErrorText(int camera, const std::string& text,
                        CameraErrorSource source = CameraErrorSource::kNetworkCamera);
std::string GetCameraErrorText(int camera);
// The text and its source, read together.
CameraError GetCameraError(int camera);

// A sound push notification is to be sent.
bool SetSoundNotificationPending(int camera, u8 pending);
u8 TakeSoundNotificationPending(int camera);

// The camera selected in the preferences panel, 0 at start.
int GetSelectedCamera();
bool SetSelectedCamera(int camera);

// Latest status text not tied to one camera (router mapping, public proxy).
void SetGlobalStatusText(const std::string& text);
std::string TakeGlobalStatusText();

// Tells the user interface that the camera's motion settings were changed from
// outside the panel. The other posts of the shared state are those of
// MainThreadPosts.h: PostNoPushNotificationTokens, PostEnableSendPushNotifications,
// PostCheckThreadData and PostReceivedPong.
void ThreadData_PostMotionDetectionSettingsUpdated(int camera);

// Lets tests start the camera's sequence counter near its end.
void ThreadData_SetPacketCounterForTesting(int camera, i32 counter);
