// Test fixture: the stand-in TLS library of memory_tls.h. Its sessions'
// pending, read and write go to the attached peer's callbacks; the other
// seven exports are the shared stubs.
#include "runtime/testing/memory_tls.h"

#include "runtime/tls/library/wirecrypt.h"

namespace {
MemoryTlsPeer attached{};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void wirecrypt_memory_attach(const MemoryTlsPeer* peer) {
  attached = peer != nullptr ? *peer : MemoryTlsPeer{};
}

int otsec_pending(void*) {
  return attached.pending != nullptr ? attached.pending(attached.context) : 0;
}

int otsec_read(void*, void* buffer, int count) {
  return attached.read != nullptr ? attached.read(attached.context, buffer, count) : 0;
}

int otsec_write(void*, const void* bytes, int count) {
  return attached.write != nullptr ? attached.write(attached.context, bytes, count) : count;
}

}  // extern "C"
