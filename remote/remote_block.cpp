// A block's offer, preparation and end on the control link:
//
//   offer:        > HOLDS (BLOCK, the source, no record)   < ANSWER (TAKEN)
//   preparation:  > PREPARE (BLOCK with the record, SRCHASH, TILE, N, HASHES)
//                 < NEED (LIST)   > DATA (ARRAYS)   < ANSWER (TAKEN, NEEDMB, FREEMB)
//   end:          > FINISH
//
// A reply that does not come in time, or comes as another kind, fails the
// worker: the link is out of step once a request has gone unanswered.
#include <bitset>

#include "protocol/array_entries.h"
#include "protocol/block_description.h"
#include "protocol/block_messages.h"
#include "remote/link_figures.h"
#include "remote/remote_report.h"
#include "remote/remote_slices.h"
#include "remote/remote_worker.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/saturating.h"

namespace ot {

namespace {

bool sameText(SourceView a, SourceView b) { return a.data() == b.data() && a.size() == b.size(); }

// Whether the block can go to a daemon at all; the reason goes to a report
// line. Its reductions come back as partials, which fold into clones, and
// results checked on the CPU run on a clone: a block that makes none would
// have its results taken unchecked.
bool blockTravels(ParChunk& block, const ParLayout& layout, bool resultsChecked,
                  const std::string& host) {
  std::optional<std::string_view> why = blockCannotTravel(block, layout);
  if (!why && (layout.reductionCount > 0 || resultsChecked) && !block.clone()) {
    why = layout.reductionCount > 0
              ? "its reductions need a clone of the block, which it does not make"
              : "its results are checked on the CPU, which needs a clone of the block, which it "
                "does not make";
  }
  if (!why) return true;
  const std::string name(block.blockName());
  remoteReport("par: remote %s cannot take %s: %.*s", host.c_str(), name.c_str(),
               static_cast<int>(why->size()), why->data());
  return false;
}

// A whole (not sliced) array or named buffer: its bytes in the program.
struct WholeArray {
  uint8_t kind = kEntryArray;
  uint32_t index = 0;
  std::span<const uint8_t> bytes;
};

std::vector<WholeArray> wholeArrays(ParChunk& block, const ParLayout& l) {
  std::vector<WholeArray> whole;
  auto bytesAt = [](const uint8_t* address, int64_t size) {
    return size > 0 ? std::span<const uint8_t>(address, static_cast<size_t>(size))
                    : std::span<const uint8_t>();
  };
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a]) continue;
    whole.push_back({kEntryArray, a, bytesAt(arrayAddress(block, l, a), l.arrayBytes[a])});
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g]) continue;
    whole.push_back({kEntryBuffer, g,
                     bytesAt(reinterpret_cast<const uint8_t*>(l.globalAddress[g]), l.globalBytes[g])});
  }
  return whole;
}

// The bytes NEED's entry asks for: a whole argument array (kind 0) or named
// buffer (any other kind) by its index, empty for an index past the count.
std::span<const uint8_t> askedBytes(ParChunk& block, const ParLayout& l, const NeedEntry& entry) {
  if (!namesBuffer(entry.kind)) {
    if (entry.index >= l.arrayCount || l.arrayBytes[entry.index] <= 0) return {};
    return {arrayAddress(block, l, entry.index), static_cast<size_t>(l.arrayBytes[entry.index])};
  }
  if (entry.index >= l.globalCount || l.globalBytes[entry.index] <= 0) return {};
  return {reinterpret_cast<const uint8_t*>(l.globalAddress[entry.index]),
          static_cast<size_t>(l.globalBytes[entry.index])};
}

}  // namespace

std::optional<std::vector<uint8_t>> ParRemoteWorker::awaitBlockReply(FrameKind wanted,
                                                                     int32_t timeoutMs) {
  FrameWord kind{};
  std::optional<std::vector<uint8_t>> payload = readReply(kind, timeoutMs);
  if (isLost()) return std::nullopt;  // the link ended or stalled: failed already
  if (!payload) {
    failRemote("the daemon did not answer in time");
    return std::nullopt;
  }
  if (kindOf(kind) != wanted) {
    failRemote("an unexpected frame mid-run");
    return std::nullopt;
  }
  return payload;
}

bool ParRemoteWorker::takesBlock(ParChunk& block, SourceView text, ParLayout* layout) {
  if (wrongResult_ || !isGpuSource(text) || layout == nullptr) return false;
  if (!blockTravels(block, *layout, resultsChecked(text), host_)) return false;
  if (!remoteHandshake()) return false;
  if (sameText(text, offeredSource_)) return offerAnswer_ != 0;
  offeredSource_ = text;
  offerAnswer_ = 0;

  std::optional<std::vector<uint8_t>> description =
      writeBlockDescription(block, text, *layout, {.record = false, .data = false, .source = true});
  if (!description ||
      !sendFrame(*controlLink_, kindWord(FrameKind::Holds), holdsPayload(*description))) {
    return false;
  }
  std::optional<std::vector<uint8_t>> reply =
      awaitBlockReply(FrameKind::Answer, timing_.holdsReplyMs);
  if (!reply) return false;
  const uint8_t taken = readAnswer(*reply).taken;
  offerAnswer_ = taken == static_cast<uint8_t>(Taken::Yes);
  const bool busy = taken == static_cast<uint8_t>(Taken::Busy);
  if (busy) offeredSource_ = {};  // asked again next time
  if (!offerAnswer_) {
    const std::string name(block.blockName());
    remoteReport("par: %s does not take %s%s", currentName()->c_str(), name.c_str(),
                 busy ? " just now (busy)" : "");
  }

  learnedFloor_ = 0;
  if (offerAnswer_) {
    learnedFloor_ = learnedTileFloor(uploadRate_, roundTripMicros(), slicedBytesPerItem(*layout));
  }
  return offerAnswer_ != 0;
}

