// TlsStream: a TCP Socket paired with one TLS session of the TLS library;
// every daemon-protocol byte passes through one.
//
// No lock: one thread at a time reads a stream and one thread at a time
// writes it, never both at once (the library's sessions are not safe for a
// simultaneous read and write; debug builds assert it). closeStream must not
// run while another thread is inside a read or write of the same stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/net/socket.h"
#include "runtime/tls/tls_binding.h"

namespace ot {

class TlsStream {
 public:
  // A stream on a connected or accepted socket, with no session yet.
  explicit TlsStream(SocketRef socket) : socket_(std::move(socket)) {}
  // Owners call closeStream first; a session still held here is ended so it
  // does not leak. The socket reference is dropped (the Socket closes when it
  // was the last one).
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  TlsSession* session() const { return session_; }  // null before a handshake and after close
  std::string describe() const { return "<Object>"; }

 private:
  friend bool tlsConnect(TlsStream&, const std::string&);
  friend bool tlsAccept(TlsStream&, TlsServerContext*);
  friend bool streamIsOpen(const TlsStream&);
  friend bool streamWriteAll(TlsStream&, const void*, uint32_t);
  friend bool readExact(TlsStream&, void*, uint32_t, int32_t, int64_t);
  friend int64_t streamSocketHandle(const TlsStream&);
  friend bool streamWaitReadable(TlsStream&, int32_t);
  friend void closeStream(TlsStream&);
  friend class StreamUse;

  SocketRef socket_;
  TlsSession* session_ = nullptr;
  std::atomic<int> inside_{0};  // reads and writes in progress (debug check)
};

// True while the stream has a socket and it is open.
bool streamIsOpen(const TlsStream& stream);

// The client or server handshake on the stream's socket; on success the
// stream holds the session. A stream that is not open gives false; a failed
// handshake closes the stream.
bool tlsConnect(TlsStream& stream, const std::string& host);
bool tlsAccept(TlsStream& stream, TlsServerContext* server);

// True when every byte was written (0 bytes: true without a call). A short
// or failed write closes the stream. Counts beyond the library's 32-bit
// signed count go as several writes.
bool streamWriteAll(TlsStream& stream, const void* bytes, uint32_t count);

// True when exactly count bytes were read. Before each read of the library
// it waits for readability up to timeoutMs (-1: no limit); a wait that runs
// out gives false and leaves the stream open (bytes read so far stay in the
// buffer, counted nowhere). End of stream or a read error closes it. With a
// library whose pending count leaves the socket's bytes to its read
// (tlsPendingTakesSocketBytes false), a readable socket may hold only part
// of a record: each read of the library then also waits, within the
// time-out, until the socket holds the record whole (running out leaves the
// stream open, as above); its receives are bounded by what is left of the
// wait, and one that runs out inside a record closes the stream.
bool streamReadExact(TlsStream& stream, void* buffer, uint32_t count, int32_t timeoutMs);

// The same with one deadline for the whole read (monotonic microseconds,
// runtime/base/clock.h): each wait is bounded by what is left of it, so a
// peer that trickles its bytes cannot stretch the read past it. A deadline
// that has passed gives false, the stream left open, unless the bytes are
// there already.
bool streamReadExactBefore(TlsStream& stream, void* buffer, uint32_t count, int64_t deadlineMicros);

// The socket handle while the stream is open, else -1.
int64_t streamSocketHandle(const TlsStream& stream);

// True when a read would not block or would fail at once: a closed stream,
// decrypted bytes inside the session, or, within the time-out (0: no wait,
// -1: no limit), bytes on the socket that complete a record (before the
// handshake: any bytes). Part of a record is not readable.
bool streamWaitReadable(TlsStream& stream, int32_t timeoutMs);

// Ends the session (when there is one) and closes the socket; once closed,
// further calls do nothing.
void closeStream(TlsStream& stream);

}  // namespace ot
