// Reads link trace files (trace_format.h) for velmotrace and velmosim's
// replay. Every length and count in a file is checked against the bytes that
// are there before it is used; a file cut short (a recorder that was killed)
// gives the records before the cut and says where it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace_format.h"

namespace linktrace {

struct Block {
  uint32_t addr = 0;
  BlockSource source = BlockSource::Words;
  uint8_t word = 0;
  uint16_t flags = 0;
  std::string bytes;
};

struct Record {
  uint64_t timeNs = 0;  // CLOCK_MONOTONIC of the recording machine; the call's end
  RecordHeader h{};     // service NUL-terminated
  std::vector<uint32_t> words, answer;
  std::vector<Block> blocks;

  Kind kind() const { return static_cast<Kind>(h.kind); }
  std::string service() const { return h.service; }
  uint32_t word(size_t i) const { return i < words.size() ? words[i] : 0; }
  // The first block that word i of the words (or of the answer) addressed.
  const Block *blockOf(BlockSource source, size_t i) const;
};

struct Trace {
  std::string session;          // the first session record's text
  std::vector<Record> records;  // the calls, in seq order
  std::vector<Record> drops;    // Drops records, in time order
  uint64_t dropped = 0;         // their sum
  std::string warning;          // where a file was cut short, or ""
};

// The kind as velmotrace prints it: "msg", "request", ...
const char *kindName(Kind k);

// Decodes one record's bytes; false when they do not hold a whole record.
bool decodeRecord(const unsigned char *p, size_t n, Record *out);

// Reads one or more files of one process (a rotated set, in any order) into
// *out. False with *why when a file cannot be read or is not a link trace.
bool readTrace(const std::vector<std::string> &paths, Trace *out, std::string *why);

// The same for the bytes of one file.
bool parseTrace(const std::string &bytes, Trace *out, std::string *why);

// The value of key in a session text ("pid=42 ..."), or "".
std::string sessionValue(const std::string &session, const std::string &key);

}  // namespace linktrace
