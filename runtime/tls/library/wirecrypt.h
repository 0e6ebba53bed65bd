// The ten functions that libwirecrypt.so exports: the TLS library that the
// runtime opens at run time (runtime/tls/tls_binding.h) and never links.
//
// Connections are opaque handles. One thread at a time may use a connection;
// contexts may be shared by every thread once made.
#pragma once

#if defined(OTSEC_BUILDING_LIBRARY)
#define OTSEC_EXPORT __attribute__((visibility("default")))
#else
#define OTSEC_EXPORT
#endif

extern "C" {

// Writes a new self-signed certificate (EC P-256, SHA-256, CA:FALSE, ten
// years) and its unencrypted PKCS#8 key as PEM files; the key file has mode
// 0600. Each file appears whole or not at all. 0 on success.
OTSEC_EXPORT int otsec_make_self_signed(const char* cert_path, const char* key_path,
                                        const char* common_name);

// A TLS 1.3 server context for the pair written above; it issues no session
// tickets. NULL when the files do not load or do not match.
OTSEC_EXPORT void* otsec_server(const char* cert_path, const char* key_path);

// A TLS 1.3 client context that checks no certificate: the caller compares
// the peer's fingerprint with its pinned value. NULL on failure.
OTSEC_EXPORT void* otsec_client_pinning(void);

// Run the whole handshake on a connected, blocking socket within the
// handshake deadline; the socket stays the caller's. NULL on failure.
OTSEC_EXPORT void* otsec_accept(void* server_ctx, int fd);
OTSEC_EXPORT void* otsec_connect(void* client_ctx, int fd, const char* host);

// SHA-256 of the peer certificate's DER bytes. 0 on success.
OTSEC_EXPORT int otsec_fingerprint(void* conn, unsigned char out[32]);

// Decrypted bytes a read would return without waiting on the socket. It
// takes in what has come without waiting; bytes count only once a record is
// whole, never part of one. 1 also when a read would end at once
// (close_notify, the end of the stream, an error).
OTSEC_EXPORT int otsec_pending(void* conn);

// 1: otsec_pending takes in what has come to the socket, as above, so bytes
// the socket shows after it found no whole record came later and may be
// only part of one. Optional: a library without it leaves the socket's bytes
// to its read, and its socket's readability stands.
OTSEC_EXPORT int otsec_pending_takes_socket_bytes(void);

// At least 1 and at most count bytes; waits on the socket when nothing is
// buffered. Below 1: end of stream or error (also a peer that stalls inside
// a record for longer than the read stall limit).
OTSEC_EXPORT int otsec_read(void* conn, void* buf, int count);

// All count bytes, or a failure (anything but count; also a peer that takes
// no byte for longer than the write stall limit).
OTSEC_EXPORT int otsec_write(void* conn, const void* buf, int count);

// Sends close_notify once without waiting for the peer's, then frees the
// connection. The socket stays open; the caller closes it.
OTSEC_EXPORT void otsec_close(void* conn);

}  // extern "C"
