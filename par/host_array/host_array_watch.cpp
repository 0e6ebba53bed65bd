#include "par/host_array/host_array_watch.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_regions.h"

#if !defined(__x86_64__)
#error "the write watch reads the x86-64 page-fault error code"
#endif

namespace ot {
namespace {

constexpr greg_t kPageFaultWrite = 2;  // bit 1 of the page-fault error code

// Set once, under the region-table lock, before the handler is installed.
bool handlerInstalled = false;
struct sigaction previousAction;

// Under the region-table lock: counts every arming and every trip, so a
// fault can tell whether anything changed since the same fault last came.
uint64_t watchGeneration = 0;

std::atomic<uint64_t> tripCount{0};

// The last fault this thread retried without an armed watch to lift.
struct RetriedFault {
  uintptr_t address;
  uint64_t generation;
};
__attribute__((tls_model("initial-exec"))) thread_local RetriedFault lastRetried{0, 0};

bool setProtection(const RegionEntry& entry, int protection) {
  uintptr_t length = (entry.end - entry.start + kLargeArrayUnit - 1) & ~uintptr_t{kLargeArrayUnit - 1};
  return mprotect(reinterpret_cast<void*>(entry.start), length, protection) == 0;
}

// Under the region-table lock. Whether the faulting instruction may run
// again: only for a write inside a registered array. A write to an armed
// array lifts its watch (one trip for the whole array). A write to one that
// is not armed either raced the thread that lifted the watch (the pages are
// read-write by now) or met pages made read-only some other way: it is
// retried once with the pages made read-write, and the same fault again
// with nothing changed in between is not ours, so it is passed on rather
// than retried forever. Every other fault is passed on.
bool letWriteThrough(uintptr_t address, bool write) {
  RegionEntry* entry = regionContaining(address);
  if (entry == nullptr || !write) return false;
  if (entry->flags & kRegionWatched) {
    entry->flags &= ~kRegionWatched;
    ++watchGeneration;
    tripCount.fetch_add(1, std::memory_order_relaxed);
    return setProtection(*entry, PROT_READ | PROT_WRITE);
  }
  if (lastRetried.address == address && lastRetried.generation == watchGeneration) return false;
  lastRetried = RetriedFault{address, watchGeneration};
  return setProtection(*entry, PROT_READ | PROT_WRITE);
}

// Hands a fault that is not ours to the handler that came before. When that
// was the default action (or "ignore", which a fault cannot have), it is put
// back and the signal raised again: it arrives once this handler returns, so
// the process ends by SIGSEGV as if no handler had been there.
void passOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = previousAction;
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent by a process, not a fault
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGSEGV, &fallback, nullptr);
    raise(SIGSEGV);
    return;
  }
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
}

// The process-wide fault handler. Async-signal-safe: it takes only the spin
// lock, reads the table and calls mprotect.
void arrayFaultHandler(int signal, siginfo_t* info, void* context) {
  int savedErrno = errno;
  bool retry = false;
  if (info->si_code == SEGV_ACCERR) {
    auto* machine = static_cast<ucontext_t*>(context);
    bool write = (machine->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) != 0;
    RegionTableLock lock;
    retry = letWriteThrough(reinterpret_cast<uintptr_t>(info->si_addr), write);
  }
  errno = savedErrno;
  if (!retry) passOn(signal, info, context);
}

// Under the region-table lock. The previous action is read before ours goes
// in, so a fault on another thread never finds it unset.
void installFaultHandlerOnce() {
  if (handlerInstalled) return;
  handlerInstalled = true;
  sigaction(SIGSEGV, nullptr, &previousAction);
  struct sigaction ours = {};
  ours.sa_sigaction = arrayFaultHandler;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;  // the alternate stack when there is one
  sigemptyset(&ours.sa_mask);
  sigaction(SIGSEGV, &ours, nullptr);
}

// Under the region-table lock.
void disarm(RegionEntry& entry) {
  if (!(entry.flags & kRegionWatched)) return;
  entry.flags &= ~kRegionWatched;
  setProtection(entry, PROT_READ | PROT_WRITE);
}

}  // namespace

bool watchWrites(void* array) {
  RegionTableLock lock;
  RegionEntry* entry = regionStartingAt(reinterpret_cast<uintptr_t>(array));
  if (entry == nullptr) return false;
  installFaultHandlerOnce();
  if (!setProtection(*entry, PROT_READ)) return false;
  entry->flags |= kRegionWatched;
  ++watchGeneration;
  return true;
}

void unwatchWrites(void* array) {
  RegionTableLock lock;
  RegionEntry* entry = regionStartingAt(reinterpret_cast<uintptr_t>(array));
  if (entry != nullptr) disarm(*entry);
}

bool wasWritten(void* array) {
  RegionTableLock lock;
  RegionEntry* entry = regionStartingAt(reinterpret_cast<uintptr_t>(array));
  return entry == nullptr || !(entry->flags & kRegionWatched);
}

uint64_t writeWatchTrips() { return tripCount.load(std::memory_order_relaxed); }

void disarmAndRemoveRegion(void* array) {
  auto start = reinterpret_cast<uintptr_t>(array);
  RegionTableLock lock;
  RegionEntry* entry = regionStartingAt(start);
  if (entry == nullptr) return;
  disarm(*entry);
  removeRegion(start);
}

}  // namespace ot
