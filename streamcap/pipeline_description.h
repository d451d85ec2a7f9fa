// The pipeline descriptions streamcap hands the media framework, one format
// per stream. The sink named at the end is the one whose callbacks receive
// the frames; streamcap's own are "audio-sink" and "video-sink".
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

// The buffer the (re)start functions build a description in.
enum { PIPELINE_DESCRIPTION_SIZE = 304 };

// Writes the audio description (codec word "aac" or "pcm") into out, size
// bytes; false when it would not fit.
inline bool describe_audio_pipeline(char *out, size_t size, const char *codec_word, int32_t bitrate, int32_t rate,
                                    int32_t channel, const char *sink = "audio-sink") {
  // The text between the settings and the sink is always empty.
  int n = snprintf(out, size,
                   "type=pipeline,serialize={shm-source:connect={pv:%s-1,br=%d,rate=%d,channel=%d}%s+%s:live=false}",
                   codec_word, bitrate, rate, channel, "", sink);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// The same for video (codec word as given, group-of-pictures word "iiii" or
// "ippp").
inline bool describe_video_pipeline(char *out, size_t size, const char *codec_word, int32_t width, int32_t height,
                                    int32_t bitrate, int32_t framerate, const char *gop_type, int32_t gop,
                                    const char *sink = "video-sink") {
  int n = snprintf(out, size,
                   "type=pipeline,serialize={shm-source:connect={pv:%s-0,w=%d,h=%d,br=%d,fr=%d,gop_type=%s,gop=%d,"
                   "plenckeys=vfrc-ring}+%s:live=false}",
                   codec_word, width, height, bitrate, framerate, gop_type, gop, sink);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// As text, for tests and benchmarks (empty when it would not fit).
inline std::string audio_pipeline(const char *codec_word, int32_t bitrate, int32_t rate, int32_t channel,
                                  const char *sink = "audio-sink") {
  char buf[PIPELINE_DESCRIPTION_SIZE];
  return describe_audio_pipeline(buf, sizeof buf, codec_word, bitrate, rate, channel, sink) ? buf : "";
}

inline std::string video_pipeline(const char *codec_word, int32_t width, int32_t height, int32_t bitrate,
                                  int32_t framerate, const char *gop_type, int32_t gop,
                                  const char *sink = "video-sink") {
  char buf[PIPELINE_DESCRIPTION_SIZE];
  return describe_video_pipeline(buf, sizeof buf, codec_word, width, height, bitrate, framerate, gop_type, gop,
                                 sink)
             ? buf
             : "";
}
