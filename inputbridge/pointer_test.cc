#include "pointer.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

namespace {

struct Sent {
  uint32_t at;
  int32_t status;
  MouseCoordinates rec;
};

// Manual clock; sleeping moves it on. Every send is recorded with the record as
// it was at that moment.
class FakePort : public PointerPort {
 public:
  explicit FakePort(PointerState &st) : st_(st) {}
  uint32_t now() override { return clock; }
  void sleepMs(uint32_t ms) override { clock += ms; }
  void send(int32_t status) override { sent.push_back({clock, status, *st_.record}); }

  uint32_t clock = 0;
  std::vector<Sent> sent;

 private:
  PointerState &st_;
};

class PointerTest : public ::testing::Test {
 protected:
  void SetUp() override { st.record = &rec; }
  void ev(int kind, uint16_t type, uint16_t code, int32_t value) {
    handlePointerEvent(st, port, kind, type, code, value);
  }
  void mouse(uint16_t type, uint16_t code, int32_t value) { ev(DEVICE_MOUSE, type, code, value); }
  void touchAt(int32_t rawX, int32_t rawY) {
    ev(DEVICE_TOUCH, kEvAbs, kAbsMtPositionX, rawX);
    ev(DEVICE_TOUCH, kEvAbs, kAbsMtPositionY, rawY);
  }
  void touch(int32_t value) { ev(DEVICE_TOUCH, kEvKey, kBtnTouch, value); }

  // Sends where a button changed, as (time, left, right).
  std::vector<std::vector<int64_t>> clicks() const {
    std::vector<std::vector<int64_t>> out;
    int32_t left = 0, right = 0;
    for (const Sent &s : port.sent) {
      if (s.rec.left != left || s.rec.right != right) out.push_back({s.at, s.rec.left, s.rec.right});
      left = s.rec.left;
      right = s.rec.right;
    }
    return out;
  }

