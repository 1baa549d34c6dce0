// One viewer asking for live 427 x 320 frames as fast as it can, over
// loopback through the real link: the camera's connection manager on a
// thread of its own, looping as the connection thread does, and a viewer
// link that sends each request once the previous picture has arrived. Each
// figure is paired with GetFrameJPEG alone in the same run:
// - a new captured picture before every request (every JPEG is encoded
//   afresh), against GetFrameJPEG of a new picture;
// - the same picture every time (the JPEG comes from the cache), against
//   GetFrameJPEG from the cache.
// A third pair does the same behind an AES-256 key and proof of the account.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "foundation/CameraSettings.h"
#include "foundation/ConnectionCrypto.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/ClientConnection.h"
#include "net/ConnectionManager.h"
#include "net/SocketApi.h"
#include "net/USocket.h"
#include "platform/SettingsStore.h"
#include "platform/VideoFrame.h"
#include "tests/support/ManagerSocket.h"

namespace {

constexpr char kLogin[] = "owner@example.com";
constexpr char kPassword[] = "correct horse";

ByteBuffer Digest(const std::string& text) {
  u8 digest[20];
  ComputeSha1(digest, text.data(), static_cast<u32>(text.size()));
  return ByteBuffer(digest, 20);
}

// A captured 640 x 480 picture whose contents move with seed.
void StorePicture(u32 seed) {
  auto pixels = std::make_shared<std::vector<u8>>(640 * 480 * 4);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      u8* p = &(*pixels)[(static_cast<size_t>(y) * 640 + x) * 4];
      p[0] = static_cast<u8>(x + y + seed);
      p[1] = static_cast<u8>(x * 3 - y + seed * 7);
      p[2] = static_cast<u8>((x ^ y) * 5);
      p[3] = 255;
    }
  }
  const VideoFrame frame(Image::Wrap(pixels->data(), 640, 480, 640 * 4, pixels));
  ProcessFrame(0, &frame, nullptr);
}

void SetUpCamera() {
  SetCurrentSettingsStore(SettingsStore::InMemory());
  SetForcedLocalIp(inet_addr("127.0.0.1"));
  CameraSettings settings(-1);
  settings.Login = kLogin;
  settings.Password = kPassword;
  settings.MotionEventsFolder = "/tmp";
  settings.DetectMotion = false;  // only the viewer's side is measured
  settings.Save(0);
  InitThreadData();
}

// The viewer's end: a peer link that connects to the camera, can agree a key
// and prove the account, and counts the live frames that arrive.
class ViewerLink final : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;
  void RequestServerConnect(USocket*, const Host&, i32) override {}
  void OnOutgoingConnectResult(bool) override {}
  void OnConnectResult(bool) override {}
  void OnClosing() override {}
  void OnRawMessage(ByteBuffer) override {}
  void OnMessage(ByteBuffer message) override {
    if (message.Size() > 5 && message.Data()[0] == OP_ENCRYPTED_MESSAGE && m_crypto.IsReady()) {
      message = m_crypto.Decrypt(ByteBuffer(message.Data() + 5, message.Size() - 5));
    }
    if (message.Size() == 0) return;
    if (message.Data()[0] == OP_PUBLIC_KEY && message.Size() > 6) {
      keyed = m_crypto.Agree(ByteBuffer(message.Data() + 6, message.Size() - 6));
    } else if (message.Data()[0] == OP_LIVE_FRAME) {
      ++frames;
      bytes += message.Size() - 5;
    }
  }
  void Send(const ByteBuffer& plain, bool wrap) {
    if (!wrap) {
      SendMessage(plain);
      return;
    }
    SendMessage(Wrap(OP_ENCRYPTED_MESSAGE, m_crypto.Encrypt(plain)));
  }
  void OfferKey() {
    m_crypto.SetEncryptionType(ConnectionCrypto::kTypeAes256);
    const ByteBuffer key = m_crypto.GetPublicKey();
    ByteBuffer offer = Wrap(ConnectionCrypto::kTypeAes256, key);
    const u8 op = OP_PUBLIC_KEY;
    ByteBuffer message(&op, 1);
    message.Append(offer);
    SendMessage(message);
  }
  void Authenticate() {
    const ByteBuffer digest = Digest(std::string(kLogin) + kPassword + kPassword + kLogin);
    SendMessage(Wrap(OP_AUTHENTICATE, m_crypto.Encrypt(digest)));
  }
  static ByteBuffer Wrap(u8 type, const ByteBuffer& payload) {
    ByteBuffer out(&type, 1);
    const u8 length[4] = {static_cast<u8>(payload.Size() >> 24), static_cast<u8>(payload.Size() >> 16),
                          static_cast<u8>(payload.Size() >> 8), static_cast<u8>(payload.Size())};
    out.Append(length, 4);
    out.Append(payload);
    return out;
  }

  bool keyed = false;
  u64 frames = 0;
  u64 bytes = 0;
};

