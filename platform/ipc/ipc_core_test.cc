// The host link end to end: our libipc_core against the VelmoOs peer library
// (in this process, on its own socket) or a velmosim process.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc_core.h"
#include "ipc_core_host.h"
#include "link_socket.h"
#include "testkit.h"
#include "velmo_peer.h"
#include "window_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMO_LINK_SOCKET", (dir_ / "link.sock").c_str(), 1);
    velmo::Peer::Options o;
    o.windowSize = 4u << 20;
    peer_ = std::make_unique<velmo::Peer>(o);
    std::string err;
    ASSERT_TRUE(peer_->start(&err)) << err;
  }

  testkit::TempDir dir_;
  std::unique_ptr<velmo::Peer> peer_;
};

velmo::Handler answering(uint32_t w0, std::atomic<int> *count = nullptr, velmo::Incoming *seen = nullptr) {
  return [=](const velmo::Incoming &in) {
    if (count) ++*count;
    if (seen) *seen = in;
    velmo::Outcome o;
    o.words[0] = w0;
    o.words[1] = in.words[0] + 1;
    return o;
  };
}

TEST_F(LinkTest, InquiryFindsOfferedServicesOnly) {
  peer_->offer("alpha", answering(0));
  peer_->offer("beta", answering(0));
  int32_t a = ipcInquiryReq("alpha"), b = ipcInquiryReq("beta");
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(ipcInquiryReq("gamma"), -1);
  EXPECT_EQ(ipcInquiryReq(""), -1);
  EXPECT_EQ(ipcInquiryReq("a-name-much-longer-than-the-field-allows"), -1);
  peer_->withdraw("beta");
  EXPECT_EQ(ipcInquiryReq("beta"), -1);
}

TEST_F(LinkTest, EveryKindOfSendIsAnsweredWithItsWords) {
  velmo::Incoming seen;
  std::atomic<int> count{0};
  peer_->offer("svc", answering(7, &count, &seen));
  int32_t h = ipcInquiryReq("svc");
  uint32_t args[IPC_MSG_WORDS] = {41, 2, 3}, ans[IPC_MSG_WORDS];
  args[27] = 0xdeadbeef;

  ASSERT_EQ(ipcMsgSend(h, 255, args, ans, 1000), 0);
  EXPECT_EQ(ans[0], 7u);
  EXPECT_EQ(ans[1], 42u);
  EXPECT_EQ(seen.kind, velmo::Kind::Message);
  EXPECT_EQ(seen.prio, 255u);
  EXPECT_EQ(seen.words[27], 0xdeadbeefu);

  std::memset(ans, 0, sizeof ans);
  ASSERT_EQ(ipcEvtSend(h, args, ans, 1000), 0);
  EXPECT_EQ(ans[0], 7u);
  EXPECT_EQ(seen.kind, velmo::Kind::Event);

  ASSERT_EQ(ipcNotify(h, args, 1000), 0);
  EXPECT_EQ(seen.kind, velmo::Kind::Notify);
  EXPECT_EQ(count.load(), 3);

  auto s = peer_->stats();
  EXPECT_EQ(s.messages, 1u);
  EXPECT_EQ(s.events, 1u);
  EXPECT_EQ(s.notifies, 1u);
}

