// Test helpers that read encoded frames the way a consumer would: the NAL
// unit types of an H.264 Annex-B access unit, the header of an ADTS frame,
// and where the consumer's own tools (gst-launch-1.0) are.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace mediacheck {

enum NalType { kNalSlice = 1, kNalIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9 };

// The nal_unit_type of every NAL unit after a 00 00 01 start code, in order.
inline std::vector<int> nalTypes(const std::string &au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(static_cast<uint8_t>(au[i + 3]) & 0x1F);
      i += 2;
    }
  }
  return types;
}

// A key frame: SPS and PPS, in that order, before the first IDR slice, and
// no other kind of slice.
inline bool isKeyFrame(const std::string &au) {
  bool sps = false, pps = false, idr = false;
  for (int t : nalTypes(au)) {
    if (t == kNalSps) sps = true;
    if (t == kNalPps && sps) pps = true;
    if (t == kNalIdr) {
      if (!pps) return false;
      idr = true;
    }
    if (t == kNalSlice) return false;
  }
  return idr;
}

// A frame that depends on others: non-IDR slices only, no parameter sets.
inline bool isPredicted(const std::string &au) {
  bool slice = false;
  for (int t : nalTypes(au)) {
    if (t == kNalIdr || t == kNalSps || t == kNalPps) return false;
    if (t == kNalSlice) slice = true;
  }
  return slice;
}

struct Adts {
  bool valid = false;
  int profile = -1;  // audio object type - 1: 1 is AAC LC
  int rate = 0;
  int channels = 0;
  size_t length = 0;  // frame_length: header and payload
};

inline Adts parseAdts(const std::string &f) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350};
  Adts a;
  if (f.size() < 7) return a;
  const auto *h = reinterpret_cast<const uint8_t *>(f.data());
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return a;  // sync word, layer 0
  const int sf = (h[2] >> 2) & 0x0F;
  if (sf >= 13) return a;
  a.profile = h[2] >> 6;
  a.rate = kRates[sf];
  a.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
  a.length = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
  a.valid = true;
  return a;
}

// The program's path in a directory of $PATH that has it executable; empty
// when none has.
inline std::string programOnPath(const std::string &program) {
  const char *path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace mediacheck
