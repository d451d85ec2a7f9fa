/*
 * Plays a recorded link trace back to a live program and stops at the first thing that differs.
 * run() walks the records in order and sends each delivered request once the sends recorded before
 * it have come in; onSend() checks what the program sends against the next record of that service
 * and answers as recorded. Addresses and handles may differ from the recording: compare() notes
 * the new ones in mapped_ and handles_, and translate() puts them into later requests. mu_ guards
 * this state, and changed_ wakes the wait for sends. install() has to come before run().
 */
#include "replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tolva_names.h"

namespace velmo {

using linktrace::BlockSource;
using TKind = linktrace::Kind;
using linktrace::Record;

namespace {

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Trailing zeros are left out, though word 0 is shown even when it is 0: the words 5, 0,
// 0xffffffff, 0 print as 5 0 -1.
std::string wordsLine(const uint32_t *w, size_t n) {
  size_t last = 0;
  for (size_t i = 0; i < n; ++i)
    if (w[i]) last = i;
  std::string s;
  for (size_t i = 0; i <= last && i < n; ++i) s += (i ? " " : "") + std::to_string(static_cast<int32_t>(w[i]));
  return s;
}

std::string bytesAround(const unsigned char *p, size_t n, size_t at) {
  size_t from = at >= 8 ? at - 8 : 0, to = std::min(n, at + 8);
  std::string s;
  char b[4];
  for (size_t i = from; i < to; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i > from ? " " : "", p[i]);
    s += b;
  }
  return s;
}

bool isSend(TKind k) { return k == TKind::Message || k == TKind::Event || k == TKind::Notify; }

// Where a file-service request carries VelmoOs addresses: the word and, for
// data, the word of its length.
struct AddressArg {
  uint16_t opcode;
  uint8_t word, lengthWord;  // lengthWord 0: a NUL-terminated text
};
// A request can carry more than one address: kRename has two rows, so translate() goes through the
// whole table instead of stopping at a match.
constexpr AddressArg kAddressArgs[] = {
    {tolva::kGetattr, 1, 0}, {tolva::kMkdir, 1, 0},  {tolva::kOpendir, 1, 0}, {tolva::kChdir, 1, 0},
    {tolva::kRmdir, 1, 0},   {tolva::kOpen, 1, 0},   {tolva::kUnlink, 1, 0},  {tolva::kRename, 1, 0},
    {tolva::kRename, 2, 0},  {tolva::kTruncate, 2, 0}, {tolva::kWrite, 3, 2}, {tolva::kDiskwrite, 2, 1},
};

// Where a file-service request carries a descriptor or directory handle.
struct HandleArg {
  uint16_t opcode;
  uint8_t word;
};
constexpr HandleArg kHandleArgs[] = {
    {tolva::kGetattr, 2}, {tolva::kReaddir, 1}, {tolva::kReleasedir, 1}, {tolva::kSeekdir, 1}, {tolva::kRead, 1},
    {tolva::kWrite, 1},   {tolva::kLseek, 1},   {tolva::kRelease, 1},    {tolva::kTell, 1},    {tolva::kFcntl, 1},
    {tolva::kDel, 1},
};

}  // namespace

Replay::Replay(Peer &peer, linktrace::Trace trace, Options opts, std::ostream &out)
    : peer_(peer), trace_(std::move(trace)), opts_(opts), out_(out) {
  consumed_.assign(trace_.records.size(), false);
  for (size_t i = 0; i < trace_.records.size(); ++i) {
    const Record &r = trace_.records[i];
    if (isSend(r.kind())) sends_[r.service()].push_back(i);
    if (r.kind() == TKind::Alloc && r.h.result == 0 && r.words.size() == 4 && r.words[3] > 0)
      allocs_.push_back(Alloc{r.h.seq, r.words[0], r.words[1], r.words[2], r.words[3]});
  }
}

void Replay::install() {
  std::set<std::string> offered;
  // A service is offered once however often it was looked up. One whose lookups all failed stays
  // missing, as the program found it then.
  for (const Record &r : trace_.records)
    if (r.kind() == TKind::Inquiry && r.h.result >= 0 && offered.insert(r.service()).second)
      peer_.offer(r.service(), [this](const Incoming &in) { return onSend(in); });
}

const Replay::Alloc *Replay::allocOf(uint32_t addr, uint32_t beforeSeq) const {
  const Alloc *found = nullptr;
  // An address can be handed out again after it was freed, so the search goes on to the newest
  // allocation before beforeSeq. Testing addr >= a.peer first keeps the subtraction from wrapping:
  // a block at 0x1000 of size 0x100 holds 0x10ff but not 0x1100.
  for (const Alloc &a : allocs_)
    if (a.seq < beforeSeq && addr >= a.peer && addr - a.peer < a.size) found = &a;
  return found;
}