TEST_F(LinkTest, RefusalsTimeOutsAndBadHandlesHaveTheirOwnResults) {
  peer_->offer("no", [](const velmo::Incoming &) { velmo::Outcome o; o.action = velmo::Outcome::Refuse; return o; });
  peer_->offer("mute", [](const velmo::Incoming &) { velmo::Outcome o; o.action = velmo::Outcome::Drop; return o; });
  peer_->offer("slow", [](const velmo::Incoming &in) {
    velmo::Outcome o;
    o.words[0] = in.words[0];
    o.delayMs = 300;
    return o;
  });
  uint32_t args[IPC_MSG_WORDS] = {1}, ans[IPC_MSG_WORDS];
  EXPECT_EQ(ipcMsgSend(ipcInquiryReq("no"), 10, args, ans, 1000), IPC_ERR_REFUSED);
  EXPECT_EQ(ipcMsgSend(12345, 10, args, ans, 1000), IPC_ERR_REFUSED);
  EXPECT_EQ(ipcMsgSend(ipcInquiryReq("no"), 10, nullptr, ans, 1000), IPC_ERR_INVALID);

  auto t0 = Clock::now();
  EXPECT_EQ(ipcEvtSend(ipcInquiryReq("mute"), args, ans, 150), IPC_ERR_TIMEOUT);
  EXPECT_LT(msSince(t0), 1000);

  // A late answer to a call that timed out must not be taken for the next one.
  int32_t slow = ipcInquiryReq("slow");
  EXPECT_EQ(ipcMsgSend(slow, 10, args, ans, 50), IPC_ERR_TIMEOUT);
  args[0] = 2;
  ASSERT_EQ(ipcMsgSend(slow, 10, args, ans, 2000), 0);
  EXPECT_EQ(ans[0], 2u);
}

TEST_F(LinkTest, BlocksAreSharedAndFreedOnce) {
  uint8_t *base = static_cast<uint8_t *>(ipcVelmomemMap());
  ASSERT_EQ(base, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(IPC_VELMO_WINDOW_BASE)));
  EXPECT_EQ(ipcVelmomemSize(), 4u << 20);

  IpcBuffer a, b;
  ASSERT_EQ(ipcAlloc(&a, 100), 0);
  ASSERT_EQ(ipcAlloc(&b, 1000), 0);
  EXPECT_EQ(a.size, 100u);
  EXPECT_EQ(a.peerAddr, a.localAddr);
  EXPECT_GE(a.peerAddr, IPC_VELMO_WINDOW_BASE);
  EXPECT_TRUE(b.peerAddr >= a.peerAddr + a.size || b.peerAddr + b.size <= a.peerAddr);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(a.localAddr)), "shared", 7);
  auto text = peer_->readString(a.peerAddr);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "shared");
  ASSERT_TRUE(peer_->blockAt(a.peerAddr));

  // Only the four words of a live block of a program free it.
  uint32_t velmoOwn = peer_->placeText("VelmoOs's own");
  velmolink::PoolSlot own;
  ASSERT_EQ(peer_->pool().find(velmoOwn - IPC_VELMO_WINDOW_BASE, &own), 0);
  const struct {
    const char *name;
    IpcBuffer block;
  } refused[] = {
      {"another serial", {b.peerAddr, b.carried ^ 1, b.localAddr, b.size}},
      {"inside a block", {a.peerAddr + 64, a.carried, a.localAddr + 64, a.size}},
      {"another size", {b.peerAddr, b.carried, b.localAddr, b.size + 1}},
      {"local pointer elsewhere", {b.peerAddr, b.carried, b.localAddr + 64, b.size}},
      {"below the window", {0x1000, b.carried, 0x1000, b.size}},
      {"beyond the window", {IPC_VELMO_WINDOW_BASE + (8u << 20), b.carried, IPC_VELMO_WINDOW_BASE + (8u << 20), b.size}},
      {"VelmoOs's own block", {velmoOwn, own.serial, velmoOwn, own.size}},
  };
  for (const auto &c : refused) {
    IpcBuffer copy = c.block;
    EXPECT_EQ(ipcFree(&copy), IPC_ERR_INVALID) << c.name;
  }
  EXPECT_EQ(peer_->stats().blocks, 3u);
  EXPECT_TRUE(peer_->release(velmoOwn));
  EXPECT_EQ(ipcFree(&a), 0);
  EXPECT_LT(ipcFree(&a), 0);  // already freed
  EXPECT_FALSE(peer_->blockAt(a.peerAddr));
  EXPECT_EQ(ipcFree(&b), 0);
  EXPECT_EQ(peer_->stats().blocks, 0u);
}

