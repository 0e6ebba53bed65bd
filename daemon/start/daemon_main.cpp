#include "daemon/start/daemon_main.h"

#include <memory>
#include <optional>

#include "daemon/door/accept_loop.h"
#include "daemon/start/certificate_home.h"
#include "daemon/start/daemon_options.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/nimby_window.h"
#include "daemon/stores/megabytes.h"
#include "daemon/stores/slice_cache.h"
#include "par/remote_discovery.h"
#include "protocol/catalogue.h"
#include "protocol/handshake.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"
#include "runtime/base/print.h"
#include "runtime/base/thread.h"
#include "runtime/mdns/mdns_responder.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_binding.h"

namespace ot {

namespace {

// Sizes the process's slice cache: -cache when above 0, else half the first
// GPU's device memory (1024 MB when it does not tell).
void sizeSliceCache(int64_t optionMegabytes, ParWorker& firstGpu) {
  uint64_t total = 0;
  uint64_t free = 0;
  firstGpu.deviceMemory(total, free);
  const int64_t megabytes = sliceCacheMegabytes(optionMegabytes, total);
  sliceCache().setCapacity(bytesFromMegabytes(megabytes));
  logInfoFormat("otd: slice cache %lld MB", static_cast<long long>(megabytes));
}

// The advertiser runs on a thread of its own for the life of the process.
void startAdvertising(const DaemonOptions& options) {
  auto* responder = new MdnsResponder(options.port, options.pool, std::string(kProtocolVersion));
  std::optional<Thread> thread = startThread([responder] { runMdnsResponder(*responder); });
  if (!thread) return;
  threadDetach(*thread);
  const bool pooled = !options.pool.empty();
  printFormat("otd: advertising _otd._tcp%s%s\n", pooled ? " in pool " : "",
              pooled ? options.pool.c_str() : "");
}

}  // namespace

int daemonMain(std::span<const std::string> arguments, const DaemonRuntime& runtime) {
  runtime.warmUpGpu();
  const ParsedOptions parsed = parseDaemonOptions(arguments);
  if (parsed.outcome == ParsedOptions::kUsage) {
    printFormat("%.*s", static_cast<int>(kDaemonUsage.size()), kDaemonUsage.data());
    return 0;
  }
  if (parsed.outcome == ParsedOptions::kBadNimby) {
    printFormat("otd: -nimby wants hh:mm-hh:mm, not '%s'\n", parsed.badNimby.c_str());
    return 1;
  }
  const DaemonOptions& options = parsed.options;

  switchRemoteDiscoveryOff();  // before the worker set is first built
  auto gpus = std::make_shared<const GpuWorkers>(runtime.gpuWorkers());
  if (gpus->empty()) {
    printFormat("otd: no GPU here to serve\n");
    return 1;
  }
  const std::string name = gpus->front()->name();
  sizeSliceCache(options.cacheMegabytes, *gpus->front());

  if (!tlsAvailable()) {
    printFormat(
        "otd: no TLS library: install the toolchain's libraries, or name the library file "
        "(%s) in OT_TLS_LIB\n",
        kTlsLibraryName);
    return 1;
  }
  const std::optional<CertificateHome> home =
      certificateHome(environmentVariable("OTD_HOME"), homeDirectory());
  if (!home) {
    printFormat("otd: no home directory for the certificate: set OTD_HOME\n");
    return 1;
  }
  makeCertificateHome(*home);
  switch (ensureCertificate(*home)) {
    case CertificateOutcome::kCannotWrite:
      printFormat("otd: cannot write a certificate under %s\n", home->directory.c_str());
      return 1;
    case CertificateOutcome::kMade:
      printFormat("otd: made a certificate under %s\n", home->directory.c_str());
      break;
    case CertificateOutcome::kPresent:
      break;
  }
  TlsServerContext* server = makeTlsServer(home->certPath(), home->keyPath());
  if (server == nullptr) {
    printFormat("otd: the certificate under %s does not load; remove it and a new one is made\n",
                home->directory.c_str());
    return 1;
  }
  DaemonState& state = initDaemonState(server);
  state.nimby = options.nimby;
  // Tests make the kernel-source store small (OTD_TEST_SOURCE_STORE_MB).
  if (const std::string storeMb = environmentVariable("OTD_TEST_SOURCE_STORE_MB"); !storeMb.empty()) {
    state.sourceStore.setByteBudget(
        static_cast<uint64_t>(bytesFromMegabytes(megabytesFromDigits(storeMb))));
  }
  const std::string fingerprint = certificateFingerprint(home->certPath());

  SocketRef listener = listenSocket(options.port);
  if (!listener) {
    const std::optional<SocketError> error = takeSocketError();
    printFormat("otd: %s\n", error ? error->errorMessage().c_str() : "cannot listen on the port");
    return 1;
  }
  const char* suffix = !options.nimby.nimbySet ? ""
                       : inNimbyWindow(state)  ? " (nimby now)"
                                               : " (nimby window set)";
  printFormat("otd: serving %s on port %u, certificate %s%s\n", name.c_str(),
              unsigned{options.port}, fingerprint.c_str(), suffix);
  if (poolSecret().empty()) {
    logWarning(
        "otd: OT_PAR_SECRET is empty (or longer than 4095 bytes): any program that reaches this "
        "port may use the GPUs");
  }
  if (options.advertise) startAdvertising(options);

  AcceptLoop loop(state, gpus, name);
  loop.run(*listener);
  return 1;  // the listener never closes
}

}  // namespace ot
