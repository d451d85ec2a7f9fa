#include "inputbridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <common/unique_fd.h>

#include "pointer.h"
#include "run_lock.h"
#include "serial_frame.h"

namespace {

constexpr uint32_t kEventTimeoutMs = 10000;
// Waits use poll: the readiness select would give, without its limit on
// descriptor numbers.
constexpr int kDeviceWaitMs = 3000;
constexpr int kPortWaitMs = 1000;
constexpr uint32_t kRescanMs = 200;

// The kernel writes its own struct input_event: two stamp words of
// __kernel_ulong_t, then type, code and value. That is 16 bytes on the 32-bit
// device (also with a 64-bit time_t, through the header's own switch) and 24
// on a 64-bit host; a header that gave another size would drop every event.
static_assert(sizeof(struct input_event) == 2 * sizeof(__kernel_ulong_t) + 8,
              "struct input_event differs from what the kernel writes");
static_assert(offsetof(struct input_event, type) == 2 * sizeof(__kernel_ulong_t) &&
                  offsetof(struct input_event, code) == offsetof(struct input_event, type) + 2 &&
                  offsetof(struct input_event, value) == offsetof(struct input_event, type) + 4,
              "struct input_event fields are not where the kernel writes them");

// The shared block of one bridge, which VelmoOs reads through the address in
// each event. The bridge keeps its record in its own memory and puts it into
// the block before each event: a lost link takes the block with it (a VelmoOs
// that starts anew hands its window out afresh, and a record kept only there
// would be gone), so after one the bridge takes a new block from the VelmoOs
// that answers before it writes again.
class BridgeBlock {
 public:
  // The first block, at start-up: false, after printing why, when none of
  // size bytes can be had.
  bool take(uint32_t size) {
    size_ = size;
    return acquireSharedBlock(buf_, size) != nullptr;
  }

  // Puts size_ bytes of record into the block, a new one first when the link
  // was lost since the block was taken (while none can be had, the old one,
  // which then belongs to no live VelmoOs).
  void publish(const void *record) {
    if (lost_) renew();
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(buf_.localAddr)), record, size_);
  }

  // An event's result: a lost link means the block went with it.
  void noteResult(int32_t rc) {
    if (rc == IPC_ERR_LINK) lost_ = true;
  }

  const IpcBuffer &buffer() const { return buf_; }

 private:
  void renew() {
    IpcBuffer fresh{};
    if (ipcAlloc(&fresh, size_) != 0 || fresh.size < size_ || fresh.localAddr % alignof(int32_t) != 0) {
      if (fresh.size != 0) ipcFree(&fresh);
      return;
    }
    // Given back to the VelmoOs that is there: a block of its own it frees,
    // one it never handed out it refuses.
    ipcFree(&buf_);
    buf_ = fresh;
    lost_ = false;
  }

  IpcBuffer buf_{};
  uint32_t size_ = 0;
  bool lost_ = false;
};

// The program's one record. The pointer half belongs to mouseThread after
// start-up, the serial half to uartThread.
struct InputBridgeContext {
  UniqueFd runLock;  // held for the life of the process

  BridgeBlock mouseBlock;
  int32_t mouseHandle = -1;
  MouseCoordinates mouse{};  // what the block gets; the pointer state's record
  PointerState pointer;

  BridgeBlock uartBlock;
  int32_t uartHandle = -1;
  UartData uart{};  // what the block gets
  char portPath[32] = {};
  int portNumber = 0;  // of the port in portPath
  int firstPort = 0;   // where the next port scan begins
};

InputBridgeContext g;

