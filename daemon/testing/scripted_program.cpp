#include "daemon/testing/scripted_program.h"

#include <cstring>

#include "protocol/array_entries.h"
#include "protocol/block_description.h"
#include "protocol/block_messages.h"
#include "protocol/heartbeat.h"
#include "protocol/tile_records.h"
#include "protocol/tile_slice_range.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/host_facts.h"

namespace ot::testing {

std::optional<ProgramLinks> ProgramLinks::open(uint16_t port, std::string_view secret,
                                               const std::string& from) {
  const auto connect = [&] {
    return from.empty() ? ScriptedPeer::connectTo("127.0.0.1", port, kConnectTimeoutMs)
                        : ScriptedPeer::connectFrom(from, "127.0.0.1", port, kConnectTimeoutMs);
  };
  ProgramLinks links;
  links.control = connect();
  if (!links.control) return std::nullopt;
  std::optional<HandshakeBytes> token = links.control->openControlLink(secret, dataLayout());
  if (!token) return std::nullopt;
  links.token = *token;
  links.results = connect();
  if (!links.results || !links.results->openResultsLink(links.token)) return std::nullopt;
  return links;
}

std::optional<Pong> ProgramLinks::ping(uint64_t sent) {
  if (!control->send(FrameKind::Ping, pingPayload({.sent = sent}))) return std::nullopt;
  std::optional<Bytes> pong = expect(FrameKind::Pong);
  if (!pong) return std::nullopt;
  return readPong(*pong);
}

OfferedBlock::OfferedBlock(ParChunk& block, int64_t items)
    : block_(block), items_(items), source_(block.sourceText()) {
  std::optional<SourceView> section = findSourceSection(source_, "spirv", false, false);
  if (section) layout_ = buildLayout(block, *section, 0, items, 0, items);
}

uint8_t* OfferedBlock::arrayData(uint32_t a) const {
  uint64_t address = 0;
  std::memcpy(&address, block_.argsBase() + layout_->arrayPtrOffset[a], sizeof address);
  return reinterpret_cast<uint8_t*>(address);
}

uint8_t* OfferedBlock::globalData(uint32_t g) const {
  return reinterpret_cast<uint8_t*>(layout_->globalAddress[g]);
}

uint64_t OfferedBlock::sourceHash() const {
  return contentHash(source_.data(), sourceTextLength(source_));
}

Bytes OfferedBlock::holds() const {
  return holdsPayload(*writeBlockDescription(block_, source_, *layout_, {false, false, true}));
}

Bytes OfferedBlock::prepare(int64_t tileItems, bool withSource) const {
  const ParLayout& l = *layout_;
  Bytes hashes;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a]) continue;
    const auto length = static_cast<uint64_t>(l.arrayBytes[a]);
    appendHashEntry(hashes, {kEntryArray, a, length, contentHash(arrayData(a), length)});
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g]) continue;
    const auto length = static_cast<uint64_t>(l.globalBytes[g]);
    appendHashEntry(hashes, {kEntryBuffer, g, length, contentHash(globalData(g), length)});
  }
  Bytes description = *writeBlockDescription(block_, source_, l, {true, false, withSource});
  Prepare prepare{description, sourceHash(), static_cast<uint64_t>(tileItems),
                  static_cast<uint64_t>(items_), hashes};
  return preparePayload(prepare);
}

Bytes OfferedBlock::data(std::span<const uint8_t> needPayload) const {
  const ParLayout& l = *layout_;
  Bytes arrays;
  for (const NeedEntry& need : readNeedList(needPayload)) {
    std::span<const uint8_t> bytes;
    if (need.kind == kEntryArray && need.index < l.arrayCount) {
      bytes = {arrayData(need.index), static_cast<size_t>(l.arrayBytes[need.index])};
    } else if (need.kind != kEntryArray && need.index < l.globalCount) {
      bytes = {globalData(need.index), static_cast<size_t>(l.globalBytes[need.index])};
    }
    appendDataEntry(arrays, need.kind, need.index, bytes);
  }
  Bytes payload;
  appendBytesField(payload, kFieldArrays, arrays);
  return payload;
}

Bytes OfferedBlock::tile(int64_t index, int64_t lo, int64_t hi, bool held) const {
  const ParLayout& l = *layout_;
  struct Sliced {
    std::span<const uint8_t> bytes;
    uint64_t offset = 0;
  };
  std::vector<Sliced> sliced;
  size_t recordBytes = 0;
  auto plan = [&](const SliceFootprint& footprint, const uint8_t* data, bool writeOnlyBuffer) {
    SliceRange range = tileSliceRange(footprint, lo, hi);
    if (writeOnlyBuffer && footprint.stride == 1) range.end = range.first;
    sliced.push_back({{data + range.byteOffset(), static_cast<size_t>(range.byteLength())},
                      static_cast<uint64_t>(range.byteOffset())});
    recordBytes += kSliceRecordHeadBytes + sizeof(uint32_t) + sliced.back().bytes.size();
  };
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a]) plan(arrayFootprint(l, a), arrayData(a), false);
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g]) plan(globalFootprint(l, g), globalData(g), l.globalWriteOnly[g]);
  }
  // Made at its full size at once, the records written in place.
  Bytes payload = beginTile(index, lo, hi, recordBytes);
  for (const Sliced& s : sliced) {
    const uint64_t hash = s.bytes.empty() ? 0 : contentHash(s.bytes.data(), s.bytes.size());
    if (held && !s.bytes.empty()) {
      appendHeldSlice(payload, s.offset, s.bytes.size(), hash);
    } else {
      appendPresentSlice(payload, s.offset, hash, s.bytes);
    }
  }
  finishTile(payload);
  return payload;
}

bool OfferedBlock::applyResult(std::span<const uint8_t> donePayload) const {
  const ParLayout& l = *layout_;
  Done done = readDone(donePayload);
  if (!done.slices) return false;
  ByteCursor cursor(*done.slices);
  auto apply = [&](uint8_t* data, int64_t elementSize, int64_t byteSize) {
    std::optional<ResultSliceRecord> record = readResultSliceRecord(cursor);
    if (!record) return false;
    const int64_t offset = record->first * elementSize;
    if (record->first < 0 || offset + static_cast<int64_t>(record->bytes.size()) > byteSize) {
      return false;
    }
    std::memcpy(data + offset, record->bytes.data(), record->bytes.size());
    return true;
  };
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a] && !l.arrayReadOnly[a] &&
        !apply(arrayData(a), l.arrayElemSize[a], l.arrayBytes[a])) {
      return false;
    }
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g] && !l.globalReadOnly[g] &&
        !apply(globalData(g), l.globalElemSize[g], l.globalBytes[g])) {
      return false;
    }
  }
  return true;
}

std::optional<uint8_t> prepareBlock(ProgramLinks& links, const OfferedBlock& block,
                                    int64_t tileItems) {
  if (!links.control->send(FrameKind::Prepare, block.prepare(tileItems))) return std::nullopt;
  std::optional<Bytes> need = links.expect(FrameKind::Need);
  if (!need || !links.control->send(FrameKind::Data, block.data(*need))) return std::nullopt;
  std::optional<Bytes> answer = links.expect(FrameKind::Answer);
  if (!answer) return std::nullopt;
  return readAnswer(*answer).taken;
}

}  // namespace ot::testing
