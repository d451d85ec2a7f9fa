/*
 * Formats a Trace as readable text, either one line per record (printTrace) or a table of counts
 * and latencies per service and kind (printStats). recordLine chooses the layout by kind and hands
 * requests and replies of the service "tolva" to tolvaRequestText and tolvaReplyText, which decode
 * the words by opcode; other services get their raw words and blocks. Absent words read as 0
 * through Record::word, so the decoders can name any index without checking the count. printTrace
 * relies on the drops being in time order, as the reader leaves them.
 */
#include "trace_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "tolva_names.h"

namespace linktrace {

namespace {

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer results are cut to 511 characters, so text of unbounded length, such as paths and word
  // lists, is joined with + outside this function.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Words up to the last that is not 0, in hexadecimal.
std::string wordsText(const std::vector<uint32_t> &w) {
  // Words 5,0,7,0 print as "0x5,0x0,0x7". When all are 0, last stays 0 and one "0x0" is printed;
  // an empty list gives an empty text.
  size_t last = 0;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i]) last = i;
  std::string s;
  for (size_t i = 0; i <= last && i < w.size(); ++i) s += format("%s0x%x", i ? "," : "", w[i]);
  return s;
}

std::string bytesText(const std::string &b, size_t most = 16) {
  std::string s;
  // The cast keeps a byte such as 0xff from being sign-extended and printed as ffffffff.
  for (size_t i = 0; i < b.size() && i < most; ++i) s += format("%s%02x", i ? " " : "", static_cast<unsigned char>(b[i]));
  if (b.size() > most) s += " ...";
  return s;
}

// The number in brackets is how many bytes the record holds; a "+" after it says that the
// recorder's cap cut the block.
std::string blocksText(const Record &r) {
  std::string s;
  for (const Block &b : r.blocks)
    s += format(" @0x%08x[%u%s]=", b.addr, static_cast<unsigned>(b.bytes.size()), b.flags & kFlagCapped ? "+" : "") +
         bytesText(b.bytes);
  return s;
}

// The NUL-terminated text that word i addressed, quoted, or its address.
std::string pathArg(const Record &r, size_t i) {
  const Block *b = r.blockOf(BlockSource::Words, i);
  if (!b) return format("@0x%x", r.word(i));
  // Without a NUL the recorded bytes end before the text does, which the closing "..." shows.
  // Control characters are escaped so that a path cannot break the line.
  size_t nul = b->bytes.find('\0');
  std::string text = b->bytes.substr(0, nul);
  std::string q = "\"";
  for (char c : text) {
    if (c == '"') q += '\\';
    if (static_cast<unsigned char>(c) < 0x20) q += format("\\x%02x", static_cast<unsigned char>(c));
    else q += c;
  }
  return q + (nul == std::string::npos ? "...\"" : "\"");
}

// Joined as unsigned and only then made signed, so two words of 0xffffffff give -1.
int64_t wide(uint32_t low, uint32_t high) { return static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low); }

std::string errorText(int32_t e) {
  const char *name = tolva::errorName(e);
  if (!*name) return std::to_string(e);
  return format("%s (%s)", name, std::strerror(e));
}

}  // namespace

