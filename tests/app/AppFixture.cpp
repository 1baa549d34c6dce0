/*
 * Sets up the application tests: one offscreen QApplication for the whole run, and FakeDialogs,
 * which records each dialog call and answers with preset fields instead of showing anything. It
 * also builds test devices, solid frames, JPEGs and stale sockets. PanelTest resets the per-camera
 * globals before each test, can install a settings store whose writes fail on demand, and launches
 * the app delegate with the fakes passed through ViewEnvironment.
 */
#include "tests/app/AppFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTextDocument>
#include <QCoreApplication>
#include <QWidget>

#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"

namespace {

// One QApplication for the whole test program, on the offscreen platform so
// that no test opens a real window.
class QtEnvironment final : public ::testing::Environment {
 public:
  // The platform is read when QApplication is constructed, so the variable must be set before it.
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    m_application = std::make_unique<QApplication>(m_argc, m_argv);
    // Without this, a test that closes its last window would make the application quit.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { m_application.reset(); }

 private:
  // QApplication keeps references to argc and argv, so they are members that live as long as it
  // does.
  int m_argc = 1;
  char m_name[16] = "tavi_app_tests";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_application;
};

// Registered during static initialization, before any test runs; gtest takes ownership of the
// environment.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::string U(const QString& text) { return text.toStdString(); }

}  // namespace

void FakeDialogs::Alert(const QString& message, const QString& informative) {
  alerts.push_back({U(message), U(informative)});
}

// Fails the test unless the two buttons carry exactly these titles, then records the notice and
// icon and returns the preset answer.
bool FakeDialogs::AskTwoWay(const QString& message, const QString& informative, const QString& first,
                            const QString& second, const QString& icon_path) {
  EXPECT_EQ(U(first), "OK");
  EXPECT_EQ(U(second), "Remind Me Next Time");
  notices.push_back({U(message), U(informative)});
  notice_icon = U(icon_path);
  return notice_answer_first;
}

void FakeDialogs::Inform(const QString& title, const QString& message) { informs.push_back({U(title), U(message)}); }

std::optional<QString> FakeDialogs::ChooseFolder(const QString& start) {
  folder_starts.push_back(start);
  return folder_answer;
}

void FakeDialogs::OpenUrl(const QUrl& url) { opened_urls.push_back(U(url.toString())); }

void FakeDialogs::OpenFolder(const QString& path) { opened_folders.push_back(U(path)); }

void FakeDialogs::BringToFront(QWidget* window) {
  ++brought_to_front;
  window->show();
}

std::vector<CaptureDeviceInfo> TestDevices() {
  return {{"video-a", "Front Camera", CaptureMediaType::kVideo},
          {"video-b", "Desk Camera", CaptureMediaType::kVideo},
          {"audio-a", "Built-in Microphone", CaptureMediaType::kAudio},
          {"audio-b", "Headset", CaptureMediaType::kAudio}};
}

// Fills all 800 x 480 pixels, four bytes each and the X byte zero, then wraps the whole buffer as
// the clean rectangle.
VideoFrame SolidFrame(u8 blue, u8 green, u8 red) {
  Image buffer = Image::Allocate(800, 480, PixelOrder::kBGRX);
  u8* pixels = buffer.MutablePixels();
  for (size_t i = 0; i < static_cast<size_t>(800) * 480 * 4; i += 4) {
    pixels[i] = blue;
    pixels[i + 1] = green;
    pixels[i + 2] = red;
    pixels[i + 3] = 0;
  }
  return VideoFrame(buffer);
}

// Encodes in memory through Qt's JPEG writer and copies the bytes out.
ByteBuffer JpegOf(int width, int height, Qt::GlobalColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "JPEG");
  ByteBuffer jpeg;
  jpeg.Set(reinterpret_cast<const u8*>(bytes.constData()), static_cast<u32>(bytes.size()));
  return jpeg;
}

void ProcessQtEvents() {
  // Repeated passes also run events posted by the handlers of earlier ones.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Binds and closes without unlinking, so a socket file with no listener is left at path. A path
// that leaves no room for the terminating NUL returns false.
bool LeaveStaleSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// Rich text, whether set explicitly or detected under AutoText, is turned into the plain text a
// user sees.
std::string ShownText(const QLabel& label) {
  const bool rich =
      label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
  if (!rich) return U(label.text());
  QTextDocument document;
  document.setHtml(label.text());
  return U(document.toPlainText());
}

// Sets every camera's flags to known values and takes any leftover status texts, so no state
// carries over from an earlier test.
PanelTest::PanelTest() {
  for (int camera = 0; camera < kMaxCameras; ++camera) {
    SetSettingsChanged(camera, 0);
    SetKillThread(camera, 1);
    TakeRouterStatusText(camera);
  }
  TakeGlobalStatusText();
  SetSelectedCamera(0);
}

PanelTest::~PanelTest() {
  // Posts are cleared before the app is destroyed.
  SetMainThreadPosts(nullptr);
  m_app.reset();
  SetSelectedCamera(0);
}

void PanelTest::StoreCamera(u32 index, const std::function<void(CameraSettings&)>& change) {
  CameraSettings camera(-1);
  camera.Login = "owner@example.com";
  camera.Password = "correct horse";
  camera.Description = "Camera " + std::to_string(index);
  camera.Type = 1;
  camera.MJPEGURL = "127.0.0.1:9/video";
  if (change) change(camera);
  // ASSERT_TRUE stops only this function on failure, not the calling test.
  ASSERT_TRUE(camera.Save(index));
}

// Later writes fail with the fixed message once the returned flag is set true. Successful writes
// copy their text into written when it is given. The three setters run while writes still succeed.
std::shared_ptr<bool> PanelTest::UseStoreThatCanFail(std::shared_ptr<std::string> written) {
  auto fail = std::make_shared<bool>(false);
  SetCurrentSettingsStore(SettingsStore::WritingThrough([fail, written](const std::string& text, std::string* error) {
    if (*fail) {
      *error = "No space left on device";
      return false;
    }
    if (written) *written = text;
    return true;
  }));
  EXPECT_TRUE(SetAutoConfigRouter(false));
  EXPECT_TRUE(SetPublicProxyEnabled(false));
  EXPECT_TRUE(SetPublicProxyAutoConfigRouter(false));
  return fail;
}

// adjust may replace any of the fakes. Assigning m_app destroys any delegate launched earlier.
void PanelTest::Launch(bool status_item, const std::function<void(ViewEnvironment&)>& adjust) {
  ViewEnvironment environment;
  environment.dialogs = &dialogs;
  environment.list_devices = [] { return TestDevices(); };
  environment.timers = &timers;
  environment.has_status_item = status_item;
  if (adjust) adjust(environment);
  m_app = std::make_unique<TaviSourceAppDelegate>(environment);
  m_app->applicationDidFinishLaunching();
}
