// Test interface of the host stand-in of the Ryx media framework. None of this
// exists on the device; the service never includes it.
//
// The same controls can be given through the environment of a process, read
// at each ryxCreateApp (a variable with the suffix _AUDIO or _VIDEO applies to
// that stream only and wins over the plain one):
//   RYX_HOST_SKIP=5,8          indexes that are never delivered
//   RYX_HOST_FRAMES=n          deliver indexes 0..n-1 at the stream's pace, then stop
//   RYX_HOST_FAST=n            deliver indexes 0..n-1 as fast as possible, then stop
//   RYX_HOST_GATE=path         deliver index i only once the file at path holds
//                              a number greater than i (missing: 0): a test's
//                              hold on how far the source may run ahead; write
//                              the file anew by a rename
//   RYX_HOST_FAIL=call[:k],... make the k-th call (1-based, counted per process)
//                              of ryxInit, ryxRegisterSink, ryxCreateApp,
//                              ryxStatusUp or ryxStatusDown fail; without :k
//                              every call fails
//   RYX_HOST_SOURCE=kind       where the frames come from: "synthetic" (the
//                              default: deterministic frames shaped like the
//                              codec's), "pattern" (a moving test pattern or
//                              tone through real encoders) or "device" (the
//                              camera and microphone below, real encoders);
//                              the last two need the GStreamer build
//   RYX_HOST_CAMERA=path       the camera of "device" (default /dev/video0)
//   RYX_HOST_MICROPHONE=spec   the microphone of "device": alsa[:DEVICE]
//                              (default alsa:default) or pulse[:SOURCE]
// With a real source, RYX_HOST_FRAMES ends the stream after n frames and
// RYX_HOST_FAST runs the test pattern as fast as the encoder goes; a skipped
// index is encoded and then dropped; RYX_HOST_GATE holds the synthetic source
// only.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

namespace ryx {

struct HostConfig {
  std::set<int32_t> skip;
  int64_t frames = -1;  // -1: no limit
  bool fast = false;
  std::string gate;     // as RYX_HOST_GATE; empty: no gate
  std::string fail;     // as RYX_HOST_FAIL
  std::string source;   // as RYX_HOST_SOURCE; empty: synthetic
  std::string camera;   // as RYX_HOST_CAMERA; empty: the default
  std::string microphone;  // as RYX_HOST_MICROPHONE; empty: the default
};

// Replaces the environment's controls for this process (both streams) until
// hostClearConfig(); also resets the call counters used by "fail".
void hostSetConfig(const HostConfig &config);
void hostClearConfig();

struct HostStats {
  int64_t delivered = 0;  // send-packet calls made
  int64_t released = 0;   // release calls received
  int64_t opens = 0;
  int64_t closes = 0;
  int pipelines = 0;      // pipelines that exist
  int active = 0;         // send-packet calls running right now
};
HostStats hostStats();

}  // namespace ryx
