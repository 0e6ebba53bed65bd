// How many of a bounded number of places are taken: connections being
// served at once, clients being fed. Any thread may enter and leave; one
// small lock of its own guards the count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace ot {

class SlotCount {
 public:
  // Waits until fewer than max are taken (or a stop is asked), then takes
  // one; false on a stop.
  bool enter(int32_t max, std::stop_token stop);
  // Takes one when fewer than max are taken; false at once otherwise.
  bool tryEnter(int32_t max);
  void leave(int32_t count = 1);
  // Waits until none is taken.
  void waitAllLeft();
  int32_t taken() const;
  // How many are in enter, waiting for a place.
  int32_t waiting() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  int32_t taken_ = 0;
  int32_t waiting_ = 0;
};

}  // namespace ot
