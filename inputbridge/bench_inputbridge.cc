// bench_inputbridge: how long an input event written to a fake device, and a
// serial frame written to a fake adapter, take to reach VelmoOs through the
// real inputbridge, against the floor of that path: a minimal bridge of ours
// in a process of its own (FloorBridge below) doing the work the bridge must
// do on every event and byte, the waits, the one-event and one-byte reads,
// the path check after every wait and the serial side's lines, and nothing
// else. The plain baseline is the device's bare latency (the writer reads the
// bytes back itself, nobody waits) plus one bare event send. All are seen the
// same way: velmosim's per-receive line, read from a pipe. The fake devices
// are those of the tests: a FUSE evdev device on /dev/input/event0 and a pty
// as /dev/ttyUSB0, put in place by devns; the floor's are a device on a
// second FUSE mount of the same kind and a pty behind a link. Needs root;
// without it the benchmark says so and ends with status 0.
#include <fcntl.h>
#include <poll.h>
#include <linux/input.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_harness.h"
#include "fake_evdev.h"
#include "fake_serial.h"
#include "ipc_core.h"


namespace {

constexpr int kEvents = 200;  // in one sample

using bench::fail;
using bench::nowSeconds;

// Waits until fd has n bytes for us and reads them.
void readBytes(int fd, size_t n) {
  std::vector<char> buf(n);
  for (size_t got = 0; got < n;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) fail("the floor's reader got nothing");
    ssize_t r = read(fd, buf.data() + got, n - got);
    if (r <= 0) fail("the floor's reader failed");
    got += static_cast<size_t>(r);
  }
}


// The floor: a bridge of ours in a process of its own, as the bridge is,
// doing only what the bridge must do. Its pointer half reads one event per
// wait, sends each button event at once as the record's left button with
// status 9 and checks after every wait that the device's path is still there.
// Its serial half waits for and reads one byte at a time, prints the line for
// every byte and checks the port's path after every pass; every six bytes go
// out as a frame with status 9 between the frame's and the answer's lines,
// and the answer goes back to the port. Lines go to a log file, line by line,
// as the bridge's do.
class FloorBridge {
 public:
  FloorBridge(const std::string &device, const std::string &port, const std::string &log)
      : child_([device, port, log] {
          int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (out < 0 || dup2(out, 1) < 0) _exit(1);
          setvbuf(stdout, nullptr, _IOLBF, 0);
          std::thread pointer([&] { pointerHalf(device); });
          serialHalf(port);
          _exit(1);
        }) {}

  void go() { child_.go("the floor's bridge"); }
  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  static bool wait(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  static void printBytes(const char *prefix, const unsigned char *b) {
    std::string line = prefix;
    char item[8];
    for (int i = 0; i < 6; ++i) {
      snprintf(item, sizeof item, "[0x%X]", b[i]);
      line += item;
    }
    line += '\n';
    fputs(line.c_str(), stdout);
  }
  static void pointerHalf(const std::string &device) {
    int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int32_t demo1 = ipcInquiryReq("demo1");
    IpcBuffer rec;
    if (fd < 0 || demo1 < 0 || ipcAlloc(&rec, 16) != 0) _exit(1);
    auto *r = reinterpret_cast<int32_t *>(static_cast<uintptr_t>(rec.localAddr));
    for (;;) {
      struct input_event ev;
      if (wait(fd, 3000) && read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev) && ev.type == 1) {
        r[0] = ev.value;
        uint32_t args[IPC_MSG_WORDS] = {rec.peerAddr, 9}, answer[IPC_MSG_WORDS];
        ipcEvtSend(demo1, args, answer, 10000);
      }
      if (access(device.c_str(), F_OK) != 0) _exit(1);
    }
  }
  static void serialHalf(const std::string &port) {
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int32_t demo2 = ipcInquiryReq("demo2");
    IpcBuffer blk;
    if (fd < 0 || demo2 < 0 || ipcAlloc(&blk, 12) != 0) _exit(1);
    auto *f = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(blk.localAddr));
    unsigned char frame[6] = {};
    int got = 0;
    for (;;) {
      if (wait(fd, 1000)) {
        ssize_t n = read(fd, frame + got, 1);
        printf("len:%d count:%d pdata:0x%02X\n", 6 - got, static_cast<int>(n), frame[got]);
        if (n == 1 && ++got == 6) {
          got = 0;
          memcpy(f, frame, 6);
          printBytes("IN  ", f);
          uint32_t args[IPC_MSG_WORDS] = {blk.peerAddr, 9}, answer[IPC_MSG_WORDS];
          if (ipcEvtSend(demo2, args, answer, 10000) == 0) {
            for (int i = 0; i < 6; ++i) f[6 + i] = static_cast<unsigned char>(answer[i]);
            printBytes("OUT ", f + 6);
            if (write(fd, f + 6, 6) != 6) _exit(1);
          }
        }
      }
      if (access(port.c_str(), F_OK) != 0) _exit(1);
    }
  }

  bench::Forked child_;
};

