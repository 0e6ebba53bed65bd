// The turn in which the daemons a browse found try for a place among the
// announced nodes. Anyone on the link can announce names, and a browse
// lists them in the order their answers came, so taking them in that order
// lets a sender that answers first with names never heard before take
// every place that frees, browse after browse. Instead the names are tried
// those that have waited for a place longest first: waiting since they
// were first announced, or since the browse that found them no longer
// watched after they had a place (taken off for one that came later, or
// after a long silence). Those watched now take no place and go first. So
// a name announced in every browse gets a place by the browse after the
// one in which as many places freed as there were names waiting longer
// ahead of it, whether it is new or coming back: behind names that rotate
// at every browse it goes first from the second browse after it began to
// wait. The pass thread's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/mdns/mdns_packet.h"

namespace ot {

// Names remembered for their turn. Past it those announced least recently
// are forgotten (a name announced once and never again goes first), so
// rotating names cannot grow the poller; a forgotten name that comes back
// waits as a new one. When one browse alone lists more new names than
// this, which of them are forgotten is drawn by lot, not by answer order:
// a sender answering first with that many fresh names could otherwise
// have a daemon that answers after it forgotten at every browse. So behind
// up to 1,023 fresh names a browse a daemon announced in every browse goes
// first from the second browse; behind R of 1,024 or more, each browse
// remembers it with odds 1,024 / (R + 1), so it goes first after about
// (R + 1) / 1,024 browses on average.
inline constexpr size_t kAnnouncedNamesRemembered = 1024;

class AnnouncedTurns {
 public:
  // The browse's services in the order they try for a place; watched says
  // whether a service's node is listed now.
  std::vector<MdnsService> inTurn(const std::vector<MdnsService>& browsed,
                                  const std::function<bool(const MdnsService&)>& watched);
  // The service got a place (or was watched already): it waits no more
  // until a later browse finds it no longer watched.
  void placed(const MdnsService& service);
  size_t remembered() const { return names_.size(); }

 private:
  struct Name {
    bool hasPlace = false;       // placed, and watched at the last browse that listed it
    uint64_t waitingSince = 0;   // by turn stamp, across browses, while it has no place
    uint64_t lastAnnounced = 0;  // the browse that last listed it
    uint64_t lot = 0;            // drawn when first remembered
  };
  void forgetLeastRecent();

  std::unordered_map<std::string, Name> names_;  // by node key
  uint64_t browses_ = 0;
  uint64_t stamps_ = 0;
  std::mt19937_64 lots_{std::random_device{}()};
};

}  // namespace ot