std::string tolvaRequestText(const Record &r) {
  // The opcode is the low half of word 0; the arguments start at word 1.
  uint32_t op = r.word(0) & 0xffff;
  const char *name = tolva::opcodeName(op);
  std::string s = *name ? name : format("opcode %u", op);
  auto n = [&](size_t i) { return std::to_string(r.word(i)); };
  auto hex = [&](size_t i) { return format("0x%x", r.word(i)); };
  switch (op) {
    case tolva::kGetcwd: return s + " size=" + n(1);
    case tolva::kGetattr: return s + " " + pathArg(r, 1) + (r.word(2) ? " fd=" + n(2) : "");
    case tolva::kMkdir: case tolva::kOpendir: case tolva::kChdir: case tolva::kRmdir: case tolva::kUnlink:
      return s + " " + pathArg(r, 1);
    case tolva::kReaddir: case tolva::kReleasedir: return s + " dir=" + hex(1);
    case tolva::kSeekdir: return s + " dir=" + hex(1) + " pos=" + n(2);
    case tolva::kOpen: return s + " " + pathArg(r, 1) + " flags=" + hex(2);
    case tolva::kRead: return s + " fd=" + n(1) + " count=" + n(2);
    case tolva::kWrite: return s + " fd=" + n(1) + " count=" + n(2) + format(" data=@0x%x", r.word(3));
    case tolva::kLseek:
      return s + " fd=" + n(1) + " offset=" + std::to_string(wide(r.word(2), r.word(3))) + " whence=" + n(4);
    case tolva::kRelease: case tolva::kDel: return s + " fd=" + n(1);
    case tolva::kRename: return s + " " + pathArg(r, 1) + " -> " + pathArg(r, 2);
    // Here the length comes first and the path second, unlike the other requests that carry a
    // path.
    case tolva::kTruncate: return s + " " + pathArg(r, 2) + " length=" + n(1);
    case tolva::kTell: return s + " handle=" + hex(1);
    case tolva::kFcntl: return s + " fd=" + n(1) + " cmd=" + n(2) + " arg=" + n(3);
    case tolva::kDiskinfo: return s + " " + n(1);
    case tolva::kDiskread: return s + " count=" + n(1) + " offset=" + std::to_string(wide(r.word(2), r.word(3)));
    case tolva::kDiskwrite:
      return s + " count=" + n(1) + format(" data=@0x%x", r.word(2)) +
             " offset=" + std::to_string(wide(r.word(3), r.word(4)));
    // The text lies in the words themselves, not behind an address, lowest byte first: 0x61746164
    // reads "data". It ends at the first NUL or with the last word.
    case tolva::kFormat: {
      std::string text;
      for (size_t i = 1; i < r.words.size(); ++i)
        for (int b = 0; b < 4; ++b) text += static_cast<char>(r.words[i] >> (8 * b));
      return s + " \"" + text.substr(0, text.find('\0')) + "\"";
    }
    // The address and size sit in words 1 and 4, one further than in a Free record, because word 0
    // holds the opcode.
    case tolva::kFreeIbuf: return s + format(" @0x%x size=%u", r.word(1), r.word(4));
    case tolva::kFlush: case tolva::kMount: case tolva::kUmount: case tolva::kSync: return s;
    default: return s + " w=" + wordsText(r.words);
  }
}

// Word 1 is the status. Word 2 is the error number when the status is not 0, and otherwise the
// first result, so the failure tests have to come before the switch.
std::string tolvaReplyText(const Record &r) {
  uint32_t op = r.word(0) & 0xffff;
  const char *name = tolva::opcodeName(op);
  std::string s = *name ? name : format("opcode %u", op);
  int32_t status = static_cast<int32_t>(r.word(1)), e = static_cast<int32_t>(r.word(2));
  // The daemon's answer to an opcode it has no handler for.
  if (status == -1 && e == 133) return s + " -1 no such request (133)";
  // Ahead of the general failure test, so a mount reply shows its status and mounted word whether
  // or not it succeeded.
  if (op == tolva::kMount) return s + format(" status=%d mounted=%u", status, r.word(3));
  if (status != 0) return s + " " + std::to_string(status) + " " + errorText(e);
  auto n = [&](size_t i) { return std::to_string(r.word(i)); };
  switch (op) {
    case tolva::kGetcwd: {
      const Block *b = r.blockOf(BlockSource::Words, 2);
      std::string path = b ? b->bytes.substr(0, b->bytes.find('\0')) : "?";
      return s + " ok \"" + path + "\"" + format(" @0x%x", r.word(2));
    }
    case tolva::kGetattr:
      return s + format(" ok attr=0x%x size=%" PRId64 " inode=%u", r.word(2), wide(r.word(4), r.word(5)), r.word(3));
    case tolva::kOpendir: return s + format(" ok dir=0x%x", r.word(2));
    case tolva::kReaddir: {
      // Success with words 2 to 5 all 0 marks the end of the directory, not an entry.
      if (!r.word(2) && !r.word(3) && !r.word(4) && !r.word(5)) return s + " ok end";
      const Block *b = r.blockOf(BlockSource::Words, 2);
      // The name starts 32 bytes into the entry; a block that does not reach past that shows "?".
      std::string entry = b && b->bytes.size() > 32 ? b->bytes.substr(32) : "?";
      return s + " ok \"" + entry.substr(0, entry.find('\0')) + "\"" + format(" @0x%x", r.word(2));
    }
    case tolva::kOpen: return s + " ok fd=" + n(2);
    case tolva::kRead: return s + " ok " + n(2) + " bytes" + format(" @0x%x", r.word(3));
    case tolva::kWrite: case tolva::kDiskwrite: return s + " ok " + n(2) + " bytes";
    case tolva::kDiskread: return s + " ok " + n(2) + " bytes" + format(" @0x%x", r.word(3));
    case tolva::kLseek: case tolva::kTell: return s + " ok pos=" + std::to_string(wide(r.word(2), r.word(3)));
    case tolva::kFcntl: return s + " ok " + std::to_string(static_cast<int32_t>(r.word(2)));
    case tolva::kDiskinfo: {
      // A record cut short (its words are as the file has them) has none.
      std::vector<uint32_t> rest;
      // With fewer than two words, begin() + 2 would lie past the end.
      if (r.words.size() > 2) rest.assign(r.words.begin() + 2, r.words.end());
      return s + " ok w=" + wordsText(rest);
    }
    default: return s + " ok";
  }
}

