// ClientProxySocket: a viewer link carried over TCP through a proxy, for a
// viewer that cannot be reached over UDP. It connects to a proxy that the
// relay servers named (or to a public proxy), presents the proxy's key and
// the pairing token, waits until the proxy has paired it with the viewer's
// own connection, and then carries data and out-of-band frames for its
// owner, the viewer's peer connection.
#pragma once

#include <sys/time.h>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/ProxyInfo.h"
#include "net/TSocket.h"

class ClientConnection;

class ClientProxySocket : public TSocket {
 public:
  // A close scheduled by ScheduleClose happens once this many whole seconds
  // have passed.
  static constexpr long kScheduledCloseSeconds = 6;

  ClientProxySocket() = default;
  ~ClientProxySocket() override = default;

  // The connection that gets this link's outcome, messages and loss; not
  // owned. It must not delete this socket from inside those calls (closing
  // it is fine).
  void SetOwner(ClientConnection* owner) { p_owner = owner; }
  ClientConnection* GetOwner() const { return p_owner; }

  void Reset() override;
  // Keeps copies of the proxy and the token and starts connecting to the
  // proxy. Call Create(0) first. The connect's result (0 or -EINPROGRESS
  // normally, else -errno).
  int Connect(const ProxyInfo& proxy, const ByteBuffer& token);
  // One step: polls; closes the link once a scheduled close is due. -1 when
  // the socket is closed, else the poll's result.
  i32 Process();
  // Closes the link kScheduledCloseSeconds whole seconds from now, whatever
  // it carries meanwhile (its owner's UDP link took over).
  void ScheduleClose();
  // The proxy has paired the link; only then does the owner send.
  bool IsEstablished() const { return m_established != 0; }
  // Queues one message as a data frame.
  void SendData(const ByteBuffer& message);
  // Queues one message as a droppable out-of-band frame.
  void SendOOB(const ByteBuffer& message);
  u8 GetProxyFlag() const { return m_proxy.m_private; }
  const ProxyInfo& GetProxy() const { return m_proxy; }

  // Queues the key-and-token frame: the proxy's key, then the token.
  void SendToken();

  void OnClose() override;
  void OnAccept() override {}
  void OnConnect(i32 result) override;
  void OnHeader() override;
  void OnMessage() override;

 private:
  ClientConnection* p_owner = nullptr;
  timeval m_close_time{};
  u8 m_established = 0;
  ProxyInfo m_proxy;
  ByteBuffer m_token;
};
