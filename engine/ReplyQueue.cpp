#include "engine/ReplyQueue.h"

#include <utility>

bool ReplyQueue::Push(Reply reply) {
  auto replaced = m_replies.end();
  if (reply.kind != 0) {
    for (auto it = m_replies.begin(); it != m_replies.end(); ++it) {
      if (it->kind == reply.kind) {
        replaced = it;
        break;
      }
    }
  }
  const bool replacing = replaced != m_replies.end();
  const u64 bytes = m_bytes - (replacing ? replaced->message.Size() : 0) + reply.message.Size();
  const size_t count = m_replies.size() + (replacing ? 0 : 1);
  // A reply that would wait alone is always taken, whatever its size (the
  // link's own message limit bounds it): the bounds are on replies piling up
  // behind one another, and refusing it would close a link that is keeping up.
  if (count > 1 && (bytes > m_max_bytes || count > m_max_replies)) return false;
  if (replacing) m_replies.erase(replaced);
  m_replies.push_back(std::move(reply));
  m_bytes = bytes;
  return true;
}

ReplyQueue::Reply ReplyQueue::Pop() {
  Reply reply = std::move(m_replies.front());
  m_replies.pop_front();
  m_bytes -= reply.message.Size();
  return reply;
}

void ReplyQueue::Seal(const std::function<ByteBuffer(const ByteBuffer&)>& seal) {
  for (auto it = m_replies.begin(); it != m_replies.end();) {
    if (!it->encrypt) {
      ++it;
      continue;
    }
    m_bytes -= it->message.Size();
    it->message = seal(it->message);
    it->encrypt = false;
    it->kind = 0;
    if (it->message.Size() == 0) {
      it = m_replies.erase(it);
      continue;
    }
    m_bytes += it->message.Size();
    ++it;
  }
}

void ReplyQueue::Clear() {
  m_replies.clear();
  m_bytes = 0;
}
