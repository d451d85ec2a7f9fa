// A FUSE file system of fake evdev devices for tests and demos. Device files
// answer the EVIOCG* queries a prober makes (version, id, name, capability
// bits), support poll/select and hand out one struct input_event of this
// machine per read. Files, directories and links can sit beside them, and
// every entry can appear and vanish while the file system is mounted. Caching
// is off, so a vanished path is gone for the next lookup.
#pragma once

#include <linux/input.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct fuse;
struct fuse_pollhandle;

struct FakeEventDevice {
  std::string name = "fake input device";
  struct input_id id = {0x03, 0x1234, 0x5678, 0x0111};
  int driverVersion = 0x010001;
  bool refuseVersion = false;  // EVIOCGVERSION fails, as on a non-evdev file
  std::vector<std::pair<unsigned, unsigned>> caps;  // (event type, code)

  static FakeEventDevice mouse();        // EV_KEY BTN_LEFT/RIGHT, EV_REL X/Y
  static FakeEventDevice touchscreen();  // EV_KEY BTN_TOUCH, EV_ABS MT X/Y
  static FakeEventDevice keyboard();     // EV_KEY letters only
};

class FakeEvdevFs {
 public:
  FakeEvdevFs();
  ~FakeEvdevFs();
  FakeEvdevFs(const FakeEvdevFs &) = delete;
  FakeEvdevFs &operator=(const FakeEvdevFs &) = delete;

  // Mounts on the existing directory dir and serves it on a thread of its own.
  // False, with the reason in *why, when FUSE is not usable here.
  bool mount(const std::string &dir, std::string *why);
  // Unmounts and stops serving, without waiting for copies of the mount in
  // other mount namespaces (a devns of this test, or of a test running
  // beside that started while this one was mounted) to go: those then see a
  // file system whose server has gone. A process started through devns
  // should have ended first.
  void unmount();

  // Paths are relative to the mount point ("event0", "by-id/usb-mouse").
  void addDevice(const std::string &path, const FakeEventDevice &dev);
  void addFile(const std::string &path);
  void addDir(const std::string &path);
  void addLink(const std::string &path, const std::string &target);
  // Removes an entry (a directory with what it holds). Handles open on a
  // removed (or replaced) device then read ENODEV and poll as hung up, and
  // stay so when another device comes under the same name: only new opens
  // reach that one.
  void remove(const std::string &path);

  // Queues one event (stamped now) for every handle open on the device.
  // Returns the number of handles that got it.
  int emit(const std::string &path, uint16_t type, uint16_t code, int32_t value);
  // Handles open on the device now.
  int openHandles(const std::string &path);
  // Of those, the handles that have been polled or read: a program that
  // follows the device, not one that only asks what it is and closes it.
  int readers(const std::string &path);
  // Events queued on the open handles that have not been read yet.
  int unread(const std::string &path);

  // FUSE operations; public only for the C callbacks.
  struct Node;
  struct Handle;
  struct Ops;

 private:
  // Puts an entry at path, replacing whatever was there.
  void put(const std::string &path, Node node);
  // The sum of f over the handles open on the device at path (not gone).
  int sumOverOpen(const std::string &path, const std::function<size_t(const Handle &)> &f);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by absolute path ("/event0")
  std::map<uint64_t, std::shared_ptr<Handle>> handles_;
  uint64_t nextHandle_ = 1;
  struct fuse *fuse_ = nullptr;
  std::thread loop_;
  std::atomic<bool> loopEnded_{false};
  std::string mountPoint_;
};
