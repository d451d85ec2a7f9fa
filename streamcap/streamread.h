// streamread: follows one stream's frame ring the way a consumer of streamcap
// does. It attaches to the stream's frame index record, takes the index
// semaphore around each read of it, and copies every newly published frame
// file, in order, to its output. Frames that the ring overwrote before they
// could be copied are counted as lost and reported; when the record is
// removed (the capture instance was destroyed) it attaches to the next one.
#pragma once

#include <stdint.h>

#include <string>

struct StreamReadOptions {
  std::string stream;     // "audio" or "video"
  std::string directory;  // frame directory; default /tmp/media/ryx/<stream>
  uint32_t total = 60;    // ring size of the capture instance
  std::string output;     // empty: standard output
  int64_t count = -1;     // stop after this many frames; -1: no limit
  double seconds = -1;    // stop after this long; -1: no limit
  bool lock = false;      // hold the stream semaphore while copying a frame
  bool quiet = false;     // no summary line
};

struct StreamReadResult {
  uint64_t frames = 0;  // frames copied
  uint64_t lost = 0;    // frames overwritten before they were copied
  int status = 0;       // exit status
};

// Usage errors give status 1 with the usage on the standard error.
bool streamread_parse(int argc, char **argv, StreamReadOptions *out);
StreamReadResult streamread_run(const StreamReadOptions &options);
int streamread_main(int argc, char **argv);
