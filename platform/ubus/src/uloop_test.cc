// The event loop: timeout order, ending from another thread, hang-ups.
#include <libubox/uloop.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Gives each test a newly opened loop and closes it afterwards, which also cancels timeouts still
// queued.
class Uloop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
  void TearDown() override { uloop_done(); }
};

std::vector<int> fired;

struct Tagged {
  uloop_timeout t;  // first member
  int tag;
};

// Stops the loop at the third firing, so the run need not use up its time limit. The cast relies
// on t being the first member of Tagged.
void record(uloop_timeout *t) {
  fired.push_back(reinterpret_cast<Tagged *>(t)->tag);
  if (fired.size() == 3) uloop_end();
}

TEST_F(Uloop, TimeoutsFireInTimeOrderAndCancelledOnesNever) {
  fired.clear();
  Tagged a = {{}, 1}, b = {{}, 2}, c = {{}, 3}, d = {{}, 4};
  for (Tagged *t : {&a, &b, &c, &d}) t->t.cb = record;
  // Armed out of order on purpose. The cancelled d shares its 20 ms with b, so a 4 among the
  // results would show that cancelling failed.
  uloop_timeout_set(&c.t, 30);
  uloop_timeout_set(&a.t, 10);
  uloop_timeout_set(&d.t, 20);
  uloop_timeout_set(&b.t, 20);
  uloop_timeout_cancel(&d.t);
  EXPECT_EQ(uloop_timeout_remaining64(&d.t), -1);
  EXPECT_GE(uloop_timeout_remaining64(&c.t), 0);
  // The result is 0 because uloop_end stopped the run, not a signal; 5000 ms is just an upper
  // bound.
  EXPECT_EQ(uloop_run_timeout(5000), 0);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(a.t.pending);
}

TEST_F(Uloop, EndFromAnotherThreadWakesAnIdleLoop) {
  // uloop_run clears the flag when it starts, so the other thread keeps
  // asking until the loop has ended.
  std::atomic<bool> ended{false};
  std::thread ender([&ended] {
    while (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uloop_end();
    }
  });
  // No timeout is queued here, so the loop sleeps until the waker pipe is written to.
  auto start = std::chrono::steady_clock::now();
  uloop_run();
  ended = true;
  ender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

struct Watched {
  uloop_fd u;  // first member
  bool saw_error = false;
  bool registered_in_cb = true;
};

// Copies the flags as the callback finds them, before its own delete could change registered.
void on_event(uloop_fd *u, unsigned int) {
  auto *w = reinterpret_cast<Watched *>(u);
  w->saw_error = u->error;
  w->registered_in_cb = u->registered;
  uloop_fd_delete(u);
  uloop_end();
}

TEST_F(Uloop, HangUpUnregistersBeforeTheCallback) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Watched w;
  w.u = {};
  w.u.fd = sv[0];
  w.u.cb = on_event;
  ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
  // Closing the peer of a stream pair raises a hang-up together with the end of input, hence both
  // error and eof below.
  close(sv[1]);
  uloop_run_timeout(5000);
  EXPECT_TRUE(w.saw_error);
  EXPECT_FALSE(w.registered_in_cb);
  EXPECT_TRUE(w.u.eof);
  close(sv[0]);
}

}  // namespace
