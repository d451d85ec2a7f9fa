/*
 * Moves bytes through the master end of a pty pair while another program uses the slave through a
 * link. open() must succeed before plug(), which links to the path it stored, and before any
 * transfer. The master is non-blocking, so write() and read() do their waiting in poll, and
 * drain() stops once nothing is left.
 */
#include "fake_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

FakeSerialPort::~FakeSerialPort() { hangUp(); }

void FakeSerialPort::hangUp() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  // -1 marks both ends closed, so the destructor after an explicit hangUp() closes nothing twice.
  slave_ = master_ = -1;
}

bool FakeSerialPort::open(std::string *why) {
  hangUp();
  char name[128];
  struct termios raw;
  memset(&raw, 0, sizeof raw);
  // Raw mode stops the terminal layer from echoing or translating bytes: a 0x0D arrives as 0x0D.
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    *why = std::string("openpty: ") + strerror(errno);
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slavePath_ = name;
  return true;
}

bool FakeSerialPort::plug(const std::string &linkPath) {
  ::unlink(linkPath.c_str());
  return symlink(slavePath_.c_str(), linkPath.c_str()) == 0;
}

void FakeSerialPort::unplug(const std::string &linkPath) { ::unlink(linkPath.c_str()); }

bool FakeSerialPort::write(const std::vector<unsigned char> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    // EAGAIN means the pty's buffer is full: wait for room, then go on from done.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      struct pollfd p = {master_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<unsigned char> FakeSerialPort::read(size_t count, std::chrono::milliseconds deadline) {
  std::vector<unsigned char> got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    unsigned char buf[64];
    // Takes no more than asked: for count 70, a full first read brings 64 bytes and the next at
    // most 6.
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

void FakeSerialPort::drain() {
  unsigned char buf[256];
  while (::read(master_, buf, sizeof buf) > 0) {
  }
}
