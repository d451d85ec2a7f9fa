// The automatic connection against a real bus daemon that is not there yet,
// then killed and started again: the client's object is on the bus whenever
// the daemon is, without the client doing anything.
#include <libubus.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"
#include "ubusd.h"

namespace {

int g_connected = 0;

int ping(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }

const ubus_method kMethods[] = {{"ping", ping, 0, 0, nullptr, 0}};
ubus_object_type g_type = {"probe", 0, kMethods, 1};
ubus_object g_object;
// Set while the test holds the first connection's callback open until a
// call has reached it (see below).
std::function<void(ubus_context *)> g_whileConnecting;

void onConnected(ubus_context *ctx) {
  ++g_connected;
  EXPECT_EQ(ubus_add_object(ctx, &g_object), 0);
  if (g_whileConnecting) g_whileConnecting(ctx);
}

void resetObject() {
  g_connected = 0;
  g_object = ubus_object{};
  g_object.name = "probe.auto";
  g_object.type = &g_type;
  g_object.methods = kMethods;
  g_object.n_methods = 1;
  g_type.id = 0;
}

// Runs the loop until cond holds, at most deadline.
bool loopUntil(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    uloop_run_timeout(20);
  }
  return true;
}

TEST(AutoConnect, WaitsForTheBusAndComesBackAfterItsRestart) {
  testkit::TempDir dir;
  const std::string socket = dir / "ubus.sock";
  ASSERT_EQ(uloop_init(), 0);
  resetObject();
  ubus_auto_conn conn = {};
  conn.path = socket.c_str();
  conn.cb = onConnected;
  ubus_auto_connect(&conn);
  EXPECT_EQ(g_connected, 0) << "no bus yet";

  auto bus = std::make_unique<testkit::Ubusd>(dir);
  ASSERT_TRUE(bus->ready());
  const auto listed = [&] { return bus->client({"list"}).out == "probe.auto\n"; };
  EXPECT_TRUE(loopUntil([&] { return g_connected == 1 && conn.ctx.sock.registered; }));
  EXPECT_TRUE(listed());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bus->process().signal(SIGKILL);
    bus->process().wait();
    EXPECT_TRUE(loopUntil([&] { return !conn.ctx.sock.registered; })) << "the loss is noticed";
    bus = std::make_unique<testkit::Ubusd>(dir);
    ASSERT_TRUE(bus->ready());
    EXPECT_TRUE(loopUntil([&] { return conn.ctx.sock.registered && g_object.id != 0; }));
    EXPECT_TRUE(listed());
  }
  EXPECT_EQ(g_connected, 1) << "the callback runs for the first connection only";
  uloop_timeout_cancel(&conn.timer);
  ubus_shutdown(&conn.ctx);
  uloop_done();
}

// A call that reaches the object while it is still being set up (read along
// with the answer of a request the setup makes, before the socket is in the
// loop) is answered once the loop runs, not left until the next message.
TEST(AutoConnect, ACallDuringTheSetupIsAnswered) {
  testkit::TempDir dir;
  testkit::Ubusd bus(dir);
  ASSERT_TRUE(bus.ready());
  ASSERT_EQ(uloop_init(), 0);
  resetObject();
  std::unique_ptr<testkit::Process> caller;
  g_whileConnecting = [&](ubus_context *ctx) {
    caller = std::make_unique<testkit::Process>(std::vector<std::string>{
        testkit::bin("ubus"), "-s", bus.socket(), "-t", "3", "call", "probe.auto", "ping"});
    // The call has been passed on to us by the time a second client can
    // see the caller's lookup done; one more request of ours reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "probe.auto", &id), 0);
  };
  ubus_auto_conn conn = {};
  conn.path = bus.socket().c_str();
  conn.cb = onConnected;
  ubus_auto_connect(&conn);
  g_whileConnecting = nullptr;
  ASSERT_TRUE(caller);
  EXPECT_TRUE(loopUntil([&] { return !caller->running(); }));
  EXPECT_EQ(caller->wait(), 0) << caller->err();
  uloop_timeout_cancel(&conn.timer);
  ubus_shutdown(&conn.ctx);
  uloop_done();
}

}  // namespace
