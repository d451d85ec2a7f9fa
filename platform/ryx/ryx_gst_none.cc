// The build without GStreamer: no real source can be made.
#include <stdio.h>

#include "ryx_gst.h"

namespace ryx {

bool gstBuilt() { return false; }

// Every requested element counts as missing here, so a test that skips on a non-empty answer
// skips; an empty request still gives an empty answer.
std::string gstMissingElements(const std::string &names) { return names; }

// Writes *why unconditionally, so the caller must pass a valid pointer.
std::string gstPipelineText(const StreamDesc &, const GstOptions &, const std::string &, std::string *why) {
  *why = "built without GStreamer";
  return "";
}

std::unique_ptr<FrameSource> makeGstSource(const StreamDesc &desc, const GstOptions &) {
  fprintf(stderr, "ryx: %s source: this build has no real encoders (GStreamer's development packages were not found)\n",
          desc.video ? "video" : "audio");
  return nullptr;
}

}  // namespace ryx