void sleepMs(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void writeAll(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// A device or port that has gone reports hang-up (or error) and fails its
// reads, also when another one already stands at its path.
bool hungUp(const struct pollfd &p, ssize_t n, int err) {
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && n <= 0 && !(n < 0 && err == EINTR);
}

std::string hexBytes(const char *prefix, const uint8_t *bytes) {
  std::string line = prefix;
  char item[8];
  for (int i = 0; i < kFrameSize; ++i) {
    snprintf(item, sizeof item, "[0x%X]", bytes[i]);
    line += item;
  }
  line += '\n';
  return line;
}

class LivePointerPort final : public PointerPort {
 public:
  uint32_t now() override { return nowMs(); }
  void sleepMs(uint32_t ms) override { ::sleepMs(ms); }
  void send(int32_t status) override { appSendMouseCoordinates(g.mouse, status); }
};

// Capability bitmaps as the kernel hands them out: arrays of longs.
constexpr size_t kBitmapBytes = 96;
struct Bitmap {
  unsigned long words[kBitmapBytes / sizeof(unsigned long)];
  bool has(unsigned bit) const {
    constexpr unsigned kBits = 8 * sizeof(unsigned long);
    return bit / kBits < sizeof words / sizeof words[0] && ((words[bit / kBits] >> (bit % kBits)) & 1UL);
  }
};

// The length passed is the buffer's: the kernel copies no more than the
// type's own bitmap, and a driver that honours the length must not write
// past the buffer.
void readBits(int fd, unsigned type, Bitmap &bits) { ioctl(fd, EVIOCGBIT(type, sizeof bits.words), bits.words); }

void serveDevice(UniqueFd fd, const char *path, int kind, PointerPort &port) {
  PointerState &st = g.pointer;
  puts("MOUSE_IN1");
  port.send(STATUS_IN);
  puts("MOUSE_IN2");
  sleepMs(100);
  for (;;) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    int r = poll(&p, 1, kDeviceWaitMs);
    if (r < 0) {
      puts("select error");
    } else if (r > 0) {
      // The kernel hands out its own struct input_event: 16 bytes on the
      // 32-bit device, 24 on a 64-bit host.
      struct input_event ev;
      ssize_t n = read(fd.get(), &ev, sizeof ev);
      if (n == static_cast<ssize_t>(sizeof ev)) {
        handlePointerEvent(st, port, kind, ev.type, ev.code, ev.value);
        // VelmoOs may read the record at any time, also a change the
        // throttle holds back.
        g.mouseBlock.publish(&g.mouse);
      }
      if (hungUp(p, n, errno)) break;
    }
    if (access(path, F_OK) != 0) break;
  }
  fd.reset();
  *st.record = MouseCoordinates{};
  port.send(STATUS_OUT);
  puts("MOUSE_OUT");
}

void frameLoop(int fd, FrameParser &parser) {
  UartData &data = g.uart;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, kPortWaitMs);
    if (r == 0) {
      if (parser.timeout()) printf("[ERR] Uart data length < %d or format error, timeout\n", kFrameSize);
    } else if (r < 0) {
      puts("select error");
      parser.restart();
    } else {
      ssize_t n = read(fd, parser.slot(), 1);
      int err = errno;
      printf("len:%d count:%d pdata:0x%02X\n", parser.needed(), static_cast<int>(n), *parser.slot());
      switch (parser.accept(n)) {
        case FrameParser::Step::ReadError:
          puts("[ERR] Uart data read error");
          break;
        case FrameParser::Step::BadEnd:
          puts("[ERR] Uart data format unsupport");
          break;
        case FrameParser::Step::Frame:
          memcpy(data.in, parser.frame(), kFrameSize);
          fputs(hexBytes("IN  ", data.in).c_str(), stdout);
          if (appSendUartData(data, STATUS_UPDATE) == 0) {
            uint8_t out[kFrameSize];
            memcpy(out, data.out, sizeof out);
            writeAll(fd, out, sizeof out);
          }
          break;
        case FrameParser::Step::Dropped:
        case FrameParser::Step::Collecting:
          break;
      }
      if (hungUp(p, n, err)) return;
    }
    if (access(g.portPath, F_OK) != 0) return;
  }
}

// One event of either bridge: the record put into the bridge's block, the
// block's address and the status sent, answered into answer. An event that
// finds the link lost goes once more, in a new block: to a VelmoOs that
// started anew meanwhile it then arrives at once. A failure is printed with
// the sender's name and number.
int32_t sendBlockEvent(int32_t handle, BridgeBlock &block, const void *record, int32_t status, const char *sender,
                       int number, uint32_t (&answer)[IPC_MSG_WORDS]) {
  int32_t rc = IPC_ERR_LINK;
  for (int attempt = 0; attempt < 2 && rc == IPC_ERR_LINK; ++attempt) {
    block.publish(record);
    uint32_t args[IPC_MSG_WORDS] = {block.buffer().peerAddr, static_cast<uint32_t>(status)};
    rc = ipcEvtSend(handle, args, answer, kEventTimeoutMs);
    block.noteResult(rc);
  }
  if (rc != 0) printf("[error]%s %d:%d status:%d\n", sender, number, rc, status);
  return rc;
}

void *mouseThreadEntry(void *) { mouseThread(); }
void *uartThreadEntry(void *) { uartThread(); }

}  // namespace

