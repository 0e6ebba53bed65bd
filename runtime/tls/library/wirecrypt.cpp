// libwirecrypt.so: the TLS library of this system, over OpenSSL 3. Only the
// ten functions of wirecrypt.h are visible outside this file.
//
// Built with WIRECRYPT_PENDING_DECRYPTED_ONLY, it is the tests' stand-in
// for a library of another kind: nine functions, without
// otsec_pending_takes_socket_bytes, a pending count of the decrypted bytes
// only, and no record read ahead (what it has not decrypted is still on
// the socket).
#include "runtime/tls/library/wirecrypt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// A handshake must end within this time, so that a peer that connects and
// stays silent (or trickles bytes) cannot hold a thread and a socket.
constexpr int kHandshakeDeadlineMs = 10000;
// A read gives up when the peer sends nothing for this long while a TLS
// record is incomplete (or after a record that carried no application
// data), so a readable socket never turns into an unbounded wait.
constexpr int kReadStallMs = 30000;
// A write gives up when the peer takes no byte for this long (it stopped
// reading and the socket's buffers are full), so a peer that never reads
// cannot hold the writing thread either.
constexpr int kWriteStallMs = 30000;

// Test knob: OT_TLS_TEST_DEADLINE_MS, when a positive number, replaces the
// limits above so that tests of them run in a second instead of ten.
int limitMs(int standard) {
  const char* knob = std::getenv("OT_TLS_TEST_DEADLINE_MS");
  if (knob == nullptr || *knob == '\0') return standard;
  char* end = nullptr;
  long value = std::strtol(knob, &end, 10);
  if (*end != '\0' || value <= 0 || value > 3600 * 1000) return standard;
  return static_cast<int>(value);
}

struct Connection {
  SSL* ssl = nullptr;
  int fd = -1;
  // Set after a fatal error; such a connection must not send close_notify.
  bool failed = false;
  // While set, the connection's reads never wait: they take what has come
  // to the socket, and answer "try again" when nothing has.
  bool probing = false;
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Writes bytes to path through a temporary file in the same directory and a
// rename, so readers see the old file or the whole new one. The temporary
// file is made with mode 0600 (mkstemp) and set to mode before the rename.
bool writeFileAtomic(const char* path, const char* bytes, size_t length, mode_t mode) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < length;) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The PEM text a write callback produced into a memory BIO.
template <typename Write>
bool pemToFile(const char* path, mode_t mode, Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return false;
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  if (length <= 0) return false;
  bool ok = writeFileAtomic(path, text, static_cast<size_t>(length), mode);
  OPENSSL_cleanse(text, static_cast<size_t>(length));
  return ok;
}

