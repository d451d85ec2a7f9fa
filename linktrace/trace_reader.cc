/*
 * Turns the bytes of pcapng files into a Trace. parseFile walks the blocks of one file,
 * decodeRecord unpacks each packet, and inOrder sorts the result once all files are in, so the
 * order of the paths does not decide the order of the records. Broken block framing after a
 * section header ends that file with a warning and keeps what came before; a bad packet or a
 * foreign link type fails the whole read. Session and Drops records go to their own fields of the
 * Trace, not among the calls.
 */
#include "trace_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace linktrace {

namespace {

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter. The
// caller must have checked that four bytes are there.
uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The interface's time resolution: option if_tsresol, else microseconds.
uint64_t unitsPerSecond(const unsigned char *opt, size_t n) {
  uint64_t units = 1000000;
  while (n >= 4) {
    uint16_t code = get16(opt), len = get16(opt + 2);
    if (code == kOptionEnd || 4u + len > n) break;
    // Only decimal resolutions are taken, up to 10^19, the largest power of ten that fits 64 bits.
    // A value of 9 gives 10^9 units, that is nanoseconds.
    if (code == kOptionTsResol && len >= 1 && (opt[4] & 0x80) == 0 && opt[4] <= 19) {
      units = 1;
      for (int i = 0; i < opt[4]; ++i) units *= 10;
    }
    size_t step = 4 + pad4(len);
    // The value may fit while its padding does not; subtracting then would wrap n around.
    if (step > n) break;
    opt += step;
    n -= step;
  }
  return units;
}

// A time stamp in the interface's units as nanoseconds, exactly; false when
// it does not fit. Units are powers of ten up to 10^19.
bool toNanoseconds(uint64_t ts, uint64_t units, uint64_t *ns) {
  constexpr uint64_t kNano = 1000000000u;
  // Units finer than a nanosecond are divided down, dropping the remainder: 10^12 units per second
  // divide by 1000.
  if (units >= kNano) {
    *ns = ts / (units / kNano);
    return true;
  }
  uint64_t factor = kNano / units;
  // Tested before multiplying, since the product could wrap. Microseconds have factor 1000.
  if (ts > UINT64_MAX / factor) return false;
  *ns = ts * factor;
  return true;
}

bool parseFile(const std::string &data, const std::string &path, Trace *out, std::vector<Record> *records,
               std::string *why) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  size_t n = data.size(), at = 0;
  // An interface belongs to its section, so ours falls back to false at each section header, and
  // packets are skipped until a link trace interface follows.
  bool section = false, ours = false;
  uint64_t units = 1000000;
  size_t packet = 0;
  while (at < n) {
    // The smallest block is 12 bytes: type, length, and the length again at the end.
    if (n - at < 12) {
      out->warning = path + ": cut short at byte " + std::to_string(at);
      break;
    }
    uint32_t type = get32(p + at), len = get32(p + at + 4);
    // The order matters: the trailing length may be read only once len is known to be at least 12
    // and to lie within the file.
    if (len < 12 || len % 4 || len > n - at || get32(p + at + len - 4) != len) {
      if (!section) {
        *why = path + ": not a pcapng file";
        return false;
      }
      out->warning = path + ": cut short at byte " + std::to_string(at);
      break;
    }
    const unsigned char *b = p + at;
    if (type == kBlockSectionHeader) {
      if (len < 28 || get32(b + 8) != kByteOrderMagic) {
        *why = path + ": not a little-endian pcapng section";
        return false;
      }
      section = true;
      ours = false;
    } else if (!section) {
      *why = path + ": not a pcapng file";
      return false;
    } else if (type == kBlockInterface) {
      if (len < 20) {
        *why = path + ": bad interface block";
        return false;
      }
      if (get16(b + 8) != kLinkType) {
        *why = path + ": not a link trace (link type " + std::to_string(get16(b + 8)) + ")";
        return false;
      }
      ours = true;
      // Options start 16 bytes into the block and stop before the 4-byte trailing length.
      units = unitsPerSecond(b + 16, len - 20);
    } else if (type == kBlockEnhancedPacket && ours) {
      ++packet;
      // 28 bytes come before the packet data and 4 after it, so caplen may be at most len - 32.
      if (len < 32) {
        *why = path + ": packet " + std::to_string(packet) + " is malformed";
        return false;
      }
      uint64_t ts = static_cast<uint64_t>(get32(b + 12)) << 32 | get32(b + 16);
      uint32_t caplen = get32(b + 20);
      if (caplen > len - 32) {
        *why = path + ": packet " + std::to_string(packet) + " is malformed";
        return false;
      }
      Record r;
      if (!decodeRecord(b + 28, caplen, &r)) {
        *why = path + ": packet " + std::to_string(packet) + " is not a whole record";
        return false;
      }
      if (!toNanoseconds(ts, units, &r.timeNs)) {
        *why = path + ": packet " + std::to_string(packet) + " has a time out of range";
        return false;
      }
      // The first session text that is not empty wins; rotated files each start with their own.
      if (r.kind() == Kind::Session) {
        if (out->session.empty() && !r.blocks.empty()) out->session = r.blocks[0].bytes;
      } else if (r.kind() == Kind::Drops) {
        // Through unsigned, so that a count above 2^31 is not added as a negative number.
        out->dropped += static_cast<uint32_t>(r.h.result);
        out->drops.push_back(std::move(r));
      } else {
        records->push_back(std::move(r));
      }
    }
    at += len;
  }
  if (!ours) {
    *why = path + ": holds no link trace";
    return false;
  }
  return true;
}

