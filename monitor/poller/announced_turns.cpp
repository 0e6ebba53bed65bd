/*
 * Orders each browse's services so that names waiting longest for a place come first, and bounds
 * how many names are remembered. inTurn stamps names from one counter kept across browses. The
 * caller then reports each service that got a place through placed, which ends that name's wait.
 * forgetLeastRecent trims the map back to kAnnouncedNamesRemembered once a browse pushes it past
 * that bound.
 */
#include "monitor/poller/announced_turns.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "monitor/state/monitor_state.h"

namespace ot {

std::vector<MdnsService> AnnouncedTurns::inTurn(const std::vector<MdnsService>& browsed,
                                                const std::function<bool(const MdnsService&)>& watched) {
  // browses_ numbers each browse; lastAnnounced is compared against it when names are forgotten.
  ++browses_;
  std::vector<std::pair<Name*, const MdnsService*>> order;
  order.reserve(browsed.size());
  for (const MdnsService& service : browsed) {
    // A name listed twice in one browse shares one entry; pointers into the unordered_map stay
    // valid across later inserts, rehash included.
    const auto [entry, fresh] = names_.try_emplace(nodeKey(service.host, service.port));
    Name& name = entry->second;
    // The lot is drawn once, when the name is first remembered, and breaks ties when forgetting.
    if (fresh) name.lot = lots_();
    name.lastAnnounced = browses_;
    order.emplace_back(&name, &service);
  }
  // Those that lost their place have waited since before this browse's
  // new names were first announced: they are stamped first.
  for (auto& [name, service] : order) {
    if (name->hasPlace && !watched(*service)) {
      name->hasPlace = false;
      name->waitingSince = ++stamps_;
    }
  }
  for (auto& [name, service] : order) {
    // Only a name new this browse has no place and no stamp, so fresh names are stamped in answer
    // order, after every name that lost its place.
    if (!name->hasPlace && name->waitingSince == 0) name->waitingSince = ++stamps_;
  }
  // Those with a place take none: first, by a wait of 0.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // For example, a watched name A keys 0, B that lost its place stamped 5, and fresh C stamped 6
    // give A, B, C; stable_sort keeps browse order among equal keys.
    return (a.first->hasPlace ? 0 : a.first->waitingSince) < (b.first->hasPlace ? 0 : b.first->waitingSince);
  });
  std::vector<MdnsService> services;
  services.reserve(order.size());
  for (const auto& entry : order) services.push_back(*entry.second);
  // This runs after the services are copied, because erasing frees entries the pointers in order
  // still refer to.
  if (names_.size() > kAnnouncedNamesRemembered) forgetLeastRecent();
  return services;
}

void AnnouncedTurns::placed(const MdnsService& service) {
  const auto found = names_.find(nodeKey(service.host, service.port));
  // An unknown key, forgotten or never browsed, is ignored.
  if (found == names_.end()) return;
  found->second.hasPlace = true;
  // Zero lets the first loop stamp it anew when a later browse finds it no longer watched.
  found->second.waitingSince = 0;
}

void AnnouncedTurns::forgetLeastRecent() {
  std::vector<std::pair<std::tuple<uint64_t, uint64_t>, std::string>> byAge;
  byAge.reserve(names_.size());
  // Least recently announced first; of one browse, by lot.
  for (const auto& [key, name] : names_) byAge.push_back({{name.lastAnnounced, name.lot}, key});
  // Called only when the size exceeds the bound, so this is positive: for example, 1,030 names
  // give 6 to erase.
  const size_t excess = names_.size() - kAnnouncedNamesRemembered;
  // Only the first excess entries need ordering.
  std::partial_sort(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(excess), byAge.end());
  for (size_t i = 0; i < excess; ++i) names_.erase(byAge[i].second);
}

}  // namespace ot
