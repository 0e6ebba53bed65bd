#include "runtime/tls/tls_stream.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cassert>

#include "runtime/base/clock.h"
#include "runtime/tls/tls_record_wait.h"

namespace ot {

// The largest count handed to the library in one call: its counts are
// 32-bit signed, payloads go up to 2^32-1 bytes.
static constexpr uint32_t kLibraryCountMax = 1u << 30;

// Marks a read or write in progress; in debug builds, asserts that no other
// read or write of the same stream runs at the same time.
class StreamUse {
 public:
  explicit StreamUse(TlsStream& stream) : stream_(stream) {
    [[maybe_unused]] int before = stream_.inside_.fetch_add(1, std::memory_order_acq_rel);
    assert(before == 0 && "a TlsStream is read and written at the same time");
  }
  ~StreamUse() { stream_.inside_.fetch_sub(1, std::memory_order_acq_rel); }
  StreamUse(const StreamUse&) = delete;
  StreamUse& operator=(const StreamUse&) = delete;

 private:
  TlsStream& stream_;
};

TlsStream::~TlsStream() {
  if (session_ != nullptr) tlsSessionClose(session_);
}

bool streamIsOpen(const TlsStream& stream) {
  return stream.socket_ != nullptr && stream.socket_->isOpen();
}

bool tlsConnect(TlsStream& stream, const std::string& host) {
  if (!streamIsOpen(stream)) return false;
  stream.session_ = tlsConnectSession(stream.socket_->handle(), host);
  if (stream.session_ == nullptr) closeStream(stream);
  return stream.session_ != nullptr;
}

bool tlsAccept(TlsStream& stream, TlsServerContext* server) {
  if (!streamIsOpen(stream)) return false;
  stream.session_ = tlsAcceptSession(server, stream.socket_->handle());
  if (stream.session_ == nullptr) closeStream(stream);
  return stream.session_ != nullptr;
}

bool streamWriteAll(TlsStream& stream, const void* bytes, uint32_t count) {
  if (stream.session_ == nullptr || !streamIsOpen(stream)) return false;
  StreamUse use(stream);
  const auto* at = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    int piece = static_cast<int>(std::min(count - done, kLibraryCountMax));
    if (tlsSessionWrite(stream.session_, at + done, piece) != piece) {
      closeStream(stream);
      return false;
    }
    done += static_cast<uint32_t>(piece);
  }
  return true;
}

// A library that leaves the socket's bytes to its read may find part of a
// record there, which a readable socket does not rule out, and wait inside
// it for the rest. Its read starts only once the socket holds the next
// record whole (waitForWholeRecord); a wait that runs out first leaves the
// stream open, nothing of the record taken. What that cannot see (a record
// the library reads on past, such as one with no data for the caller, or a
// socket that wakes short of its mark) is held by the receive time-out:
// for one read it is what is left of the caller's wait (at least 1 ms),
// and the one it had (the library's stall limit) is put back after. A
// receive that runs out fails the read, and the stream ends with it.
class ReceiveBound {
 public:
  // endsMicros: when the caller's wait ends (monotonic), or 0 for none.
  ReceiveBound(int handle, int64_t endsMicros) : handle_(handle) {
    if (endsMicros == 0 || tlsPendingTakesSocketBytes()) return;
    socklen_t length = sizeof had_;
    if (getsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &had_, &length) != 0) {
      holds_ = false;
      return;
    }
    const int64_t left = std::max<int64_t>(endsMicros - monotonicMicros(), 1000);
    const int64_t hadMicros = int64_t{had_.tv_sec} * 1000000 + had_.tv_usec;
    if (hadMicros != 0 && hadMicros <= left) return;
    const timeval bound{static_cast<time_t>(left / 1000000),
                        static_cast<suseconds_t>(left % 1000000)};
    holds_ = set_ = setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
  }
  ~ReceiveBound() {
    if (set_) (void)setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &had_, sizeof had_);
  }
  ReceiveBound(const ReceiveBound&) = delete;
  ReceiveBound& operator=(const ReceiveBound&) = delete;

  // False when the bound could not be set: the read must not be made.
  bool holds() const { return holds_; }

 private:
  int handle_;
  timeval had_{};
  bool set_ = false;
  bool holds_ = true;
};

