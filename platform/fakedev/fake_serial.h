// A pseudo-terminal standing in for a USB serial adapter. The test or demo
// holds the master end (the far side of the cable) and keeps one slave
// descriptor open, so the port never hangs up while the bridge closes and
// reopens it; plugging is a link DEVDIR/ttyUSBn to the slave path.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class FakeSerialPort {
 public:
  FakeSerialPort() = default;
  ~FakeSerialPort();
  FakeSerialPort(const FakeSerialPort &) = delete;
  FakeSerialPort &operator=(const FakeSerialPort &) = delete;

  // Opens the pair. False with the reason in *why.
  bool open(std::string *why);
  const std::string &slavePath() const { return slavePath_; }

  // Makes (or removes) the link at linkPath pointing to the slave.
  bool plug(const std::string &linkPath);
  void unplug(const std::string &linkPath);

  // The cable pulled out: both ends close, so a descriptor the bridge still
  // holds hangs up (reads fail, poll reports POLLHUP). The pty's number stays
  // taken while that descriptor is open, as a tty's does. open() starts anew.
  void hangUp();

  bool write(const std::vector<unsigned char> &bytes);
  // Reads until count bytes came or the deadline passed; returns what came.
  std::vector<unsigned char> read(size_t count, std::chrono::milliseconds deadline);
  // Drops whatever is waiting to be read.
  void drain();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};
