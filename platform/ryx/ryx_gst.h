// Real frame sources for the host stand-in of the Ryx media framework: a
// GStreamer pipeline per stream that encodes a test pattern (or a camera's and
// a microphone's input) the way the description asks and hands every encoded
// frame to the framework. Built only where GStreamer's development packages
// were found; elsewhere gstBuilt() is false and no source can be made.
//
// What leaves the pipelines: H.264 as Annex-B byte-stream access units, the
// SPS and PPS before every key frame, a key frame every GOP frames (every frame
// with "iiii"), no B-frames; AAC as ADTS frames; PCM as S16LE samples in 20 ms
// frames; YUYV as YUY2 pictures.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "ryx_media.h"

namespace ryx {

struct GstOptions {
  bool device = false;          // false: test pattern; true: camera / microphone
  std::string camera;           // empty: /dev/video0
  std::string microphone;       // alsa[:DEVICE] or pulse[:SOURCE]; empty: alsa:default
  int64_t frames = -1;          // the stream ends after this many frames; -1: never
  bool live = true;             // false: the test pattern as fast as the encoder runs
};

bool gstBuilt();

// Of the GStreamer elements named (separated by blanks), those this machine
// lacks, blank-separated; empty when all are there. For tests that skip with
// their reason.
std::string gstMissingElements(const std::string &names);

// The pipeline in gst-launch-1.0's syntax, ending in sink (for example
// "fakesink"). The device properties are set on the element named "src"
// when the source is made, so a device pipeline's text names none. Empty,
// with the reason in *why, for a description the encoders cannot produce.
std::string gstPipelineText(const StreamDesc &desc, const GstOptions &options, const std::string &sink,
                            std::string *why);

// A live source (FrameSource::live()) running that pipeline into the
// framework. Null, with a line on the standard error that says why, when it
// cannot be built or its input cannot be opened.
std::unique_ptr<FrameSource> makeGstSource(const StreamDesc &desc, const GstOptions &options);

}  // namespace ryx
