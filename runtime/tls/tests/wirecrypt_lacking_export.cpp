// Test fixture: a TLS library with nine of the ten exports (no
// otsec_pending), which the binding must refuse as a whole. The nine answer
// as a working library would, so a wrapper that called one of them anyway
// would be seen to succeed.
#include <cstring>

#include "runtime/tls/library/wirecrypt.h"

namespace {
int handle;  // what the contexts and connections point at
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
int otsec_read(void*, void* buf, int count) {
  std::memset(buf, 0, static_cast<size_t>(count));
  return count;
}
int otsec_write(void*, const void*, int count) { return count; }
void otsec_close(void*) {}

}  // extern "C"
