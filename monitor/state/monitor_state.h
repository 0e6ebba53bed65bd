// What the monitor knows, shared by its threads: the watched daemons (nodes)
// and the traced programs. One lock, `lock`, guards both lists and every
// field of their entries; the node poller, the trace readers and the feed
// each hold it only while they copy a list, store a result, copy in what a
// burst of trace records changed or build one snapshot, never across
// network work. A node's worker is driven by the poller alone; the feed reads only its atomic figures and
// its name text (remote_worker.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote_worker.h"
#include "runtime/base/number.h"
#include "runtime/base/ordered_map.h"
#include "runtime/base/thread.h"

namespace ot {

// One watched daemon address. Key, host and port never change; a node is
// removed only to make room past the cap on nodes multicast DNS announced,
// and only when it has never answered or has failed every check for
// the state's announcedSilenceMicros.
struct MonNode {
  std::string key;   // host + ":" + port in decimal: the node's identity
  std::string host;  // as registered: an -at host or an mDNS answer's address
  uint16_t port = 0;
  std::optional<std::string> remoteName;     // the last worker name the feed saw; never cleared
  std::shared_ptr<ParRemoteWorker> worker;   // none until the first check
  bool online = false;                       // the last check succeeded
  int64_t lastSeenMicros = 0;                // the clock at the last successful check
  bool announced = false;                    // found by multicast DNS, not given by -at
  int64_t addedMicros = 0;                   // the clock when an announced node was added
  bool checked = false;                      // a check has ended and stored its result
  bool answered = false;                     // some check succeeded

  // "<MonNode>(port, online, lastSeenMicros)", each cut to its low 16 bits.
  std::string describe() const;
};

// One worker of a program as the feed writes it.
struct MonWorkerShown {
  std::string nameJson;  // the name as JSON text, written by the feed once; empty until then
  int64_t out = 0;       // the program's out and done under the name, as integers
  int64_t done = 0;
};

// One accepted trace connection, kept after it ends with its last values
// while it is among the latest kEndedProgramsKept that ended.
struct MonProgram {
  uint32_t id = 0;                   // 1, 2, 3, ... in accept order, never reused
  std::string block;                 // the block that runs now
  std::vector<std::string> workers;  // worker names by worker index
  Map<Number> out;                   // per current worker name: tiles in flight
  Map<Number> done;                  // per current worker name: tiles finished over the connection
  uint32_t run = 0;                  // the run number of the last run start
  int64_t lastRunMicros = 0;         // the duration of the last run that ended
  bool live = false;                 // from accept until the connection ends
  uint64_t endedOrder = 0;           // 1, 2, 3, ... in the order programs ended; 0 while live
  // The workers by index as the trace reader last showed them, one for each
  // entry of workers, so that the feed neither looks counts up by name nor
  // escapes a name twice. An entry whose workers were set without them (not
  // one for each) is written from workers, out and done.
  std::vector<MonWorkerShown> shownWorkers;

  // "<MonProgram>(id, run, lastRunMicros, live)", each cut to its low 16 bits.
  std::string describe() const;
};

struct MonitorState {
  Mutex lock;  // monitorLock: the two lists, every entry's fields, the counters
  std::vector<std::shared_ptr<MonNode>> nodes;        // in registration order
  std::vector<std::shared_ptr<MonProgram>> programs;  // in accept order, so by id
  uint32_t programCounter = 0;
  uint64_t programsEnded = 0;  // programs that ended, kept or let go
  uint64_t programsLetGo = 0;  // ended programs taken off the list to keep it within its bound
  size_t endedWorkersKept = 0;  // the workers of the ended programs listed
  std::string poolName;  // written before any monitor thread starts, then only read
  // How long an announced node that answered must have failed every check
  // before a newly announced one may take its place; as poolName.
  int64_t announcedSilenceMicros = 60'000'000;
};

// "host:port" with the port in decimal.
std::string nodeKey(std::string_view host, uint16_t port);

// Whether a node with the key (byte for byte) is watched. Takes the lock.
bool isWatched(MonitorState& state, const std::string& key);

// Registers a daemon unless a node with the same key (byte for byte) is
// watched already. Takes the lock.
void addNode(MonitorState& state, std::string_view host, uint16_t port);

// Nodes multicast DNS may announce (anyone on the link can announce them);
// past it, a newly announced daemon is watched only in the place of an
// announced node that has never answered and whose check failed, or of one
// that answered once but not for the state's announcedSilenceMicros.
inline constexpr size_t kAnnouncedNodesMax = 128;

enum class Announcement {
  known,     // watched already
  added,     // a new node
  replaced,  // a new node, in the place of an announced node that never answered or went silent
  refused,   // the cap is met and every announced node answered lately or is in its first check
};

// Registers a daemon found by multicast DNS at the time now (the clock of
// lastSeenMicros), within kAnnouncedNodesMax announced nodes. Past it, of
// the announced nodes that have never answered and whose check failed,
// the one added longest ago is removed for the new one; failing those, of
// the offline ones whose last success is announcedSilenceMicros or more
// ago, the one silent longest. A node that answered within that silence
// keeps its place (so names that never answer cannot displace it), and so
// does one whose first check has not ended. Takes the lock.
Announcement addAnnouncedNode(MonitorState& state, std::string_view host, uint16_t port, int64_t now);

// Ended programs kept listed: a program's trace port takes anyone, so
// connecting in a loop must not grow the list, nor every snapshot, without
// bound. Far more than the programs a page shows (it shows the newest 20
// of the ended ones and counts the rest). Their workers are bounded too,
// since each may have up to 256 with names of up to 40 bytes: 8,192 in all
// are 8 each for a thousand programs, and their names' JSON (up to 3 bytes
// for a byte that is not UTF-8) is at most about 1.2 MB of every snapshot.
inline constexpr size_t kEndedProgramsKept = 1000;
inline constexpr size_t kEndedWorkersKept = 8192;

// A new live program with the next id, appended to the list. Takes the lock.
std::shared_ptr<MonProgram> addProgram(MonitorState& state);

// The program is no longer live; past kEndedProgramsKept ended programs,
// or kEndedWorkersKept workers of theirs, those that ended longest ago are
// taken off the list and counted in
// programsLetGo. The caller holds the lock.
void endProgramLocked(MonitorState& state, MonProgram& program);

}  // namespace ot