std::string recordLine(const Record &r, uint64_t t0) {
  // A record earlier than t0 shows time 0 instead of wrapping. For 1234567890 ns the line shows
  // 1.234567, the rest below a microsecond being dropped.
  uint64_t t = r.timeNs >= t0 ? r.timeNs - t0 : 0;
  std::string line = format("%6u %4" PRIu64 ".%06" PRIu64 " %-7s", r.h.seq, t / 1000000000u, t / 1000u % 1000000u,
                            kindName(r.kind()));
  std::string svc = r.service();
  int32_t res = r.h.result;
  bool tolva = svc == "tolva";
  switch (r.kind()) {
    case Kind::Inquiry:
      // The temporary string lives until the full expression ends, so its c_str() is still valid
      // inside format.
      return line + format(" %s -> %s", svc.c_str(), res >= 0 ? ("handle " + std::to_string(res)).c_str() : "-1");
    case Kind::Alloc:
      // The words are indexed directly below, so an allocation with fewer than four is shown as
      // failed, whatever its result.
      if (res != 0 || r.words.size() < 4) return line + format(" %u -> failed (%d)", r.h.arg, res);
      return line + format(" %u -> @0x%08x[%u] carried=0x%x", r.h.arg, r.words[0], r.words[3], r.words[1]);
    case Kind::Free:
      return line + format(" @0x%08x[%u] -> %d", r.word(0), r.word(3), res);
    case Kind::Map: {
      uint64_t base = static_cast<uint64_t>(r.word(1)) << 32 | r.word(0);
      return line + format(" -> 0x%" PRIx64 " window=%u", base, r.h.arg);
    }
    case Kind::Info: return line + format(" -> %d", res);
    case Kind::Message: case Kind::Event: case Kind::Notify: {
      line += format(" %s", svc.empty() ? ("handle " + std::to_string(r.h.handle)).c_str() : svc.c_str());
      if (r.kind() == Kind::Message) line += format(" class=%u", r.h.arg);
      // Only messages carry daemon commands; an event or notify to tolva shows its raw words.
      if (tolva && r.kind() == Kind::Message && *tolva::commandName(r.word(0)))
        line += std::string(" ") + tolva::commandName(r.word(0));
      else
        line += " w=" + wordsText(r.words);
      line += format(" -> %d", res);
      if (res == 0 && !r.answer.empty()) line += " answer w=" + wordsText(r.answer);
      line += blocksText(r);
      // A notify has no answer to wait for, so its duration is left out.
      if (r.kind() != Kind::Notify) line += format(" (%u us)", r.h.durationUs);
      return line;
    }
    case Kind::Request:
      if (res != 0) return line + format(" %s -> %d", svc.c_str(), res);
      return line + format(" %s chnl %u: ", svc.c_str(), static_cast<uint32_t>(r.h.handle)) +
             (tolva ? tolvaRequestText(r) : "w=" + wordsText(r.words) + blocksText(r));
    case Kind::Reply:
      line += format(" %s chnl %u: ", svc.c_str(), static_cast<uint32_t>(r.h.handle)) +
              (tolva ? tolvaReplyText(r) : "w=" + wordsText(r.words) + blocksText(r));
      // The decoded reply is kept in the line even when sending it failed.
      return res != 0 ? line + format(" -> send failed (%d)", res) : line;
    default: return line;
  }
}

