// velmotrace's output: a trace as text, one line per record with the file
// service's requests and replies decoded, and per-service counts with the
// latencies between a request and its reply (or a send and its answer).
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "trace_reader.h"

namespace linktrace {

// One record as a line (no newline); t0 is the time stamp that counts as 0.
std::string recordLine(const Record &r, uint64_t t0);

// The file service's request words, decoded: "open \"/a.txt\" flags=0x1".
std::string tolvaRequestText(const Record &r);
// A reply: "open ok fd=3", "open -1 ENOENT (No such file or directory)".
std::string tolvaReplyText(const Record &r);

// Every record of the services asked for (all when services is empty), a
// line each, with a line for records the recorder had to drop.
void printTrace(const Trace &t, const std::set<std::string> &services, std::ostream &out);

// The table of counts and latencies per service and kind of call.
void printStats(const Trace &t, const std::set<std::string> &services, std::ostream &out);

}  // namespace linktrace