TEST_F(LinkTest, ExhaustedPoolGrantsNothing) {
  IpcBuffer big, more;
  ASSERT_EQ(ipcAlloc(&big, 3u << 20), 0);
  EXPECT_LT(ipcAlloc(&more, 2u << 20), 0);
  EXPECT_EQ(more.size, 0u);
  EXPECT_LT(ipcAlloc(&more, 0), 0);
  EXPECT_EQ(more.size, 0u);
  ASSERT_EQ(ipcFree(&big), 0);
  ASSERT_EQ(ipcAlloc(&more, 2u << 20), 0);
  EXPECT_EQ(ipcFree(&more), 0);
}

TEST_F(LinkTest, ServedRequestsReachTheProgramAndRepliesComeBack) {
  std::atomic<long> firstWait{-1};
  std::thread server([&] {
    uint32_t ch = 0, in[IPC_MSG_WORDS];
    auto t0 = Clock::now();
    if (ipcResRecv("files", &ch, in) == IPC_ERR_AGAIN) firstWait = msSince(t0);  // nothing yet
    for (int served = 0; served < 3;) {
      uint32_t out[IPC_MSG_WORDS] = {};
      int r = ipcResRecv("files", &ch, in);
      if (r == IPC_ERR_AGAIN) continue;
      if (r != 0) break;
      out[0] = in[0];
      out[2] = in[1] * 2;
      EXPECT_EQ(ipcResSend(ch, out), 0);
      ++served;
    }
  });
  ASSERT_TRUE(peer_->waitServed("files", 5000));
  for (int i = 0; i < 500 && firstWait.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (uint32_t i = 1; i <= 3; ++i) {
    velmo::Words w{}, reply{};
    w[0] = 10 + i;
    w[1] = i;
    EXPECT_EQ(peer_->request("files", w, &reply, 2000), velmo::kRequestOk);
    EXPECT_EQ(reply[0], 10 + i);
    EXPECT_EQ(reply[2], 2 * i);
  }
  server.join();
  EXPECT_GE(firstWait.load(), 0);
  EXPECT_LT(firstWait.load(), 1000);
  EXPECT_EQ(peer_->request("nobody", velmo::Words{}, nullptr, 100), velmo::kNotServed);
}

void onSignal(int) {}

TEST_F(LinkTest, SignalEndsTheReceiveWaitEarly) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  uint32_t channel, req[IPC_MSG_WORDS];
  ASSERT_EQ(ipcResRecv("files", &channel, req), IPC_ERR_AGAIN);
  pthread_t self = pthread_self();
  std::thread poker([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(self, SIGUSR1);
  });
  EXPECT_EQ(ipcResRecv("files", &channel, req), IPC_ERR_AGAIN);
  poker.join();
  signal(SIGUSR1, SIG_DFL);
}

