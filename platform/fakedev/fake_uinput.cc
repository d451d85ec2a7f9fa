/*
 * Makes a kernel input device through /dev/uinput and feeds it events. create() declares the event
 * types and codes first, since the kernel fixes them at UI_DEV_CREATE, then looks in sysfs for the
 * event node that appeared. It leaves behind the open descriptor, which emit() writes to and which
 * keeps the device alive, and the device number that makeNode() needs.
 */
#include "fake_uinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kUinput[] = "/dev/uinput";

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// The ioctl that enables code for its event type, or 0 for a type without
// codes of its own.
unsigned long codeBitRequest(unsigned type) {
  switch (type) {
    case EV_KEY: return UI_SET_KEYBIT;
    case EV_REL: return UI_SET_RELBIT;
    case EV_ABS: return UI_SET_ABSBIT;
    case EV_MSC: return UI_SET_MSCBIT;
    // create() takes 0 to mean that enabling the type is enough.
    default: return 0;
  }
}

// The event node under the device's sysfs folder ("event3") and its number.
bool findEventNode(const std::string &sysname, std::string *name, dev_t *dev) {
  // For a sysname of "input7" the file read may be input7/event3/dev, holding "13:67" as major and
  // minor. Other entries, such as a mouse0 beside it, are passed over, and the outputs are set
  // only when both numbers could be read.
  std::string base = "/sys/devices/virtual/input/" + sysname;
  DIR *d = opendir(base.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, "event", 5) != 0) continue;
    FILE *f = std::fopen((base + "/" + e->d_name + "/dev").c_str(), "r");
    unsigned major = 0, minor = 0;
    if (f && std::fscanf(f, "%u:%u", &major, &minor) == 2) {
      *name = e->d_name;
      *dev = makedev(major, minor);
      found = true;
    }
    if (f) std::fclose(f);
    if (found) break;
  }
  closedir(d);
  return found;
}

}  // namespace

UinputDeviceSpec UinputDeviceSpec::mouse() {
  UinputDeviceSpec s;
  s.name = "Fake uinput Mouse";
  s.caps = {{EV_KEY, BTN_LEFT}, {EV_KEY, BTN_RIGHT}, {EV_REL, REL_X}, {EV_REL, REL_Y}};
  return s;
}

FakeUinputDevice::~FakeUinputDevice() { destroy(); }

void FakeUinputDevice::destroy() {
  if (fd_.valid()) ioctl(fd_.get(), UI_DEV_DESTROY);
  fd_.reset();
}

bool FakeUinputDevice::available(std::string *why) {
  struct stat st;
  if (stat(kUinput, &st) != 0) {
    *why = std::string("no ") + kUinput + " here (the kernel's uinput module is not loaded)";
    return false;
  }
  // Opening is tried as well because the node can exist without this user being allowed to write
  // to it. No device is made, and the descriptor closes on return.
  UniqueFd fd(open(kUinput, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    *why = errnoText(std::string("cannot open ") + kUinput);
    return false;
  }
  return true;
}

bool FakeUinputDevice::create(const UinputDeviceSpec &spec, std::string *why) {
  fd_.reset(open(kUinput, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.valid()) {
    *why = errnoText(std::string("cannot open ") + kUinput);
    return false;
  }
  unsigned typesSet = 0;
  for (const auto &[type, code] : spec.caps) {
    // Each type is enabled once, with its bit in typesSet as the record: the four caps of mouse()
    // take two UI_SET_EVBIT calls, for EV_KEY (1) and EV_REL (2), and leave the mask at 0x6.
    if (!(typesSet & (1u << type))) {
      if (ioctl(fd_.get(), UI_SET_EVBIT, type) != 0) {
        *why = errnoText("UI_SET_EVBIT");
        return false;
      }
      typesSet |= 1u << type;
    }
    unsigned long request = codeBitRequest(type);
    if (request && ioctl(fd_.get(), request, code) != 0) {
      *why = errnoText("setting an event code");
      return false;
    }
  }
  struct uinput_setup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.id = spec.id;
  // A name longer than the kernel's field is cut to fit, with its terminating null kept.
  std::snprintf(setup.name, sizeof setup.name, "%s", spec.name.c_str());
  if (ioctl(fd_.get(), UI_DEV_SETUP, &setup) != 0 || ioctl(fd_.get(), UI_DEV_CREATE) != 0) {
    *why = errnoText("creating the uinput device");
    fd_.reset();
    return false;
  }
  char sysname[64] = {0};
  // Success returns a length, not 0, hence the test for a negative result. The zeroed array and
  // the size less one keep the name terminated.
  if (ioctl(fd_.get(), UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) {
    *why = errnoText("UI_GET_SYSNAME");
    return false;
  }
  // The event node comes with the device; sysfs shows it at once.
  if (!findEventNode(sysname, &eventName_, &eventDev_)) {
    *why = std::string("no event node under /sys/devices/virtual/input/") + sysname;
    return false;
  }
  return true;
}

bool FakeUinputDevice::makeNode(const std::string &path, std::string *why) const {
  // eventDev_ stays 0 until a create() has found the event node.
  if (eventDev_ == 0) {
    *why = "no device made";
    return false;
  }
  if (mknod(path.c_str(), S_IFCHR | 0644, eventDev_) != 0) {
    *why = errnoText("mknod " + path);
    return false;
  }
  return true;
}

// True means the kernel took the whole record, not that a reader gets it: evdev drops an event
// whose type or code was not among the spec's caps, and the write still succeeds.
bool FakeUinputDevice::emit(uint16_t type, uint16_t code, int32_t value) {
  struct input_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return write(fd_.get(), &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}
