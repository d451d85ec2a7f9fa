// inputbridge: lends VelmoOs a Linux mouse or touch screen (service "demo1")
// and a USB serial adapter (service "demo2"). Two threads run for the life of
// the program, one per bridge; they share no data and each calls the
// messaging library on its own service handle. Progress goes to the standard
// output, the failure lines ("[error]...") to the standard error.
#pragma once

#include <cstdint>

#include "ipc_core.h"
#include "pointer.h"
#include "serial_frame.h"

// Where the devices are looked for.
constexpr const char *kInputDir = "/dev/input/";
constexpr const char *kUartPrefix = "/dev/ttyUSB";
constexpr int kUartPorts = 99;  // ttyUSB0 .. ttyUSB98

// The fixed numbers in the failure lines of the two event senders
// ("[error]appSendMouseCoordinates 437:-4 status:0"): with the name they say
// which send failed, and log readers match on them, so they never change.
constexpr int kMouseSendFailNumber = 437;
constexpr int kUartSendFailNumber = 45;

// Start-up: takes the run lock (run_lock.h) and the pointer record's shared
// block, starts both threads and waits for them. Returns the exit status: 1
// when another inputbridge runs, when the shared block cannot be had or when
// no thread could be started (the threads never end).
int inputbridgeMain();

// Number of non-directory entries below dir, sub-directories counted through;
// -1 when dir cannot be opened.
int countInputEntries(const char *dir);

// Classifies an evdev device: DEVICE_UNUSABLE, DEVICE_MOUSE or DEVICE_TOUCH,
// printing what it finds.
int probeInputDevice(const char *path);

// Puts record into the pointer bridge's shared block (a new block first when
// the link was lost since the block was taken), sends the block with status
// on "demo1" and takes the screen mode from the answer. Returns the library's
// result, printing it when it is not 0.
int32_t appSendMouseCoordinates(const MouseCoordinates &record, int32_t status);

// The pointer bridge: discovery, probing, serving one device at a time.
[[noreturn]] void mouseThread();

// Chooses the first /dev/ttyUSBn that opens, lowest number first; after a
// port that opened but could not be set up, the scan begins with the number
// after it (and wraps round). 0 and its name in the port path, or -1 when none
// opens.
int findUartPort();

// Puts data into the serial bridge's shared block (a new block first when the
// link was lost since the block was taken), sends the block with status on
// "demo2" and stores the six answer bytes in data.out. Returns the library's
// result, printing it when it is not 0.
int32_t appSendUartData(UartData &data, int32_t status);

// The serial frame bridge. Takes its own shared block when it starts; ends the
// program with status 1 when the block cannot be had.
[[noreturn]] void uartThread();

// Takes a shared block of size bytes from the library and clears it. Returns
// its local memory, or null after printing the failure (and giving back a
// block that came short).
void *acquireSharedBlock(IpcBuffer &buf, uint32_t size);
