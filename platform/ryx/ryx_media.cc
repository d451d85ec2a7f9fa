/*
 * Turns a pipeline description into a StreamDesc and makes the source that produces its frames.
 * parseDescription() walks the text with a Cursor and then applies the limits that the size and
 * pacing arithmetic relies on, such as non-zero divisors. makeSource() picks the installed
 * factory, the synthetic source or makeGstSource(), in that order of precedence. A synthetic frame
 * is computed from the description and its index alone, so it can be produced again at any time;
 * the only shared state is the factory, under its mutex.
 */
#include "ryx_media.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "ryx_gst.h"
#include "ryx_host.h"

namespace ryx {
namespace {

// Cursor over a description: each step consumes an exact piece or fails.
class Cursor {
 public:
  explicit Cursor(const char *text) : p_(text) {}
  // A mismatch leaves the cursor where it was, which lets parseDescription() try "-0," and then
  // "-1," at the same place.
  bool lit(const char *s) {
    size_t n = strlen(s);
    if (strncmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }
  // Takes everything up to a stop character or the end of the text. An empty word is a failure, so
  // a description without a sink name is refused.
  bool word(std::string *out, const char *stops) {
    const char *start = p_;
    while (*p_ && !strchr(stops, *p_)) ++p_;
    if (p_ == start) return false;
    out->assign(start, p_ - start);
    return true;
  }
  bool number(int32_t *out) {
    const char *start = p_;
    if (*p_ == '-') ++p_;
    if (*p_ < '0' || *p_ > '9') return false;
    long long v = 0;
    while (*p_ >= '0' && *p_ <= '9') {
      v = v * 10 + (*p_ - '0');
      // Checked at each digit, so a long number is refused before v can overflow. The bound is one
      // above INT_MAX to let -2147483648 through; the range check after the sign refuses the
      // positive 2147483648.
      if (v > INT_MAX + 1LL) return false;
      ++p_;
    }
    if (*start == '-') v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  bool end() const { return *p_ == '\0'; }

 private:
  const char *p_;
};

// The position in this table is the sampling index written into the ADTS header (48000 is 3), so
// the order must not change.
const int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The -1 for an unlisted rate must be caught by validAudio(), because aacFrame() shifts the index
// into the header unchecked.
int adtsRateIndex(int32_t rate) {
  for (int i = 0; i < static_cast<int>(sizeof kAdtsRates / sizeof kAdtsRates[0]); ++i)
    if (kAdtsRates[i] == rate) return i;
  return -1;
}

// Average bytes of an H.264 frame at the bit rate; the IDR frame of an "ippp"
// group is four times a P frame.
size_t h264Size(const StreamDesc &d, int32_t index) {
  int64_t avg = static_cast<int64_t>(d.bitrate) / 8 / d.framerate;
  // The minimum sizes here and below leave room for a payload: the headers of an IDR frame take 25
  // bytes, those of a P frame 5.
  if (avg < 64) avg = 64;
  if (d.allIntra || d.gop == 1) return static_cast<size_t>(avg);
  // A group is one IDR of four parts and gop - 1 P frames of one part, gop + 3 parts in all. With
  // an average of 10000 and gop 5, P is 50000 / 8 = 6250 and the IDR 25000, together 50000 for the
  // group.
  int64_t p = avg * d.gop / (d.gop + 3);
  if (p < 32) p = 32;
  return static_cast<size_t>(index % d.gop == 0 ? 4 * p : p);
}

// An AAC frame covers 1024 samples: 128000 bit/s at 48000 Hz gives 16000 * 1024 / 48000 = 341
// bytes, without the header.
size_t aacSize(const StreamDesc &d) {
  int64_t n = static_cast<int64_t>(d.bitrate) / 8 * 1024 / d.rate;
  if (n < 16) n = 16;
  return static_cast<size_t>(n);
}

bool validVideo(const StreamDesc &d) {
  if (d.width < 16 || d.width > 4096 || d.height < 16 || d.height > 4096) return false;
  if (d.bitrate <= 0 || d.framerate <= 0 || d.framerate > 240 || d.gop <= 0 || d.gop > 10000) return false;
  // Limits the average to 16 MiB, hence an IDR frame to 64 MiB. A YUYV frame's size follows from
  // width and height instead. The division needs the frame rate check above it.
  if (d.codec == Codec::H264 && static_cast<int64_t>(d.bitrate) / 8 / d.framerate > (16 << 20)) return false;
  return true;
}

bool validAudio(const StreamDesc &d) {
  if (d.bitrate <= 0 || d.channels < 1 || d.channels > 8) return false;
  if (d.codec == Codec::AAC) {
    // The rate is checked first because aacSize() divides by it. Up to 6 channels the ADTS channel
    // field equals the channel count; beyond that it does not.
    if (adtsRateIndex(d.rate) < 0 || d.channels > 6) return false;
    return aacSize(d) + 7 <= 8191;  // ADTS frame_length is 13 bits
  }
  return d.rate >= 8000 && d.rate <= 192000;
}

// Bytes without zeros, so that no payload byte pair looks like a start code.
void fillPayload(uint8_t *p, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  // The shifts and xors below would keep a zero state at zero for good.
  if (x == 0) x = 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t b = static_cast<uint8_t>(x >> 24);
    p[i] = b ? b : 0x5a;
  }
}

void h264Frame(const StreamDesc &d, int32_t index, std::vector<uint8_t> *out) {
  static const uint8_t kSps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78};
  static const uint8_t kPps[] = {0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
  size_t size = h264Size(d, index);
  // Must agree with h264Size(), which gives the same indexes the large size; with gop 1 every
  // index is a multiple, so every frame is an IDR.
  bool idr = d.allIntra || index % d.gop == 0;
  out->clear();
  out->reserve(size);
  if (idr) {
    out->insert(out->end(), kSps, kSps + sizeof kSps);
    out->insert(out->end(), kPps, kPps + sizeof kPps);
  }
  // The low five bits are the NAL unit type: 5 for an IDR slice, 1 for any other.
  const uint8_t slice[] = {0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
  out->insert(out->end(), slice, slice + sizeof slice);
  size_t head = out->size();
  // The size counts the headers too, so the payload gets only the rest, and at least one byte.
  out->resize(size > head ? size : head + 1);
  fillPayload(out->data() + head, out->size() - head, static_cast<uint32_t>(index) ^ 0x68323634u);
}

// The index moves the brightness and drives the two colour values in opposite directions. The
// casts wrap at 256, so the picture repeats after 256 frames.
void yuyvFrame(const StreamDesc &d, int32_t index, std::vector<uint8_t> *out) {
  out->resize(static_cast<size_t>(d.width) * d.height * 2);
  uint8_t *p = out->data();
  for (int32_t y = 0; y < d.height; ++y)
    for (int32_t x = 0; x < d.width; x += 2) {
      *p++ = static_cast<uint8_t>(x + y + index);  // Y0
      *p++ = static_cast<uint8_t>(128 + index);    // U
      *p++ = static_cast<uint8_t>(x + y + 1 + index);
      *p++ = static_cast<uint8_t>(128 - index);    // V
    }
}

void aacFrame(const StreamDesc &d, int32_t index, std::vector<uint8_t> *out) {
  size_t payload = aacSize(d);
  size_t len = payload + 7;
  int sf = adtsRateIndex(d.rate);
  out->assign(len, 0);
  uint8_t *h = out->data();
  // ADTS: sync 0xFFF, MPEG-4, layer 0, no CRC; AAC LC; one raw data block.
  h[0] = 0xFF;
  h[1] = 0xF1;
  // The three-bit channel field straddles two bytes: its top bit is here, the lower two open the
  // next byte.
  h[2] = static_cast<uint8_t>((1 << 6) | (sf << 2) | ((d.channels >> 2) & 1));
  // The 13-bit length, header included, is split 2 + 8 + 3 over this byte and the next two. For
  // 348 the parts are 0, 43 and 4, as 43 * 8 + 4 = 348.
  h[3] = static_cast<uint8_t>(((d.channels & 3) << 6) | ((len >> 11) & 3));
  h[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
  h[6] = 0xFC;
  fillPayload(h + 7, payload, static_cast<uint32_t>(index) ^ 0x61616300u);
}

void pcmFrame(const StreamDesc &d, int32_t index, std::vector<uint8_t> *out) {
  // A fiftieth of a second, matching the 20 ms of framePeriod(): 16000 Hz gives 320 samples for
  // each channel.
  size_t samples = static_cast<size_t>(d.rate / 50);
  out->resize(samples * d.channels * 2);
  uint8_t *p = out->data();
  // A sawtooth per channel, continuous across frames.
  uint64_t first = static_cast<uint64_t>(index) * samples;
  for (size_t s = 0; s < samples; ++s)
    for (int32_t c = 0; c < d.channels; ++c) {
      // The cast keeps the low 16 bits, which makes the ramp fall back and start again. Channel 0
      // climbs by 331 a sample, channel 1 by 428.
      uint16_t v = static_cast<uint16_t>((first + s) * (331 + 97 * c));
      *p++ = static_cast<uint8_t>(v & 0xFF);
      *p++ = static_cast<uint8_t>(v >> 8);
    }
}

// Leaves live() at the base class's false, so the framework asks for frames by index and does the
// pacing.
class SyntheticSource : public FrameSource {
 public:
  explicit SyntheticSource(const StreamDesc &d) : d_(d) {}
  void frame(int32_t index, std::vector<uint8_t> *out) override {
    switch (d_.codec) {
      case Codec::H264: h264Frame(d_, index, out); break;
      case Codec::YUYV: yuyvFrame(d_, index, out); break;
      case Codec::AAC: aacFrame(d_, index, out); break;
      case Codec::PCM: pcmFrame(d_, index, out); break;
    }
  }
  std::chrono::nanoseconds period() const override { return framePeriod(d_); }
  std::string media() const override { return mediaText(d_); }

 private:
  StreamDesc d_;
};

std::mutex g_factoryMutex;
SourceFactory g_factory;

}  // namespace

std::string mediaText(const StreamDesc &d) {
  switch (d.codec) {
    case Codec::H264: return "video/x-h264";
    case Codec::YUYV: return "video/x-raw,format=YUY2";
    case Codec::AAC: return "audio/mpeg,stream-format=adts";
    case Codec::PCM: return "audio/x-raw,format=S16LE";
  }
  return "";
}

// Divides by the frame rate or sample rate, which must not be zero. Fractions of a nanosecond are
// dropped: 30 frames a second give 33333333 ns.
std::chrono::nanoseconds framePeriod(const StreamDesc &d) {
  using std::chrono::nanoseconds;
  if (d.video) return nanoseconds(1000000000LL / d.framerate);
  if (d.codec == Codec::AAC) return nanoseconds(1024LL * 1000000000LL / d.rate);
  return std::chrono::milliseconds(20);
}

// Fills a local StreamDesc and copies it out only after the last check, so a refused text leaves
// *out as it was.
bool parseDescription(const char *text, StreamDesc *out) {
  if (!text || !out) return false;
  StreamDesc d;
  Cursor c(text);
  if (!c.lit("type=pipeline,serialize={shm-source:connect={pv:")) return false;
  if (!c.word(&d.codecWord, "-,{}+:=")) return false;
  if (c.lit("-0,")) {
    d.video = true;
    std::string gopType;
    if (!(c.lit("w=") && c.number(&d.width) && c.lit(",h=") && c.number(&d.height) && c.lit(",br=") &&
          c.number(&d.bitrate) && c.lit(",fr=") && c.number(&d.framerate) && c.lit(",gop_type=") &&
          c.word(&gopType, ",{}+:=") && c.lit(",gop=") && c.number(&d.gop) &&
          c.lit(",plenckeys=vfrc-ring}+")))
      return false;
    // Codec and GOP words match in any letter case, the rest of the text only exactly. An audio
    // codec after "-0," ends in the refusal below.
    if (strcasecmp(d.codecWord.c_str(), "h264") == 0)
      d.codec = Codec::H264;
    else if (strcasecmp(d.codecWord.c_str(), "yuyv") == 0)
      d.codec = Codec::YUYV;
    else
      return false;
    if (strcasecmp(gopType.c_str(), "iiii") == 0)
      d.allIntra = true;
    else if (strcasecmp(gopType.c_str(), "ippp") != 0)
      return false;
    // Needs the codec already set, since the size limit applies to H.264 only.
    if (!validVideo(d)) return false;
  } else if (c.lit("-1,")) {
    if (!(c.lit("br=") && c.number(&d.bitrate) && c.lit(",rate=") && c.number(&d.rate) && c.lit(",channel=") &&
          c.number(&d.channels) && c.lit("}+")))
      return false;
    if (strcasecmp(d.codecWord.c_str(), "aac") == 0)
      d.codec = Codec::AAC;
    else if (strcasecmp(d.codecWord.c_str(), "pcm") == 0)
      d.codec = Codec::PCM;
    else
      return false;
    if (!validAudio(d)) return false;
  } else {
    return false;
  }
  if (!c.word(&d.sink, ":{}+,=") || !c.lit(":live=false}") || !c.end()) return false;
  *out = d;
  return true;
}

std::unique_ptr<FrameSource> makeSyntheticSource(const StreamDesc &desc) {
  return std::make_unique<SyntheticSource>(desc);
}

// Does not validate the description, so a hand-built one must have non-zero values wherever the
// sizes divide by them.
std::vector<uint8_t> synthFrame(const StreamDesc &desc, int32_t index) {
  std::vector<uint8_t> out;
  SyntheticSource(desc).frame(index, &out);
  return out;
}

void setSourceFactory(SourceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

// Used by the framework when it creates a pipeline: the factory when one is
// set, otherwise the source that the host controls name.
std::unique_ptr<FrameSource> makeSource(const StreamDesc &desc, const HostConfig &config) {
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // Runs with the mutex held, so a factory must not call setSourceFactory() or makeSource()
    // itself; that would lock it twice.
    if (g_factory) return g_factory(desc);
  }
  const char *stream = desc.video ? "video" : "audio";
  if (config.source.empty() || config.source == "synthetic") return makeSyntheticSource(desc);
  // Refusing other names here means that a false options.device below can only stand for
  // "pattern".
  if (config.source != "pattern" && config.source != "device") {
    fprintf(stderr, "ryx: %s source: unknown source \"%s\" (synthetic, pattern or device)\n", stream,
            config.source.c_str());
    return nullptr;
  }
  GstOptions options;
  options.device = config.source == "device";
  options.camera = config.camera;
  options.microphone = config.microphone;
  options.frames = config.frames;
  options.live = !config.fast;
  return makeGstSource(desc, options);
}

}  // namespace ryx