void Replay::diverge(const Record &rec, const std::string &what) {
  // The caller holds mu_. Only the first difference is reported, since later ones may just follow
  // from it.
  if (diverged_) return;
  diverged_ = true;
  out_ << "replay: divergence at record " << rec.h.seq << " (" << rec.service() << " " << linktrace::kindName(rec.kind());
  if (rec.kind() == TKind::Reply || rec.kind() == TKind::Request) out_ << " chnl " << static_cast<uint32_t>(rec.h.handle);
  out_ << "): " << what << std::endl;
  changed_.notify_all();
}

bool Replay::diverged() {
  // Takes the lock itself, so code that already holds mu_ must read diverged_ directly.
  std::lock_guard<std::mutex> g(mu_);
  return diverged_;
}

std::string Replay::compare(const Record &rec, const std::vector<uint32_t> &want, const Words &seen, BlockSource source,
                            const Record *request) {
  // These allowances are for replies of tolva alone; under strict nothing is let off, apart from
  // blocks that moved.
  bool tolva = rec.service() == "tolva" && rec.kind() == TKind::Reply && !opts_.strict;
  uint32_t op = want.empty() ? 0 : want[0] & 0xffff;
  std::set<size_t> loose;
  if (tolva && op == tolva::kGetattr && want.size() > 1 && want[1] == 0) loose = {3, 6, 7, 8};
  if (tolva && op == tolva::kDiskinfo && request && request->word(1) == 1) loose = {3, 4};
  std::map<uint32_t, uint32_t> moved;  // recorded address -> where it is now
  // A descriptor or directory handle is the daemon's choice of number: the
  // later requests use the one it chose now.
  if (tolva && (op == tolva::kOpen || op == tolva::kOpendir) && want.size() > 2 && want[1] == 0 && seen[1] == 0) {
    // Recorded 3 and now 7: translate() will send 7 wherever a later request had 3 in a handle
    // word.
    handles_[want[2]] = seen[2];
    loose.insert(2);
  }
  for (size_t k = 0; k < want.size() && k < seen.size(); ++k) {
    const Alloc *a = allocOf(want[k], rec.h.seq);
    // An equal word goes on if it is an address, because mapped_ may still hold an older place for
    // that block and has to be set right.
    if (want[k] == seen[k] && !a) continue;
    if (want[k] != seen[k] && loose.count(k)) continue;
    if (a) {
      // A recorded 0x1010 in a block at 0x1000, seen as 0x5010, gives off 0x10 and base 0x5000; a
      // block of the same size that is not velmoOwned must be there.
      uint32_t off = want[k] - a->peer, base = seen[k] - off;
      auto block = want[k] == seen[k] ? std::optional<BlockInfo>(BlockInfo{base, a->size, false}) : peer_.blockAt(base);
      if (block && block->size == a->size && !block->velmoOwned) {
        moved[want[k]] = seen[k];
        // A block's four words: the carried and local words are the
        // program's own business, the size must be the same.
        if (off == 0 && k + 3 < want.size() && want[k + 1] == a->carried && want[k + 2] == a->local &&
            want[k + 3] == a->size && seen[k + 3] == a->size) {
          mapped_[a->peer] = Mapped{seen[k], seen[k + 1], seen[k + 2]};
          k += 3;
        } else if (auto m = mapped_.find(a->peer); m == mapped_.end() || m->second.peer != base) {
          // Carried and local are not known here, and zeros tell translate() to replace the
          // address alone. An entry with the same base is kept, since it may hold both.
          mapped_[a->peer] = Mapped{base, 0, 0};
        }
        continue;
      }
    }
    return "word " + std::to_string(k) + " expected " + std::to_string(static_cast<int32_t>(want[k])) + " (" +
           hex(want[k]) + "), seen " + std::to_string(static_cast<int32_t>(seen[k])) + " (" + hex(seen[k]) +
           ")\n  expected: " + wordsLine(want.data(), want.size()) + "\n  seen:     " +
           wordsLine(seen.data(), seen.size());
  }
  for (const linktrace::Block &b : rec.blocks) {
    if (b.source != source) continue;
    auto m = moved.find(b.addr);
    uint32_t at = m != moved.end() ? m->second : b.addr;
    size_t len = b.bytes.size();
    // Only the count in word 2 is compared: with 100 there, the rest of a 4096-byte block may
    // differ.
    if (tolva && (op == tolva::kRead || op == tolva::kDiskread) && b.word == 3) len = std::min<size_t>(len, want[2]);
    if (tolva && op == tolva::kGetcwd) len = std::min(len, b.bytes.find('\0') + 1);
    std::string now(len, '\0');
    if (!peer_.read(at, now.data(), len)) return "the block of word " + std::to_string(b.word) + " is outside the window";
    for (size_t i = 0; i < len; ++i) {
      if (now[i] == b.bytes[i]) continue;
      // Bytes 4 to 7 and 16 to 27 of this block may differ between runs; all others must agree.
      if (tolva && op == tolva::kReaddir && b.word == 2 && ((i >= 4 && i < 8) || (i >= 16 && i < 28))) continue;
      return "byte " + std::to_string(i) + " of the block at word " + std::to_string(b.word) + " expected " +
             hex(static_cast<unsigned char>(b.bytes[i])) + ", seen " + hex(static_cast<unsigned char>(now[i])) +
             "\n  expected: " + bytesAround(reinterpret_cast<const unsigned char *>(b.bytes.data()), len, i) +
             "\n  seen:     " + bytesAround(reinterpret_cast<const unsigned char *>(now.data()), len, i);
    }
  }
  return "";
}

