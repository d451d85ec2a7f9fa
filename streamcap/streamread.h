// streamread: follows one stream's frame ring the way a consumer of streamcap
// does. It attaches to the stream's frame index record, takes the index
// semaphore around each read of it, and copies every newly published frame
// file, in order, to its output. Frames that the ring overwrote before they
// could be copied are counted as lost and reported; when the record is
// removed (the capture instance was destroyed) it attaches to the next one.
// With --ring it copies a ring at rest instead (a capture that has ended, a
// ring copied home), oldest frame first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// What the reader is to do when it starts.
enum class KeyStart {
  kAuto,  // wait for a key frame unless the output is a terminal
  kYes,   // begin with the first key frame (-k)
  kNo,    // begin with the first frame, whatever it is (-a)
};

struct StreamReadOptions {
  std::string stream;     // "audio" or "video"
  std::string directory;  // frame directory; default /tmp/media/ryx/<stream>
  std::string ring;       // --ring: copy this ring at rest, oldest first
  uint32_t total = 60;    // ring size of the capture instance
  std::string output;     // empty: standard output
  int64_t count = -1;     // stop after this many frames; -1: no limit
  double seconds = -1;    // stop after this long; -1: no limit
  bool lock = false;      // hold the stream semaphore while copying a frame
  bool quiet = false;     // no summary line
  bool wait = false;      // wait for a capture to start instead of failing
  KeyStart key = KeyStart::kAuto;
};

// Exit statuses.
enum StreamReadStatus : int {
  kStreamReadOk = 0,
  kStreamReadUsage = 1,      // a usage error: the usage text on the standard error
  kStreamReadIoError = 2,    // the output or the ring could not be opened, read or written
  kStreamReadNoCapture = 3,  // no capture of the stream runs (without -w)
};

struct StreamReadResult {
  uint64_t frames = 0;   // frames copied
  uint64_t lost = 0;     // frames overwritten before they were copied
  uint64_t skipped = 0;  // frames passed over before the first key frame
  int status = kStreamReadOk;
};

// Parses the command line; on a usage error it prints one line naming the
// fault (beginning "streamread: ") and returns false.
bool streamread_parse(int argc, char **argv, StreamReadOptions *out);
StreamReadResult streamread_run(const StreamReadOptions &options);
int streamread_main(int argc, char **argv);

// The ring's rules, as a reader sees them. Frames are counted by running
// number, circle * total + index of the record; frame m lives in file
// m % total, and the writer rewrites that file when it stores frame
// m + total. While it stores a frame the writer holds the stream semaphore,
// and it publishes the frame's number only when the file is complete.
//
// The oldest frame that may still be copied once `newest` is published:
// without the stream semaphore the writer may already be rewriting the file
// of newest + 1 - total, so one frame fewer is safe than with it.
uint64_t streamread_oldest_intact(uint64_t newest, uint32_t total, bool stream_held);

// Whether the copy of frame `frame` must be thrown away: `newest_after` is
// the record read after the copy (`record_read` false when it could not be
// read), `stream_held` whether the reader held the stream semaphore for the
// whole copy. Without it the frame is torn as soon as the writer may have
// begun the frame that reuses its file, i.e. once newest_after + 1 reaches
// frame + total; with it only a frame stored before the hold can have
// replaced it.
bool streamread_copy_torn(uint64_t frame, uint64_t newest_after, bool record_read, uint32_t total,
                          bool stream_held);

// Whether a stream's frame can begin a decodable output: an H.264 access unit
// (Annex B, beginning with a start code) is one when its first picture slice
// is an IDR slice; every other frame (audio, raw pictures) stands alone.
bool streamread_key_frame(bool video, const uint8_t *data, size_t size);

// One file of a ring at rest: its modification time and its number.
struct RingFile {
  int64_t mtime_ns;
  uint32_t number;
};

// Puts a ring's files oldest first: by modification time, and between equal
// times (a clock tick holds many frames) in the ring's order, which begins
// after the newest file.
void streamread_ring_order(std::vector<RingFile> *files);