void printTrace(const Trace &t, const std::set<std::string> &services, std::ostream &out) {
  uint64_t t0 = t.records.empty() ? 0 : t.records.front().timeNs;
  // Records are in seq order, which need not be time order, so the earliest time is searched for.
  // Taking it over all services keeps the times the same with and without a filter.
  for (const Record &r : t.records) t0 = std::min(t0, r.timeNs);
  size_t d = 0;
  for (const Record &r : t.records) {
    // Runs before the service filter, so losses show up even between records that are filtered
    // out. Each drop is printed ahead of the first record that is not older than it.
    for (; d < t.drops.size() && t.drops[d].timeNs <= r.timeNs; ++d)
      out << "     - drops: " << t.drops[d].h.result << " records lost\n";
    if (!services.empty() && !services.count(r.service())) continue;
    out << recordLine(r, t0) << "\n";
  }
  // Drops later than the last record, or all of them when there are no records.
  for (; d < t.drops.size(); ++d) out << "     - drops: " << t.drops[d].h.result << " records lost\n";
}

namespace {

// One row of the table. count includes the unanswered calls, while us holds only measured
// latencies and can be shorter.
struct Latencies {
  uint64_t count = 0;
  uint64_t unanswered = 0;
  std::vector<uint32_t> us;
};

// Nearest-rank percentile of an ascending list; adding 0.999999 before the cut rounds up. For p
// 0.5, five values give 3.499999, so k is 3 and the middle value is returned. An empty list gives
// 0.
uint32_t rank(const std::vector<uint32_t> &sorted, double p) {
  if (sorted.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  if (k == 0) k = 1;
  return sorted[std::min(k, sorted.size()) - 1];
}

}  // namespace

void printStats(const Trace &t, const std::set<std::string> &services, std::ostream &out) {
  std::map<std::pair<std::string, std::string>, Latencies> rows;
  // Points into t.records, which stays unchanged while this function runs.
  std::map<uint32_t, const Record *> open;  // channel -> request waiting for its reply
  for (const Record &r : t.records) {
    std::string svc = r.service();
    if (!services.empty() && !services.count(svc)) continue;
    switch (r.kind()) {
      case Kind::Message: case Kind::Event: case Kind::Notify: {
        Latencies &l = rows[{svc, kindName(r.kind())}];
        l.count++;
        // A failed call counts as unanswered, and its duration is kept out of the percentiles.
        if (r.h.result != 0) l.unanswered++;
        else if (r.kind() != Kind::Notify) l.us.push_back(r.h.durationUs);
        break;
      }
      case Kind::Request:
        if (r.h.result != 0) break;
        rows[{svc, "request"}].count++;
        open[static_cast<uint32_t>(r.h.handle)] = &r;
        break;
      case Kind::Reply: {
        auto it = open.find(static_cast<uint32_t>(r.h.handle));
        if (it == open.end()) break;
        // A record's time is the end of its call, so the duration is taken off to get the start of
        // the reply. A request delivered at 5000 us and a reply ending at 5900 us after 100 us of
        // sending give 800 us. Both subtractions stop at 0.
        uint64_t began = r.timeNs - std::min<uint64_t>(r.timeNs, uint64_t{r.h.durationUs} * 1000u);
        uint64_t ns = began > it->second->timeNs ? began - it->second->timeNs : 0;
        rows[{it->second->service(), "request"}].us.push_back(static_cast<uint32_t>(std::min<uint64_t>(ns / 1000, 0xffffffffu)));
        open.erase(it);
        break;
      }
      default: break;
    }
  }
  // What is still open here had no reply in the trace, including requests in progress when it
  // ended.
  for (const auto &o : open) rows[{o.second->service(), "request"}].unanswered++;
  char head[160];
  std::snprintf(head, sizeof head, "%-12s %-8s %8s %8s %9s %9s %9s\n", "service", "kind", "count", "no-reply", "p50-us",
                "p99-us", "max-us");
  out << head;
  for (auto &row : rows) {
    std::vector<uint32_t> &v = row.second.us;
    // rank needs ascending order, and v.back() is the maximum only after this sort.
    std::sort(v.begin(), v.end());
    char line[160];
    std::snprintf(line, sizeof line, "%-12s %-8s %8" PRIu64 " %8" PRIu64 " %9u %9u %9u\n", row.first.first.c_str(),
                  row.first.second.c_str(), row.second.count, row.second.unanswered, rank(v, 0.5), rank(v, 0.99),
                  v.empty() ? 0 : v.back());
    out << line;
  }
  // The total covers the whole trace, whatever services were asked for.
  if (t.dropped) out << "dropped: " << t.dropped << " records\n";
}

}  // namespace linktrace
