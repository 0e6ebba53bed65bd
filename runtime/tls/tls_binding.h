// The binding of the TLS library (libwirecrypt.so, runtime/tls/library/),
// opened at run time and never linked, and certificate fingerprints.
//
// Callable from any thread. The binding is loaded once per process under an
// atomic load state (concurrent first callers wait for the one that loads);
// the one client context is made under its own lock and then shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// Handles of the library, never defined here: a server context and a TLS
// connection (a session) of the library.
struct TlsServerContext;
struct TlsSession;

inline constexpr const char* kTlsLibraryName = "libwirecrypt.so";

// The places the library is loaded from, in order: OT_TLS_LIB when it is not
// empty; beside the executable (its path cut after the last "/" or "\") when
// the path has a separator and the file exists there; two fixed
// installation paths; then the bare name for the system's own search
// (LD_LIBRARY_PATH, RUNPATH, the loader cache). The first that loads is used.
std::vector<std::string> tlsLibraryCandidates(
    std::string_view overridePath, const std::optional<std::string>& executable,
    const std::function<bool(const std::string&)>& exists);

// True when the library is loaded and all ten exports are bound; the first
// call loads it (and sets SIGPIPE to be ignored). A failed load, including a
// library that lacks an export, is final for the process.
bool tlsAvailable();

// Writes a new self-signed certificate and its private key (mode 0600) as
// PEM files; true when the library is available and succeeded.
bool makeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                               const std::string& commonName);

// A server context loaded from the pair, or null. Kept for the process.
TlsServerContext* makeTlsServer(const std::string& certPath, const std::string& keyPath);

// A session after a whole handshake on the connected, blocking socket, or
// null (no context, no library, or the handshake failed or ran past its
// deadline). The socket stays the caller's.
TlsSession* tlsAcceptSession(TlsServerContext* server, int socketHandle);
// Through the process's one client context, made on first use (a failure is
// tried again on the next call). It checks no certificate: the caller
// compares peerFingerprint with its pinned value.
TlsSession* tlsConnectSession(int socketHandle, const std::string& host);

// 64 lowercase hexadecimal digits of the peer certificate's SHA-256
// fingerprint; "" for a null session or when the library gives none.
std::string peerFingerprint(TlsSession* session);

// 64 lowercase hexadecimal digits of the SHA-256 of a PEM certificate file's
// DER bytes (its Base64 lines, marker lines left out, decoded strictly); ""
// when the file cannot be read or its body is not Base64 or is empty.
std::string certificateFingerprint(std::string_view path);

// The session's operations for TlsStream (tls_stream.h); each needs a
// session, which exists only when the library is bound.
int tlsSessionPending(TlsSession* session);
// True when the bound library's pending count takes in what came to the
// socket (whole records only); false for one that leaves it to its read.
bool tlsPendingTakesSocketBytes();
int tlsSessionRead(TlsSession* session, void* buffer, int count);
int tlsSessionWrite(TlsSession* session, const void* bytes, int count);
void tlsSessionClose(TlsSession* session);

}  // namespace ot
