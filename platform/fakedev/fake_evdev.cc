// Serves a tree of made-up input devices through FUSE: callers change the tree and queue events
// while the libfuse loop thread answers the programs that open the files. Both sides meet in
// nodes_ and handles_, which are touched only under lock_. An open copies the device description
// from its node into a handle; reads, polls and ioctls then look at the handle alone, and hangUp
// marks it when the node goes. emit fills the handles' queues and wakes pollers through the stored
// poll handle. unmount ends the loop thread before it frees what the callbacks use.
#define FUSE_USE_VERSION 35
#include "fake_evdev.h"

#include <fuse.h>
#include <linux/ioctl.h>  // _IOC_*: glibc's <sys/ioctl.h> brings them, musl's does not
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

// dev counts only for a Device and target only for a Link; the other kinds leave both at their
// defaults.
struct FakeEvdevFs::Node {
  enum Kind { Dir, Device, File, Link } kind = File;
  FakeEventDevice dev;
  std::string target;
};

// One open of a file, kept under the number in fi->fh. gone is set once and not cleared again. ph
// belongs to the handle and has to be destroyed exactly once: by notify, by a newer poll, by
// release or by unmount.
struct FakeEvdevFs::Handle {
  std::string path;
  bool device = false;
  bool gone = false;
  bool reading = false;  // polled or read: a program that follows it, not a prober
  FakeEventDevice dev;
  std::deque<struct input_event> queue;
  struct fuse_pollhandle *ph = nullptr;
};

namespace {

// Brings callers' paths to the form FUSE hands to the callbacks, so both find the same key:
// "event0" becomes "/event0".
std::string absPath(const std::string &rel) { return rel.empty() || rel[0] != '/' ? "/" + rel : rel; }

// Needs a path with a leading slash: "/by-id/usb-mouse" gives "/by-id", "/event0" gives "/".
std::string parentOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Largest code of each event type, as the kernel sizes its bitmaps.
unsigned maxCode(unsigned type) {
  switch (type) {
    // Type 0 asks which event types exist, so its bits are types and not codes.
    case 0: return EV_MAX;
    case EV_KEY: return KEY_MAX;
    case EV_REL: return REL_MAX;
    case EV_ABS: return ABS_MAX;
    case EV_MSC: return MSC_MAX;
    case EV_SW: return SW_MAX;
    case EV_LED: return LED_MAX;
    case EV_SND: return SND_MAX;
    case EV_FF: return FF_MAX;
    default: return 0;
  }
}

// The bitmap of one type as an array of longs, the layout EVIOCGBIT gives.
std::vector<unsigned long> bitmap(const FakeEventDevice &dev, unsigned type) {
  constexpr unsigned kBits = 8 * sizeof(unsigned long);
  // Codes run from 0 to the largest one inclusive, rounded up to whole words: KEY_MAX 767 with
  // 64-bit longs gives (767 + 64) / 64 = 12 words.
  std::vector<unsigned long> words((maxCode(type) + kBits) / kBits, 0);
  auto set = [&](unsigned bit) {
    // BTN_LEFT is 272, which with 64-bit longs is bit 16 of word 4. A code past the end of the
    // bitmap is dropped.
    if (bit / kBits < words.size()) words[bit / kBits] |= 1UL << (bit % kBits);
  };
  for (const auto &c : dev.caps) {
    if (type == 0)
      set(c.first);
    else if (c.first == type)
      set(c.second);
  }
  // caps need not list EV_SYN: it is reported for every device.
  if (type == 0) set(EV_SYN);
  return words;
}

// Wakes a poller once; the woken program polls again and brings a new poll handle. Clearing ph
// keeps a later release from destroying it a second time. Call with lock_ held.
void notify(FakeEvdevFs::Handle &h) {
  if (h.ph == nullptr) return;
  fuse_notify_poll(h.ph);
  fuse_pollhandle_destroy(h.ph);
  h.ph = nullptr;
}

// The handles open on path lose their device: from now on their reads fail
// and poll reports hang-up, whatever comes under that name later.
void hangUp(std::map<uint64_t, std::shared_ptr<FakeEvdevFs::Handle>> &handles, const std::string &path) {
  for (auto &h : handles) {
    // Handles already gone are passed over. The caller holds lock_.
    if (h.second->path != path || h.second->gone) continue;
    h.second->gone = true;
    notify(*h.second);
  }
}

}  // namespace

