// What every way of running the program shares: opening the settings, the
// checks made before the cameras start (the preferences window's Start and
// headless mode ask the same questions and give the same alert texts), and
// the work of each camera's worker threads. Keep the camera start wiring
// here, so the window and headless mode cannot drift apart.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/Camera.h"

class RunningCopy;

// A reason not to start, as an alert shows it.
struct StartAlert {
  std::string message;      // the alert's title line
  std::string informative;  // the explanation below it
};

// Says on stderr, as a line of the program's log, why a start does not go
// on: "TaviSource: <message>: <informative>", then detail (when given)
// after a space.
void SayStartAlert(const StartAlert& alert, const std::string& detail = "");

// The port range as typed: each field must hold exactly the decimal digits
// of a number from 1 to 65535 (no sign, blank, leading zero or anything
// else), and the start must not lie above the end. On success the two
// numbers go to *start and *end.
std::optional<StartAlert> CheckPortRangeFields(const std::string& start_text, const std::string& end_text,
                                               int* start, int* end);
// The manual public proxy port as typed, by the same rules; on success the
// number goes to *port.
std::optional<StartAlert> CheckPublicProxyPortField(const std::string& text, int* port);

// No camera can start when the settings cannot take even the first camera's
// record (the file cannot be written: another account's folder, a read-only
// one): the alert names the file and the reason. Nothing when a camera is
// stored.
std::optional<StartAlert> CheckCamerasCanBeStored();

// True iff every stored camera has a non-empty login and a non-empty
// password; *missing (when given) gets the first camera that lacks either.
bool AreAllCameraLoginsAndPasswordsSet(int* missing = nullptr);

// Why camera (one that AreAllCameraLoginsAndPasswordsSet found without
// both) cannot start: a login or password of the wrong kind in the file is
// named with its kind, else the login or password is missing.
std::string DescribeMissingLogin(int camera);

// The desktop views save camera records as they load them, each value in
// the kind that a camera keeps it as, so a value of another kind that a hand
// edit left (a password typed as text, which reads as none) would be written
// over unseen. When one of the cameras that start holds such a value (or is
// no record at all), keeps the settings file's version beside it first, as a
// damaged file is kept ("<file>.corrupt"), and returns the alert that names
// it as headless mode does, then says where that version is. *go_on is false
// when it could not be kept: nothing may then write over the file, and the
// start ends after the alert. Nothing when every value is of its kind.
std::optional<StartAlert> KeepCameraValuesOfOtherKinds(bool* go_on);

// When the settings file holds more cameras than start (16), the line that
// says so; nothing otherwise.
std::optional<std::string> CameraLimitNotice();

// The settings file the program uses: defaults_path, or the usual one when
// it is empty.
std::string ProgramSettingsPath(const std::string& defaults_path);

// Installs the settings file at defaults_path, or the usual one when it is
// empty, and says on stderr which file is used; false after saying why the
// file cannot be used.
bool UseProgramSettings(const std::string& defaults_path);

// Makes copy the one copy of the program that runs on settings_path, before
// the file is opened. Returns nothing when this start goes on; else the exit
// status, after saying why on stderr: a desktop start that found a desktop
// copy had that copy bring its window up (0); any other start beside a
// running copy is refused (1), and so is a start whose lock cannot be kept
// out of other users' reach: that one, when refusal is given, is not said
// here but left in *refusal, as the alert that says why.
std::optional<int> TakeSettingsFile(RunningCopy& copy, const std::string& settings_path,
                                    StartAlert* refusal = nullptr);

// What every interface does when the relay service reports that the
// camera's account has no device to push to: the camera's motion pushes are
// turned off in its settings, and its viewers are told of the change.
void TurnOffCameraPushNotifications(int camera);

// Installs what the engine uses process-wide in the running program (the
// router port mapper), before any camera starts. The environment may name
// the router in place of the one found on the local network:
// TAVI_ROUTER_DESCRIPTION_URL, a gateway's description, and
// TAVI_NATPMP_GATEWAY, a dotted NAT-PMP gateway address (both together; so
// that tests run the program against stand-ins on loopback addresses).
void InstallProgramServices();

// How long the way out of the program waits for camera threads that a
// stop's own deadline left ending (each ends within its own time-outs: a
// router's answer, a name lookup).
constexpr std::chrono::milliseconds kExitThreadWait{20000};

// The way out of every view of the program (headless, window, single-camera
// view), after its cameras were stopped and its settings written: waits up
// to bound for camera threads still ending (saying so when there are any)
// while copy still holds the settings file, so that no later start runs on
// the file beside them and none runs while the process destroys its static
// objects; then gives the file up, says "stopped" and returns status. When
// one still runs after bound, or SIGINT or SIGTERM comes again meanwhile
// (the program blocks both and takes them itself), says so and ends the
// process at once with status, without running destructors (the lock goes
// with the process); so too, without waiting, when a relay name lookup
// still runs once the cameras' threads have ended.
int FinishProgram(RunningCopy& copy, int status, std::chrono::milliseconds bound = kExitThreadWait);

// The signals that stop the program, SIGINT and SIGTERM: every view blocks
// them in all its threads and takes them itself.
sigset_t StopSignals();
// "SIGINT" or "SIGTERM" for those signals; nullptr for any other number.
const char* StopSignalName(int signal);

// The work of each camera's two worker threads in the running program.
CameraThreadBodies ProgramCameraThreadBodies();
