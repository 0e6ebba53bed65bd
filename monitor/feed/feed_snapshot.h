// The FeedSnapshot: one JSON text of what the monitor knows, with no
// whitespace and every key present in this order (but "moreWorkers"):
//   {"t":ms,"nodes":[node,...],"programs":[program,...],"programsLetGo":u64}
//   node:    {"id":key,"name":s,"online":b,"available":b,"queued":u32,"rttUs":i64,
//             "vramFreeMb":i64,"vramFreeKnown":b,"vramTotalMb":i64,"ramFreeMb":i64,
//             "ramTotalMb":i64}
//   program: {"id":u32,"live":b,"block":s,"run":u32,"lastRunUs":i64,"workers":[worker,...]
//             [,"moreWorkers":{"count":u32,"out":i64,"done":i64}]}
//   worker:  {"name":s,"out":i64,"done":i64}
// "t" is the monotonic clock in milliseconds (only differences mean
// anything); MB figures are the byte counts shifted right by 20.
// "vramFreeKnown" is false when the daemon said 0 bytes of free device
// memory, which it says when it cannot tell (so "vramFreeMb" 0 with it
// true is under 1 MiB free). "programs" holds every live program and the
// latest ended ones (kEndedProgramsKept, kEndedWorkersKept); "programsLetGo" counts the ended
// programs no longer listed. A program lists its first kWorkersListed
// workers, and of the ended ones only the kEndedProgramsDetailed that ended
// last list any; "moreWorkers", there only when some are not listed, counts
// them, with the sums of their counts. Built by
// the feed thread under the monitor lock, which it holds for the walk over
// the two lists only; a node's worker is read through its atomic figures
// and name text, never through a link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/state/monitor_state.h"

namespace ot {

// The workers a program lists at most, and the ended programs that list
// theirs (the page shows the 20 that ended last). A snapshot is then at
// most kFeedSnapshotBytesMax with every name at its longest and every
// byte of it escaped, every count of 20 digits, the 128 daemons multicast
// DNS may add, the 64 live programs the trace port reads at once and the
// kEndedProgramsKept ended ones (those that list workers listing all 32,
// each of the others summing some); each daemon given by -at adds at most
// 0.5 KB. A page must take one within the feed's 2 s send deadline to
// stay connected: about 435 KB/s at that bound (well under it with
// plain names), which a 10 Mbit/s link carries with room to spare.
inline constexpr size_t kWorkersListed = 32;
inline constexpr uint64_t kEndedProgramsDetailed = 20;
inline constexpr size_t kFeedSnapshotBytesMax = 850 * 1024;

// One snapshot at the clock's current millisecond. Takes the monitor lock
// and, for each node whose worker has a non-empty name, stores that name as
// the node's remoteName ("name" is remoteName when there is one, else the
// key, so a daemon's name outlives its worker). A program's workers are
// written from the counts its trace reader keeps by index when it keeps
// them, each name's JSON text stored in the entry the first time it is
// written; otherwise from the names.
std::string buildFeedJson(MonitorState& state);

// What one snapshot leaves for the next: the text of each listed program
// that has ended, which nothing changes any more, with its id, in id order
// (the list's own order). Also the live programs' texts of the snapshot
// being written, one after another, with where each ends, and each listed
// program's kept text (or -1 for the next live one), their storage kept.
// Kept for one MonitorState, by one thread.
struct FeedJsonCache {
  struct Ended {
    uint32_t id = 0;
    std::string text;
    bool listsWorkers = false;  // written with its workers
  };
  std::vector<Ended> endedPrograms;
  std::vector<Ended> keptPrograms;  // the next snapshot's endedPrograms while it is written
  std::vector<int32_t> programOrder;
  std::string livePrograms;
  std::vector<size_t> liveProgramEnds;
};

// The same snapshot written over out, whose storage is kept: a caller that
// builds one every cycle into the same text allocates (and faults in) its
// megabytes once, not once a cycle with the lock held. An ended program's
// text is written once and kept; the lock is held while the nodes, the live
// programs and the newly ended ones are written, and the snapshot is put
// together from those texts after it is released, so the hold does not
// grow with the programs that ended before.
void writeFeedJson(MonitorState& state, std::string& out, FeedJsonCache& cache);

}  // namespace ot
