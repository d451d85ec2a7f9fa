// Host stand-in of the Ryx media framework: pipeline descriptions and the
// frame source behind a pipeline. The synthetic source shapes its frames like
// the codec's (H.264 access units, ADTS AAC frames, PCM samples, YUYV
// pictures) and is deterministic: synthFrame(desc, i) is the frame that the
// pipeline delivers with index i. The real encoders are in ryx_gst.h.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ryx {

enum class Codec { H264, YUYV, AAC, PCM };

struct StreamDesc {
  bool video = false;
  Codec codec = Codec::H264;
  std::string codecWord;  // as the description spelled it
  std::string sink;       // sink name, e.g. "video-sink"
  // video
  int32_t width = 0, height = 0, bitrate = 0, framerate = 0, gop = 0;
  bool allIntra = false;  // gop_type "iiii"
  // audio
  int32_t rate = 0, channels = 0;
};

// Parses one of the two pipeline description formats (video: codec word,
// width, height, bit rate, frame rate, GOP type and length; audio: codec word,
// bit rate, sample rate, channels). False for any other text or for values
// the stand-in cannot produce.
bool parseDescription(const char *text, StreamDesc *out);

// A frame of a live source, numbered by the source itself.
struct LiveFrame {
  int32_t index = 0;  // from 0 at each start; a gap where the source dropped frames
  int64_t pts = 0;    // microseconds
  std::vector<uint8_t> bytes;
};

// Produces the frames of one pipeline.
//
// A paced source (the synthetic one) is driven by the framework: frame() is
// called on the delivery thread only, at period() intervals, with increasing
// indexes (gaps when indexes are skipped).
//
// A live source (a real encoder) paces and numbers its frames itself; live()
// is true and the framework uses the calls below it instead of frame().
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual void frame(int32_t index, std::vector<uint8_t> *out) = 0;
  // Time between two frames at the stream's pace.
  virtual std::chrono::nanoseconds period() const = 0;
  // The media text handed to the sink's open callback.
  virtual std::string media() const = 0;

  virtual bool live() const { return false; }
  // When the pipeline is played: begins production, indexes from 0 again.
  // False, with the reason on the standard error, when it cannot.
  virtual bool start() { return true; }
  // On the delivery thread: waits for the next frame. False once the source
  // has ended (its last frame, an error) or interrupt() was called.
  virtual bool next(LiveFrame *out) {
    (void)out;
    return false;
  }
  // From any thread: the waiting next() and every later one return false,
  // until the next start().
  virtual void interrupt() {}
  // On the delivery thread after its last next(): ends production.
  virtual void stop() {}
};

// What the two kinds of source have in common for a description.
std::string mediaText(const StreamDesc &desc);
std::chrono::nanoseconds framePeriod(const StreamDesc &desc);

std::unique_ptr<FrameSource> makeSyntheticSource(const StreamDesc &desc);
std::vector<uint8_t> synthFrame(const StreamDesc &desc, int32_t index);

// The seam for a real encoder: the factory that ryxCreateApp uses. An empty
// function restores the choice by the host controls (RYX_HOST_SOURCE, see
// ryx_host.h). A factory returning null makes ryxCreateApp fail.
using SourceFactory = std::function<std::unique_ptr<FrameSource>(const StreamDesc &)>;
void setSourceFactory(SourceFactory factory);

}  // namespace ryx
