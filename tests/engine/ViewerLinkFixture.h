// Camera 0's connection manager on real loopback sockets and the fake clock,
// with the messaging test viewer at the other end of an accepted link. The
// frame store, settings and motion events are those of FramesFixture.
#pragma once

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "net/SocketApi.h"
#include "platform/VideoFrame.h"
#include "tests/engine/FramesFixture.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/MessagingViewer.h"
#include "tests/support/TestPictures.h"

class ViewerLinkFixture : public FramesFixture {
 protected:
  using Bytes = TestViewer::Bytes;
  using Reply = MessagingViewer::Reply;
  static constexpr const char* kLogin = "owner@example.com";
  static constexpr const char* kPassword = "correct horse";

  ViewerLinkFixture() { SetForcedLocalIp(htonl(INADDR_LOOPBACK)); }
  ~ViewerLinkFixture() override {
    manager.reset();
    SetForcedLocalIp(std::nullopt);
  }

  // Camera 0 with the account (and any change), then its manager.
  void StartCamera(const std::function<void(CameraSettings&)>& change = {}) {
    SaveCamera(0, [&](CameraSettings& settings) {
      settings.Login = kLogin;
      settings.Password = kPassword;
      settings.Description = "Porch";
      if (change) change(settings);
    });
    manager = std::make_unique<MacConnectionManager>(0);
  }

  // The relay announces the viewer; the viewer is told where the link's
  // socket is.
  void AcceptViewer() {
    ASSERT_TRUE(viewer.Open());
    manager->AcceptConnection(Host(viewer.LocalAddress(), viewer.LocalAddress(), 1), Host(), nullptr, nullptr);
    ASSERT_FALSE(manager->v_connection.empty());
    viewer.SetCamera(LoopbackAddress(Link()->p_socket->GetLocalPort()));
  }

  // The newest viewer connection, or null once it has been closed and
  // removed.
  MacConnection* Link() const {
    return manager->v_connection.empty() ? nullptr : static_cast<MacConnection*>(manager->v_connection.back());
  }

  void Step(long ms = 20) {
    m_clock.AdvanceMs(ms);
    manager->Process();
    viewer.Step();
  }
  bool RunUntil(const std::function<bool()>& done, int max_steps = 300) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  // Accepts the viewer and opens the link; the camera information that the
  // link's opening brings is taken into *info when asked for.
  void Connect(std::optional<Reply>* info = nullptr) {
    AcceptViewer();
    ASSERT_TRUE(RunUntil([&] { return Link() != nullptr && Link()->IsConnectedNow() && viewer.IsConnected(); }));
    std::vector<Reply> replies;
    ASSERT_TRUE(RunUntil([&] {
      for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
      return !replies.empty();
    }));
    if (info != nullptr) *info = replies.front();
  }

  // Agrees a key of type and proves the account.
  void KeyAndAuthenticate(u8 type = 2) {
    viewer.OfferKey(type, 77);
    ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }));
    viewer.Authenticate();
    ASSERT_TRUE(RunUntil([&] { return Link()->IsAuthenticated(); }));
  }

  // Sends a request and collects what comes back within a fixed number of
  // steps (enough for a picture of some kilobytes on loopback).
  std::vector<Reply> Exchange(const Bytes& request, bool plain = false, int steps = 60) {
    if (plain) {
      viewer.SendPlain(request);
    } else {
      viewer.Request(request);
    }
    return Collect(steps);
  }
  // Runs until a reply comes (at most steps) and returns every reply.
  std::vector<Reply> Collect(int steps = 60) {
    return viewer.CollectReplies([this] { Step(); }, steps);
  }

  // A 640 x 480 captured frame as camera 0's picture.
  static void StorePicture() {
    const VideoFrame frame(MakeTexturedImage(640, 480, 3));
    ProcessFrame(0, &frame, nullptr);
  }

  static std::pair<i32, i32> JpegSize(const Bytes& jpeg) {
    i32 width = 0;
    i32 height = 0;
    if (!ReadJpegSize(jpeg.data(), jpeg.size(), &width, &height)) return {-1, -1};
    const Image image = DecodeJpeg(jpeg.data(), jpeg.size());
    if (!image.IsValid() || image.Width() != width || image.Height() != height) return {-2, -2};
    return {width, height};
  }

  // A viewer that has never connected, at the same address as before.
  void ResetViewer() { m_viewer.emplace(kLogin, kPassword); }

  std::unique_ptr<MacConnectionManager> manager;

 private:
  std::optional<MessagingViewer> m_viewer{std::in_place, kLogin, kPassword};

 protected:
  MessagingViewer& viewer = *m_viewer;
};
