#include "monitor/feed/feed_snapshot.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "monitor/feed/json_text.h"
#include "runtime/base/clock.h"

namespace ot {
namespace {

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendNode(std::string& out, MonNode& node) {
  const ParRemoteWorker* worker = node.worker.get();
  if (worker) {
    const std::shared_ptr<const std::string> name = worker->currentName();
    if (!name->empty() && node.remoteName != *name) node.remoteName = *name;
  }
  out += "{\"id\":";
  appendJsonString(out, node.key);
  out += ",\"name\":";
  appendJsonString(out, node.remoteName ? *node.remoteName : node.key);
  out += ",\"online\":";
  appendBool(out, node.online);
  out += ",\"available\":";
  appendBool(out, worker && worker->available());
  out += ",\"queued\":";
  appendUnsigned(out, worker ? static_cast<uint32_t>(worker->queued()) : 0u);
  out += ",\"rttUs\":";
  appendInteger(out, worker ? worker->roundTripMicros() : 0);
  out += ",\"vramFreeMb\":";
  appendInteger(out, worker ? worker->vramFree() >> 20 : 0);
  // A daemon that cannot tell its free device memory says 0 bytes.
  out += ",\"vramFreeKnown\":";
  appendBool(out, worker && worker->vramFree() > 0);
  out += ",\"vramTotalMb\":";
  appendInteger(out, worker ? worker->vramTotal() >> 20 : 0);
  out += ",\"ramFreeMb\":";
  appendInteger(out, worker ? worker->ramFree() >> 20 : 0);
  out += ",\"ramTotalMb\":";
  appendInteger(out, worker ? worker->ramTotal() >> 20 : 0);
  out += '}';
}

// Writes at a cursor into room made beforehand, which spares the output
// text a length check and a call for each of the many small pieces.
struct Cursor {
  char* at;

  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  template <class Integer>
  void number(Integer value) {
    at = std::to_chars(at, at + 20, value).ptr;
  }
  void string(std::string_view text) { at = writeJsonString(at, text); }
};

// The most bytes of a program object besides its texts and those of each
// worker object besides its name.
constexpr size_t kProgramRoom = 128;
constexpr size_t kWorkerRoom = 80;
constexpr size_t kMoreWorkersRoom = 96;

// Room for at least need more bytes at the cursor, the text grown when
// there is less.
void makeRoom(std::string& out, Cursor& c, size_t need) {
  const size_t at = static_cast<size_t>(c.at - out.data());
  if (out.size() - at >= need) return;
  out.resize(at + need);
  c.at = out.data() + at;
}

// One worker object, its name already JSON text.
void putWorker(std::string& out, Cursor& c, bool first, std::string_view nameJson, int64_t outCount,
               int64_t doneCount) {
  makeRoom(out, c, kWorkerRoom + nameJson.size());
  if (!first) c.put(",");
  c.put("{\"name\":");
  c.put(nameJson);
  c.put(",\"out\":");
  c.number(outCount);
  c.put(",\"done\":");
  c.number(doneCount);
  c.put("}");
}

// The workers past those listed, as one count and the sums of theirs
// (modulo 2^64, as the counts themselves wrap).
struct MoreWorkers {
  uint32_t count = 0;
  uint64_t out = 0;
  uint64_t done = 0;

