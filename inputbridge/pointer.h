// Pointer state of the bridge: the shared record VelmoOs reads, the touch
// gesture state, and the rules that turn evdev events into record changes and
// events. Everything here is plain logic; time, sleeping and sending come in
// through PointerPort so that tests can drive them.
#pragma once

#include <cstddef>
#include <cstdint>

// Second word of every event the bridge sends.
enum : int32_t {
  STATUS_UPDATE = 0,  // new state
  STATUS_IN = 1,      // a device or port was taken into use
  STATUS_OUT = 2,     // the device or port went away
};

// What probeInputDevice found.
enum : int {
  DEVICE_UNUSABLE = 0,
  DEVICE_MOUSE = 1,  // relative axes X/Y and left/right buttons
  DEVICE_TOUCH = 2,  // multi-touch X/Y positions and BTN_TOUCH
};

// Linux event types and codes the bridge acts on (linux/input.h values).
constexpr uint16_t kEvKey = 1;
constexpr uint16_t kEvRel = 2;
constexpr uint16_t kEvAbs = 3;
constexpr uint16_t kRelX = 0;
constexpr uint16_t kRelY = 1;
constexpr uint16_t kBtnLeft = 0x110;
constexpr uint16_t kBtnRight = 0x111;
constexpr uint16_t kBtnTouch = 0x14a;
constexpr uint16_t kAbsMtPositionX = 0x35;
constexpr uint16_t kAbsMtPositionY = 0x36;

// The record in shared memory that VelmoOs reads; the processor's byte order.
struct MouseCoordinates {
  int32_t left;   // 1 pressed, 0 released
  int32_t right;  // 1 pressed, 0 released
  int32_t x;      // 0..screen width for a mouse
  int32_t y;      // 0..screen height for a mouse
};
static_assert(sizeof(MouseCoordinates) == 16, "MouseCoordinates is 16 bytes");
static_assert(offsetof(MouseCoordinates, left) == 0, "left at 0");
static_assert(offsetof(MouseCoordinates, right) == 4, "right at 4");
static_assert(offsetof(MouseCoordinates, x) == 8, "x at 8");
static_assert(offsetof(MouseCoordinates, y) == 12, "y at 12");

// Touch-screen gesture state; cleared whenever a device is taken into use.
struct TouchGesture {
  int32_t touchState;      // latest BTN_TOUCH value
  int32_t curX;            // latest scaled touch position
  int32_t curY;
  int32_t pressX;          // position when the latest touch began
  int32_t pressY;
  uint32_t pressTime;      // ms when the latest touch began
  uint32_t prevPressTime;  // the touch start before (== pressTime once handled)
  uint32_t releaseTime;    // ms when the latest touch ended
};
static_assert(sizeof(TouchGesture) == 32, "TouchGesture is eight words");

struct ScreenSize {
  int32_t width = 1280;
  int32_t height = 720;
};

// Screen mode word 0 of VelmoOs's answer: 1 selects 1280 x 720, anything else
// 960 x 720.
void applyScreenMode(ScreenSize &screen, uint32_t mode);

// Milliseconds of CLOCK_MONOTONIC, 32 bits, wrapping. Differences between two
// values are taken as unsigned 32-bit subtractions.
uint32_t nowMs();

// New position on one mouse axis after a relative move: clamped to limit above;
// a move that would go below 0 leaves the position where it was.
int32_t moveAxis(int32_t pos, int32_t delta, int32_t limit);

// Raw touch position (0..32767 spans the panel) scaled to extent pixels.
int32_t scaleTouch(int32_t raw, int32_t extent);

// Positions closer than this in both directions count as the same place.
constexpr int32_t kTouchSlop = 59;
constexpr uint32_t kDoubleTapMs = 200;    // second tap must start sooner
constexpr uint32_t kLongPressMs = 1000;   // a press held longer is a right click
constexpr uint32_t kRightClickMs = 10;    // right button held this long
constexpr uint32_t kMotionThrottleMs = 10;

// Time, sleep and the event send, as the pointer logic sees them.
class PointerPort {
 public:
  virtual ~PointerPort() = default;
  virtual uint32_t now() = 0;
  virtual void sleepMs(uint32_t ms) = 0;
  // Sends the record with this status. The answer may change the screen size;
  // a failed send is reported by the port and leaves everything as it is.
  virtual void send(int32_t status) = 0;
};

struct PointerState {
  MouseCoordinates *record = nullptr;  // the record the events carry; never null once set up
  TouchGesture gesture{};
  ScreenSize screen;
  uint32_t lastMotionSend = 0;  // ms of the last position event
};

// Handles one event of a device of this kind (DEVICE_MOUSE or DEVICE_TOUCH);
// events that mean nothing to that kind are ignored.
void handlePointerEvent(PointerState &st, PointerPort &port, int kind, uint16_t type, uint16_t code,
                        int32_t value);

// Sends the record when more than the throttle time has passed since the last
// position event; otherwise the change waits for a later position event.
void throttlePosition(PointerState &st, PointerPort &port);
