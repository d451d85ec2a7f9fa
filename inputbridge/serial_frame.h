// The serial side's records and the byte-at-a-time frame parser. A frame on
// the line is exactly six bytes, 0xA0 first and 0xAF last; there is no length
// and no checksum, so the parser only hunts for the start byte and checks the
// end byte once six bytes are in.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

constexpr int kFrameSize = 6;
constexpr uint8_t kFrameStart = 0xA0;
constexpr uint8_t kFrameEnd = 0xAF;

// The shared block VelmoOs reads and answers through.
struct UartData {
  uint8_t in[kFrameSize];   // the last valid frame read from the port
  uint8_t out[kFrameSize];  // the last answer from VelmoOs, written to the port
};
static_assert(sizeof(UartData) == 12, "UartData is 12 bytes");
static_assert(offsetof(UartData, in) == 0, "in at 0");
static_assert(offsetof(UartData, out) == 6, "out at 6");

// Collects one frame. The caller reads each byte straight into slot(), then
// reports the read's result to accept().
class FrameParser {
 public:
  enum class Step {
    Dropped,     // byte 0 is not the start byte; the next byte replaces it
    Collecting,  // a frame has begun, more bytes needed
    Frame,       // a complete, valid frame is in frame()
    BadEnd,      // six bytes in but the last is not the end byte; buffer emptied
    ReadError,   // the read gave nothing; buffer emptied
  };

  FrameParser() { restart(); }

  uint8_t *slot() { return &buf_[pos_]; }
  int needed() const { return kFrameSize - pos_; }
  Step accept(long readResult);

  // The line stayed silent. Drops a stray byte (byte 0 neither 0 nor the start
  // byte) and returns true; a frame that has begun is kept.
  bool timeout();

  // Empties the buffer: all six bytes 0, write position 0, six bytes needed.
  void restart();

  const uint8_t *frame() const { return frame_; }
  const uint8_t *buffer() const { return buf_; }

 private:
  uint8_t buf_[kFrameSize];
  uint8_t frame_[kFrameSize] = {};
  int pos_ = 0;
};

// Serial settings from the line parameters: raw, no flow control, receiver on,
// modem lines ignored, reads return at once with what is there. bits 7/8 (else
// 5), parity 'N', 'O' or 'E' (else unchanged), stop 1 or 2 (else unchanged);
// speeds other than 2400, 4800, 115200 and 460800 give 9600.
struct termios makeSerialSettings(int speed, int bits, int parity, int stop);

// Applies makeSerialSettings to the open port fd after discarding pending
// input. Returns 0, or -1 after printing the reason through perror.
int setupSerial(int fd, int speed, int bits, int parity, int stop);
