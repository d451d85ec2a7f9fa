// bench_link: framesendtest (message, event, notify) and bufsendtest against
// velmosim, each beside the floor of what one send needs: a round trip of one
// frame each way between two processes over a SOCK_SEQPACKET socket pair (the
// kind the host link uses), timed the same way, one send at a time. Between
// two sends the floor fills a shared block as the tool does (framesendtest
// writes a whole block for every frame, bufsendtest its frame once), so that
// both send with the same caches.
//
// The other direction, which tolvad serves, beside the same floor: VelmoOs
// (velmo_peer in this process, its requests waiting in a blocking receive as
// the floor's client does) sends requests to a program of ours (this binary
// run with --serve) that answers each at once with ipcResRecv and
// ipcResSend. It is the link's own share of every tolvad figure.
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
#include <atomic>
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
constexpr int kCountedSends = 100;  // the difference of two counted runs of a tool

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

// The program that serves "bench" until the link goes ($VELMO_LINK_SOCKET).
int serveBench() {
  for (;;) {
    uint32_t channel, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {};
    int r = ipcResRecv("bench", &channel, in);
    if (r == IPC_ERR_AGAIN) continue;
    if (r != 0) return 0;
    out[0] = in[0] ^ 1;
    if (ipcResSend(channel, out) != 0) return 0;
  }
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) fail("no /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

int body() {
  bench::Run run("bench_link");
  std::string bin = bench::binDir();
  bench::TempDir dir("bench_link");
  const std::string sock = dir / "link.sock", peerSock = dir / "peer.sock";

  // The floor is forked before any thread exists.
  bench::FloorServer floor([](const bench::FloorMessage &in, bench::FloorMessage &out) {
    out.words[0] = in.words[0] ^ 1;  // an answer, not an echo of untouched bytes
  });
  const pid_t floorPid = floor.pid();
  const std::map<std::string, std::string> env = {{"VELMO_LINK_SOCKET", sock}};
  bench::Child sim;
  sim.start({bin + "/velmosim", "--socket", sock, "--quiet"}, env);
  if (!sim.waitLine("velmosim: ready")) bench::failWith("velmosim (" + bin + "/velmosim) did not get ready", sim);
  const pid_t simPid = sim.pid();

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

  // A tool's command line for a number of sends.
  struct Case {
    const char *name;
    std::function<std::vector<std::string>(int)> argv;
    size_t fillPerSend;
  } cases[] = {
      {"framesendtest message", [&](int n) { return std::vector<std::string>{bin + "/framesendtest", std::to_string(n), "0"}; },
       kFrameSendBlockSize},
      {"framesendtest event", [&](int n) { return std::vector<std::string>{bin + "/framesendtest", std::to_string(n), "1"}; },
       kFrameSendBlockSize},
      {"framesendtest notify", [&](int n) { return std::vector<std::string>{bin + "/framesendtest", std::to_string(n), "2"}; },
       kFrameSendBlockSize},
      {"bufsendtest message", [&](int n) { return std::vector<std::string>{bin + "/bufsendtest", std::to_string(n)}; }, 0},
  };
  std::atomic<pid_t> toolPid{-1};  // the tool of the sample that runs
  for (const Case &c : cases) {
    bench::Figure f;
    f.name = c.name;
    f.unit = "us";
    f.latency = true;
    f.scale = 1e6;
    f.subjectName = "tool";
    f.floorName = "round trip";
    f.subjectEnds = [&toolPid, simPid] { return std::vector<pid_t>{toolPid.load(), simPid}; };
    f.floorEnds = [floorPid] { return std::vector<pid_t>{0, floorPid}; };
    f.ops = kIterations;
    f.opName = "send";
    // The tool lives for one run: its count is the difference of two runs.
    f.subjectCount = [&] {
      double one = bench::countRun(c.argv(kCountedSends), env), two = bench::countRun(c.argv(2 * kCountedSends), env);
      return one < 0 || two < 0 ? -1 : (two - one) / kCountedSends;
    };
    f.floorProgram = [floorPid] { return std::vector<pid_t>{floorPid}; };
    f.subject = [&] {
      bench::Child tool;
      tool.start(c.argv(kIterations), env);
      toolPid = tool.pid();
      std::string out;
      int status = tool.finish(&out);
      toolPid = -1;
      if (status != 0) bench::failWith(std::string(c.name) + " failed", tool);
      // Ticks are whole microseconds.
      return std::max(bench::tickMedian(toolLatencies(out)), 0.05) / 1e6;
    };
    f.floor = [&] { return floorSample(c.fillPerSend); };
    run.measure(f);
  }

  velmo::Peer::Options po;
  po.socketPath = peerSock;
  po.windowSize = 1u << 20;
  po.watchReplies = false;  // its requests wait as the floor's do
  velmo::Peer peer(po);
  std::string err;
  if (!peer.start(&err)) fail(err);
  bench::Child server;
  server.start(bench::subjectArgv({selfPath(), "--serve"}), {{"VELMO_LINK_SOCKET", peerSock}}, dir / "serve.out");
  if (!peer.waitServed("bench", 30000)) bench::failWith("the program does not serve", server);
  const pid_t serverPid = server.pid();
  bench::Figure rq;
  rq.name = "VelmoOs request to a program";
  rq.unit = "us";
  rq.latency = true;
  rq.scale = 1e6;
  rq.work = kRequests;
  rq.subjectName = "link";
  rq.floorName = "round trip";
  rq.subjectEnds = [serverPid] { return std::vector<pid_t>{0, serverPid}; };
  rq.floorEnds = [floorPid] { return std::vector<pid_t>{0, floorPid}; };
  rq.subjectProgram = [serverPid] { return std::vector<pid_t>{serverPid}; };
  rq.floorProgram = [floorPid] { return std::vector<pid_t>{floorPid}; };
  rq.opName = "request";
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

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serveBench();
  return bench::guarded("bench_link", body);
}