Outcome Replay::onSend(const Incoming &in) {
  std::lock_guard<std::mutex> g(mu_);
  Outcome out;
  auto &queue = sends_[in.service];
  if (queue.empty()) {
    out.action = Outcome::Refuse;
    if (!diverged_) {
      diverged_ = true;
      out_ << "replay: divergence after the last record of " << in.service << ": a " << kindName(in.kind)
           << " that was not recorded, w=" << wordsLine(in.words.data(), in.words.size()) << std::endl;
      changed_.notify_all();
    }
    return out;
  }
  size_t index = queue.front();
  queue.pop_front();
  const Record &rec = trace_.records[index];
  consumed_[index] = true;
  sendsSeen_++;
  // The waiter cannot look before this method returns and lets go of mu_, so it also sees a
  // divergence found below.
  changed_.notify_all();
  // Has to keep the order of Kind, whose value is the index.
  static const TKind kinds[] = {TKind::Message, TKind::Event, TKind::Notify};
  if (kinds[static_cast<int>(in.kind)] != rec.kind())
    diverge(rec, std::string("expected a ") + linktrace::kindName(rec.kind()) + ", seen a " + kindName(in.kind));
  else if (in.kind == Kind::Message && in.prio != rec.h.arg)
    diverge(rec, "class expected " + std::to_string(rec.h.arg) + ", seen " + std::to_string(in.prio));
  else if (std::string why = compare(rec, rec.words, in.words, BlockSource::Words, nullptr); !why.empty())
    diverge(rec, why);
  // The recorded outcome is played even after a mismatch. A timeout becomes Drop, any other
  // failure Refuse, and a 0 gives the recorded answer words.
  if (rec.h.result == IPC_ERR_TIMEOUT) {
    out.action = Outcome::Drop;
  } else if (rec.h.result != 0) {
    out.action = Outcome::Refuse;
  } else {
    for (size_t i = 0; i < rec.answer.size() && i < out.words.size(); ++i) out.words[i] = rec.answer[i];
  }
  return out;
}

bool Replay::translate(const Record &req, Words *words, std::vector<uint32_t> *placed) {
  for (size_t i = 0; i < words->size(); ++i) (*words)[i] = req.word(i);
  // Blocks the program handed out, as it has them now.
  for (size_t i = 0; i < words->size(); ++i) {
    auto m = mapped_.find((*words)[i]);
    if (m == mapped_.end()) continue;
    const Alloc *a = allocOf(m->first, req.h.seq);
    (*words)[i] = m->second.peer;
    // Carried and local are replaced only when they are known now and both match the recorded
    // block; otherwise the address alone changes.
    if (a && m->second.carried | m->second.local && i + 2 < words->size() && (*words)[i + 1] == a->carried &&
        (*words)[i + 2] == a->local) {
      (*words)[i + 1] = m->second.carried;
      (*words)[i + 2] = m->second.local;
      // Skips the two words just written, so that they are not looked up as addresses themselves.
      i += 2;
    }
  }
  if (req.service() != "tolva") return true;
  uint16_t op = static_cast<uint16_t>(req.word(0));
  if (!opts_.strict)
    for (const HandleArg &arg : kHandleArgs) {
      if (arg.opcode != op) continue;
      auto h = handles_.find((*words)[arg.word]);
      if (h != handles_.end()) (*words)[arg.word] = h->second;
    }
  // VelmoOs's own memory that the request addressed, placed anew.
  for (const AddressArg &arg : kAddressArgs) {
    if (arg.opcode != op) continue;
    const linktrace::Block *b = req.blockOf(BlockSource::Words, arg.word);
    if (!b) continue;
    std::string bytes = b->bytes;
    if (arg.lengthWord) {
      size_t want = req.word(arg.lengthWord);
      // The trace can hold fewer bytes than the request's length says. Zeros fill the gap, so 4096
      // recorded bytes with a length of 8192 get 4096 more, unless the length is above half the
      // window.
      if (want > bytes.size() && want <= peer_.windowSize() / 2) bytes.resize(want, '\0');
    } else if (bytes.find('\0') == std::string::npos) {
      bytes.push_back('\0');
    }
    uint32_t addr = peer_.place(bytes.data(), bytes.size());
    if (addr == 0) return false;
    placed->push_back(addr);
    (*words)[arg.word] = addr;
  }
  return true;
}

