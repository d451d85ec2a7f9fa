// fakedev DEVDIR [SCRIPT]
//
// Scripted fake devices for demos. Mounts a fake input file system on
// DEVDIR/input and runs commands from SCRIPT (or the standard input), one a
// line ('#' starts a comment):
//   mouse|touch|keyboard NAME     a fake evdev device DEVDIR/input/NAME
//   file NAME | dir NAME | link NAME TARGET   other entries
//   unplug NAME                   remove an input entry
//   event NAME TYPE CODE VALUE    send an input event to the open device
//   waitopen NAME MS              wait until a program holds NAME open and
//                                 follows it (has polled or read it; a prober
//                                 that asks what it is and closes it does not)
//   waitread NAME MS              wait until the program has read every event
//                                 sent to NAME (unplugging drops the unread)
//   pty PORT | unpty PORT         plug / unplug a pty as DEVDIR/PORT
//   send PORT HEX...              write bytes to the far end of the pty
//   recv PORT COUNT MS            print what the pty gives within MS
//   run PROGRAM [ARG...]          start PROGRAM with DEVDIR as /dev (devns)
//   sleep MS
// At the end the program is stopped and everything is removed. Needs no root
// (devns makes a user namespace for another user); without FUSE only the
// serial commands work.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_evdev.h"
#include "fake_serial.h"

namespace {

long number(const std::string &s) { return std::stol(s, nullptr, 0); }

// Whether cond holds within ms milliseconds, looked at every 10.
bool within(long ms, const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p = buf;
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: fakedev DEVDIR [SCRIPT]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string devdir = argv[1];
  std::ifstream file;
  if (argc == 3) {
    file.open(argv[2]);
    if (!file) {
      fprintf(stderr, "fakedev: cannot read %s\n", argv[2]);
      return 2;
    }
  }
  std::istream &in = argc == 3 ? static_cast<std::istream &>(file) : std::cin;

  mkdir(devdir.c_str(), 0755);
  std::string inputDir = devdir + "/input";
  mkdir(inputDir.c_str(), 0755);
  // Without FUSE the serial side still works; input commands then fail.
  FakeEvdevFs fs;
  std::string why;
  bool haveInput = fs.mount(inputDir, &why);
  if (!haveInput) {
    fprintf(stderr, "fakedev: no fake input devices: %s\n", why.c_str());
    rmdir(inputDir.c_str());
  }
  printf("fakedev: ready %s\n", devdir.c_str());

  std::map<std::string, std::unique_ptr<FakeSerialPort>> ports;
  pid_t child = -1;
  int status = 0;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    const std::string &cmd = w[0];
    bool ok = true;
    static const char *const inputCommands[] = {"mouse", "touch", "keyboard", "file", "dir",
                                                "link", "unplug", "event", "waitopen", "waitread"};
    for (const char *c : inputCommands)
      if (cmd == c && !haveInput) ok = false;
    try {
      if (!ok) {
      } else if ((cmd == "mouse" || cmd == "touch" || cmd == "keyboard") && w.size() == 2) {
        fs.addDevice(w[1], cmd == "mouse"   ? FakeEventDevice::mouse()
                           : cmd == "touch" ? FakeEventDevice::touchscreen()
                                            : FakeEventDevice::keyboard());
      } else if (cmd == "file" && w.size() == 2) {
        fs.addFile(w[1]);
      } else if (cmd == "dir" && w.size() == 2) {
        fs.addDir(w[1]);
      } else if (cmd == "link" && w.size() == 3) {
        fs.addLink(w[1], w[2]);
      } else if (cmd == "unplug" && w.size() == 2) {
        fs.remove(w[1]);
      } else if (cmd == "event" && w.size() == 5) {
        ok = fs.emit(w[1], static_cast<uint16_t>(number(w[2])), static_cast<uint16_t>(number(w[3])),
                     static_cast<int32_t>(number(w[4]))) > 0;
      } else if (cmd == "waitopen" && w.size() == 3) {
        ok = within(number(w[2]), [&] { return fs.readers(w[1]) > 0; });
      } else if (cmd == "waitread" && w.size() == 3) {
        ok = within(number(w[2]), [&] { return fs.unread(w[1]) == 0; });
      } else if (cmd == "pty" && w.size() == 2) {
        auto &p = ports[w[1]];
        if (!p) {
          p.reset(new FakeSerialPort);
          ok = p->open(&why);
        }
        ok = ok && p->plug(devdir + "/" + w[1]);
        if (ok) printf("fakedev: pty %s=%s\n", w[1].c_str(), p->slavePath().c_str());
      } else if (cmd == "unpty" && w.size() == 2) {
        unlink((devdir + "/" + w[1]).c_str());
      } else if (cmd == "send" && w.size() >= 3 && ports.count(w[1])) {
        std::vector<unsigned char> bytes;
        for (size_t i = 2; i < w.size(); ++i) bytes.push_back(static_cast<unsigned char>(std::stoul(w[i], nullptr, 16)));
        ok = ports[w[1]]->write(bytes);
      } else if (cmd == "recv" && w.size() == 4 && ports.count(w[1])) {
        auto got = ports[w[1]]->read(static_cast<size_t>(number(w[2])), std::chrono::milliseconds(number(w[3])));
        std::string text = "fakedev: recv " + w[1] + ":";
        char b[4];
        for (unsigned char c : got) {
          snprintf(b, sizeof b, " %02X", c);
          text += b;
        }
        puts(text.c_str());
      } else if (cmd == "run" && w.size() >= 2 && child < 0) {
        std::string devns = selfDir() + "/devns";
        child = fork();
        if (child == 0) {
          setpgid(0, 0);
          std::vector<char *> args;
          args.push_back(const_cast<char *>(devns.c_str()));
          args.push_back(const_cast<char *>(devdir.c_str()));
          for (size_t i = 1; i < w.size(); ++i) args.push_back(const_cast<char *>(w[i].c_str()));
          args.push_back(nullptr);
          execv(devns.c_str(), args.data());
          _exit(127);
        }
        ok = child > 0;
      } else if (cmd == "sleep" && w.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(w[1])));
      } else {
        ok = false;
      }
    } catch (const std::exception &) {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "fakedev: line %d failed: %s\n", lineNo, line.c_str());
      status = 1;
      break;
    }
  }
  if (child > 0) {
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  fs.unmount();
  for (auto &p : ports) unlink((devdir + "/" + p.first).c_str());
  rmdir(inputDir.c_str());
  // devns's placeholders for the nodes it carried over.
  for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "ptmx"})
    unlink((devdir + "/" + n).c_str());
  for (const char *n : {"pts", "shm"}) rmdir((devdir + "/" + n).c_str());
  return status;
}