struct FakeEvdevFs::Ops {
  static FakeEvdevFs &self() { return *static_cast<FakeEvdevFs *>(fuse_get_context()->private_data); }

  static void *init(struct fuse_conn_info *, struct fuse_config *cfg) {
    // With no time-outs the kernel asks again at each lookup, so removals show at once, and so do
    // names that were missing a moment ago.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Device files report size 0, and a read through the page cache would stop there as at the end
    // of the file.
    cfg->direct_io = 1;
    // What init returns becomes the private_data of the later callbacks, which self() depends on.
    return fuse_get_context()->private_data;
  }

  static int getattr(const char *path, struct stat *st, struct fuse_file_info *) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    auto it = fs.nodes_.find(path);
    if (it == fs.nodes_.end()) return -ENOENT;
    const Node &n = *it->second;
    st->st_nlink = 1;
    switch (n.kind) {
      case Node::Dir:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        break;
      case Node::Link:
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(n.target.size());
        break;
      case Node::Device:
        // A regular file: a character node would send opens to a real driver.
        st->st_mode = S_IFREG | 0640;
        break;
      case Node::File:
        st->st_mode = S_IFREG | 0644;
        break;
    }
    return 0;
  }

  static int readlink(const char *path, char *buf, size_t size) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.nodes_.find(path);
    if (it == fs.nodes_.end()) return -ENOENT;
    if (it->second->kind != Node::Link) return -EINVAL;
    // size - 1 below would wrap around for 0.
    if (size == 0) return -EINVAL;
    size_t n = std::min(size - 1, it->second->target.size());
    memcpy(buf, it->second->target.data(), n);
    buf[n] = '\0';
    return 0;
  }

  static int readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                     enum fuse_readdir_flags) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    std::string dir = path;
    if (dir != "/") {
      auto it = fs.nodes_.find(dir);
      if (it == fs.nodes_.end()) return -ENOENT;
      if (it->second->kind != Node::Dir) return -ENOTDIR;
    }
    // Offset 0 lets libfuse buffer the whole listing, which is why the offset argument goes
    // unused.
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &e : fs.nodes_) {
      // The map is flat, so direct children are picked by their parent: "/by-id/usb-mouse" is
      // listed in "/by-id" but not in "/".
      if (parentOf(e.first) != dir) continue;
      std::string name = e.first.substr(e.first.rfind('/') + 1);
      fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
  }

  static int open(const char *path, struct fuse_file_info *fi) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.nodes_.find(path);
    if (it == fs.nodes_.end()) return -ENOENT;
    const Node &n = *it->second;
    if (n.kind == Node::Dir) return -EISDIR;
    if (n.kind == Node::Link) return -ELOOP;
    auto h = std::make_shared<Handle>();
    h->path = path;
    h->device = n.kind == Node::Device;
    // A copy, so this open keeps describing the device it was made on when another takes over the
    // path.
    h->dev = n.dev;
    // Numbers only count up, so a handle number is not given to a later open.
    fi->fh = fs.nextHandle_++;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fs.handles_[fi->fh] = h;
    return 0;
  }

  static int release(const char *, struct fuse_file_info *fi) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.handles_.find(fi->fh);
    if (it == fs.handles_.end()) return 0;
    if (it->second->ph) fuse_pollhandle_destroy(it->second->ph);
    fs.handles_.erase(it);
    return 0;
  }

  static int read(const char *, char *buf, size_t size, off_t, struct fuse_file_info *fi) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.handles_.find(fi->fh);
    if (it == fs.handles_.end()) return -EBADF;
    Handle &h = *it->second;
    if (!h.device) return 0;
    // Set before the checks below, so a read that ends in an error also counts for readers().
    h.reading = true;
    // Tested before the queue: events still waiting when the device goes are not handed out.
    if (h.gone) return -ENODEV;
    if (size < sizeof(struct input_event)) return -EINVAL;
    // An empty queue gives EAGAIN on a blocking descriptor too, so programs have to poll before
    // they read.
    if (h.queue.empty()) return -EAGAIN;
    // One event per read, however large the buffer; poll goes on reporting input while others are
    // queued.
    memcpy(buf, &h.queue.front(), sizeof(struct input_event));
    h.queue.pop_front();
    return sizeof(struct input_event);
  }

  static int ioctl(const char *, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned int, void *data) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.handles_.find(fi->fh);
    if (it == fs.handles_.end()) return -EBADF;
    Handle &h = *it->second;
    if (!h.device) return -ENOTTY;
    if (h.gone) return -ENODEV;
    // Only evdev's reading queries get through; EVIOCGRAB, which carries the write direction, is
    // refused.
    if (_IOC_TYPE(cmd) != 'E' || _IOC_DIR(cmd) != _IOC_READ) return -ENOTTY;
    size_t len = _IOC_SIZE(cmd);
    // The whole buffer goes back to the caller: nothing in it may be left
    // unwritten.
    memset(data, 0, len);
    unsigned nr = _IOC_NR(cmd);
    if (cmd == EVIOCGVERSION) {
      if (h.dev.refuseVersion) return -ENOTTY;
      memcpy(data, &h.dev.driverVersion, sizeof(int));
      return 0;
    }
    if (cmd == EVIOCGID) {
      memcpy(data, &h.dev.id, sizeof h.dev.id);
      return 0;
    }
    // The caller's buffer length is part of cmd, so queries of variable length are told apart by
    // number alone.
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
      // The terminating null is counted: "Fake Keyboard" returns 14 when the buffer has room, and
      // a shorter buffer gets just its own length.
      size_t n = std::min(len, h.dev.name.size() + 1);
      memcpy(data, h.dev.name.c_str(), n);
      return static_cast<int>(n);
    }
    if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr <= _IOC_NR(EVIOCGBIT(EV_MAX, 0))) {
      // The distance from the first bitmap query is the event type: 0 for the types, 1 for EV_KEY.
      std::vector<unsigned long> bits = bitmap(h.dev, nr - _IOC_NR(EVIOCGBIT(0, 0)));
      size_t n = std::min(len, bits.size() * sizeof(unsigned long));
      memcpy(data, bits.data(), n);
      return static_cast<int>(n);
    }
    return -ENOTTY;
  }

  static int poll(const char *, struct fuse_file_info *fi, struct fuse_pollhandle *ph, unsigned *revents) {
    FakeEvdevFs &fs = self();
    std::lock_guard<std::mutex> g(fs.lock_);
    auto it = fs.handles_.find(fi->fh);
    if (it == fs.handles_.end()) {
      // The poll handle is this callback's to free, also when it fails.
      if (ph) fuse_pollhandle_destroy(ph);
      return -EBADF;
    }
    Handle &h = *it->second;
    h.reading = true;
    if (ph) {
      if (h.ph) fuse_pollhandle_destroy(h.ph);
      // Stored under the same lock as the look at the queue below, so an event that arrives after
      // this answer finds a poll handle to notify.
      h.ph = ph;
    }
    // A device that went reports hang-up and error, as evdev does, and no
    // more input: its reads fail.
    if (!h.device)
      *revents = POLLIN | POLLRDNORM;
    else if (h.gone)
      *revents = POLLERR | POLLHUP;
    else
      *revents = h.queue.empty() ? 0 : POLLIN | POLLRDNORM;
    return 0;
  }
};