class ViewerEnd final : public ConnectionManager {
 public:
  ViewerEnd() : socket(this) {
    m_account_key = Digest(std::string(kLogin) + kPassword);
    m_alt_account_hash = Digest(std::string(kPassword) + kLogin);
    socket.Create(0);
    m_common_socket = &socket;
    link = new ViewerLink(&socket, this);
    v_connection.push_back(link);
  }
  ~ViewerEnd() override { CloseAll(); }
  void ConnectToHost(const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  void AcceptConnection(const Host&, const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  USocket* CreateZipperSocket() override { return nullptr; }
  Host Self() const {
    return Host(socket.GetLocalAddress().GetSockAddr(), socket.GetLocalAddress().GetSockAddr(), 255);
  }

  ManagerSocket socket;
  ViewerLink* link = nullptr;
};

// The camera's manager on its own thread, looping as the connection thread
// does, with the viewer accepted as the relay would announce it.
class CameraSide {
 public:
  explicit CameraSide(const Host& viewer) {
    m_thread = std::thread([this, viewer] {
      MacConnectionManager manager(0);
      manager.AcceptConnection(viewer, Host(), nullptr, nullptr);
      m_port.store(manager.GetCommonSocket()->GetLocalPort());
      while (!m_stop.load()) {
        if (manager.Process() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      manager.CloseAll();
    });
  }
  ~CameraSide() {
    m_stop.store(true);
    m_thread.join();
  }
  u16 WaitForPort() {
    for (int i = 0; i < 10000 && m_port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_port.load();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<u16> m_port{0};
  std::thread m_thread;
};

// Steps the viewer until done or about ten seconds of steps have passed.
template <typename Done>
bool StepUntil(ViewerEnd& viewer, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    viewer.Process();
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

void RunLiveFrames(benchmark::State& state, bool new_picture, bool encrypted) {
  SetUpCamera();
  StorePicture(0);
  ViewerEnd viewer;
  // The camera gives a porter viewer the camera's common socket.
  const Host announced(viewer.socket.GetLocalAddress().GetSockAddr(), viewer.socket.GetLocalAddress().GetSockAddr(),
                       255);
  {
    CameraSide camera(announced);
    const u16 port = camera.WaitForPort();
    const Address camera_address(0x7F000001, port);
    viewer.link->Connect(Host(camera_address.GetSockAddr(), camera_address.GetSockAddr(), 255));
    ViewerLink& link = *viewer.link;
    if (port == 0 || !StepUntil(viewer, [&] { return link.IsConnectedNow(); })) {
      state.SkipWithError("the link did not come up");
      return;
    }
    if (encrypted) {
      link.OfferKey();
      if (!StepUntil(viewer, [&] { return link.keyed; })) {
        state.SkipWithError("no key agreed");
        return;
      }
      link.Authenticate();
    }
    const u8 request_bytes[11] = {OP_LIVE_FRAME_REQUEST, 0, 0, 0, 0, 0x01, 0xAB, 0, 0, 0x01, 0x40};  // 427 x 320
    const ByteBuffer request(request_bytes, sizeof(request_bytes));
    u32 seed = 1;
    for (auto _ : state) {
      if (new_picture) {
        state.PauseTiming();
        StorePicture(seed++);
        state.ResumeTiming();
      }
      const u64 before = link.frames;
      link.Send(request, encrypted);
      if (!StepUntil(viewer, [&] { return link.frames != before; })) {
        state.SkipWithError("a frame did not arrive");
        break;
      }
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(link.frames), benchmark::Counter::kIsRate);
    state.counters["jpeg_bytes"] = link.frames != 0 ? static_cast<double>(link.bytes / link.frames) : 0;
  }
  SetForcedLocalIp(std::nullopt);
}

void RunFrameStoreAlone(benchmark::State& state, bool new_picture) {
  SetUpCamera();
  StorePicture(0);
  u32 seed = 1;
  for (auto _ : state) {
    if (new_picture) {
      state.PauseTiming();
      StorePicture(seed++);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(GetFrameJPEG(0, 427, 320));
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

void BM_ViewerLiveFrames_NewPicture_OverLink(benchmark::State& state) { RunLiveFrames(state, true, false); }
BENCHMARK(BM_ViewerLiveFrames_NewPicture_OverLink)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_ViewerLiveFrames_NewPicture_GetFrameJPEGAlone(benchmark::State& state) { RunFrameStoreAlone(state, true); }
BENCHMARK(BM_ViewerLiveFrames_NewPicture_GetFrameJPEGAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ViewerLiveFrames_Cached_OverLink(benchmark::State& state) { RunLiveFrames(state, false, false); }
BENCHMARK(BM_ViewerLiveFrames_Cached_OverLink)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_ViewerLiveFrames_Cached_GetFrameJPEGAlone(benchmark::State& state) { RunFrameStoreAlone(state, false); }
BENCHMARK(BM_ViewerLiveFrames_Cached_GetFrameJPEGAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ViewerLiveFrames_NewPicture_OverLinkAes256(benchmark::State& state) { RunLiveFrames(state, true, true); }
BENCHMARK(BM_ViewerLiveFrames_NewPicture_OverLinkAes256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