int body() {
  if (geteuid() != 0) {
    std::printf("bench_inputbridge: skipped: needs root (private mount namespace and FUSE)\n");
    return 0;
  }
  bench::Run run("bench_inputbridge");
  std::string bin = bench::binDir();
  bench::TempDir scratch("bench-inputbridge");
  const std::string &tmp = scratch.path();
  std::string sock = tmp + "/link.sock", devdir = tmp + "/dev", input = devdir + "/input", floorInput = tmp + "/floor";
  mkdir(devdir.c_str(), 0755);
  mkdir(input.c_str(), 0755);
  mkdir(floorInput.c_str(), 0755);
  setenv("VELMO_LINK_SOCKET", sock.c_str(), 1);  // this process's own link calls
  const std::map<std::string, std::string> env = {{"VELMO_LINK_SOCKET", sock}, {"INPUTBRIDGE_RUN_DIR", tmp}};

  bench::Child sim;
  sim.start({bin + "/velmosim", "--socket", sock}, env);
  if (!sim.waitLine("velmosim: ready")) fail("velmosim did not get ready");

  int floorMaster = -1, floorSlave = -1, plainMaster = -1, plainSlave = -1;
  if (openpty(&floorMaster, &floorSlave, nullptr, nullptr, nullptr) != 0 ||
      openpty(&plainMaster, &plainSlave, nullptr, nullptr, nullptr) != 0)
    fail("no pty for the floor");
  for (int fd : {floorSlave, plainSlave}) {
    struct termios raw;
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
  }
  const std::string floorPort = tmp + "/floor-ttyUSB0";
  if (symlink(ptsname(floorMaster), floorPort.c_str()) != 0) fail("cannot link the floor's port");
  // Forked while this process has no threads yet; it starts on go().
  FloorBridge floorBridge(floorInput + "/event0", floorPort, tmp + "/floor.out");

  FakeEvdevFs fs, floorFs;
  std::string why;
  if (!fs.mount(input, &why) || !floorFs.mount(floorInput, &why)) {
    std::printf("bench_inputbridge: skipped: %s\n", why.c_str());
    return 0;
  }
  struct Unmount {
    FakeEvdevFs &a, &b;
    ~Unmount() {
      a.unmount();
      b.unmount();
    }
  } unmount{fs, floorFs};
  fs.addDevice("event0", FakeEventDevice::mouse());
  floorFs.addDevice("event0", FakeEventDevice::mouse());  // the floor's bridge reads it
  floorFs.addDevice("event1", FakeEventDevice::mouse());  // the plain baseline reads it
  FakeSerialPort port;
  if (!port.open(&why) || !port.plug(devdir + "/ttyUSB0")) fail("no pty");
  int plainDev = open((floorInput + "/event1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (plainDev < 0) fail("cannot open the baseline's device");
  floorBridge.go();

  bench::Child bridge;
  std::vector<std::string> argv = {bin + "/devns", devdir};
  for (const std::string &a : bench::subjectArgv({bin + "/inputbridge"})) argv.push_back(a);
  bridge.start(argv, env, tmp + "/bridge.out");
  if (!sim.waitLines({"pointer status=1", "uart status=1"}, 30000))
    bench::failWith("inputbridge did not take the devices into use", bridge);
  double end = nowSeconds() + 30;
  for (auto mouse : {std::make_pair(&fs, "inputbridge did not open the mouse"),
                     std::make_pair(&floorFs, "the floor's bridge did not open its mouse")}) {
    while (mouse.first->openHandles("event0") < 1 && nowSeconds() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (mouse.first->openHandles("event0") < 1) fail(mouse.second);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its settling pause
  port.drain();

  int32_t h = ipcInquiryReq("demo1");
  if (h < 0) fail("no demo1");
  // One bare event send, seen on velmosim's line as the bridge's are.
  auto bareSend = [&] {
    uint32_t args[IPC_MSG_WORDS] = {0, 7}, answer[IPC_MSG_WORDS];
    double t0 = nowSeconds();
    if (ipcEvtSend(h, args, answer, 10000) != 0) fail("bare ipcEvtSend failed");
    if (!sim.waitLine("demo1 evt")) fail("velmosim did not report the bare event");
    return nowSeconds() - t0;
  };

  // One sample of left-button presses and releases on a mouse, each timed
  // until velmosim shows it with the sender's status; both bridges alike.
  struct PointerSide {
    FakeEvdevFs &fs;
    std::string down, up;
    const char *lost;
    int pressed = 0;
  };
  auto pointerSample = [&](PointerSide &side) {
    std::vector<double> t;
    for (int i = 0; i < kEvents; ++i) {
      side.pressed ^= 1;
      double t0 = nowSeconds();
      side.fs.emit("event0", 1 /* EV_KEY */, 0x110 /* BTN_LEFT */, side.pressed);
      side.fs.emit("event0", 0 /* EV_SYN */, 0, 0);
      if (!sim.waitLine(side.pressed ? side.down : side.up)) fail(side.lost);
      t.push_back(nowSeconds() - t0);
    }
    return bench::median(t);
  };
  PointerSide bridgeMouse{fs, "pointer status=0 left=1", "pointer status=0 left=0", "a pointer event did not arrive"};
  PointerSide floorMouse{floorFs, "pointer status=9 left=1", "pointer status=9 left=0",
                         "the floor's pointer event did not arrive"};
  bench::Figure ptr;
  ptr.name = "pointer event to VelmoOs";
  ptr.unit = "us";
  ptr.latency = true;
  ptr.scale = 1e6;
  ptr.subjectName = "bridge";
  ptr.floorName = "floor";
  ptr.baselineName = "device+send";
  const pid_t bridgePid = bridge.pid(), floorPid = floorBridge.pid(), simPid = sim.pid();
  ptr.subjectEnds = [=] { return std::vector<pid_t>{0, bridgePid, simPid}; };
  ptr.floorEnds = [=] { return std::vector<pid_t>{0, floorPid, simPid}; };
  ptr.subjectProgram = [=] { return std::vector<pid_t>{bridgePid}; };
  ptr.floorProgram = [=] { return std::vector<pid_t>{floorPid}; };
  ptr.ops = kEvents;
  ptr.opName = "event";
  ptr.subject = [&] { return pointerSample(bridgeMouse); };
  ptr.floor = [&] { return pointerSample(floorMouse); };
  ptr.baseline = [&] {
    std::vector<double> dev, send;
    for (int i = 0; i < kEvents; ++i) {
      double t0 = nowSeconds();
      floorFs.emit("event1", 1, 0x110, 1);
      floorFs.emit("event1", 0, 0, 0);
      readBytes(plainDev, 2 * sizeof(struct input_event));
      dev.push_back(nowSeconds() - t0);
      send.push_back(bareSend());
    }
    return bench::median(dev) + bench::median(send);
  };
  run.measure(ptr);

  unsigned frameNo = 0;
  bench::Figure ser = ptr;
  ser.name = "serial frame to VelmoOs";
  ser.opName = "frame";
  // A pty hands its bytes on in kernel worker threads that are not bound to
  // the bench's CPUs, so whole samples swing with where those run: more
  // rounds keep the median steady.
  ser.pairs = 41;
  ser.subject = [&] {
    std::vector<double> t;
    for (int i = 0; i < kEvents; ++i) {
      unsigned char b = static_cast<unsigned char>(frameNo++);
      char want[64];
      snprintf(want, sizeof want, "uart status=0 in=a0 %02x 01 02 03 af", b);
      double t0 = nowSeconds();
      port.write({0xA0, b, 0x01, 0x02, 0x03, 0xAF});
      if (!sim.waitLine(want)) fail("a serial frame did not arrive");
      t.push_back(nowSeconds() - t0);
      port.read(6, std::chrono::seconds(2));  // the answer written back
    }
    return bench::median(t);
  };
  unsigned floorFrameNo = 0;
  ser.floor = [&] {
    std::vector<double> t;
    for (int i = 0; i < kEvents; ++i) {
      unsigned char frame[6] = {0xA0, static_cast<unsigned char>(floorFrameNo++), 1, 2, 3, 0xAF};
      char want[64];
      snprintf(want, sizeof want, "uart status=9 in=a0 %02x 01 02 03 af", frame[1]);
      double t0 = nowSeconds();
      if (write(floorMaster, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) fail("pty write");
      if (!sim.waitLine(want)) fail("the floor's serial frame did not arrive");
      t.push_back(nowSeconds() - t0);
      readBytes(floorMaster, sizeof frame);  // the answer written back
    }
    return bench::median(t);
  };
  ser.baseline = [&] {
    std::vector<double> dev, send;
    const unsigned char frame[6] = {0xA0, 0, 1, 2, 3, 0xAF};
    for (int i = 0; i < kEvents; ++i) {
      double t0 = nowSeconds();
      if (write(plainMaster, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) fail("pty write");
      readBytes(plainSlave, sizeof frame);
      dev.push_back(nowSeconds() - t0);
      send.push_back(bareSend());
    }
    return bench::median(dev) + bench::median(send);
  };
  run.measure(ser);
  bridge.stop();
  floorBridge.stop();
  for (int fd : {plainDev, floorMaster, floorSlave, plainMaster, plainSlave}) close(fd);
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_inputbridge", body); }
