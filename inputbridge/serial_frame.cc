/*
 * Cuts frames out of a serial byte stream and configures the port. For each byte the caller reads
 * into slot() and then calls accept(), which advances the write position or finishes the frame;
 * timeout() handles silence between bytes.
 */
#include "serial_frame.h"

#include <cstdio>
#include <cstring>

void FrameParser::restart() {
  memset(buf_, 0, sizeof buf_);
  pos_ = 0;
}

bool FrameParser::timeout() {
  if (buf_[0] == 0 || buf_[0] == kFrameStart) return false;
  restart();
  return true;
}

FrameParser::Step FrameParser::accept(long readResult) {
  if (readResult <= 0) {
    restart();
    return Step::ReadError;
  }
  if (buf_[0] != kFrameStart) return Step::Dropped;
  // The fifth byte moves pos_ from 4 to 5; the sixth fails this test and goes on to the end check.
  if (pos_ + 1 < kFrameSize) {
    ++pos_;
    return Step::Collecting;
  }
  Step step = Step::BadEnd;
  if (buf_[kFrameSize - 1] == kFrameEnd) {
    // Copied out because restart() wipes buf_; frame_ then lasts until the next valid frame.
    memcpy(frame_, buf_, sizeof frame_);
    step = Step::Frame;
  }
  restart();
  return step;
}

struct termios makeSerialSettings(int speed, int bits, int parity, int stop) {
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CSIZE;
  t.c_cflag |= bits == 7 ? CS7 : bits == 8 ? CS8 : CS5;
  switch (parity) {
    case 'N':
      t.c_cflag &= ~PARENB;
      break;
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= INPCK | ISTRIP;
      break;
    case 'E':
      t.c_cflag |= PARENB;
      t.c_cflag &= ~PARODD;
      t.c_iflag |= INPCK | ISTRIP;
      break;
    default:
      break;
  }
  speed_t baud = B9600;
  switch (speed) {
    case 2400: baud = B2400; break;
    case 4800: baud = B4800; break;
    case 115200: baud = B115200; break;
    case 460800: baud = B460800; break;
    default: break;
  }
  cfsetispeed(&t, baud);
  cfsetospeed(&t, baud);
  if (stop == 1)
    t.c_cflag &= ~CSTOPB;
  else if (stop == 2)
    t.c_cflag |= CSTOPB;
  // With both zero, a read with nothing waiting returns 0, which accept() treats as ReadError,
  // dropping a begun frame.
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 0;
  return t;
}

int setupSerial(int fd, int speed, int bits, int parity, int stop) {
  struct termios old;
  // Only checks that fd answers as a terminal; the old settings are not carried over.
  if (tcgetattr(fd, &old) != 0) {
    perror("SetupSerial 1");
    return -1;
  }
  struct termios t = makeSerialSettings(speed, bits, parity, stop);
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    perror("com set error");
    return -1;
  }
  return 0;
}