// A program that serves a service and then stops reading: VelmoOs's requests
// pile up in its socket until it is full, and the sends that no longer fit
// fail at once instead of stopping VelmoOs, which still answers others.
TEST_F(LinkTest, AProgramThatStopsReadingCannotStallVelmoOs) {
  peer_->offer("alpha", answering(7));
  std::atomic<bool> release{false};
  std::thread stuck([&] {
    uint32_t ch, in[IPC_MSG_WORDS];
    ipcResRecv("files", &ch, in);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_TRUE(peer_->waitServed("files", 5000));
  int lost = velmo::kRequestOk;
  for (int i = 0; i < 100000 && lost == velmo::kRequestOk; ++i) {
    uint64_t t = peer_->sendRequest("files", velmo::Words{});
    ASSERT_NE(t, 0u);
    lost = peer_->awaitReply(t, nullptr, 0);
    if (lost == velmo::kRequestTimeout) lost = velmo::kRequestOk;  // it fitted; nobody answers it
  }
  EXPECT_EQ(lost, velmo::kRequestLost);
  uint32_t args[IPC_MSG_WORDS] = {1}, ans[IPC_MSG_WORDS] = {};
  EXPECT_EQ(ipcEvtSend(ipcInquiryReq("alpha"), args, ans, 2000), 0);
  EXPECT_EQ(ans[0], 7u);
  release = true;
  stuck.join();
}

// A program may call VelmoOs while it serves VelmoOs's request, on the same
// connection, also when VelmoOs's requests come apart (so that the
// connection's own reader thread reads it in between).
TEST_F(LinkTest, AProgramMayCallVelmoOsWhileItServesARequest) {
  peer_->offer("alpha", answering(7));
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int32_t h = ipcInquiryReq("alpha");
    while (!stop) {
      uint32_t ch, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {}, ans[IPC_MSG_WORDS] = {};
      int r = ipcResRecv("files", &ch, in);
      if (r == IPC_ERR_AGAIN) continue;
      if (r != 0) break;
      uint32_t args[IPC_MSG_WORDS] = {in[0]};
      if (ipcEvtSend(h, args, ans, 2000) != 0) break;
      out[0] = ans[1];
      ipcResSend(ch, out);
    }
  });
  ASSERT_TRUE(peer_->waitServed("files", 5000));
  for (uint32_t i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // apart: not a wait for anything
    velmo::Words w{}, reply{};
    w[0] = i;
    EXPECT_EQ(peer_->request("files", w, &reply, 2000), velmo::kRequestOk);
    EXPECT_EQ(reply[0], i + 1);
  }
  stop = true;
  server.join();
}

TEST_F(LinkTest, ThreadsUseTheLinkAtTheSameTime) {
  peer_->offer("one", [](const velmo::Incoming &in) { velmo::Outcome o; o.words[0] = in.words[0] * 3; return o; });
  peer_->offer("two", [](const velmo::Incoming &in) { velmo::Outcome o; o.words[0] = in.words[0] * 5; return o; });
  std::atomic<int> wrong{0};
  auto worker = [&](const char *name, uint32_t factor) {
    int32_t h = ipcInquiryReq(name);
    for (uint32_t i = 0; i < 300; ++i) {
      uint32_t args[IPC_MSG_WORDS] = {i}, ans[IPC_MSG_WORDS] = {};
      if (ipcEvtSend(h, args, ans, 2000) != 0 || ans[0] != i * factor) ++wrong;
      IpcBuffer b;
      if (ipcAlloc(&b, 64) != 0 || ipcFree(&b) != 0) ++wrong;
    }
  };
  std::thread t1(worker, "one", 3), t2(worker, "two", 5);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LinkTest, AThreadsBlocksStayWhileItsProgramRuns) {
  std::thread([] {
    IpcBuffer b;
    ASSERT_EQ(ipcAlloc(&b, 4096), 0);
  }).join();  // the thread's connection closes with it; the process token is shared
  EXPECT_EQ(peer_->stats().blocks, 1u);
}

TEST_F(LinkTest, ADeadProgramsBlocksAndLockComeBack) {
  testkit::Process::Options o;
  o.env["VELMO_LINK_SOCKET"] = peer_->socketPath();
  IpcBuffer mine;
  ASSERT_EQ(ipcAlloc(&mine, 256), 0);
  {
    testkit::Process holder({POOL_HOLDER, "3", "1000"}, o);
    ASSERT_TRUE(holder.waitOut("held"));
    EXPECT_EQ(peer_->stats().blocks, 4u);
    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    EXPECT_TRUE(testkit::eventually([&] { return peer_->stats().blocks == 1; }));
  }
  {
    // Killed holding the pool's lock, its figures half changed.
    testkit::Process holder({POOL_HOLDER, "2", "1000", "lock"}, o);
    ASSERT_TRUE(holder.waitOut("held"));
    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  }
  IpcBuffer after;
  ASSERT_EQ(ipcAlloc(&after, 512), 0);
  EXPECT_EQ(peer_->pool().header()->recoveries, 1u);
  EXPECT_TRUE(testkit::eventually([&] { return peer_->stats().blocks == 2; }));
  EXPECT_EQ(peer_->stats().bytesInUse, 256u + 512u);
  EXPECT_EQ(ipcFree(&after), 0);
  EXPECT_EQ(ipcFree(&mine), 0);
  EXPECT_EQ(peer_->stats().blocks, 0u);
}

