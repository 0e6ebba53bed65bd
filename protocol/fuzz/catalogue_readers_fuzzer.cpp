// libFuzzer target over every reader of the catalogue: the input is one
// received payload, and each message's reader (and the readers of the
// records inside HASHES, LIST and ARRAYS) takes it in turn. Every view a
// reader gives must lie inside the payload, and what it reads must survive
// being written again and read back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "protocol/handshake.h"
#include "protocol/heartbeat.h"
#include "protocol/tile_messages.h"

namespace {

using Bytes = std::span<const uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void inside(Bytes payload, const std::optional<Bytes>& view) {
  if (!view || view->empty()) return;
  check(view->data() >= payload.data() &&
        view->data() + view->size() <= payload.data() + payload.size());
}

void handshakeReaders(Bytes payload) {
  ot::Hello hello = ot::readHello(payload);
  ot::Hello again = ot::readHello(ot::helloPayload(hello));
  check(again.proto == hello.proto && again.nonce == hello.nonce && again.layout == hello.layout &&
        again.floor == hello.floor && again.depth == hello.depth);
  ot::judgeHello(hello, 2049);

  ot::Auth auth = ot::readAuth(payload);
  ot::HandshakeBytes nonce{};
  ot::AuthDecision decision = ot::judgeAuth(auth, nonce, "", 2049);
  if (decision.verdict == ot::AuthVerdict::Accepted) {
    check(auth.proof && auth.proof->size() == ot::kHandshakeBytes);
  }
  check(ot::readAuth(ot::authPayload(auth)).proof == auth.proof);

  ot::readOkToken(payload);
  ot::readByeReason(payload);
  inside(payload, ot::readResultsToken(payload));
}

void linkReaders(Bytes payload) {
  ot::Ping ping = ot::readPing(payload);
  check(ping.padBytes == 0);
  ot::Pong pong = ot::readPong(payload);
  ot::Pong pongAgain = ot::readPong(ot::pongPayload(pong));
  check(pongAgain.sent == pong.sent && pongAgain.available == pong.available &&
        pongAgain.queued == pong.queued);
  inside(payload, ot::readBlockField(payload));
  ot::readAnswer(payload);

  ot::Prepare prepare = ot::readPrepare(payload);
  inside(payload, prepare.block);
  inside(payload, prepare.hashes);
  if (prepare.hashes) {
    ot::ByteCursor cursor(*prepare.hashes);
    uint64_t entries = 0;
    while (ot::readHashEntry(cursor)) ++entries;
    check(entries == prepare.hashes->size() / ot::kHashEntryBytes);
  }
  std::vector<ot::NeedEntry> need = ot::readNeedList(payload);
  check(ot::readNeedList(ot::needPayload(need)).size() == need.size());

  auto arrays = ot::readDataArrays(payload);
  inside(payload, arrays);
  if (arrays) {
    ot::ByteCursor cursor(*arrays);
    while (!cursor.atEnd()) {
      auto entry = ot::readDataEntry(cursor);
      if (!entry) break;
      inside(payload, entry->bytes);
    }
  }

  ot::Tile tile = ot::readTile(payload);
  inside(payload, tile.slices);
  ot::Done done = ot::readDone(payload);
  inside(payload, done.slices);
  inside(payload, done.parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes payload(data, size);
  handshakeReaders(payload);
  linkReaders(payload);
  return 0;
}
