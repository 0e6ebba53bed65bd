#include "monitor/poller/announced_turns.h"

#include <algorithm>
#include <tuple>

#include "monitor/state/monitor_state.h"

namespace ot {

std::vector<MdnsService> AnnouncedTurns::inTurn(const std::vector<MdnsService>& browsed) {
  ++browses_;
  std::vector<std::pair<const Name*, const MdnsService*>> order;
  order.reserve(browsed.size());
  for (const MdnsService& service : browsed) {
    Name& name = names_[nodeKey(service.host, service.port)];
    if (name.firstAnnounced == 0) {
      name.firstAnnounced = ++announcements_;
      name.lot = lots_();
    }
    name.lastAnnounced = browses_;
    order.emplace_back(&name, &service);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->lastPlaced, a.first->firstAnnounced) <
           std::tie(b.first->lastPlaced, b.first->firstAnnounced);
  });
  std::vector<MdnsService> services;
  services.reserve(order.size());
  for (const auto& entry : order) services.push_back(*entry.second);
  if (names_.size() > kAnnouncedNamesRemembered) forgetLeastRecent();
  return services;
}

void AnnouncedTurns::placed(const MdnsService& service) {
  const auto found = names_.find(nodeKey(service.host, service.port));
  if (found != names_.end()) found->second.lastPlaced = ++placements_;
}

void AnnouncedTurns::forgetLeastRecent() {
  std::vector<std::pair<std::tuple<uint64_t, uint64_t>, std::string>> byAge;
  byAge.reserve(names_.size());
  // Least recently announced first; of one browse, by lot.
  for (const auto& [key, name] : names_) byAge.push_back({{name.lastAnnounced, name.lot}, key});
  const size_t excess = names_.size() - kAnnouncedNamesRemembered;
  std::partial_sort(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(excess), byAge.end());
  for (size_t i = 0; i < excess; ++i) names_.erase(byAge[i].second);
}

}  // namespace ot