// Nothing VelmoOs writes into its window, nor makes a program write there,
// reaches the pool's bookkeeping: blocks live on, and the pool goes on
// granting and freeing.
TEST_F(LinkTest, BytesWrittenAllOverTheWindowLeaveThePoolWhole) {
  const uint32_t size = ipcVelmomemSize();
  std::vector<unsigned char> random(size);
  uint32_t x = 0x9e3779b9;
  for (auto &b : random) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  const struct {
    const char *name;
    std::vector<unsigned char> bytes;
  } fills[] = {{"every byte 1", std::vector<unsigned char>(size, 1)},
               {"every byte 0xff", std::vector<unsigned char>(size, 0xff)},
               {"random bytes", random}};
  IpcBuffer kept;
  ASSERT_EQ(ipcAlloc(&kept, 4096), 0);
  for (const auto &f : fills) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(peer_->write(IPC_VELMO_WINDOW_BASE, f.bytes.data(), size));
    EXPECT_FALSE(peer_->write(IPC_VELMO_WINDOW_BASE - 1, f.bytes.data(), 1));
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(IPC_VELMO_WINDOW_BASE)), f.bytes.data(), size);
    IpcBuffer b;
    ASSERT_EQ(ipcAlloc(&b, 1000), 0);
    EXPECT_TRUE(peer_->blockAt(kept.peerAddr));
    EXPECT_EQ(peer_->stats().blocks, 2u);
    EXPECT_EQ(ipcFree(&b), 0);
  }
  EXPECT_EQ(ipcFree(&kept), 0);
  EXPECT_EQ(peer_->stats().blocks, 0u);
}