X509Ptr selfSignedCertificate(EVP_PKEY* key, const char* commonName) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;  // v3

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return nullptr;
  serialBytes[0] = static_cast<unsigned char>((serialBytes[0] & 0x7f) | 0x40);  // positive, 16 octets
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return nullptr;

  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600)) return nullptr;
  if (!X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr)) return nullptr;

  // A common name holds 1 to 64 characters: a longer one (a long host name)
  // is cut at a character boundary, an empty one leaves the name empty.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string common(commonName);
  size_t length = std::min<size_t>(common.size(), 64);
  while (length > 0 && length < common.size() && (common[length] & 0xC0) == 0x80) --length;
  common.resize(length);
  if ((!common.empty() &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1,
                                  0) != 1) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }

  X509V3_CTX extensionContext;
  X509V3_set_ctx_nodb(&extensionContext);
  X509V3_set_ctx(&extensionContext, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &extensionContext,
                                              NID_basic_constraints, "critical,CA:FALSE");
  if (basic == nullptr) return nullptr;
  bool added = X509_add_ext(cert.get(), basic, -1) == 1;
  X509_EXTENSION_free(basic);
  if (!added || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// One receive takes in the record header and body together (and what of the
// next record has come, up to the buffer), instead of two receives per
// record. The buffer stays at its default of one whole record: before each
// record the library moves whatever the buffer holds past it to the front,
// so a buffer of many records would copy each byte many times over.
void readAhead([[maybe_unused]] SSL_CTX* ctx) {
#if !defined(WIRECRYPT_PENDING_DECRYPTED_ONLY)
  SSL_CTX_set_read_ahead(ctx, 1);
#endif
}

// The connection's transport: the socket, read and written as OpenSSL's own
// socket BIO would, except that a probe (otsec_pending) never waits on it. A
// read or write that the socket would block (or that a signal cut) asks to
// be tried again; a receive or send that ran past its stall limit is one of
// those too, which transfer() takes as the failure it is.
int socketRead(BIO* bio, char* out, int count) {
  auto* c = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t got = recv(c->fd, out, static_cast<size_t>(std::max(count, 0)),
                     c->probing ? MSG_DONTWAIT : 0);
  if (got >= 0) return static_cast<int>(got);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
  return -1;
}

int socketWrite(BIO* bio, const char* in, int count) {
  auto* c = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(c->fd, in, static_cast<size_t>(std::max(count, 0)), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return -1;
}

long socketControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // writes are not buffered
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "wirecrypt socket");
    if (m != nullptr && (BIO_meth_set_read(m, socketRead) != 1 ||
                         BIO_meth_set_write(m, socketWrite) != 1 ||
                         BIO_meth_set_ctrl(m, socketControl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

bool setNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// A blocking receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) that moves no byte
// for this long fails with EAGAIN, which transfer() takes as the end. A
// shorter limit the caller set on the socket before stays.
bool setStallLimit(int fd, int option, int limit) {
  timeval set{};
  socklen_t length = sizeof set;
  if (getsockopt(fd, SOL_SOCKET, option, &set, &length) == 0 && (set.tv_sec != 0 || set.tv_usec != 0) &&
      int64_t{set.tv_sec} * 1000 + set.tv_usec / 1000 <= limit) {
    return true;
  }
  timeval stall{limit / 1000, (limit % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, option, &stall, sizeof stall) == 0;
}

bool isIpLiteral(const char* host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Drives the handshake on a non-blocking socket until it ends or the
// deadline passes; the socket is blocking again afterwards, with receive
// calls bounded by the read stall limit and send calls by the write stall
// limit.
Connection* handshake(SSL_CTX* ctx, int fd, const char* host, bool server) {
  if (ctx == nullptr || fd < 0 || socketMethod() == nullptr) return nullptr;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
  if (ssl == nullptr) return nullptr;
  auto* connection = new Connection{ssl, fd};
  BIO* transport = BIO_new(socketMethod());
  bool ok = transport != nullptr;
  if (ok) {
    BIO_set_data(transport, connection);
    BIO_set_init(transport, 1);
    SSL_set_bio(ssl, transport, transport);  // the session owns it now
  }
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    if (ok && host != nullptr && *host != '\0' && !isIpLiteral(host)) {
      ok = SSL_set_tlsext_host_name(ssl, host) == 1;
    }
  }
  ok = ok && setNonBlocking(fd, true);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs(kHandshakeDeadlineMs));
  while (ok) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl);
    if (result == 1) break;
    int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ok = false;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd waiter{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int ready = poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno != EINTR)) ok = false;
  }
  ok = setNonBlocking(fd, false) && ok;

  if (ok) {
    ok = setStallLimit(fd, SO_RCVTIMEO, limitMs(kReadStallMs)) &&
         setStallLimit(fd, SO_SNDTIMEO, limitMs(kWriteStallMs));
  }
  if (!ok) {
    SSL_free(ssl);
    delete connection;
    return nullptr;
  }
  return connection;
}

// One SSL_read_ex or SSL_write_ex on a blocking socket, repeated while a
// signal interrupts it. The bytes moved; 0 at the end of the stream, -1 on
// an error (or a receive or send that ran past its stall limit), after
// which the connection is marked failed.
template <typename Call>
int transfer(Connection* c, const void* buf, int count, Call call) {
  if (c == nullptr || buf == nullptr || count <= 0 || c->failed) return -1;
  for (;;) {
    ERR_clear_error();
    size_t done = 0;
    int result = call(c->ssl, &done);
    if (result == 1) return static_cast<int>(done);
    int error = SSL_get_error(c->ssl, result);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && errno == EINTR) continue;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    c->failed = true;
    return -1;
  }
}

