#include "monitor/feed/feed_snapshot.h"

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
  out += ",\"vramTotalMb\":";
  appendInteger(out, worker ? worker->vramTotal() >> 20 : 0);
  out += ",\"ramFreeMb\":";
  appendInteger(out, worker ? worker->ramFree() >> 20 : 0);
  out += ",\"ramTotalMb\":";
  appendInteger(out, worker ? worker->ramTotal() >> 20 : 0);
  out += '}';
}

void appendProgram(std::string& out, const MonProgram& program) {
  out += "{\"id\":";
  appendUnsigned(out, program.id);
  out += ",\"live\":";
  appendBool(out, program.live);
  out += ",\"block\":";
  appendJsonString(out, program.block);
  out += ",\"run\":";
  appendUnsigned(out, program.run);
  out += ",\"lastRunUs\":";
  appendInteger(out, program.lastRunMicros);
  out += ",\"workers\":[";
  for (size_t i = 0; i < program.workers.size(); ++i) {
    const std::string& name = program.workers[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    appendJsonString(out, name);
    out += ",\"out\":";
    appendCount(out, program.out, name, i);
    out += ",\"done\":";
    appendCount(out, program.done, name, i);
    out += '}';
  }
  out += "]}";
}

}  // namespace

std::string buildFeedJson(MonitorState& state) {
  std::string out;
  writeFeedJson(state, out);
  return out;
}

void writeFeedJson(MonitorState& state, std::string& out) {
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
    out += "],\"programs\":[";
    first = true;
    for (const std::shared_ptr<MonProgram>& program : state.programs) {
      if (!first) out += ',';
      first = false;
      appendProgram(out, *program);
    }
  }
  out += "]}";
}

}  // namespace ot