// A program that takes the pool's lock and keeps it costs the others a
// time-out, not a wait without end; once it is gone the pool is theirs again.
TEST_F(LinkTest, AHolderThatKeepsTheLockTimesAllocationsOut) {
  testkit::Process::Options o;
  o.env["VELMO_LINK_SOCKET"] = peer_->socketPath();
  testkit::Process holder({POOL_HOLDER, "0", "0", "lock"}, o);
  ASSERT_TRUE(holder.waitOut("held"));
  IpcBuffer b;
  auto t0 = Clock::now();
  EXPECT_EQ(ipcAlloc(&b, 64), IPC_ERR_TIMEOUT);
  long waited = msSince(t0);
  EXPECT_GE(waited, velmolink::kPoolLockTimeoutMs - 100);
  EXPECT_LT(waited, 4 * velmolink::kPoolLockTimeoutMs);
  EXPECT_EQ(b.size, 0u);
  holder.signal(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  ASSERT_EQ(ipcAlloc(&b, 64), 0);
  EXPECT_EQ(ipcFree(&b), 0);
}

// A table gone wrong (a count past its end, a block past the window) can
// take no loop and no pointer out of the pool's mappings.
TEST(WindowPoolBounds, CorruptedBookkeepingStaysInItsMappings) {
  const uint32_t size = 64 * 1024;
  const uint32_t bookBytes = velmolink::poolBookBytes(size);
  ASSERT_GT(bookBytes, 0u);
  std::vector<unsigned char> book(bookBytes), window(size);
  velmolink::WindowPool pool(book.data(), window.data(), size);
  ASSERT_EQ(pool.format(), 0);
  uint32_t offset, serial;
  ASSERT_EQ(pool.alloc(100, 7, &offset, &serial), 0);
  velmolink::PoolHeader *h = pool.header();
  auto *slots = reinterpret_cast<velmolink::PoolSlot *>(book.data() + sizeof(velmolink::PoolHeader));
  // A live-looking slot just past the table, and one in it that lies past
  // the window.
  ASSERT_LE(sizeof(velmolink::PoolHeader) + (h->capacity + 1) * sizeof(velmolink::PoolSlot), bookBytes);
  slots[h->capacity] = velmolink::PoolSlot{0, 64, 9, 77, 0};
  slots[1] = velmolink::PoolSlot{size - 64, 4096, 9, 78, 0};
  h->used = 0xffffffffu;

  uint32_t o2, s2;
  ASSERT_EQ(pool.alloc(200, 7, &o2, &s2), 0);
  EXPECT_LE(uint64_t{o2} + 200, size);
  velmolink::PoolSlot found;
  EXPECT_EQ(pool.find(size - 64, &found), -ENOENT);
  EXPECT_EQ(pool.find(offset, &found), 0);
  EXPECT_EQ(pool.freeOwner(9), 1);  // the slot in the table only
  EXPECT_EQ(slots[h->capacity].serial, 77u);
  EXPECT_EQ(pool.free(offset, serial, 100, true), 0);
  EXPECT_EQ(pool.free(o2, s2, 200, true), 0);
  EXPECT_EQ(pool.alloc(size + 1, 7, &o2, &s2), -EINVAL);
  velmolink::PoolFigures f;
  ASSERT_EQ(pool.figures(&f), 0);
  EXPECT_EQ(f.bytesFree, size);
}

// VelmoOs's requests leave a program's connection to their requesters for a
// while; a program that ends then still leaves its service free for the next
// one at once.
TEST_F(LinkTest, AServiceIsFreeAgainWhenItsProgramEnds) {
  testkit::Process::Options o;
  o.env["VELMO_LINK_SOCKET"] = peer_->socketPath();
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testkit::Process server({POOL_HOLDER, "serve", "files", "3"}, o);
    for (uint32_t i = 0; i < 3; ++i) {
      velmo::Words w{}, reply{};
      w[0] = 10 * round + i;
      // The service may still be the last round's, or nobody's yet.
      ASSERT_TRUE(testkit::eventually([&] { return peer_->request("files", w, &reply, 2000) == velmo::kRequestOk; }));
      EXPECT_EQ(reply[0], w[0] + 1);
    }
    EXPECT_EQ(server.wait(), 0);
    EXPECT_TRUE(peer_->waitUnserved("files", 5000)) << "the ended program's service stays taken";
  }
}

TEST(LinkWithoutVelmo, EveryCallFailsCleanly) {
  testkit::TempDir dir;
  setenv("VELMO_LINK_SOCKET", (dir / "none.sock").c_str(), 1);
  uint32_t args[IPC_MSG_WORDS] = {}, ans[IPC_MSG_WORDS], ch;
  IpcBuffer b;
  EXPECT_EQ(ipcInquiryReq("tolva"), -1);
  EXPECT_EQ(ipcAlloc(&b, 16), IPC_ERR_LINK);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(ipcMsgSend(0, 10, args, ans, 100), IPC_ERR_LINK);
  EXPECT_EQ(ipcResRecv("tolva", &ch, args), IPC_ERR_LINK);
  EXPECT_EQ(ipcVelmomemMap(), nullptr);
  EXPECT_EQ(ipcVelmomemSize(), 0u);
}

TEST(LinkWithoutVelmo, GarbageFromTheSocketIsNoWelcome) {
  testkit::TempDir dir;
  std::string path = dir / "bad.sock";
  setenv("VELMO_LINK_SOCKET", path.c_str(), 1);
  int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(l, 4), 0);
  std::thread fake([l] {
    int c = accept(l, nullptr, nullptr);
    char buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    (void)n;
    const char junk[] = "VLNK this is not a welcome";
    send(c, junk, sizeof junk, MSG_NOSIGNAL);
    close(c);
  });
  EXPECT_EQ(ipcInquiryReq("tolva"), -1);
  fake.join();
  close(l);
}

