// ReplyQueue: the replies of one viewer link that wait for their carrier (the
// reliable message layer, or the proxy link) to take the next one. A viewer
// that asks faster than its link carries must not make the camera hold
// replies without end, so the queue is bounded: pictures and the camera's
// information are pulled and a viewer that asks again wants the newest, so
// such a reply takes the place of a waiting one of its kind; every other
// reply is kept, in order, and one that would take the queue past its bounds
// is refused (the link is then closed). Replies to be encrypted wait in
// plain: the link's cipher chains each message onto the one before, so a
// reply may pass the encryptor only once nothing can drop it any more.
#pragma once

#include <deque>
#include <functional>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

class ReplyQueue {
 public:
  struct Reply {
    ByteBuffer message;
    // Non-zero: a newer reply of the same kind replaces this one while it
    // waits. 0: kept.
    u8 kind = 0;
    // Still to be encrypted when it goes out.
    bool encrypt = false;
  };

  ReplyQueue(u64 max_bytes, size_t max_replies) : m_max_bytes(max_bytes), m_max_replies(max_replies) {}

  // Queues reply at the back; a waiting reply of the same non-zero kind is
  // dropped first, so the replies still leave in the order they were made.
  // False, with nothing changed, when the queue would then hold more than
  // its bounds allow; a reply that would wait alone is always taken.
  bool Push(Reply reply);
  bool Empty() const { return m_replies.empty(); }
  // Takes the oldest reply; the queue must not be empty.
  Reply Pop();
  // Encrypts every reply still to be encrypted, oldest first, through seal.
  // Each becomes final and is never replaced; one that seal leaves empty is
  // dropped.
  void Seal(const std::function<ByteBuffer(const ByteBuffer&)>& seal);
  void Clear();

  size_t Count() const { return m_replies.size(); }
  u64 Bytes() const { return m_bytes; }

 private:
  u64 m_max_bytes;
  size_t m_max_replies;
  std::deque<Reply> m_replies;
  u64 m_bytes = 0;
};
