#include "daemon/pre_auth_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/tests/socket_reuse.h"

namespace ot {
namespace {

// A connection's thread may close its socket (a failed handshake closes the
// stream) while the gate still holds its slot, and the next socket opened
// gets the same number. Dropping the old connection must then not strike
// the newcomer, and must still end the old connection's socket.
TEST(PreAuthGateTest, DroppingAConnectionWhoseThreadClosedItsSocketSparesTheNextSocket) {
  PreAuthGate gate(kPreAuthShareDivisor);  // one slot per source
  testing::SocketPair old;
  PreAuthSlot oldSlot = gate.enter("peer", old.near);
  testing::SocketPair newcomer = old.closeNearAndReuseItsNumber();

  testing::SocketPair next;
  PreAuthSlot nextSlot = gate.enter("peer", next.near);  // over the share: drops the old
  EXPECT_EQ(gate.dropped(), 1u);
  EXPECT_EQ(gate.held(), 1);
  EXPECT_TRUE(newcomer.stillCarriesBytes()) << "the reused number was shut down";
  EXPECT_TRUE(old.farSeesTheEnd()) << "the old connection's socket was not shut down";
}

}  // namespace
}  // namespace ot