// False when the caller's wait (ending at endsMicros, 0 for none) ran out
// before the socket held the record the library's read would start.
static bool wholeRecordCame(TlsStream& stream, int64_t endsMicros) {
  if (endsMicros == 0 || tlsPendingTakesSocketBytes() || tlsSessionPending(stream.session()) >= 1) {
    return true;
  }
  return waitForWholeRecord(static_cast<int>(streamSocketHandle(stream)), endsMicros);
}

// One read of the library, bounded as above; below 1 as the library's.
static int boundedRead(TlsStream& stream, uint8_t* at, int count, int64_t endsMicros) {
  ReceiveBound bound(static_cast<int>(streamSocketHandle(stream)), endsMicros);
  if (!bound.holds()) return -1;
  return tlsSessionRead(stream.session(), at, count);
}

// Each wait takes timeoutMs, or with a deadline (not 0) what is left of it.
bool readExact(TlsStream& stream, void* buffer, uint32_t count, int32_t timeoutMs,
               int64_t deadlineMicros) {
  if (stream.session_ == nullptr || !streamIsOpen(stream)) return false;
  StreamUse use(stream);
  auto* at = static_cast<uint8_t*>(buffer);
  for (uint32_t done = 0; done < count;) {
    int64_t waitEnds = deadlineMicros;
    if (deadlineMicros == 0 && timeoutMs >= 0) {
      waitEnds = monotonicMicros() + int64_t{timeoutMs} * 1000;
    }
    const int32_t waitMs = deadlineMicros != 0 ? millisecondsBefore(deadlineMicros) : timeoutMs;
    if (!streamWaitReadable(stream, waitMs) || !wholeRecordCame(stream, waitEnds)) return false;
    int piece = static_cast<int>(std::min(count - done, kLibraryCountMax));
    int got = boundedRead(stream, at + done, piece, waitEnds);
    if (got < 1) {
      closeStream(stream);
      return false;
    }
    done += static_cast<uint32_t>(got);
  }
  return true;
}

bool streamReadExact(TlsStream& stream, void* buffer, uint32_t count, int32_t timeoutMs) {
  return readExact(stream, buffer, count, timeoutMs, 0);
}

bool streamReadExactBefore(TlsStream& stream, void* buffer, uint32_t count,
                           int64_t deadlineMicros) {
  // A deadline of exactly 0 would read as none; it has passed in any case.
  return readExact(stream, buffer, count, 0, deadlineMicros == 0 ? -1 : deadlineMicros);
}

int64_t streamSocketHandle(const TlsStream& stream) {
  return streamIsOpen(stream) ? stream.socket_->handle() : -1;
}

bool streamWaitReadable(TlsStream& stream, int32_t timeoutMs) {
  if (!streamIsOpen(stream)) return true;
  if (stream.session_ == nullptr) return waitReadable(*stream.socket_, timeoutMs);
  if (tlsSessionPending(stream.session_) >= 1) return true;
  // A library that leaves the socket's bytes to its read is taken at the
  // socket's word.
  if (!tlsPendingTakesSocketBytes()) return waitReadable(*stream.socket_, timeoutMs);
  // With no time-out the count above has taken in all the socket held: a
  // poll of it now would only ask again what that count just answered.
  if (timeoutMs == 0) return false;
  // The library of runtime/tls/library/ takes in what came to the socket
  // with each pending count, without waiting, and counts whole records only.
  // A readable socket may hold only part of a record, inside which a read
  // would wait for the rest past the time-out; and bytes the socket shows
  // after a count that found no whole record came after it, a byte of a
  // trickled record as much as a whole one. So the socket's readability is
  // never taken as the stream's: only the count, asked again each time the
  // socket turns readable, until the time-out.
  const int64_t deadline = timeoutMs > 0 ? monotonicMicros() + int64_t{timeoutMs} * 1000 : 0;
  for (int32_t waitMs = timeoutMs;;) {
    if (!waitReadable(*stream.socket_, waitMs)) return false;
    if (tlsSessionPending(stream.session_) >= 1) return true;
    if (timeoutMs > 0) waitMs = millisecondsBefore(deadline);
  }
}

void closeStream(TlsStream& stream) {
  if (stream.session_ != nullptr) {
    tlsSessionClose(stream.session_);
    stream.session_ = nullptr;
  }
  if (stream.socket_ != nullptr) closeSocket(*stream.socket_);
}

}  // namespace ot
