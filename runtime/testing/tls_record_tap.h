// Test helper: holds back the TLS records that one end of a loopback stream
// pair writes, so that a test hands the other end whole records, part of a
// record, or nothing, as a slow or hostile network would. The writer's
// socket descriptor is pointed at a socket pair for the tap's life (the
// connection itself stays open behind it), and put back at the end. One
// thread.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/tls/tls_stream.h"

namespace ot::testing {

// The lengths of the whole TLS records at the start of bytes (a 5-byte
// header: type, version, 16-bit big-endian length; then the body).
inline std::vector<size_t> tlsRecordLengths(std::span<const uint8_t> bytes) {
  std::vector<size_t> lengths;
  for (size_t at = 0; bytes.size() - at >= 5;) {
    size_t length = 5 + (size_t{bytes[at + 3]} << 8 | bytes[at + 4]);
    if (length > bytes.size() - at) break;
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

class TlsRecordTap {
 public:
  explicit TlsRecordTap(const TlsStream& writer)
      : descriptor_(static_cast<int>(streamSocketHandle(writer))) {
    int pair[2];
    if (descriptor_ < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    wire_ = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (wire_ < 0 || dup3(pair[0], descriptor_, O_CLOEXEC) < 0) {
      close(pair[0]);
      close(pair[1]);
      return;
    }
    close(pair[0]);
    held_ = pair[1];
    (void)fcntl(held_, F_SETFL, O_NONBLOCK);
  }
  ~TlsRecordTap() {
    if (held_ >= 0) {
      (void)dup3(wire_, descriptor_, O_CLOEXEC);
      close(held_);
    }
    if (wire_ >= 0) close(wire_);
  }
  TlsRecordTap(const TlsRecordTap&) = delete;
  TlsRecordTap& operator=(const TlsRecordTap&) = delete;

  bool ready() const { return held_ >= 0; }

  // Everything the writer wrote since the last call (its writes have
  // returned, so their bytes are here already).
  std::vector<uint8_t> take() {
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    for (ssize_t n; (n = read(held_, buffer, sizeof buffer)) > 0;) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // Bytes onto the real connection, to the reader, in one write.
  bool forward(std::span<const uint8_t> bytes) {
    return send(wire_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int descriptor_;
  int wire_ = -1;  // the connection, while the writer's descriptor is the tap
  int held_ = -1;  // the tap's end that the writer's bytes arrive at
};

}  // namespace ot::testing
