// Arbitrary viewer messages into a viewer connection in each state of its
// gate: no key (encryption left to the viewer, forced, or forbidden), a key
// agreed but the account not proven, and a proven account. The first byte
// picks the state; the rest is a run of messages, each handed over plain,
// as the contents of an encrypted wrapper, or wrapped and encrypted by a
// genuine viewer key. Nothing may read outside a message, recurse, or fail
// to reach the end of the run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSources.h"
#include "engine/FrameStore.h"
#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "engine/MotionEvents.h"
#include "foundation/ByteBuffer.h"
#include "foundation/CameraSettings.h"
#include "foundation/ConnectionCrypto.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/SocketApi.h"
#include "platform/RandomSource.h"
#include "platform/SettingsStore.h"
#include "platform/VideoFrame.h"

namespace {

// Sockets that open and bind but never carry anything: the connection's
// replies stay queued and are dropped with it.
class QuietNetwork final : public SocketApi {
 public:
  int OpenDatagram() override { return m_next_fd++; }
  int Bind(int, u16 port) override {
    m_port = port != 0 ? port : 40000;
    return 0;
  }
  int GetLocalAddress(int, sockaddr_in* out) override {
    *out = Address(0x7F000001, m_port).GetSockAddr();
    return 0;
  }
  void CloseDescriptor(int) override {}
  int Wait(int, bool, int, SocketEvents*) override { return 0; }
  i64 SendTo(int, const void*, u32 length, const sockaddr_in&) override { return length; }
  i64 Receive(int, void*, u32, sockaddr_in*, u32*) override { return -11; }
  int TakeError(int) override { return 0; }
  std::vector<InterfaceEntry> ListInterfaces() override { return {}; }
  bool Resolve(const char*, u32*) override { return false; }

 private:
  int m_next_fd = 100;
  u16 m_port = 0;
};

// The connection with its cipher in reach, so the fuzzer can be the viewer.
class FuzzLink final : public MacConnection {
 public:
  using MacConnection::MacConnection;
  ByteBuffer CameraKey() const { return m_crypto.GetPublicKey(); }
};

constexpr char kLogin[] = "owner@example.com";
constexpr char kPassword[] = "secret";

struct World {
  World() {
    SetRandomForTesting(&random);
    SetSocketApiForTesting(&network);
    SetCurrentSettingsStore(SettingsStore::InMemory());
    char folder[] = "/tmp/tavi-viewer-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    events = folder;
    SaveCamera(0);
    InitThreadData();
    InitFrameStore();
    const VideoFrame frame(Image::Allocate(64, 48));
    ProcessFrame(0, &frame, nullptr);
    manager = std::make_unique<MacConnectionManager>(0);
  }
  ~World() {
    manager.reset();
    RemoveDirectoryRecursive(events);
  }
  void SaveCamera(int encryption) {
    CameraSettings camera(-1);
    camera.Login = kLogin;
    camera.Password = kPassword;
    camera.MotionEventsFolder = events;
    camera.DetectMotion = false;
    camera.Encryption = encryption;
    if (!camera.Save(0)) std::abort();
  }
  SequenceRandom random{131, 7, 1};
  QuietNetwork network;
  std::string events;
  std::unique_ptr<MacConnectionManager> manager;
};

ByteBuffer Message(u8 type, const ByteBuffer& payload) {
  ByteBuffer out;
  out.Append(&type, 1);
  const u8 length[4] = {static_cast<u8>(payload.Size() >> 24), static_cast<u8>(payload.Size() >> 16),
                        static_cast<u8>(payload.Size() >> 8), static_cast<u8>(payload.Size())};
  out.Append(length, 4);
  out.Append(payload);
  return out;
}

// Opens the link as a viewer does: its SYN with the account proof, its ACK.
void OpenLink(FuzzLink& link, MacConnectionManager& manager) {
  const Address viewer(0x7F000001, 50000);
  const Host peer(viewer.GetSockAddr(), viewer.GetSockAddr(), 1);
  link.Accept(peer, nullptr, nullptr);
  u8 syn[21] = {ClientConnection::OP_SYN};
  manager.m_alt_account_hash.Read(syn + 1, 20, 0);
  link.OnReceive(peer, syn, sizeof(syn), manager.m_common_socket);
  const u8 ack[1] = {ClientConnection::OP_ACK};
  link.OnReceive(peer, ack, sizeof(ack), manager.m_common_socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  const u8 state = data[0] % 5;
  // 0: no key, encryption as the viewer likes; 1: forced; 2: forbidden;
  // 3: keyed, account not proven; 4: keyed and proven.
  world.SaveCamera(state == 1 ? 1 : state == 2 ? -1 : 0);
  MacConnectionManager& manager = *world.manager;
  USocket* socket = manager.m_common_socket;
  {
    FuzzLink link(socket, &manager, nullptr);
    OpenLink(link, manager);
    ConnectionCrypto viewer;
    if (state >= 3) {
      viewer.SetEncryptionType(data[0] / 5 % 3);
      const u8 type = viewer.GetEncryptionType();
      const ByteBuffer length_and_key = Message(type, viewer.GetPublicKey());  // type, length, key
      ByteBuffer key_message;
      const u8 op = OP_PUBLIC_KEY;
      key_message.Append(&op, 1);
      key_message.Append(length_and_key);
      link.HandleMessage(key_message, false);
      if (!link.IsKeyAgreed() || !viewer.Agree(link.CameraKey())) std::abort();
      if (state == 4) {
        const std::string proof = std::string(kLogin) + kPassword + kPassword + kLogin;
        u8 digest[20];
        ComputeSha1(digest, proof.data(), static_cast<u32>(proof.size()));
        link.HandleMessage(Message(OP_AUTHENTICATE, viewer.Encrypt(ByteBuffer(digest, 20))), false);
        if (!link.IsAuthenticated()) std::abort();
      }
    }

    // The run: [how][length, 2 bytes][bytes]... how: 0 plain, 1 as the
    // contents of a wrapper, 2 wrapped with the viewer's key.
    size_t at = 1;
    for (int count = 0; count < 32 && at + 3 <= size; ++count) {
      const u8 how = data[at] % 3;
      const size_t length = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
      const ByteBuffer message(data + at + 3, static_cast<u32>(length));
      at += 3 + length;
      if (how == 1) {
        link.HandleMessage(message, true);
      } else if (how == 2 && viewer.IsReady()) {
        link.HandleMessage(Message(OP_ENCRYPTED_MESSAGE, viewer.Encrypt(message)), false);
      } else {
        link.OnMessage(message);
      }
      if (link.IsClosed()) break;
    }
    link.Process();
    socket->RemoveConnection(&link);
  }
  return 0;
}