bool ParRemoteWorker::prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                                   int64_t tileItems) {
  if (!remoteHandshake()) return false;
  // Tiles of a block that ended without endBlock: their DONE frames are read
  // and dropped first, so that none can be taken for a tile of this block.
  ParTiles stale;
  stale.swap(inFlight_);
  tilesInFlight_ = 0;
  block_ = nullptr;
  layout_.reset();
  blockRunning_ = false;
  if (!stale.empty() && !dropStaleTiles(stale)) return false;

  block_ = &block;
  if (layout != nullptr) layout_ = *layout;
  currentSource_ = text;
  exactSource_ = isExactSource(text);
  tilesThisBlock_ = 0;
  kernelMicros_ = itemsDone_ = 0;
  refused_ = false;
  handedBack_ = false;
  sendCounts_ = {};
  resultFrameMax_ = 0;
  doneTiles_.clear();  // finished tiles of an earlier block are no tiles of this one
  // The daemon closes the link on a TILE of no items.
  if (layout == nullptr || tileItems < 1 ||
      !blockTravels(block, *layout, resultsChecked(text), host_)) {
    return false;
  }

  if (!sameText(text, hashedSource_)) {
    hashedSource_ = text;
    sourceHash_ = contentHash(text.data(), sourceTextLength(text));
  }
  const bool sourceSent = std::find(sentSourceHashes_.begin(), sentSourceHashes_.end(),
                                    sourceHash_) != sentSourceHashes_.end();
  std::optional<std::vector<uint8_t>> description = writeBlockDescription(
      block, text, *layout, {.record = true, .data = false, .source = !sourceSent});
  if (!description) return false;
  // From here on the source counts as sent to this daemon.
  if (!sourceSent) sentSourceHashes_.push_back(sourceHash_);

  const std::vector<WholeArray> whole = wholeArrays(block, *layout);
  std::vector<uint8_t> hashes;
  int64_t wholeBytes = 0;
  for (const WholeArray& w : whole) {
    appendHashEntry(hashes,
                    {w.kind, w.index, w.bytes.size(), contentHash(w.bytes.data(), w.bytes.size())});
    wholeBytes += static_cast<int64_t>(w.bytes.size());
  }
  const Prepare prepare{description, sourceHash_, static_cast<uint64_t>(tileItems),
                        static_cast<uint64_t>(layout->items), hashes};
  if (!sendFrame(*controlLink_, kindWord(FrameKind::Prepare), preparePayload(prepare))) {
    return false;
  }

  std::optional<std::vector<uint8_t>> need =
      awaitBlockReply(FrameKind::Need, timing_.prepareReplyMs);
  if (!need) return false;
  // Each array goes at most once, and no more entries than a block has
  // arrays and buffers: what DATA carries never exceeds the block's whole
  // bytes, whatever LIST asks for.
  std::vector<DataEntry> entries;
  std::bitset<2 * kParLayoutSlots> sent;
  int64_t sentBytes = 0;
  for (const NeedEntry& entry : readNeedList(*need)) {
    if (entries.size() == kNeedEntriesMax) break;
    std::span<const uint8_t> bytes = askedBytes(block, *layout, entry);
    const size_t slot = (namesBuffer(entry.kind) ? kParLayoutSlots : 0) + entry.index;
    if (!bytes.empty()) {
      if (sent.test(slot)) {
        bytes = {};
      } else {
        sent.set(slot);
      }
    }
    entries.push_back({entry.kind, entry.index, bytes});
    sentBytes += static_cast<int64_t>(bytes.size());
  }
  sendCounts_.bytesNotSent += wholeBytes - sentBytes;
  if (!sendFrame(*controlLink_, kindWord(FrameKind::Data), dataPayload(entries))) return false;

  std::optional<std::vector<uint8_t>> answer =
      awaitBlockReply(FrameKind::Answer, timing_.prepareReplyMs);
  if (!answer) return false;
  const Answer taken = readAnswer(*answer);
  if (taken.taken == static_cast<uint8_t>(Taken::MemoryShort)) {
    const std::string name(block.blockName());
    remoteReport("par: remote %s does not take %s: it needs %lld MB of device memory there, "
                 "%lld MB are free",
                 host_.c_str(), name.c_str(), static_cast<long long>(taken.needMb),
                 static_cast<long long>(taken.freeMb));
  }
  blockRunning_ = taken.taken == static_cast<uint8_t>(Taken::Yes);
  return blockRunning_;
}

void ParRemoteWorker::endBlock() {
  // Results still due belong to this block: FINISH would have the daemon
  // send them after the block is gone.
  if (block_ != nullptr) drain();
  if (controlLinkOpen()) sendFrame(*controlLink_, kindWord(FrameKind::Finish));
  if (itemsDone_ > 0) {
    remoteReport("par: remote %s: %lld items in %lld us on the daemon's GPU (%lld ns an item)",
                 host_.c_str(), static_cast<long long>(itemsDone_),
                 static_cast<long long>(kernelMicros_),
                 static_cast<long long>(saturatingMul(kernelMicros_, 1000) / itemsDone_));
  }
  if (sendCounts_.bytesNotSent > 0) {
    remoteReport("par: remote %s: %lld KB not sent, cached on the daemon (%lld of %lld slices)",
                 host_.c_str(), static_cast<long long>(sendCounts_.bytesNotSent >> 10),
                 static_cast<long long>(sendCounts_.slicesHeld),
                 static_cast<long long>(sendCounts_.slicesHeld + sendCounts_.slicesSent));
  }
  block_ = nullptr;
  layout_.reset();
  blockRunning_ = false;
}

}  // namespace ot
