// Test fixture: the seven exports that every stand-in TLS library of the
// tests shares. Contexts and sessions all point at one static handle; a
// handshake always succeeds, every fingerprint is 32 bytes of 0xAB, and a
// close frees nothing. Each stand-in adds otsec_pending, otsec_read and
// otsec_write of its own (or leaves one out).
#include <cstring>

#include "runtime/tls/library/wirecrypt.h"

namespace {
int handle;  // what the contexts and sessions point at
}  // namespace

extern "C" {

int otsec_make_self_signed(const char*, const char*, const char*) { return 0; }
void* otsec_server(const char*, const char*) { return &handle; }
void* otsec_client_pinning(void) { return &handle; }
void* otsec_accept(void*, int) { return &handle; }
void* otsec_connect(void*, int, const char*) { return &handle; }
int otsec_fingerprint(void*, unsigned char* out) {
  std::memset(out, 0xAB, 32);
  return 0;
}
void otsec_close(void*) {}

}  // extern "C"
