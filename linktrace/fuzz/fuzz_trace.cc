// The trace reader and velmotrace's text: trace files come from devices, and
// every length, count and offset in them is checked before it is used.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "trace_reader.h"
#include "trace_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  linktrace::Trace t;
  std::string why;
  if (!linktrace::parseTrace(std::string(reinterpret_cast<const char *>(data), size), &t, &why)) return 0;
  std::ostringstream out;
  linktrace::printTrace(t, {}, out);
  linktrace::printStats(t, {}, out);
  return 0;
}