FakeEventDevice FakeEventDevice::mouse() {
  FakeEventDevice d;
  d.name = "Fake USB Optical Mouse";
  // The query for types then gives EV_SYN, EV_KEY and EV_REL, bits 0, 1 and 2, so 0x7.
  d.caps = {{EV_KEY, BTN_LEFT}, {EV_KEY, BTN_RIGHT}, {EV_KEY, BTN_MIDDLE}, {EV_REL, REL_X},
            {EV_REL, REL_Y},    {EV_REL, REL_WHEEL}};
  return d;
}

FakeEventDevice FakeEventDevice::touchscreen() {
  FakeEventDevice d;
  d.name = "Fake Multitouch Panel";
  d.id = {0x18, 0x0eef, 0x0001, 0x0100};
  d.caps = {{EV_KEY, BTN_TOUCH},         {EV_ABS, ABS_X},           {EV_ABS, ABS_Y},
            {EV_ABS, ABS_MT_SLOT},       {EV_ABS, ABS_MT_POSITION_X}, {EV_ABS, ABS_MT_POSITION_Y},
            {EV_ABS, ABS_MT_TRACKING_ID}};
  return d;
}

FakeEventDevice FakeEventDevice::keyboard() {
  FakeEventDevice d;
  d.name = "Fake Keyboard";
  d.id = {0x03, 0x04d9, 0x1603, 0x0110};
  // Each code from 1 to 57, so digits and modifiers are there as well as letters.
  for (unsigned k = KEY_ESC; k <= KEY_SPACE; ++k) d.caps.push_back({EV_KEY, k});
  d.caps.push_back({EV_MSC, MSC_SCAN});
  return d;
}

