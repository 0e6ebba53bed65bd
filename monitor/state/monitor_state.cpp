#include "monitor/state/monitor_state.h"

#include <cstdio>

namespace ot {

std::string MonNode::describe() const {
  char text[64];
  std::snprintf(text, sizeof text, "<MonNode>(%u, %u, %d)", unsigned{port}, online ? 1u : 0u,
                int{static_cast<int16_t>(lastSeenMicros)});
  return text;
}

std::string MonProgram::describe() const {
  char text[80];
  std::snprintf(text, sizeof text, "<MonProgram>(%u, %u, %d, %u)", unsigned{static_cast<uint16_t>(id)},
                unsigned{static_cast<uint16_t>(run)}, int{static_cast<int16_t>(lastRunMicros)},
                live ? 1u : 0u);
  return text;
}

std::string nodeKey(std::string_view host, uint16_t port) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  return key;
}

void addNode(MonitorState& state, std::string_view host, uint16_t port) {
  std::string key = nodeKey(host, port);
  std::lock_guard<Mutex> hold(state.lock);
  for (const std::shared_ptr<MonNode>& node : state.nodes) {
    if (node->key == key) return;
  }
  auto node = std::make_shared<MonNode>();
  node->key = std::move(key);
  node->host = std::string(host);
  node->port = port;
  state.nodes.push_back(std::move(node));
}

std::shared_ptr<MonProgram> addProgram(MonitorState& state) {
  auto program = std::make_shared<MonProgram>();
  program->live = true;
  std::lock_guard<Mutex> hold(state.lock);
  program->id = ++state.programCounter;
  state.programs.push_back(program);
  return program;
}

}  // namespace ot
