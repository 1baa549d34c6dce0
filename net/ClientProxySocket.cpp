/*
 * Runs one TCP link through a proxy. Connect stores the proxy and token, a successful OnConnect
 * queues the key-and-token frame, and an ESTABLISHED frame marks the link paired and reports
 * success to the owner. From then on, data and out-of-band frame bodies go to the owner as
 * messages and raw messages, and other frame types are skipped. Process polls and carries out a
 * close that ScheduleClose asked for.
 */
#include "net/ClientProxySocket.h"

#include "foundation/Utilities.h"
#include "net/ClientConnection.h"
#include "net/NetLog.h"
#include "platform/Clock.h"

void ClientProxySocket::Reset() {
  TSocket::Reset();
  // An all-zero close time means no close is scheduled, which is why Process checks both fields.
  m_close_time = timeval{};
  m_established = 0;
}

int ClientProxySocket::Connect(const ProxyInfo& proxy, const ByteBuffer& token) {
  m_proxy = proxy;
  m_token = token;
  return TSocket::Connect(proxy.m_address);
}

i32 ClientProxySocket::Process() {
  const i32 result = Poll();
  if (result == -1) return -1;
  if (m_close_time.tv_sec != 0 || m_close_time.tv_usec != 0) {
    const timeval now = Now();
    // Only whole seconds are compared: a close scheduled at tv_sec 100 happens at the first
    // Process whose tv_sec is 106 or more.
    if (now.tv_sec - m_close_time.tv_sec >= kScheduledCloseSeconds) {
      Log("ClientProxySocket closed after 5 seconds", 1);
      Close();
      return -1;
    }
  }
  return result;
}

void ClientProxySocket::ScheduleClose() { m_close_time = Now(); }

void ClientProxySocket::SendData(const ByteBuffer& message) { QueueSend(MakeFrame(FRAME_DATA, message)); }

void ClientProxySocket::SendOOB(const ByteBuffer& message) { QueueOOB(MakeFrame(FRAME_OOB, message)); }

void ClientProxySocket::SendToken() {
  NetLog(1, "ClientProxySocket sending token %s and key %s to server %s", ToHexString(m_token).c_str(),
         ToHexString(m_proxy.m_key).c_str(), m_proxy.m_address.ToString().c_str());
  // The body is the proxy's key bytes followed by the token bytes, both as stored by Connect.
  ByteBuffer body = m_proxy.m_key;
  body.Append(m_token);
  QueueSend(MakeFrame(FRAME_KEY_TOKEN, body));
}

void ClientProxySocket::OnConnect(i32 result) {
  NetLog(1, "ProxySocket::OnConnect(%d)", result);
  // A failed connect closes at once, and since m_established is still 0, OnClose does not call the
  // owner.
  if (result != 0) {
    Close();
    return;
  }
  SendToken();
}

void ClientProxySocket::OnHeader() {
  ClearReading();
  switch (GetCurrentHeader().type) {
    case FRAME_DATA:
    case FRAME_OOB:
      ReadBody();
      return;
    case FRAME_ESTABLISHED:
      m_established = 1;
      if (p_owner != nullptr) p_owner->OnConnectResult(true);
      // The frame has no body; one that carries some has it read past, so
      // the next frame is read from its true start.
      if (IsOpen()) SkipBody();
      return;
    default:
      SkipBody();
      return;
  }
}

void ClientProxySocket::OnMessage() {
  ClearReading();
  const u8 type = GetCurrentHeader().type;
  // The body is taken even when there is no owner, and is then dropped.
  ByteBuffer body = TakeBody();
  if (p_owner == nullptr) return;
  if (type == FRAME_DATA) {
    p_owner->OnMessage(std::move(body));
  } else if (type == FRAME_OOB) {
    p_owner->OnRawMessage(std::move(body));
  }
}

void ClientProxySocket::OnClose() {
  // Only a link the proxy has paired reports its loss to the owner, before the base close runs.
  if (m_established && p_owner != nullptr) p_owner->OnClosing();
  TSocket::OnClose();
}