TEST(LinkWithVelmosim, VelmoOsDyingMidCallEndsTheCall) {
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {"--drop", "frame_send"});
  ASSERT_TRUE(sim.ready());
  setenv("VELMO_LINK_SOCKET", sim.socket().c_str(), 1);
  int32_t h = ipcInquiryReq("frame_send");
  ASSERT_GE(h, 0);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.process().signal(SIGKILL);
  });
  uint32_t args[IPC_MSG_WORDS] = {1}, ans[IPC_MSG_WORDS];
  auto t0 = Clock::now();
  EXPECT_EQ(ipcMsgSend(h, 255, args, ans, 10000), IPC_ERR_LINK);
  EXPECT_LT(msSince(t0), 5000);
  killer.join();
  uint32_t ch;
  EXPECT_NE(ipcResRecv("tolva", &ch, args), 0);
  EXPECT_NE(ipcResRecv("tolva", &ch, args), IPC_ERR_AGAIN);
}

// Blocks come from the window of the VelmoOs that runs now: one that was
// killed is noticed by the next allocation, and one started on the same
// socket after it hands out its own window.
TEST(LinkWithVelmosim, BlocksComeFromTheVelmoOsThatIsThere) {
  testkit::TempDir dir;
  auto sim = std::make_unique<testkit::Velmosim>(dir);
  ASSERT_TRUE(sim->ready());
  setenv("VELMO_LINK_SOCKET", sim->socket().c_str(), 1);
  IpcBuffer b;
  ASSERT_EQ(ipcAlloc(&b, 64), 0);
  sim->process().signal(SIGKILL);
  sim->process().wait();
  EXPECT_EQ(ipcAlloc(&b, 64), IPC_ERR_LINK);
  EXPECT_EQ(b.size, 0u);

  velmo::Peer::Options o;
  o.socketPath = sim->socket();
  o.windowSize = 1u << 20;
  velmo::Peer next(o);
  std::string err;
  ASSERT_TRUE(next.start(&err)) << err;
  ASSERT_EQ(ipcAlloc(&b, 64), 0);
  EXPECT_EQ(next.stats().blocks, 1u);
  EXPECT_EQ(ipcVelmomemSize(), 1u << 20);
  EXPECT_EQ(ipcFree(&b), 0);
}

// A VelmoOs started anew on the same socket knows nothing of the blocks a
// program holds: the program's first send to it is answered as a lost link,
// without being sent, and the next one goes. A program that took a block
// from the new VelmoOs first knows of it: its send goes at once.
TEST(LinkWithVelmosim, TheFirstSendToAVelmoOsStartedAnewReportsTheLoss) {
  for (bool allocFirst : {false, true}) {
    SCOPED_TRACE(allocFirst ? "a block taken first" : "a send first");
    testkit::TempDir dir;
    testkit::RestartingVelmo life(dir);
    ASSERT_TRUE(life.now().ready());
    setenv("VELMO_LINK_SOCKET", life.now().socket().c_str(), 1);
    int32_t h = ipcInquiryReq("frame_send");
    ASSERT_GE(h, 0);
    uint32_t args[IPC_MSG_WORDS] = {7}, ans[IPC_MSG_WORDS];
    ASSERT_EQ(ipcMsgSend(h, 255, args, ans, 1000), 0);
    ASSERT_TRUE(life.restart());
    IpcBuffer b;
    if (allocFirst) {
      ASSERT_EQ(ipcAlloc(&b, 64), 0);
    } else {
      EXPECT_EQ(ipcMsgSend(h, 255, args, ans, 1000), IPC_ERR_LINK);
    }
    EXPECT_EQ(ipcMsgSend(h, 255, args, ans, 1000), 0);
    EXPECT_EQ(ipcEvtSend(h, args, ans, 1000), 0);
    if (allocFirst) {
      EXPECT_EQ(ipcFree(&b), 0);
    }
    // What reached the new VelmoOs: the sends that went, no more.
    EXPECT_TRUE(testkit::eventually([&] {
      std::string out = life.now().process().out();
      return out.find("frame_send msg") != std::string::npos && out.find("frame_send evt") != std::string::npos;
    }));
    std::string out = life.now().process().out();
    EXPECT_EQ(out.find("frame_send msg"), out.rfind("frame_send msg")) << out;
  }
}

