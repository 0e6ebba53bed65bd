// Test fixture: each test gets a fresh pair of handshaken TLS streams over
// loopback (loopback_tls.h), closed after it. One thread.
#pragma once

#include <gtest/gtest.h>

#include "runtime/testing/loopback_tls.h"

namespace ot::testing {

class StreamPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tlsAvailable());
    ASSERT_TRUE(LoopbackTls::get().ready());
    pair_ = LoopbackTls::get().connect();
    ASSERT_TRUE(pair_.server && pair_.client);
  }
  void TearDown() override {
    if (pair_.server) closeStream(*pair_.server);
    if (pair_.client) closeStream(*pair_.client);
  }
  TlsStream& server() { return *pair_.server; }
  TlsStream& client() { return *pair_.client; }

  StreamPair pair_;
};

}  // namespace ot::testing