bool Replay::waitSends(size_t upTo) {
  std::unique_lock<std::mutex> g(mu_);
  // One fixed end for the whole wait, so wakeups by other sends do not extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.waitMs);
  auto done = [&] {
    // A divergence ends the wait with true; false means that a send did not come in time.
    if (diverged_) return true;
    for (size_t i = 0; i < upTo; ++i)
      if (isSend(trace_.records[i].kind()) && !consumed_[i]) return false;
    return true;
  };
  if (changed_.wait_until(g, until, done)) return true;
  for (size_t i = 0; i < upTo; ++i) {
    const Record &r = trace_.records[i];
    if (isSend(r.kind()) && !consumed_[i]) {
      diverge(r, std::string("expected a ") + linktrace::kindName(r.kind()) + " from the program, none came within " +
                     std::to_string(opts_.waitMs) + " ms");
      break;
    }
  }
  return false;
}

bool Replay::request(size_t index) {
  const Record &req = trace_.records[index];
  const Record *reply = nullptr;
  for (size_t j = index + 1; j < trace_.records.size() && !reply; ++j) {
    const Record &r = trace_.records[j];
    if (r.kind() == TKind::Reply && r.h.handle == req.h.handle) reply = &r;
    // A handle can be used again, so the search for the reply ends at the next delivered request
    // with the same one.
    if (r.kind() == TKind::Request && r.h.result == 0 && r.h.handle == req.h.handle) break;
  }
  if (!peer_.waitServed(req.service(), opts_.waitMs)) {
    std::lock_guard<std::mutex> g(mu_);
    diverge(req, "no program serves " + req.service() + " within " + std::to_string(opts_.waitMs) + " ms");
    return false;
  }
  Words words;
  std::vector<uint32_t> placed;
  struct Release {
    Peer &p;
    std::vector<uint32_t> &v;
    ~Release() {
      for (uint32_t a : v) p.release(a);
    }
  } release{peer_, placed};
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!translate(req, &words, &placed)) {
      diverge(req, "VelmoOs memory is full");
      return false;
    }
  }
  requests_++;
  uint64_t ticket = peer_.sendRequest(req.service(), words);
  if (ticket == 0) {
    std::lock_guard<std::mutex> g(mu_);
    diverge(req, "no program serves " + req.service());
    return false;
  }
  if (!reply) return true;  // none was recorded (format sends none)
  Words seen{};
  // mu_ must be free during this wait: the program may send before it replies, and onSend() takes
  // the lock.
  int r = peer_.awaitReply(ticket, &seen, opts_.waitMs);
  std::lock_guard<std::mutex> g(mu_);
  if (r != kRequestOk) {
    diverge(*reply, r == kRequestTimeout ? "no reply within " + std::to_string(opts_.waitMs) + " ms"
                                         : std::string("the program went away before it replied"));
    return false;
  }
  if (std::string why = compare(*reply, reply->words, seen, BlockSource::Words, &req); !why.empty()) {
    diverge(*reply, why);
    return false;
  }
  return true;
}

int Replay::run() {
  auto start = std::chrono::steady_clock::now();
  uint64_t t0 = trace_.records.empty() ? 0 : trace_.records.front().timeNs;
  for (size_t i = 0; i < trace_.records.size() && !diverged(); ++i) {
    const Record &r = trace_.records[i];
    if (r.kind() != TKind::Request || r.h.result != 0) continue;
    // A request may depend on sends recorded before it, for example on a block address that
    // onSend() learned from them.
    if (!waitSends(i)) break;
    if (opts_.speed > 0 && r.timeNs > t0) {
      // Counted from the start and not from the last request, so delays do not add up: 3 s into
      // the trace at speed 2 is due after 1.5 s.
      auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(r.timeNs - t0) / opts_.speed));
      std::this_thread::sleep_until(due);
    }
    if (!request(i)) break;
  }
  // Sends recorded after the last request have to come as well.
  if (!diverged()) waitSends(trace_.records.size());
  std::lock_guard<std::mutex> g(mu_);
  if (diverged_) return kDiverged;
  out_ << "replay: " << trace_.records.size() << " records, " << requests_ << " requests and " << sendsSeen_
       << " sends replayed: clean" << std::endl;
  return kClean;
}

}  // namespace velmo
