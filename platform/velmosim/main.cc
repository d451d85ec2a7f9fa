// velmosim: the simulated VelmoOs (see SCRIPT.md).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "replay.h"
#include "script.h"
#include "services.h"
#include "velmo_peer.h"

namespace {

std::mutex outputLock;

// The newline and the flush go out under the same lock as the text, so no other writer gets
// between them and a reader on a pipe sees the line at once.
void writeLine(FILE *f, const std::string &line) {
  std::lock_guard<std::mutex> g(outputLock);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Collects output into whole lines so that script output and the lines of the
// service thread never interleave within a line.
class LineBuf : public std::streambuf {
 public:
  explicit LineBuf(FILE *f) : f_(f) {}

 protected:
  // No buffer is set up, so each character comes through here. line_ has no lock of its own:
  // threads that share one LineBuf must take turns, as Replay does by writing under its mutex.
  int overflow(int c) override {
    if (c == EOF) return 0;
    if (c == '\n') {
      writeLine(f_, line_);
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }
  // A flush in mid-line must not send half a line; whole lines are already flushed by writeLine().
  int sync() override { return 0; }

 private:
  FILE *f_;
  std::string line_;
};

void usage() {
  std::fprintf(stderr,
               "usage: velmosim [--socket PATH] [--window-size N] [--version N] [--init N]\n"
               "                [--screen-mode N] [--uart-answer \"B0 .. B5\"] [--answer SERVICE=W0,W1,...]\n"
               "                [--delay SERVICE=MS] [--fail SERVICE] [--drop SERVICE] [--without SERVICE]\n"
               "                [--service NAME] [--quiet] [SCRIPT | - | -e LINE...]\n"
               "       velmosim [--socket PATH] [--window-size N] --replay TRACE... [--speed X] [--strict]\n");
}

// Base 0 takes decimal, 0x and leading-0 octal; a K or M multiplies by 1024 or 1024 * 1024, so 64K
// is 65536. Any other rest fails, and then *out keeps its value.
bool number(const std::string &s, long long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno || !end) return false;
  std::string rest = end;
  if (rest == "K" || rest == "k") v *= 1024;
  else if (rest == "M" || rest == "m") v *= 1024 * 1024;
  else if (!rest.empty()) return false;
  *out = v;
  return true;
}

// Splits at the first '=', so the value may hold more of them. An empty key fails; an empty value
// is left to the caller.
bool splitPair(const std::string &arg, std::string *key, std::string *val) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = arg.substr(0, eq);
  *val = arg.substr(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  velmo::SimConfig config;
  velmo::Peer::Options opts;
  std::string script, lines;
  std::vector<std::string> traces;
  velmo::Replay::Options replayOpts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v, key, val;
    long long n = 0;
    if (a == "-e") {
      if (i + 1 >= argc) {
        usage();
        return 2;
      }
      lines += std::string(argv[++i]) + "\n";
    } else if (a == "--quiet") {
      config.quiet = true;
    } else if (a == "--strict") {
      replayOpts.strict = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      // A lone dash is too short to match here and falls through to the script name, where it
      // means stdin. The options from here on each take a value.
      return 0;
    } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      if (!next(&v)) {
        usage();
        return 2;
      }
      // The (assignment, true) pairs below store the number and yield true, so that a stored 0
      // does not count as a bad option.
      bool ok = true;
      if (a == "--socket") opts.socketPath = v;
      else if (a == "--replay") traces.push_back(v);
      else if (a == "--speed") {
        char *end = nullptr;
        replayOpts.speed = std::strtod(v.c_str(), &end);
        // The comparison also refuses NaN. A speed of 0 passes, and Replay::run() then sends
        // without waiting for the recorded times.
        ok = end && *end == '\0' && replayOpts.speed >= 0;
      }
      else if (a == "--window-size") ok = number(v, &n) && n > 0 && n <= 0x80000000ll && (opts.windowSize = static_cast<uint32_t>(n), true);
      else if (a == "--version") ok = number(v, &n) && (config.version = static_cast<uint32_t>(n), true);
      else if (a == "--init") ok = number(v, &n) && (config.initResult = static_cast<int32_t>(n), true);
      else if (a == "--screen-mode") ok = number(v, &n) && (config.screenMode = static_cast<int32_t>(n), true);
      else if (a == "--uart-answer") {
        std::istringstream in(v);
        std::array<uint8_t, 6> bytes{};
        std::string b;
        int count = 0;
        while (ok && in >> b) {
          // count is checked before it is used as an index, so a seventh byte fails here; fewer
          // than six fail after the loop.
          ok = count < 6 && number(b, &n) && n >= 0 && n <= 255;
          if (ok) bytes[static_cast<size_t>(count++)] = static_cast<uint8_t>(n);
        }
        ok = ok && count == 6;
        config.uartAnswer = bytes;
      } else if (a == "--answer") {
        ok = splitPair(v, &key, &val);
        std::vector<uint32_t> words;
        std::istringstream in(val);
        std::string w;
        // An empty word, as in 1,,2, fails in number(). For tolva=-1,0x10 the words are 0xffffffff
        // and 16.
        while (ok && std::getline(in, w, ',')) {
          ok = number(w, &n);
          words.push_back(static_cast<uint32_t>(n));
        }
        ok = ok && !words.empty() && words.size() <= IPC_MSG_WORDS;
        config.answers[key] = words;
      } else if (a == "--delay") {
        ok = splitPair(v, &key, &val) && number(val, &n) && n >= 0;
        config.delays[key] = static_cast<uint32_t>(n);
      } else if (a == "--fail") config.fail.insert(v);
      else if (a == "--drop") config.drop.insert(v);
      else if (a == "--without") config.without.insert(v);
      else if (a == "--service") config.extra.insert(v);
      else ok = false;
      if (!ok) {
        std::fprintf(stderr, "velmosim: bad option %s %s\n", a.c_str(), v.c_str());
        usage();
        return 2;
      }
    } else if (script.empty()) {
      script = a;
    } else {
      usage();
      return 2;
    }
  }