#if !defined(WIRECRYPT_PENDING_DECRYPTED_ONLY)
// For otsec_pending: decrypts the next record when the bytes that have come
// (taken in before, or waiting on the socket) hold it whole, without waiting
// for more. The decrypted count; 0 when only part of a record has come (or
// a record without application data); 1 when a read would end at once (the
// peer's close_notify, the end of the stream, an error), so the caller's
// read comes to see it.
int peekWithoutWaiting(Connection* c) {
  ERR_clear_error();
  unsigned char byte;
  size_t got = 0;
  c->probing = true;
  int result = SSL_peek_ex(c->ssl, &byte, 1, &got);
  c->probing = false;
  int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, result);
  if (result == 1) return std::max(SSL_pending(c->ssl), 1);
  if (error == SSL_ERROR_WANT_READ) return 0;
  if (error != SSL_ERROR_ZERO_RETURN && error != SSL_ERROR_WANT_WRITE) c->failed = true;
  return 1;
}
#endif

}  // namespace

extern "C" {

int otsec_make_self_signed(const char* cert_path, const char* key_path, const char* common_name) {
  if (cert_path == nullptr || key_path == nullptr || common_name == nullptr) return -1;
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return -1;
  X509Ptr cert = selfSignedCertificate(key.get(), common_name);
  if (!cert) return -1;
  // The key first: a certificate on disk always has its key beside it.
  bool ok = pemToFile(key_path, 0600, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  ok = ok && pemToFile(cert_path, 0644,
                       [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; });
  return ok ? 0 : -1;
}

void* otsec_server(const char* cert_path, const char* key_path) {
  if (cert_path == nullptr || key_path == nullptr) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // No tickets: a ticket arriving after the handshake would make the
  // client's socket readable with no application data behind it.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_num_tickets(ctx, 0) == 1 &&
            SSL_CTX_use_certificate_chain_file(ctx, cert_path) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  readAhead(ctx);
  return ctx;
}

void* otsec_client_pinning(void) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Trust comes from the caller's pinned fingerprint, not from a CA.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  readAhead(ctx);
  return ctx;
}

void* otsec_accept(void* server_ctx, int fd) {
  return handshake(static_cast<SSL_CTX*>(server_ctx), fd, nullptr, true);
}

void* otsec_connect(void* client_ctx, int fd, const char* host) {
  return handshake(static_cast<SSL_CTX*>(client_ctx), fd, host, false);
}

int otsec_fingerprint(void* conn, unsigned char out[32]) {
  if (conn == nullptr || out == nullptr) return -1;
  X509* peer = SSL_get0_peer_certificate(static_cast<Connection*>(conn)->ssl);
  unsigned int length = 0;
  if (peer == nullptr || X509_digest(peer, EVP_sha256(), out, &length) != 1 || length != 32) {
    return -1;
  }
  return 0;
}

int otsec_pending(void* conn) {
  auto* c = static_cast<Connection*>(conn);
  if (c == nullptr) return 0;
  int decrypted = SSL_pending(c->ssl);
  if (decrypted > 0) return decrypted;
  if (c->failed) return 1;  // the read fails at once
#if defined(WIRECRYPT_PENDING_DECRYPTED_ONLY)
  return 0;
#else
  // What has come, to read-ahead or to the socket, is readable once it holds
  // a whole record; part of one is not, and a blocking read would wait inside
  // the record for its rest, past the caller's time-out. A peek that never
  // waits tells which, and decrypts a whole record, so the read that follows
  // only copies it out.
  return peekWithoutWaiting(c);
#endif
}

#if !defined(WIRECRYPT_PENDING_DECRYPTED_ONLY)
int otsec_pending_takes_socket_bytes(void) { return 1; }
#endif

int otsec_read(void* conn, void* buf, int count) {
  return transfer(static_cast<Connection*>(conn), buf, count, [&](SSL* ssl, size_t* done) {
    return SSL_read_ex(ssl, buf, static_cast<size_t>(count), done);
  });
}

int otsec_write(void* conn, const void* buf, int count) {
  // Partial writes are off: a write returns once every byte is taken.
  return transfer(static_cast<Connection*>(conn), buf, count, [&](SSL* ssl, size_t* done) {
    return SSL_write_ex(ssl, buf, static_cast<size_t>(count), done);
  });
}

void otsec_close(void* conn) {
  auto* c = static_cast<Connection*>(conn);
  if (c == nullptr) return;
  if (!c->failed && setNonBlocking(c->fd, true)) {
    // One try at close_notify; a peer that does not read cannot hold us.
    ERR_clear_error();
    SSL_shutdown(c->ssl);
    setNonBlocking(c->fd, false);
  }
  SSL_free(c->ssl);
  delete c;
}

}  // extern "C"
