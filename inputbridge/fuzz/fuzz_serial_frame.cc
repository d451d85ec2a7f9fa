// The serial line as the frame parser sees it: each input byte is one event
// of the bridge's loop, a byte read from the port or, for a few reserved
// codes, a silent second or a failed read. The parser's outputs are checked
// against the line format: a forwarded frame starts with 0xA0 and ends with
// 0xAF, and a frame is forwarded exactly when six bytes from a start byte end
// with the end byte.
#include <cstdlib>
#include <cstring>

#include "serial_frame.h"

namespace {

// Reserved by the first input byte: which byte values stand for a time-out
// and for a failed read; all others are line bytes.
struct Codes {
  uint8_t timeout, readError;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Codes codes{data[0], data[1]};
  FrameParser parser;
  // Our own account of the line: the bytes of a begun frame.
  uint8_t held[kFrameSize];
  int count = 0;
  for (size_t i = 2; i < size; ++i) {
    uint8_t b = data[i];
    if (b == codes.timeout && b != codes.readError) {
      bool stray = count == 0 && parser.buffer()[0] != 0;
      if (parser.timeout() != stray) abort();
      if (stray && (parser.buffer()[0] != 0 || parser.needed() != kFrameSize)) abort();
      continue;
    }
    uint8_t *slot = parser.slot();
    if (slot < parser.buffer() || slot >= parser.buffer() + kFrameSize) abort();
    long result = 1;
    if (b == codes.readError) {
      result = (i & 1) ? 0 : -1;
    } else {
      *slot = b;
    }
    FrameParser::Step step = parser.accept(result);
    if (result <= 0) {
      if (step != FrameParser::Step::ReadError || parser.needed() != kFrameSize) abort();
      count = 0;
      continue;
    }
    if (count == 0 && b != kFrameStart) {
      if (step != FrameParser::Step::Dropped) abort();
      continue;
    }
    held[count++] = b;
    if (count < kFrameSize) {
      if (step != FrameParser::Step::Collecting || parser.needed() != kFrameSize - count) abort();
      continue;
    }
    count = 0;
    if (held[kFrameSize - 1] != kFrameEnd) {
      if (step != FrameParser::Step::BadEnd) abort();
    } else if (step != FrameParser::Step::Frame || memcmp(parser.frame(), held, kFrameSize) != 0) {
      abort();
    }
    if (parser.needed() != kFrameSize) abort();
  }
  // The line settings from any parameters; the speed always lands on one of
  // the five the bridge knows.
  int speed, bits, parity, stop;
  if (size >= 2 + 4 * sizeof(int)) {
    memcpy(&speed, data + 2, sizeof speed);
    memcpy(&bits, data + 2 + sizeof(int), sizeof bits);
    memcpy(&parity, data + 2 + 2 * sizeof(int), sizeof parity);
    memcpy(&stop, data + 2 + 3 * sizeof(int), sizeof stop);
    struct termios t = makeSerialSettings(speed, bits, parity, stop);
    speed_t s = cfgetospeed(&t);
    if (s != B2400 && s != B4800 && s != B9600 && s != B115200 && s != B460800) abort();
    if (cfgetispeed(&t) != s) abort();
    if (!(t.c_cflag & CREAD) || !(t.c_cflag & CLOCAL)) abort();
  }
  return 0;
}