  // The main thread waits for these with sigwait; no thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask, so it has to be set before the peer or anything else can start
  // one.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a program that has gone then returns an error instead of ending velmosim.
  signal(SIGPIPE, SIG_IGN);

  if (!traces.empty() && (!script.empty() || !lines.empty())) {
    std::fprintf(stderr, "velmosim: --replay takes no script\n");
    return 2;
  }
  linktrace::Trace trace;
  // The trace is read before the peer starts, so a bad one ends the run before the ready line
  // appears.
  if (!traces.empty()) {
    std::string why;
    if (!linktrace::readTrace(traces, &trace, &why)) {
      std::fprintf(stderr, "velmosim: %s\n", why.c_str());
      return 2;
    }
    if (!trace.warning.empty()) std::fprintf(stderr, "velmosim: %s\n", trace.warning.c_str());
  }

  velmo::Peer peer(opts);
  std::string err;
  if (!peer.start(&err)) {
    std::fprintf(stderr, "velmosim: %s\n", err.c_str());
    return 2;
  }
  LineBuf outBuf(stdout), errBuf(stderr);
  std::ostream out(&outBuf), errs(&errBuf);
  std::unique_ptr<velmo::Replay> replay;
  if (!traces.empty()) {
    replay = std::make_unique<velmo::Replay>(peer, std::move(trace), replayOpts, out);
    replay->install();
  } else {
    velmo::installServices(peer, config, [](const std::string &line) { writeLine(stdout, line); });
  }
  char ready[256];
  std::snprintf(ready, sizeof ready, "velmosim: ready socket=%s window=0x%08x+%u", peer.socketPath().c_str(),
                peer.windowBase(), peer.windowSize());
  // Comes after the services are in place, so a program started on seeing this line finds them.
  writeLine(stdout, ready);

  // With nothing to run, velmosim serves until SIGINT or SIGTERM, and the return lets peer's
  // destructor run.
  if (script.empty() && lines.empty() && !replay) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    return 0;
  }

  // A script can be stopped like the service: the socket goes with it.
  std::string socketPath = peer.socketPath();
  // _Exit runs no destructors, which could clash with the main thread still at work, so the socket
  // is removed by hand first. The status is 128 + sig: 143 for SIGTERM.
  std::thread([stopSignals, socketPath] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    ::unlink(socketPath.c_str());
    std::_Exit(128 + sig);
  }).detach();

  if (replay) {
    int status = replay->run();
    out.flush();
    return status;
  }
  velmo::Script runner(peer, out, errs);
  int status;
  if (!lines.empty()) {
    std::istringstream in(lines);
    status = runner.run(in, "-e");
  } else if (script == "-") {
    status = runner.run(std::cin, "stdin");
  } else {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "velmosim: cannot read %s\n", script.c_str());
      return velmo::Script::kBadScript;
    }
    status = runner.run(in, script);
  }
  out.flush();
  return status;
}
