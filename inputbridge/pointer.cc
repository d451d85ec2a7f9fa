/*
 * Turns single evdev events into changes of the shared record and decides when they are sent.
 * handlePointerEvent picks the mouse or touch path; both write the record before calling send(),
 * which carries it as it stands. Positions pass through throttlePosition, while button changes go
 * out at once. Touch gestures build up in PointerState across calls, so a touch's position must
 * arrive before its BTN_TOUCH press.
 */
#include "pointer.h"

#include <time.h>

#include <cstdlib>

void applyScreenMode(ScreenSize &screen, uint32_t mode) {
  screen.width = mode == 1 ? 1280 : 960;
  screen.height = 720;
}

uint32_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

int32_t moveAxis(int32_t pos, int32_t delta, int32_t limit) {
  // Summed in 64 bits: a device may report any 32-bit delta.
  int64_t s = static_cast<int64_t>(pos) + delta;
  // From 5, a move of -10 stays at 5, while from 10 it reaches 0.
  if (s < 0) return pos;
  if (s > limit) return limit;
  return static_cast<int32_t>(s);
}

// The shift divides by 32768 and rounds down, so raw 32767 on 1280 pixels gives 1279. Nothing is
// clamped here.
int32_t scaleTouch(int32_t raw, int32_t extent) {
  // The product is formed in 64 bits so that out-of-range raw values cannot
  // overflow; for the panel's range it equals the 32-bit product.
  return static_cast<int32_t>((static_cast<int64_t>(raw) * extent) >> 15);
}

namespace {

bool near(int32_t a, int32_t b) { return std::llabs(static_cast<int64_t>(a) - b) <= kTouchSlop; }

bool atPressPosition(const TouchGesture &g) { return near(g.curX, g.pressX) && near(g.curY, g.pressY); }

void handleMouse(PointerState &st, PointerPort &port, uint16_t type, uint16_t code, int32_t value) {
  MouseCoordinates &rec = *st.record;
  if (type == kEvKey && (code == kBtnLeft || code == kBtnRight)) {
    if (value == 2) return;  // auto-repeat of a held button
    int32_t &button = code == kBtnLeft ? rec.left : rec.right;
    button = value == 1 ? 1 : 0;
    port.send(STATUS_UPDATE);
  } else if (type == kEvRel && code == kRelX) {
    rec.x = moveAxis(rec.x, value, st.screen.width);
    throttlePosition(st, port);
  } else if (type == kEvRel && code == kRelY) {
    rec.y = moveAxis(rec.y, value, st.screen.height);
    throttlePosition(st, port);
  }
}

void touchStart(PointerState &st, PointerPort &port) {
  TouchGesture &g = st.gesture;
  g.pressTime = port.now();
  // This must run before pressX and pressY are overwritten, as they still hold the previous touch.
  // The unsigned difference survives a clock wrap: 0xffffff9c to 50 is 150 ms.
  if (g.pressTime - g.prevPressTime < kDoubleTapMs && atPressPosition(g)) {
    st.record->left = 1;
    port.send(STATUS_UPDATE);
  }
  // Stored after a double tap too, so a quick third tap clicks again.
  g.prevPressTime = g.pressTime;
  g.pressX = g.curX;
  g.pressY = g.curY;
}

void touchEnd(PointerState &st, PointerPort &port) {
  TouchGesture &g = st.gesture;
  MouseCoordinates &rec = *st.record;
  g.releaseTime = port.now();
  // A double tap's second touch ends here however long it lasted, so a drag never becomes a right
  // click.
  if (rec.left != 0) {
    rec.left = 0;
    port.send(STATUS_UPDATE);
    return;
  }
  if (g.releaseTime - g.pressTime > kLongPressMs && atPressPosition(g)) {
    rec.right = 1;
    port.send(STATUS_UPDATE);
    port.sleepMs(kRightClickMs);
    rec.right = 0;
    port.send(STATUS_UPDATE);
  }
}

void handleTouch(PointerState &st, PointerPort &port, uint16_t type, uint16_t code, int32_t value) {
  TouchGesture &g = st.gesture;
  if (type == kEvAbs && code == kAbsMtPositionX) {
    g.curX = scaleTouch(value, st.screen.width);
  } else if (type == kEvAbs && code == kAbsMtPositionY) {
    g.curY = scaleTouch(value, st.screen.height);
    // X waits in the gesture until Y comes, so both enter the record together.
    st.record->x = g.curX;
    st.record->y = g.curY;
    throttlePosition(st, port);
  } else if (type == kEvKey && code == kBtnTouch) {
    g.touchState = value;
    if (value == 1)
      touchStart(st, port);
    else
      touchEnd(st, port);
  }
}

}  // namespace

void throttlePosition(PointerState &st, PointerPort &port) {
  // With the last send at 0, a move at 10 ms waits and one at 11 goes out.
  if (port.now() - st.lastMotionSend > kMotionThrottleMs) {
    port.send(STATUS_UPDATE);
    st.lastMotionSend = port.now();
  }
}

void handlePointerEvent(PointerState &st, PointerPort &port, int kind, uint16_t type, uint16_t code,
                        int32_t value) {
  if (kind == DEVICE_MOUSE)
    handleMouse(st, port, type, code, value);
  else if (kind == DEVICE_TOUCH)
    handleTouch(st, port, type, code, value);
}