  MouseCoordinates rec{};
  PointerState st;
  FakePort port{st};
};

TEST(PointerRecords, LayoutAndScreenMode) {
  ScreenSize s;
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  struct {
    uint32_t mode;
    int32_t width;
  } cases[] = {{1, 1280}, {2, 960}, {0, 960}, {0xffffffffu, 960}, {1, 1280}};
  for (const auto &c : cases) {
    applyScreenMode(s, c.mode);
    EXPECT_EQ(s.width, c.width) << "mode " << c.mode;
    EXPECT_EQ(s.height, 720);
  }
}

TEST(PointerMath, MoveAxis) {
  struct {
    int32_t pos, delta, limit, want;
  } cases[] = {
      {1275, 10, 1280, 1280},  // clamped to the width itself
      {5, -10, 1280, 5},       // below 0: stays
      {10, -10, 1280, 0},
      {0, 1280, 1280, 1280},
      {1000, 0, 960, 960},  // beyond a narrowed screen: any move clamps
      {1000, -10, 960, 960},
      {1000, -100, 960, 900},
      {1280, INT32_MAX, 1280, 1280},
      {0, INT32_MIN, 720, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(moveAxis(c.pos, c.delta, c.limit), c.want) << c.pos << " + " << c.delta << " in " << c.limit;
}

TEST(PointerMath, ScaleTouch) {
  struct {
    int32_t raw, extent, want;
  } cases[] = {
      {16384, 1280, 640}, {32767, 1280, 1279}, {0, 1280, 0},        {32767, 720, 719},
      {16384, 960, 480},  {-32768, 1280, -1280}, {INT32_MAX, 1280, static_cast<int32_t>((int64_t{INT32_MAX} * 1280) >> 15)},
  };
  for (const auto &c : cases) EXPECT_EQ(scaleTouch(c.raw, c.extent), c.want) << c.raw << " on " << c.extent;
}

TEST_F(PointerTest, ButtonsSendPressAndReleaseButNotRepeats) {
  mouse(kEvKey, kBtnLeft, 1);
  mouse(kEvKey, kBtnLeft, 2);
  mouse(kEvKey, kBtnLeft, 2);
  mouse(kEvKey, kBtnLeft, 0);
  mouse(kEvKey, kBtnRight, 1);
  mouse(kEvKey, kBtnRight, 7);  // any value but 1 and 2 releases
  ASSERT_EQ(port.sent.size(), 4u);
  int32_t want[4][2] = {{1, 0}, {0, 0}, {0, 1}, {0, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(port.sent[i].status, STATUS_UPDATE);
    EXPECT_EQ(port.sent[i].rec.left, want[i][0]) << i;
    EXPECT_EQ(port.sent[i].rec.right, want[i][1]) << i;
  }
}

TEST_F(PointerTest, MouseIgnoresOtherEventsAndTouchCodes) {
  mouse(kEvAbs, kAbsMtPositionX, 100);
  mouse(kEvKey, kBtnTouch, 1);
  mouse(kEvRel, 8 /* wheel */, 1);
  mouse(0, 0, 0);
  EXPECT_TRUE(port.sent.empty());
  EXPECT_EQ(rec.x, 0);
  ev(DEVICE_UNUSABLE, kEvKey, kBtnLeft, 1);
  EXPECT_TRUE(port.sent.empty());
}

TEST_F(PointerTest, MotionThrottle) {
  // (time, move) -> sent?  Only more than 10 ms after the last position send.
  struct {
    uint32_t at;
    bool sent;
  } steps[] = {{10, false}, {11, true}, {15, false}, {21, false}, {22, true}, {100, true}, {105, false}};
  for (const auto &s : steps) {
    port.clock = s.at;
    size_t before = port.sent.size();
    mouse(kEvRel, kRelX, 1);
    EXPECT_EQ(port.sent.size() - before, s.sent ? 1u : 0u) << "at " << s.at;
  }
  // Held-back moves travel with the next one that passes.
  EXPECT_EQ(port.sent.back().rec.x, 6);
  // Buttons are never throttled.
  mouse(kEvKey, kBtnLeft, 1);
  EXPECT_EQ(port.sent.back().rec.left, 1);
  EXPECT_EQ(st.lastMotionSend, 100u);
}

TEST_F(PointerTest, ThrottleAcrossClockWrap) {
  st.lastMotionSend = 0xfffffff8u;
  port.clock = 2;  // 10 ms later: not more than 10
  mouse(kEvRel, kRelY, 3);
  EXPECT_TRUE(port.sent.empty());
  port.clock = 3;
  mouse(kEvRel, kRelY, 3);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].rec.y, 6);
}

TEST_F(PointerTest, ScreenChangeAppliesToNextMove) {
  port.clock = 100;
  mouse(kEvRel, kRelX, 1270);
  EXPECT_EQ(rec.x, 1270);
  st.screen.width = 960;  // VelmoOs answered with another mode
  port.clock = 200;
  mouse(kEvRel, kRelY, 5);
  EXPECT_EQ(rec.x, 1270);
  port.clock = 300;
  mouse(kEvRel, kRelX, -5);
  EXPECT_EQ(rec.x, 960);
}

TEST_F(PointerTest, TouchPositionReachesRecordWithY) {
  port.clock = 100;
  ev(DEVICE_TOUCH, kEvAbs, kAbsMtPositionX, 16384);
  EXPECT_EQ(rec.x, 0);
  EXPECT_TRUE(port.sent.empty());
  ev(DEVICE_TOUCH, kEvAbs, kAbsMtPositionY, 32767);
  EXPECT_EQ(rec.x, 640);
  EXPECT_EQ(rec.y, 719);
  ASSERT_EQ(port.sent.size(), 1u);
  // ABS_X/ABS_Y and sync events mean nothing to the bridge.
  ev(DEVICE_TOUCH, kEvAbs, 0, 5);
  ev(DEVICE_TOUCH, kEvAbs, 1, 5);
  ev(DEVICE_TOUCH, 0, 0, 0);
  ev(DEVICE_TOUCH, kEvRel, kRelX, 5);
  EXPECT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(rec.x, 640);
}

// One gesture: touches as (start time, hold, raw x, raw y); the clicks seen.
struct Touch {
  uint32_t at, hold;
  int32_t x, y;
};
struct GestureCase {
  const char *name;
  std::vector<Touch> touches;
  std::vector<std::vector<int64_t>> clicks;  // (time, left, right)
};

// Test output names the case rather than dumping the record's bytes.
void PrintTo(const GestureCase &c, std::ostream *os) { *os << c.name; }

class GestureTest : public PointerTest, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(GestureTest, Clicks) {
  // 1 raw unit is 1280/32768 px across: 26 raw per px is close enough to pick
  // distances on either side of 59 px with raw = px * 32768 / 1280.
  for (const Touch &t : GetParam().touches) {
    port.clock = t.at;
    touchAt(t.x, t.y);
    touch(1);
    port.clock = t.at + t.hold;
    touch(0);
  }
  EXPECT_EQ(clicks(), GetParam().clicks);
}

constexpr int32_t px(int32_t p) { return p * 32768 / 1280; }
constexpr int32_t py(int32_t p) { return p * 32768 / 720; }

INSTANTIATE_TEST_SUITE_P(
    Touch, GestureTest,
    ::testing::Values(
        GestureCase{"DoubleTap150ms", {{1000, 50, px(100), py(100)}, {1150, 80, px(130), py(140)}},
                    {{1150, 1, 0}, {1230, 0, 0}}},
        GestureCase{"DoubleTap199ms", {{1000, 50, px(100), py(100)}, {1199, 30, px(100), py(100)}},
                    {{1199, 1, 0}, {1229, 0, 0}}},
        GestureCase{"Taps200msApart", {{1000, 50, px(100), py(100)}, {1200, 50, px(100), py(100)}}, {}},
        GestureCase{"SecondTapTooFarAcross", {{1000, 50, px(100), py(100)}, {1100, 50, px(160), py(100)}}, {}},
        GestureCase{"SecondTapTooFarDown", {{1000, 50, px(100), py(100)}, {1100, 50, px(100), py(160)}}, {}},
        GestureCase{"LongPress1001ms", {{5000, 1001, px(400), py(300)}}, {{6001, 0, 1}, {6011, 0, 0}}},
        GestureCase{"Press1000msIsNothing", {{5000, 1000, px(400), py(300)}}, {}},
        GestureCase{"TripleTapClicksOnSecondAndThird",
                    {{1000, 20, px(100), py(100)}, {1100, 20, px(100), py(100)}, {1200, 20, px(100), py(100)}},
                    {{1100, 1, 0}, {1120, 0, 0}, {1200, 1, 0}, {1220, 0, 0}}},
        GestureCase{"LongHeldSecondTapIsADragNotARightClick",
                    {{1000, 20, px(100), py(100)}, {1100, 3000, px(100), py(100)}},
                    {{1100, 1, 0}, {4100, 0, 0}}},
        // raw 4071 is 159 px across: 59 away from 100 still counts as the same place
        GestureCase{"SecondTap59Across", {{1000, 50, px(100), py(100)}, {1100, 50, 4071, py(100)}},
                    {{1100, 1, 0}, {1150, 0, 0}}},
        // the millisecond clock wraps between the taps, and during the press
        GestureCase{"DoubleTapAcrossClockWrap",
                    {{0xffffff9cu, 20, px(100), py(100)}, {50, 30, px(100), py(100)}}, {{50, 1, 0}, {80, 0, 0}}},
        GestureCase{"TapsAcrossClockWrap200msApart",
                    {{0xffffff9cu, 20, px(100), py(100)}, {100, 30, px(100), py(100)}}, {}},
        GestureCase{"LongPressAcrossClockWrap", {{0xfffffe0cu, 1001, px(400), py(300)}},
                    {{501, 0, 1}, {511, 0, 0}}},
        GestureCase{"Press1000msAcrossClockWrapIsNothing", {{0xfffffe0cu, 1000, px(400), py(300)}}, {}}),
    [](const ::testing::TestParamInfo<GestureCase> &i) { return std::string(i.param.name); });

TEST_F(PointerTest, LongPressThatMovedAwayIsNothing) {
  port.clock = 1000;
  touchAt(px(100), py(100));
  touch(1);
  port.clock = 1500;
  touchAt(px(100), py(200));  // finger slid down
  port.clock = 2500;
  touch(0);
  EXPECT_TRUE(clicks().empty());
  EXPECT_EQ(rec.y, scaleTouch(py(200), 720));
}

TEST_F(PointerTest, FirstTouchAfterDeviceChangeStartsFresh) {
  // A touch right after a device is taken into use compares with the cleared
  // gesture state (press time 0): not a double tap when the clock is far on.
  port.clock = 100000;
  touchAt(0, 0);
  touch(1);
  touch(0);
  EXPECT_TRUE(clicks().empty());
  EXPECT_EQ(st.gesture.touchState, 0);
  EXPECT_EQ(st.gesture.prevPressTime, 100000u);
  EXPECT_EQ(st.gesture.releaseTime, 100000u);
}

}  // namespace