FakeEvdevFs::FakeEvdevFs() = default;

// The loop thread uses this object, so it has to be joined before the members go.
FakeEvdevFs::~FakeEvdevFs() { unmount(); }

namespace {

// Why this process cannot open /dev/fuse. The device's mode decides who may
// use FUSE at all: fusermount3 opens it with its caller's rights, and root of
// a user namespace has no rights over a device of the machine's root.
std::string fuseClosedReason() {
  // Saved first because stat may overwrite errno; for the same reason the caller must come here
  // straight after access fails.
  int err = errno;
  struct stat st;
  if (err == ENOENT) return "no /dev/fuse here (is the fuse module loaded?)";
  if ((err != EACCES && err != EPERM) || stat("/dev/fuse", &st) != 0)
    return std::string("/dev/fuse: ") + strerror(err);
  char text[256];
  snprintf(text, sizeof text,
           "/dev/fuse is mode %04o here (stock Debian makes it 0666), which keeps FUSE from this user: "
           "neither fusermount3 nor a user namespace gets past it",
           static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// A signal that only interrupts a system call (no restart), for the loop
// thread's read of /dev/fuse.
int loopWakeSignal() { return SIGRTMIN + 1; }

void installLoopWake() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // An empty handler and not SIG_IGN: an ignored signal would not interrupt the read. The zeroed
  // flags leave out SA_RESTART, so the read is not taken up again.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sigaction(loopWakeSignal(), &sa, nullptr);
}

}  // namespace

bool FakeEvdevFs::mount(const std::string &dir, std::string *why) {
  // With the device open to it, libfuse mounts by itself, through fusermount3
  // when the mount call is refused to a user.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = fuseClosedReason();
    return false;
  }
  static struct fuse_operations ops = [] {
    struct fuse_operations o;
    // Operations left null, such as write, are not offered by this file system.
    memset(&o, 0, sizeof o);
    o.init = Ops::init;
    o.getattr = Ops::getattr;
    o.readlink = Ops::readlink;
    o.readdir = Ops::readdir;
    o.open = Ops::open;
    o.release = Ops::release;
    o.read = Ops::read;
    o.ioctl = Ops::ioctl;
    o.poll = Ops::poll;
    return o;
  }();
  const char *argv[] = {"fakeevdev", "-o", "fsname=fakeevdev,subtype=fakeevdev", nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  // The last argument comes back as private_data, from which self() finds this object.
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) {
    *why = "fuse_new failed";
    return false;
  }
  if (fuse_mount(fuse_, dir.c_str()) != 0) {
    fuse_destroy(fuse_);
    // A null fuse_ means not mounted: unmount then does nothing, and mount can be tried again.
    fuse_ = nullptr;
    *why = "cannot mount a FUSE file system on " + dir;
    return false;
  }
  mountPoint_ = dir;
  struct fuse *f = fuse_;
  // Reset before the thread starts: left true from an earlier mount, it would make unmount skip
  // the signals and wait in join.
  loopEnded_ = false;
  // Must come before unmount can send the signal, whose default action would end the process.
  installLoopWake();
  loop_ = std::thread([this, f] {
    // Runs the callbacks one after another on this thread; lock_ guards against the callers'
    // threads.
    fuse_loop(f);
    loopEnded_ = true;
  });
  return true;
}

