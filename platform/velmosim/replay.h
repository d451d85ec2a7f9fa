// velmosim --replay: plays VelmoOs's side of a recorded link trace against a
// program that runs now, and compares what the program does with what was
// recorded. VelmoOs's requests go out as recorded (the bytes they addressed
// placed in the window anew, their words pointing there), the program's
// sends are answered as they were, and the first difference in the
// program's words or bytes ends the replay.
//
// What differs from run to run by nature is not compared unless strict: the
// file service's inode numbers, file times and free-space counts, and the
// numbers of the descriptors and directory handles it hands out (later
// requests use the numbers handed out now); blocks the program allocated are
// compared by their place within the block, wherever the pool put them.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "trace_reader.h"
#include "velmo_peer.h"

namespace velmo {

class Replay {
 public:
  struct Options {
    double speed = 1;     // 2: twice as fast as recorded; 0: no pauses at all
    bool strict = false;  // also compare what differs by nature
    int waitMs = 10000;   // longest wait for the program's next step
  };
  enum { kClean = 0, kDiverged = 1 };

  Replay(Peer &peer, linktrace::Trace trace, Options opts, std::ostream &out);

  // Offers the services the program looked up in the recording.
  void install();
  // Plays the trace to its end or its first divergence; kClean or kDiverged.
  int run();

 private:
  struct Alloc {
    uint32_t seq, peer, carried, local, size;
  };
  struct Mapped {  // a block of the recording, as the program has it now
    uint32_t peer, carried, local;
  };

  Outcome onSend(const Incoming &in);
  bool request(size_t index);
  // The recorded words of a request, with its addresses made good now.
  bool translate(const linktrace::Record &req, Words *words, std::vector<uint32_t> *placed);
  // "" when seen matches what rec recorded (words, then the bytes they
  // addressed), else what differs.
  std::string compare(const linktrace::Record &rec, const std::vector<uint32_t> &want, const Words &seen,
                      linktrace::BlockSource source, const linktrace::Record *request);
  const Alloc *allocOf(uint32_t addr, uint32_t beforeSeq) const;
  void diverge(const linktrace::Record &rec, const std::string &what);  // mu_ held
  bool diverged();
  // Until the sends recorded before record upTo have come; false (diverged)
  // when one does not come in time.
  bool waitSends(size_t upTo);

  Peer &peer_;
  linktrace::Trace trace_;
  Options opts_;
  std::ostream &out_;
  std::vector<Alloc> allocs_;
  std::map<uint32_t, Mapped> mapped_;  // by the recorded block's address
  std::map<uint32_t, uint32_t> handles_;  // the daemon's descriptors and directory handles: recorded -> now

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<size_t>> sends_;  // per service, the sends still to come
  std::vector<bool> consumed_;
  bool diverged_ = false;
  size_t requests_ = 0, sendsSeen_ = 0;
};

}  // namespace velmo