  void add(int64_t outCount, int64_t doneCount) {
    ++count;
    out += static_cast<uint64_t>(outCount);
    done += static_cast<uint64_t>(doneCount);
  }
};

// The first listed worker objects from the counts kept by index, each
// name's text written the first time it is shown; the rest summed.
MoreWorkers appendShownWorkers(std::string& out, Cursor& c, MonProgram& program, size_t listed) {
  MoreWorkers more;
  for (size_t i = 0; i < program.shownWorkers.size(); ++i) {
    MonWorkerShown& shown = program.shownWorkers[i];
    if (i >= listed) {
      more.add(shown.out, shown.done);
      continue;
    }
    if (shown.nameJson.empty()) appendJsonString(shown.nameJson, program.workers[i]);
    putWorker(out, c, i == 0, shown.nameJson, shown.out, shown.done);
  }
  return more;
}

// The same for an entry without counts kept by index: each count looked
// up by name, each name listed escaped.
MoreWorkers appendNamedWorkers(std::string& out, Cursor& c, const MonProgram& program, size_t listed) {
  MoreWorkers more;
  std::string nameJson;
  for (size_t i = 0; i < program.workers.size(); ++i) {
    const std::string& name = program.workers[i];
    if (i >= listed) {
      more.add(countOf(program.out, name, i), countOf(program.done, name, i));
      continue;
    }
    nameJson.clear();
    appendJsonString(nameJson, name);
    putWorker(out, c, i == 0, nameJson, countOf(program.out, name, i), countOf(program.done, name, i));
  }
  return more;
}

// The program with at most listed of its workers listed.
void appendProgram(std::string& out, MonProgram& program, size_t listed) {
  listed = std::min(listed, program.workers.size());
  // Room for plain names; one that needs more makes it.
  size_t room = kProgramRoom + jsonStringBound(program.block.size());
  for (size_t i = 0; i < listed; ++i) room += kWorkerRoom + program.workers[i].size();
  const size_t start = out.size();
  out.resize(start + room);
  Cursor c{out.data() + start};
  c.put("{\"id\":");
  c.number(program.id);
  c.put(program.live ? ",\"live\":true,\"block\":" : ",\"live\":false,\"block\":");
  c.string(program.block);
  c.put(",\"run\":");
  c.number(program.run);
  c.put(",\"lastRunUs\":");
  c.number(program.lastRunMicros);
  c.put(",\"workers\":[");
  const MoreWorkers more = program.shownWorkers.size() == program.workers.size()
                               ? appendShownWorkers(out, c, program, listed)
                               : appendNamedWorkers(out, c, program, listed);
  makeRoom(out, c, kMoreWorkersRoom);
  c.put("]");
  if (more.count > 0) {
    c.put(",\"moreWorkers\":{\"count\":");
    c.number(more.count);
    c.put(",\"out\":");
    c.number(static_cast<int64_t>(more.out));
    c.put(",\"done\":");
    c.number(static_cast<int64_t>(more.done));
    c.put("}");
  }
  c.put("}");
  out.resize(static_cast<size_t>(c.at - out.data()));
}

// An ended program lists its workers while it is among the
// kEndedProgramsDetailed that ended last.
bool listsWorkers(const MonitorState& state, const MonProgram& program) {
  return program.live || program.endedOrder + kEndedProgramsDetailed > state.programsEnded;
}

size_t workersListed(const MonitorState& state, const MonProgram& program) {
  return listsWorkers(state, program) ? kWorkersListed : 0;
}

}  // namespace

std::string buildFeedJson(MonitorState& state) {
  std::string out;
  FeedJsonCache cache;
  writeFeedJson(state, out, cache);
  return out;
}

void writeFeedJson(MonitorState& state, std::string& out, FeedJsonCache& cache) {
  std::vector<FeedJsonCache::Ended>& ended = cache.endedPrograms;
  std::vector<FeedJsonCache::Ended>& kept = cache.keptPrograms;
  std::vector<int32_t>& order = cache.programOrder;
  std::string& live = cache.livePrograms;
  std::vector<size_t>& liveEnds = cache.liveProgramEnds;
  live.clear();
  liveEnds.clear();
  kept.clear();
  order.clear();
  uint64_t letGo = 0;
  out.assign("{\"t\":");
  appendInteger(out, monotonicMicros() / 1000);
  out += ",\"nodes\":[";
  {
    std::lock_guard<Mutex> hold(state.lock);
    bool first = true;
    for (const std::shared_ptr<MonNode>& node : state.nodes) {
      if (!first) out += ',';
      first = false;
      appendNode(out, *node);
    }
    // Both in id order: the texts of programs no longer listed are passed
    // over and dropped.
    size_t next = 0;
    for (const std::shared_ptr<MonProgram>& listed : state.programs) {
      MonProgram& program = *listed;
      while (next < ended.size() && ended[next].id < program.id) ++next;
      if (next < ended.size() && ended[next].id == program.id) {
        order.push_back(static_cast<int32_t>(kept.size()));
        kept.push_back(std::move(ended[next++]));
        // Written once more, without its workers, once later ones ended.
        if (kept.back().listsWorkers && !listsWorkers(state, program)) {
          kept.back() = {program.id, {}, false};
          appendProgram(kept.back().text, program, 0);
        }
      } else if (program.live) {
        appendProgram(live, program, kWorkersListed);
        liveEnds.push_back(live.size());
        order.push_back(-1);
      } else {
        order.push_back(static_cast<int32_t>(kept.size()));
        kept.push_back({program.id, {}, listsWorkers(state, program)});
        appendProgram(kept.back().text, program, workersListed(state, program));
      }
    }
    letGo = state.programsLetGo;
  }
  ended.swap(kept);
  // A program without a kept text was live: its text is the next live one.
  out += "],\"programs\":[";
  size_t liveAt = 0;
  size_t nextLive = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ',';
    if (order[i] >= 0) {
      out += ended[static_cast<size_t>(order[i])].text;
      continue;
    }
    const size_t end = liveEnds[nextLive++];
    out.append(live, liveAt, end - liveAt);
    liveAt = end;
  }
  out += "],\"programsLetGo\":";
  appendUnsigned(out, letGo);
  out += '}';
}

}  // namespace ot