void *acquireSharedBlock(IpcBuffer &buf, uint32_t size) {
  memset(&buf, 0, sizeof buf);
  int32_t rc = ipcAlloc(&buf, size);
  void *local = reinterpret_cast<void *>(static_cast<uintptr_t>(buf.localAddr));
  if (rc != 0 || buf.size < size || local == nullptr || buf.localAddr % alignof(int32_t) != 0) {
    fprintf(stderr, "[error]ipcAlloc %u:%d\n", size, rc);
    if (buf.size != 0) ipcFree(&buf);
    memset(&buf, 0, sizeof buf);
    return nullptr;
  }
  memset(local, 0, size);
  return local;
}

int countInputEntries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int count = 0;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[260];
    int n = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) continue;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      int sub = countInputEntries(path);
      if (sub > 0) count += sub;
    } else {
      ++count;
    }
  }
  closedir(d);
  return count;
}

int probeInputDevice(const char *path) {
  printf("Start check %s\n", path);
  UniqueFd fd(open(path, O_RDONLY));
  if (!fd.valid()) {
    printf("can't open %s\n", path);
    return DEVICE_UNUSABLE;
  }
  int version = 0;
  if (ioctl(fd.get(), EVIOCGVERSION, &version) != 0) {
    puts("can't get version");
    return DEVICE_UNUSABLE;
  }
  printf("Input driver version is %d.%d.%d\n", version >> 16, (version >> 8) & 0xff, version & 0xff);
  struct input_id id;
  memset(&id, 0, sizeof id);
  ioctl(fd.get(), EVIOCGID, &id);
  printf("Input device ID: bus 0x%x vendor 0x%x product 0x%x version 0x%x\n", id.bustype, id.vendor, id.product,
         id.version);
  char name[256] = "Unknown";
  ioctl(fd.get(), EVIOCGNAME(sizeof name), name);
  name[sizeof name - 1] = '\0';
  printf("Input device name: \"%s\"\n", name);

  Bitmap types{}, rel{}, abs{}, keys{};
  readBits(fd.get(), 0, types);
  int kind = DEVICE_UNUSABLE;
  if (types.has(EV_KEY) && types.has(EV_REL)) {
    readBits(fd.get(), EV_REL, rel);
    if (rel.has(REL_X) && rel.has(REL_Y)) {
      puts("Got REL X/Y");
      readBits(fd.get(), EV_KEY, keys);
      if (keys.has(BTN_LEFT) && keys.has(BTN_RIGHT)) {
        puts("Got BTN LEFT/RIGHT");
        kind = DEVICE_MOUSE;
      }
    }
  } else if (types.has(EV_KEY) && types.has(EV_ABS)) {
    readBits(fd.get(), EV_ABS, abs);
    if (abs.has(ABS_MT_POSITION_X) && abs.has(ABS_MT_POSITION_Y)) {
      puts("Got ABS MT POSITION X/Y");
      readBits(fd.get(), EV_KEY, keys);
      if (keys.has(BTN_TOUCH)) {
        puts("Got BTN TOUCH");
        kind = DEVICE_TOUCH;
      }
    }
  }
  return kind;
}

int32_t appSendMouseCoordinates(const MouseCoordinates &record, int32_t status) {
  uint32_t answer[IPC_MSG_WORDS] = {};
  int32_t rc =
      sendBlockEvent(g.mouseHandle, g.mouseBlock, &record, status, "appSendMouseCoordinates", kMouseSendFailNumber, answer);
  if (rc == 0) applyScreenMode(g.pointer.screen, answer[0]);
  return rc;
}

void mouseThread() {
  PointerState &st = g.pointer;
  LivePointerPort port;
  st.lastMotionSend = nowMs();
  for (;;) {
    int count;
    while ((count = countInputEntries(kInputDir)) <= 0) sleepMs(kRescanMs);
    bool served = false;
    for (int i = 0; i < count; ++i) {
      char path[20];
      memset(path, 0, sizeof path);
      int n = snprintf(path, sizeof path, "%sevent%d", kInputDir, i);
      if (n < 0 || n >= static_cast<int>(sizeof path)) break;
      int kind = probeInputDevice(path);
      if (kind == DEVICE_UNUSABLE) continue;
      st.gesture = TouchGesture{};
      UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK));
      if (!fd.valid()) {
        puts("Can't find mouse device");
        continue;
      }
      serveDevice(std::move(fd), path, kind, port);
      served = true;
      break;
    }
    // Devices that are there but unusable (keys, buttons) would otherwise be
    // probed again at once, for ever: one core and a flood of lines.
    if (!served) sleepMs(kRescanMs);
  }
}

