// bench_linktrace: what the link recorder costs a program per call. The same
// program of ours makes the same link calls twice per round, once with
// libipc_record.so preloaded (capture capped at 4 KiB per record, its
// default) and once without, interleaved: the figure is the recorded calls
// against the plain ones.
//
// - message: ipcMsgSend to velmosim's "frame_send" with a 4 KiB shared block
//   in its words, whose bytes the recorder copies (framesendtest's call);
// - request: VelmoOs (a peer in this process) sends requests that address
//   4 KiB of its memory, and the program answers each with a block of its
//   own (tolvad's direction: ipcResRecv, ipcResSend, both recorded).
//
// The bench runs itself as those programs ("send N" and "serve"); a sample
// of the message figure is one run's median call, self-timed by the program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "ipc_core.h"
#include "velmo_peer.h"

namespace {

constexpr int kSends = 2000;
constexpr int kRequests = 2000;
constexpr uint32_t kBlock = 4096;

using bench::fail;

double now() { return bench::nowSeconds(); }

// The program of the message figure: prints the median of its calls.
int sendMain(int n) {
  int32_t h = ipcInquiryReq("frame_send");
  IpcBuffer block;
  if (h < 0 || ipcAlloc(&block, kBlock) != 0) return 1;
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(block.localAddr)), i & 0xff, kBlock);
    uint32_t args[IPC_MSG_WORDS] = {1280, 720, 0, 0, static_cast<uint32_t>(i), block.peerAddr, kBlock};
    uint32_t answer[IPC_MSG_WORDS];
    double t0 = now();
    if (ipcMsgSend(h, 255, args, answer, 10000) != 0) return 1;
    t.push_back(now() - t0);
  }
  ipcFree(&block);
  std::printf("median %.9f\n", bench::median(t));
  return 0;
}

// The program of the request figure: answers "bench" until the link goes,
// each reply with its block's four words.
int serveMain() {
  IpcBuffer block;
  if (ipcAlloc(&block, kBlock) != 0) return 1;
  for (;;) {
    uint32_t channel, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {};
    int r = ipcResRecv("bench", &channel, in);
    if (r == IPC_ERR_AGAIN) continue;
    if (r != 0) return 0;
    out[0] = in[0] ^ 1;
    std::memcpy(&out[3], &block, sizeof block);
    if (ipcResSend(channel, out) != 0) return 0;
  }
}

int body() {
  bench::Run run("bench_linktrace");
  std::string self = bench::binDir() + "/../bench/bench_linktrace";
  std::string recorder = bench::binDir() + "/../lib/libipc_record.so";
  if (access(recorder.c_str(), R_OK) != 0) fail("no recorder at " + recorder);
  bench::TempDir dir("bench_linktrace");
  const std::string sock = dir / "link.sock";
  // The trace goes to memory, as on a device, whose /tmp is a tmpfs: to
  // /dev/shm where there is one. Two files of 16 MiB at most per process.
  struct stat st;
  bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0;
  bench::TempDir traces("bench_linktrace", shm ? "/dev/shm" : "");
  std::map<std::string, std::string> plain = {{"VELMO_LINK_SOCKET", sock}};
  std::map<std::string, std::string> recorded = plain;
  recorded["LD_PRELOAD"] = recorder;
  recorded["VELMO_TRACE_DIR"] = traces / "trace";
  recorded["VELMO_TRACE_FILES"] = "2";

  bench::Child sim;
  sim.start({bench::binDir() + "/velmosim", "--socket", sock, "--quiet"}, plain);
  if (!sim.waitLine("velmosim: ready")) fail("velmosim did not get ready");

  auto sample = [&](const std::map<std::string, std::string> &env) {
    bench::Child c;
    c.start({self, "send", std::to_string(kSends)}, env);
    std::string out;
    if (c.finish(&out) != 0) fail("the sending program failed: " + out);
    double m = 0;
    if (std::sscanf(out.c_str(), "median %lf", &m) != 1 || m <= 0) fail("no median in: " + out);
    return m;
  };
  bench::Figure msg;
  msg.name = "message with a 4 KiB block";
  msg.unit = "us";
  msg.latency = true;
  msg.scale = 1e6;
  msg.subjectName = "recorded";
  msg.floorName = "plain";
  msg.subject = [&] { return sample(recorded); };
  msg.floor = [&] { return sample(plain); };
  run.measure(msg);

  // The request figure: one peer (VelmoOs) per program, each program served
  // under its own socket, recorded or not.
  auto peerFor = [&](const std::string &name) {
    velmo::Peer::Options o;
    o.socketPath = dir / name;
    o.windowSize = 4u << 20;
    auto p = std::make_unique<velmo::Peer>(o);
    std::string err;
    if (!p->start(&err)) fail(err);
    return p;
  };
  auto recPeer = peerFor("rec.sock"), plainPeer = peerFor("plain.sock");
  std::map<std::string, std::string> recServe = recorded, plainServe = plain;
  recServe["VELMO_LINK_SOCKET"] = dir / "rec.sock";
  plainServe["VELMO_LINK_SOCKET"] = dir / "plain.sock";
  bench::Child recServer, plainServer;
  recServer.start({self, "serve"}, recServe, "/dev/null");
  plainServer.start({self, "serve"}, plainServe, "/dev/null");
  if (!recPeer->waitServed("bench", 10000) || !plainPeer->waitServed("bench", 10000)) fail("the programs do not serve");
  std::string text(kBlock, 'p');
  uint32_t recText = recPeer->place(text.data(), text.size()), plainText = plainPeer->place(text.data(), text.size());
  auto requests = [&](velmo::Peer &p, uint32_t addr) {
    for (int i = 0; i < kRequests; ++i) {
      velmo::Words w{}, reply{};
      w[0] = static_cast<uint32_t>(i);
      w[1] = addr;
      if (p.request("bench", w, &reply, 10000) != velmo::kRequestOk || reply[0] != (w[0] ^ 1)) fail("request");
    }
    return 0.0;
  };
  bench::Figure rq;
  rq.name = "request served, 4 KiB each way";
  rq.unit = "us";
  rq.latency = true;
  rq.scale = 1e6;
  rq.work = kRequests;
  rq.subjectName = "recorded";
  rq.floorName = "plain";
  rq.subject = [&] { return requests(*recPeer, recText); };
  rq.floor = [&] { return requests(*plainPeer, plainText); };
  run.measure(rq);
  return run.finish();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "send") == 0) return sendMain(std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serveMain();
  return bench::guarded("bench_linktrace", body);
}
