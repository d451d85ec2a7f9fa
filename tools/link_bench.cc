// bench_link: framesendtest (message, event, notify) and bufsendtest against
// velmosim, each beside the floor of what one send needs: a round trip of one
// frame each way between two processes over a SOCK_SEQPACKET socket pair (the
// kind the host link uses), timed the same way, one send at a time. Between
// two sends the floor fills a shared block as the tool does (framesendtest
// writes a whole block for every frame, bufsendtest its frame once), so that
// both send with the same caches.
//
// A sample of a tool is one run of it: the median of the latencies it prints
// (the link's microsecond ticks). A sample of the floor is the median of as
// many round trips. velmosim runs with --quiet so that its per-receive print
// does not lie on the answer path.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_floor.h"
#include "bench_harness.h"
#include "framesendtest.h"

#ifndef VELMO_BIN_DIR
#define VELMO_BIN_DIR "build/bin"
#endif

namespace {

constexpr int kIterations = 300;

using bench::fail;

// The latencies a tool printed between its start line and "test done".
std::vector<double> toolLatencies(const std::string &out) {
  std::vector<double> r;
  size_t pos = out.find("test start.");
  if (pos == std::string::npos) fail("no start line in: " + out.substr(0, 200));
  pos = out.find('\n', pos);
  while (pos != std::string::npos && pos + 1 < out.size()) {
    size_t end = out.find('\n', pos + 1);
    std::string line = out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    if (line == "test done") return r;
    if (line.empty() || !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      fail("tool error line: " + line);
    r.push_back(std::strtod(line.c_str(), nullptr));
  }
  fail("no end line");
}

int body() {
  bench::Run run("bench_link");
  std::string bin = std::getenv("VELMO_BIN_DIR") && *std::getenv("VELMO_BIN_DIR") ? std::getenv("VELMO_BIN_DIR")
                                                                                    : VELMO_BIN_DIR;
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_link-XXXXXX";
  std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) fail("mkdtemp");
  std::string dir = dirBuf.data(), sock = dir + "/link.sock";
  struct Cleanup {
    std::string dir, sock;
    ~Cleanup() {
      unlink(sock.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{dir, sock};

  bench::FloorServer floor([](const bench::FloorMessage &in, bench::FloorMessage &out) {
    out.words[0] = in.words[0] ^ 1;  // an answer, not an echo of untouched bytes
  });
  const std::map<std::string, std::string> env = {{"VELMO_LINK_SOCKET", sock}};
  bench::Child sim;
  sim.start({bin + "/velmosim", "--socket", sock, "--quiet"}, env);
  if (!sim.waitLine("velmosim: ready")) fail("velmosim (" + bin + "/velmosim) did not get ready");

  bench::SharedBlock block(kFrameSendBlockSize);
  auto floorSample = [&](size_t fillPerSend) {
    std::vector<double> t;
    for (int i = 0; i < kIterations; ++i) {
      std::memset(block.data(), i & 0xff, fillPerSend);
      double t0 = bench::nowSeconds();
      floor.call({static_cast<uint32_t>(i)});
      t.push_back(bench::nowSeconds() - t0);
    }
    return bench::median(t);
  };

  struct Case {
    const char *name;
    std::vector<std::string> argv;
    size_t fillPerSend;
  } cases[] = {
      {"framesendtest message", {bin + "/framesendtest", std::to_string(kIterations), "0"}, kFrameSendBlockSize},
      {"framesendtest event", {bin + "/framesendtest", std::to_string(kIterations), "1"}, kFrameSendBlockSize},
      {"framesendtest notify", {bin + "/framesendtest", std::to_string(kIterations), "2"}, kFrameSendBlockSize},
      {"bufsendtest message", {bin + "/bufsendtest", std::to_string(kIterations)}, 0},
  };
  for (const Case &c : cases) {
    bench::Figure f;
    f.name = c.name;
    f.unit = "us";
    f.latency = true;
    f.scale = 1e6;
    f.subjectName = "tool";
    f.floorName = "round trip";
    f.subject = [&] {
      bench::Child tool;
      tool.start(c.argv, env);
      std::string out;
      if (tool.finish(&out) != 0) fail(std::string(c.name) + " failed");
      // Ticks are whole microseconds.
      return std::max(bench::tickMedian(toolLatencies(out)), 0.05) / 1e6;
    };
    f.floor = [&] { return floorSample(c.fillPerSend); };
    run.measure(f);
  }
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_link", body); }