int findUartPort() {
  for (int k = 0; k < kUartPorts; ++k) {
    int i = (g.firstPort + k) % kUartPorts;
    char path[sizeof g.portPath];
    snprintf(path, sizeof path, "%s%d", kUartPrefix, i);
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    close(fd);
    memcpy(g.portPath, path, sizeof path);
    g.portNumber = i;
    return 0;
  }
  return -1;
}

int32_t appSendUartData(UartData &data, int32_t status) {
  uint32_t answer[IPC_MSG_WORDS] = {};
  int32_t rc = sendBlockEvent(g.uartHandle, g.uartBlock, &data, status, "appSendUartData", kUartSendFailNumber, answer);
  if (rc != 0) return rc;
  for (int i = 0; i < kFrameSize; ++i) data.out[i] = static_cast<uint8_t>(answer[i] & 0xff);
  fputs(hexBytes("OUT ", data.out).c_str(), stdout);
  return 0;
}

void uartThread() {
  g.uartHandle = ipcInquiryReq("demo2");
  if (!g.uartBlock.take(sizeof(UartData))) {
    // The other thread keeps running; nothing of it needs tidying.
    fflush(stdout);
    _exit(1);
  }
  FrameParser parser;
  for (;;) {
    while (findUartPort() != 0) sleepMs(kRescanMs);
    UniqueFd fd(open(g.portPath, O_RDWR | O_NOCTTY | O_NONBLOCK));
    bool usable = fd.valid();
    if (!usable) {
      printf("open uart %s err\n", g.portPath);
    } else if (setupSerial(fd.get(), 9600, 8, 'N', 1) != 0) {
      puts("set option err");
      usable = false;
    }
    if (!usable) {
      // A port that cannot be used (no terminal, say) would otherwise be
      // found first again at once, for ever: the next scan begins after it,
      // after the pause of the rescan.
      fd.reset();
      g.firstPort = (g.portNumber + 1) % kUartPorts;
      sleepMs(kRescanMs);
      continue;
    }
    g.firstPort = 0;
    printf("open uart %s success\n", g.portPath);
    parser.restart();
    uint8_t out[kFrameSize];
    memcpy(out, g.uart.out, sizeof out);
    writeAll(fd.get(), out, sizeof out);
    appSendUartData(g.uart, STATUS_IN);
    frameLoop(fd.get(), parser);
    printf("Close fd ret=%d\n", fd.reset());
    g.uart = UartData{};
    appSendUartData(g.uart, STATUS_OUT);
  }
}

int inputbridgeMain() {
  // Both threads print whole lines; keep them whole and visible at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  pid_t holder = 0;
  std::string why;
  switch (runLockTake(&g.runLock, &holder, &why)) {
    case RunLock::Taken:
      break;
    case RunLock::HeldElsewhere:
      if (holder > 0)
        fprintf(stderr, "inputbridge: another inputbridge runs here (pid %d)\n", static_cast<int>(holder));
      else
        fputs("inputbridge: another inputbridge runs here\n", stderr);
      return 1;
    case RunLock::Unusable:
      // Better a bridge that cannot see a second one than no bridge.
      fprintf(stderr, "inputbridge: no run lock at %s (%s): a second inputbridge would go unnoticed\n",
              runLockPath().c_str(), why.c_str());
      break;
  }
  if (!g.mouseBlock.take(sizeof(MouseCoordinates))) return 1;
  g.pointer.record = &g.mouse;
  g.pointer.gesture = TouchGesture{};
  g.mouseHandle = ipcInquiryReq("demo1");

  pthread_t threads[2];
  bool started[2] = {false, false};
  void *(*entries[2])(void *) = {mouseThreadEntry, uartThreadEntry};
  const char *failures[2] = {"mouseThread failed\n", "uartThread failed\n"};
  for (int i = 0; i < 2; ++i) {
    int rc = pthread_create(&threads[i], nullptr, entries[i], nullptr);
    if (rc != 0) {
      errno = rc;
      perror(failures[i]);
    } else {
      started[i] = true;
    }
  }
  if (!started[0] && !started[1]) return 1;
  for (int i = 0; i < 2; ++i)
    if (started[i]) pthread_join(threads[i], nullptr);
  return 0;
}
