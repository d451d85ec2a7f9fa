// A fake input device made by the kernel itself, through uinput: the kernel's
// evdev serves it, so a program that opens its event node reads the kernel's
// own struct input_event records (16 bytes on 32-bit ARM, 24 on x86_64) and
// gets the kernel's answers to its EVIOCG* queries. Beside the FUSE fakes of
// fake_evdev.h, which imitate evdev, this one is evdev. It needs /dev/uinput
// (the uinput module) and, for a device node of its own, CAP_MKNOD.
//
// Self-contained: no FUSE, no threads. The device lives as long as the
// object; its events reach every handle open on it.
#pragma once

#include <linux/input.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

struct UinputDeviceSpec {
  std::string name = "fake uinput device";
  struct input_id id = {BUS_USB, 0x1234, 0x5678, 0x0111};
  std::vector<std::pair<unsigned, unsigned>> caps;  // (event type, code)

  static UinputDeviceSpec mouse();  // EV_KEY BTN_LEFT/RIGHT, EV_REL X/Y
};

class FakeUinputDevice {
 public:
  FakeUinputDevice() = default;
  ~FakeUinputDevice();  // destroys the device
  FakeUinputDevice(const FakeUinputDevice &) = delete;
  FakeUinputDevice &operator=(const FakeUinputDevice &) = delete;

  // Whether this machine offers uinput; false with the reason in *why.
  static bool available(std::string *why);

  // Creates the device; false with the reason in *why.
  bool create(const UinputDeviceSpec &spec, std::string *why);
  // The kernel's event node of the device ("event3") and its device number.
  const std::string &eventName() const { return eventName_; }
  dev_t eventDev() const { return eventDev_; }
  // Makes a character device node at path for the event device (as the
  // kernel's devtmpfs has it under /dev/input); false with the reason.
  bool makeNode(const std::string &path, std::string *why) const;

  // One event; the kernel stamps it and hands it to every open handle. A
  // group of events reaches readers once SYN_REPORT follows it (report()).
  bool emit(uint16_t type, uint16_t code, int32_t value);
  bool report() { return emit(EV_SYN, SYN_REPORT, 0); }

  // Removes the device, as when it is pulled out: handles open on it read
  // ENODEV from then on.
  void destroy();

 private:
  UniqueFd fd_;
  std::string eventName_;
  dev_t eventDev_ = 0;
};