// VelmoOs restarted while a program handles one of its requests, the new one
// up before the reply goes: the reply, whose channel was the old VelmoOs's,
// fails; the next receive reports the loss without serving the new VelmoOs,
// as a receive on the old connection would have; the one after serves it.
TEST_F(LinkTest, AServerLearnsOfANewVelmoOsFromItsNextReceive) {
  uint32_t ch = 0, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {};
  ASSERT_EQ(ipcResRecv("files", &ch, in), IPC_ERR_AGAIN);
  ASSERT_NE(peer_->sendRequest("files", velmo::Words{{10}}), 0u);
  ASSERT_EQ(ipcResRecv("files", &ch, in), IPC_OK);

  peer_.reset();
  velmo::Peer::Options o;
  o.windowSize = 1u << 20;
  auto next = std::make_unique<velmo::Peer>(o);
  std::string err;
  ASSERT_TRUE(next->start(&err)) << err;
  next->offer("alpha", answering(0));
  EXPECT_GE(ipcInquiryReq("alpha"), 0);  // a call that meets the new VelmoOs first
  EXPECT_EQ(ipcResSend(ch, out), IPC_ERR_LINK);
  EXPECT_EQ(ipcResRecv("files", &ch, in), IPC_ERR_LINK);
  EXPECT_FALSE(next->served("files"));
  EXPECT_EQ(next->stats().replies, 0u);

  EXPECT_EQ(ipcResRecv("files", &ch, in), IPC_ERR_AGAIN);
  EXPECT_TRUE(next->served("files"));
  uint64_t t = next->sendRequest("files", velmo::Words{{11}});
  ASSERT_NE(t, 0u);
  ASSERT_EQ(ipcResRecv("files", &ch, in), IPC_OK);
  EXPECT_EQ(in[0], 11u);
  out[0] = 11;
  EXPECT_EQ(ipcResSend(ch, out), IPC_OK);
  velmo::Words reply{};
  EXPECT_EQ(next->awaitReply(t, &reply, 2000), velmo::kRequestOk);
  EXPECT_EQ(reply[0], 11u);
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The datagram receive of both ends: what it does with what a peer sends
// along, with a datagram too long, and how its wait ends.
TEST(LinkSocket, ReceivesTakeOnlyWhatTheyAskFor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  unsigned char buf[64];

  // A descriptor sent along with a frame never lands in a receiver that asks
  // for none.
  size_t before = openDescriptors();
  ASSERT_EQ(velmolink::sendDatagram(a.get(), "frame", 5, b.get()), 0);
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf), 5);
  EXPECT_EQ(openDescriptors(), before);

  std::vector<unsigned char> big(sizeof buf + 1, 'x');
  ASSERT_EQ(velmolink::sendDatagram(a.get(), big.data(), big.size()), 0);
  ASSERT_EQ(velmolink::sendDatagram(a.get(), "next", 4), 0);
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf), -EMSGSIZE);
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf), 4);
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf), -EAGAIN);

  ASSERT_EQ(velmolink::setReceiveTimeout(b.get(), 30), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf, nullptr, true), -EAGAIN);
  EXPECT_GE(msSince(t0), 20);

  // A signal ends the wait even when its handler asks for restarts.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = [](int) {};
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  ASSERT_EQ(velmolink::setReceiveTimeout(b.get(), 20000), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  t0 = Clock::now();
  EXPECT_EQ(velmolink::recvDatagram(b.get(), buf, sizeof buf, nullptr, true), -EINTR);
  EXPECT_LT(msSince(t0), 15000);
  done = true;
  poker.join();
  signal(SIGUSR1, SIG_DFL);
}

TEST(SharedTimer, CountsMicroseconds) {
  uint32_t a = tmrTimeClockGet();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t d = tmrTimeClockGet() - a;
  EXPECT_GE(d, 19000u);
  EXPECT_LT(d, 2000000u);
}

}  // namespace