void FakeEvdevFs::unmount() {
  if (fuse_ == nullptr) return;
  // Only asks the loop to end; it notices once its current read returns.
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  // The kernel ends the loop's read only once the last copy of the mount is
  // gone, in whatever namespace: the signal ends it now, and the loop sees
  // that it is to exit. Again until it does, for a signal that came just
  // before the read began.
  while (loop_.joinable() && !loopEnded_) {
    // The thread has not been joined yet, so its id is still valid even if the loop ends just now.
    pthread_kill(loop_.native_handle(), loopWakeSignal());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (loop_.joinable()) loop_.join();
  {
    // Poll handles are freed while the FUSE session still exists, so before fuse_destroy. nodes_
    // stays, and a later mount serves the same entries.
    std::lock_guard<std::mutex> g(lock_);
    for (auto &h : handles_)
      if (h.second->ph) {
        fuse_pollhandle_destroy(h.second->ph);
        h.second->ph = nullptr;
      }
    handles_.clear();
  }
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

// Parents are not created: "by-id/usb-mouse" can be reached only once "by-id" has been added as a
// directory. Replacing the node and hanging up its old handles happen under one lock, so no open
// can slip in between and be hung up by mistake.
void FakeEvdevFs::put(const std::string &path, Node node) {
  auto n = std::make_shared<Node>(std::move(node));
  std::lock_guard<std::mutex> g(lock_);
  std::string p = absPath(path);
  nodes_[p] = std::move(n);
  hangUp(handles_, p);  // whatever stood there before has gone
}

void FakeEvdevFs::addDevice(const std::string &path, const FakeEventDevice &dev) {
  put(path, Node{Node::Device, dev, {}});
}

void FakeEvdevFs::addFile(const std::string &path) { put(path, Node{Node::File, {}, {}}); }

void FakeEvdevFs::addDir(const std::string &path) { put(path, Node{Node::Dir, {}, {}}); }

void FakeEvdevFs::addLink(const std::string &path, const std::string &target) {
  put(path, Node{Node::Link, {}, target});
}

void FakeEvdevFs::remove(const std::string &path) {
  std::string p = absPath(path);
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // The slash in the prefix keeps neighbours: removing "/by-id" takes "/by-id/usb-mouse" but
    // leaves "/by-id2".
    if (it->first == p || it->first.compare(0, p.size() + 1, p + "/") == 0)
      it = nodes_.erase(it);
    else
      ++it;
  }
  hangUp(handles_, p);
}

// Adds no EV_SYN of its own: a caller that wants a finished report emits SYN_REPORT as well.
// Handles opened later do not see the event.
int FakeEvdevFs::emit(const std::string &path, uint16_t type, uint16_t code, int32_t value) {
  struct input_event ev;
  memset(&ev, 0, sizeof ev);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The stamp words are the kernel's own width: 32 bits on a 32-bit target
  // also when time_t has 64.
  ev.input_event_sec = static_cast<decltype(ev.input_event_sec)>(tv.tv_sec);
  ev.input_event_usec = static_cast<decltype(ev.input_event_usec)>(tv.tv_usec);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  std::string p = absPath(path);
  std::lock_guard<std::mutex> g(lock_);
  int got = 0;
  for (auto &h : handles_) {
    if (h.second->path != p || !h.second->device || h.second->gone) continue;
    // Each handle has its own copy, so one program's reads take nothing from another's.
    h.second->queue.push_back(ev);
    notify(*h.second);
    ++got;
  }
  return got;
}

// f runs with lock_ held and must not call a method that takes it, since the mutex is not
// recursive.
int FakeEvdevFs::sumOverOpen(const std::string &path, const std::function<size_t(const Handle &)> &f) {
  std::string p = absPath(path);
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (auto &h : handles_)
    if (h.second->path == p && !h.second->gone) n += f(*h.second);
  return static_cast<int>(n);
}

int FakeEvdevFs::openHandles(const std::string &path) {
  return sumOverOpen(path, [](const Handle &) { return size_t{1}; });
}

int FakeEvdevFs::readers(const std::string &path) {
  return sumOverOpen(path, [](const Handle &h) { return size_t{h.reading ? 1u : 0u}; });
}

// Counted per handle: three unread events on each of two handles give 6.
int FakeEvdevFs::unread(const std::string &path) {
  return sumOverOpen(path, [](const Handle &h) { return h.queue.size(); });
}
