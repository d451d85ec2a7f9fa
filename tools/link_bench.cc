// bench_link: framesendtest (message, event, notify) and bufsendtest against
// velmosim, each beside the floor of what one send needs: a round trip of one
// frame each way between two processes over a SOCK_SEQPACKET socket pair (the
// kind the host link uses), timed the same way, one send at a time. Between
// two sends the floor fills a shared block as the tool does (framesendtest
// writes a whole block for every frame, bufsendtest its frame once), so that
// both send with the same caches.
//
// The other direction, which tolvad serves, beside the same floor: VelmoOs
// (velmo_peer in this process) sends requests to a program of ours that
// answers each at once with ipcResRecv and ipcResSend. It is the link's own
// share of every tolvad figure.
//
// A sample of a tool is one run of it: the median of the latencies it prints
// (the link's microsecond ticks). A sample of the floor is the median of as
// many round trips. velmosim runs with --quiet so that its per-receive print
// does not lie on the answer path.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "ipc_core.h"
#include "velmo_peer.h"


namespace {

constexpr int kIterations = 300;
constexpr int kRequests = 2000;  // in one sample of the request figure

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

// A program that serves "bench" until the link goes, forked before this
// process has threads; it connects once it is let go.
void serveBench(const std::string &socket) {
  setenv("VELMO_LINK_SOCKET", socket.c_str(), 1);
  for (;;) {
    uint32_t channel, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {};
    int r = ipcResRecv("bench", &channel, in);
    if (r == IPC_ERR_AGAIN) continue;
    if (r != 0) _exit(0);
    out[0] = in[0] ^ 1;
    if (ipcResSend(channel, out) != 0) _exit(0);
  }
}

int body() {
  bench::Run run("bench_link");
  std::string bin = bench::binDir();
  bench::TempDir dir("bench_link");
  const std::string sock = dir / "link.sock", peerSock = dir / "peer.sock";

  // Children that run no program are forked before any thread exists.
  bench::FloorServer floor([](const bench::FloorMessage &in, bench::FloorMessage &out) {
    out.words[0] = in.words[0] ^ 1;  // an answer, not an echo of untouched bytes
  });
  bench::Forked server([&] { serveBench(peerSock); });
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

  velmo::Peer::Options po;
  po.socketPath = peerSock;
  po.windowSize = 1u << 20;
  velmo::Peer peer(po);
  std::string err;
  if (!peer.start(&err)) fail(err);
  server.go("the program serving \"bench\"");
  if (!peer.waitServed("bench", 10000)) fail("the program does not serve");
  bench::Figure rq;
  rq.name = "VelmoOs request to a program";
  rq.unit = "us";
  rq.latency = true;
  rq.scale = 1e6;
  rq.work = kRequests;
  rq.subjectName = "link";
  rq.floorName = "round trip";
  rq.subject = [&] {
    for (int i = 0; i < kRequests; ++i) {
      velmo::Words w{}, reply{};
      w[0] = static_cast<uint32_t>(i);
      if (peer.request("bench", w, &reply, 10000) != velmo::kRequestOk || reply[0] != (w[0] ^ 1))
        fail("request");
    }
    return 0.0;
  };
  rq.floor = [&] {
    for (int i = 0; i < kRequests; ++i) floor.call({static_cast<uint32_t>(i)});
    return 0.0;
  };
  run.measure(rq);
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_link", body); }