bool readFile(const std::string &path, Trace *out, std::vector<Record> *records, std::string *why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = path + ": cannot read";
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseFile(data, path, out, records, why);
}

void inOrder(Trace *out, std::vector<Record> records) {
  // seq runs per process, so it merges a rotated set. Drops are sorted by time instead, because
  // printTrace places them by time.
  std::stable_sort(records.begin(), records.end(), [](const Record &a, const Record &b) { return a.h.seq < b.h.seq; });
  std::stable_sort(out->drops.begin(), out->drops.end(),
                   [](const Record &a, const Record &b) { return a.timeNs < b.timeNs; });
  out->records = std::move(records);
}

}  // namespace

const char *kindName(Kind k) {
  switch (k) {
    case Kind::Session: return "session";
    case Kind::Inquiry: return "inquiry";
    case Kind::Alloc: return "alloc";
    case Kind::Free: return "free";
    case Kind::Message: return "msg";
    case Kind::Event: return "evt";
    case Kind::Notify: return "notify";
    case Kind::Request: return "request";
    case Kind::Reply: return "reply";
    case Kind::Map: return "map";
    case Kind::Info: return "info";
    case Kind::Drops: return "drops";
  }
  return "?";
}

const Block *Record::blockOf(BlockSource source, size_t i) const {
  for (const Block &b : blocks)
    if (b.source == source && b.word == i) return &b;
  return nullptr;
}

bool decodeRecord(const unsigned char *p, size_t n, Record *out) {
  if (n < 4) return false;
  uint16_t hb = get16(p + 2);
  // A longer header is accepted and its extra bytes are skipped, since the words start at hb.
  if (hb < sizeof(RecordHeader) || hb > n) return false;
  std::memcpy(&out->h, p, sizeof(RecordHeader));
  // service() reads up to a NUL, which a full 32-byte name in the file would not have.
  out->h.service[kServiceBytes - 1] = '\0';
  if (out->h.kind == 0 || out->h.kind > kKindLast) return false;
  size_t at = hb;
  // Takes count words and moves at past them; at never exceeds n, so n - at cannot wrap.
  auto words = [&](size_t count, std::vector<uint32_t> *v) {
    if (count * 4 > n - at) return false;
    v->resize(count);
    for (size_t i = 0; i < count; ++i) (*v)[i] = get32(p + at + 4 * i);
    at += count * 4;
    return true;
  };
  if (!words(out->h.wordCount, &out->words) || !words(out->h.answerCount, &out->answer)) return false;
  out->blocks.clear();
  for (uint16_t i = 0; i < out->h.blockCount; ++i) {
    if (n - at < sizeof(BlockHeader)) return false;
    Block b;
    b.addr = get32(p + at);
    uint32_t len = get32(p + at + 4);
    b.source = static_cast<BlockSource>(p[at + 8]);
    b.word = p[at + 9];
    b.flags = get16(p + at + 10);
    at += sizeof(BlockHeader);
    if (len > n - at) return false;
    b.bytes.assign(reinterpret_cast<const char *>(p + at), len);
    // A block of 5 bytes takes 8 with padding. The last block's padding may be missing, so the
    // step stops at n.
    at += std::min<size_t>(pad4(len), n - at);
    out->blocks.push_back(std::move(b));
  }
  return true;
}

bool readTrace(const std::vector<std::string> &paths, Trace *out, std::string *why) {
  *out = Trace();
  // Records reach *out only when every file was read; after a failure out->records is empty,
  // though other fields may be partly filled.
  std::vector<Record> records;
  for (const std::string &path : paths)
    if (!readFile(path, out, &records, why)) return false;
  inOrder(out, std::move(records));
  return true;
}

bool parseTrace(const std::string &bytes, Trace *out, std::string *why) {
  *out = Trace();
  std::vector<Record> records;
  if (!parseFile(bytes, "trace", out, &records, why)) return false;
  inOrder(out, std::move(records));
  return true;
}

std::string sessionValue(const std::string &session, const std::string &key) {
  std::istringstream in(session);
  std::string w;
  // The '=' must follow the key directly, so "pid" finds 42 in "pid=42" but does not match
  // "pidx=3". Values end at white space.
  while (in >> w)
    if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 && w[key.size()] == '=')
      return w.substr(key.size() + 1);
  return "";
}

}  // namespace linktrace
