// Test fixture: a stand-in TLS library (wirecrypt_memory.cpp, built as the
// module wirecrypt_memory) whose sessions move their bytes through callbacks
// of the host program, so a test or fuzz target can put any byte stream
// behind a TlsStream without a peer, a socket's data or OpenSSL.
//
// One peer serves every session of the process; attach it before the
// streams are used, from the thread that drives them.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

#include "runtime/tls/tls_binding.h"

extern "C" {

// A null callback answers as an idle peer: pending 0, read 0 (the end of
// the stream), write taking every byte.
struct MemoryTlsPeer {
  void* context;
  int (*pending)(void* context);
  int (*read)(void* context, void* buffer, int count);
  int (*write)(void* context, const void* bytes, int count);
};

}  // extern "C"

namespace ot::testing {

// Loads the stand-in at libraryPath as the process's TLS library and
// routes its sessions to the peer (a later call replaces the peer). False
// when the binding took another library or the stand-in lacks its hook.
inline bool attachMemoryTls(const char* libraryPath, const MemoryTlsPeer* peer) {
  setenv("OT_TLS_LIB", libraryPath, 1);
  if (!tlsAvailable()) return false;
  void* library = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  using Attach = void (*)(const MemoryTlsPeer*);
  auto attach = reinterpret_cast<Attach>(dlsym(library, "wirecrypt_memory_attach"));
  dlclose(library);  // the binding's own reference keeps it loaded
  if (attach == nullptr) return false;
  attach(peer);
  return true;
}

}  // namespace ot::testing
