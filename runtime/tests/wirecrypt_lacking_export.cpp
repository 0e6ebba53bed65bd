// Test fixture: a TLS library with nine of the ten exports (no
// otsec_pending), which the binding must refuse as a whole.
#include "runtime/tls_library/wirecrypt.h"

extern "C" {

int otsec_make_self_signed(const char*, const char*, const char*) { return -1; }
void* otsec_server(const char*, const char*) { return nullptr; }
void* otsec_client_pinning(void) { return nullptr; }
void* otsec_accept(void*, int) { return nullptr; }
void* otsec_connect(void*, int, const char*) { return nullptr; }
int otsec_fingerprint(void*, unsigned char*) { return -1; }
int otsec_read(void*, void*, int) { return -1; }
int otsec_write(void*, const void*, int) { return -1; }
void otsec_close(void*) {}

}  // extern "C"
