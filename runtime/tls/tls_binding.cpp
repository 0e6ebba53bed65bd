#include "runtime/tls/tls_binding.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "runtime/base/base64.h"
#include "runtime/base/environment.h"
#include "runtime/base/files.h"
#include "runtime/base/hex.h"
#include "runtime/base/host_facts.h"
#include "runtime/base/sha256.h"
#include "runtime/base/trim_blanks.h"
#include "runtime/tls/library/wirecrypt.h"

namespace ot {
namespace {

// The ten exports, looked up in this order.
struct Exports {
  decltype(&otsec_make_self_signed) makeSelfSigned = nullptr;
  decltype(&otsec_server) server = nullptr;
  decltype(&otsec_client_pinning) clientPinning = nullptr;
  decltype(&otsec_accept) accept = nullptr;
  decltype(&otsec_connect) connect = nullptr;
  decltype(&otsec_fingerprint) fingerprint = nullptr;
  decltype(&otsec_pending) pending = nullptr;
  decltype(&otsec_read) read = nullptr;
  decltype(&otsec_write) write = nullptr;
  decltype(&otsec_close) close = nullptr;
};

// Whether the library's pending count takes in the socket's bytes
// (otsec_pending_takes_socket_bytes, an optional export); set with exports.
bool pendingTakesSocketBytes = false;

enum LoadState : int { kNotTried = 0, kLoaded = 1, kFailed = 2, kLoading = 3 };

std::atomic<int> loadState{kNotTried};
void* library = nullptr;  // written once by the loading thread, before kLoaded
Exports exports;          // likewise

std::mutex clientContextLock;
std::atomic<void*> clientContext{nullptr};  // made under clientContextLock

template <typename Function>
bool bind(Function& slot, const char* name) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

bool load() {
  std::signal(SIGPIPE, SIG_IGN);
  auto candidates = tlsLibraryCandidates(environmentVariable("OT_TLS_LIB"), executablePath(),
                                         [](const std::string& path) { return filesExists(path); });
  for (const std::string& candidate : candidates) {
    library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
  }
  if (library == nullptr) return false;
  auto takes = reinterpret_cast<decltype(&otsec_pending_takes_socket_bytes)>(
      dlsym(library, "otsec_pending_takes_socket_bytes"));
  pendingTakesSocketBytes = takes != nullptr && takes() == 1;
  // A library that lacks an export stays loaded and is not used.
  return bind(exports.makeSelfSigned, "otsec_make_self_signed") &&
         bind(exports.server, "otsec_server") &&
         bind(exports.clientPinning, "otsec_client_pinning") &&
         bind(exports.accept, "otsec_accept") && bind(exports.connect, "otsec_connect") &&
         bind(exports.fingerprint, "otsec_fingerprint") && bind(exports.pending, "otsec_pending") &&
         bind(exports.read, "otsec_read") && bind(exports.write, "otsec_write") &&
         bind(exports.close, "otsec_close");
}

void* clientContextOnce() {
  if (void* ready = clientContext.load(std::memory_order_acquire)) return ready;
  std::lock_guard<std::mutex> guard(clientContextLock);
  void* context = clientContext.load(std::memory_order_relaxed);
  if (context == nullptr) {
    context = exports.clientPinning();
    clientContext.store(context, std::memory_order_release);
  }
  return context;
}

}  // namespace

std::vector<std::string> tlsLibraryCandidates(
    std::string_view overridePath, const std::optional<std::string>& executable,
    const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> candidates;
  if (!overridePath.empty()) candidates.emplace_back(overridePath);
  if (executable && !executable->empty()) {
    size_t cut = executable->find_last_of("/\\");
    if (cut != std::string::npos) {
      std::string beside = executable->substr(0, cut + 1) + kTlsLibraryName;
      if (exists(beside)) candidates.push_back(beside);
    }
  }
  candidates.push_back(std::string("/opt/otk/3p/tls/linux64/") + kTlsLibraryName);
  candidates.push_back(std::string("/opt/3p/tls/linux64/") + kTlsLibraryName);
  candidates.emplace_back(kTlsLibraryName);
  return candidates;
}

bool tlsAvailable() {
  int expected = kNotTried;
  if (loadState.compare_exchange_strong(expected, kLoading, std::memory_order_acq_rel)) {
    int outcome = load() ? kLoaded : kFailed;
    loadState.store(outcome, std::memory_order_release);
    return outcome == kLoaded;
  }
  while (loadState.load(std::memory_order_acquire) == kLoading)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return loadState.load(std::memory_order_acquire) == kLoaded;
}

bool makeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                               const std::string& commonName) {
  return tlsAvailable() &&
         exports.makeSelfSigned(certPath.c_str(), keyPath.c_str(), commonName.c_str()) == 0;
}

TlsServerContext* makeTlsServer(const std::string& certPath, const std::string& keyPath) {
  if (!tlsAvailable()) return nullptr;
  return static_cast<TlsServerContext*>(exports.server(certPath.c_str(), keyPath.c_str()));
}

TlsSession* tlsAcceptSession(TlsServerContext* server, int socketHandle) {
  if (server == nullptr || !tlsAvailable()) return nullptr;
  return static_cast<TlsSession*>(exports.accept(server, socketHandle));
}

TlsSession* tlsConnectSession(int socketHandle, const std::string& host) {
  if (!tlsAvailable()) return nullptr;
  void* context = clientContextOnce();
  if (context == nullptr) return nullptr;
  return static_cast<TlsSession*>(exports.connect(context, socketHandle, host.c_str()));
}

std::string peerFingerprint(TlsSession* session) {
  if (session == nullptr || !tlsAvailable()) return "";
  unsigned char print[32];
  if (exports.fingerprint(session, print) != 0) return "";
  return hexLower(print, sizeof print);
}

std::string certificateFingerprint(std::string_view path) {
  auto text = filesReadText(path);
  if (!text) return "";
  std::string body;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && !line.starts_with("-----")) body.append(line);
  }
  auto der = base64Decode(body);
  if (!der || der->empty()) return "";
  Sha256Digest digest = sha256(der->data(), der->size());
  return hexLower(digest.data(), digest.size());
}

int tlsSessionPending(TlsSession* session) { return exports.pending(session); }

bool tlsPendingTakesSocketBytes() { return pendingTakesSocketBytes; }

int tlsSessionRead(TlsSession* session, void* buffer, int count) {
  return exports.read(session, buffer, count);
}

int tlsSessionWrite(TlsSession* session, const void* bytes, int count) {
  return exports.write(session, bytes, count);
}

void tlsSessionClose(TlsSession* session) { exports.close(session); }

}  // namespace ot
