/*
 * Turns streamcap's command line into two global records, one for audio and one for video, and
 * holds the text and path rules their fields must meet. settings_parse starts from whatever the
 * records hold, so an option not given keeps its default, and reduces the type word to one of
 * three stream words. Frame directories are checked as text: paths are split into components, and
 * these are compared with those of a capture root. That root lives in the shared context and is
 * settled once, either from the environment or by an explicit call.
 */
#include "settings.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <vector>

#include "streamcap_context.h"

namespace {

// The values are positional, in the order of audio_info_t: encode, bitrate, channel, rate,
// filetotal, timestamp, path. Two neighbours of the same type can be swapped without an error from
// the compiler.
constexpr audio_info_t kAudioDefaults = {"aac", 128000, 2, 48000, 60, 0, "/tmp/media/ryx/audio"};
constexpr video_info_t kVideoDefaults = {"h264", 8000000, 30, 60, 1920, 1080, "ippp", 15, 0, "/tmp/media/ryx/video"};

// Upper case sets video and lower case audio; a colon marks an option with an argument. A letter
// must agree here, in kLongOptions and in the switch of settings_parse.
const char kShortOptions[] = "B:E:F:N:P:O:G:H:W:Tb:c:e:n:p:r:t";

// With a null flag, getopt_long returns the letter itself, so the long and short forms share one
// case. The all-zero entry ends the table.
const struct option kLongOptions[] = {
    {"Bitrate", required_argument, nullptr, 'B'},   {"Encode", required_argument, nullptr, 'E'},
    {"Framerate", required_argument, nullptr, 'F'}, {"Filetotal", required_argument, nullptr, 'N'},
    {"Path", required_argument, nullptr, 'P'},      {"GOP-type", required_argument, nullptr, 'O'},
    {"GOP", required_argument, nullptr, 'G'},       {"Height", required_argument, nullptr, 'H'},
    {"Width", required_argument, nullptr, 'W'},     {"Timestamp", no_argument, nullptr, 'T'},
    {"bitrate", required_argument, nullptr, 'b'},   {"channel", required_argument, nullptr, 'c'},
    {"encode", required_argument, nullptr, 'e'},    {"filetotal", required_argument, nullptr, 'n'},
    {"path", required_argument, nullptr, 'p'},      {"rate", required_argument, nullptr, 'r'},
    {"timestamp", no_argument, nullptr, 't'},       {nullptr, 0, nullptr, 0},
};

}  // namespace

audio_info_t uinfo_audio = kAudioDefaults;
video_info_t uinfo_video = kVideoDefaults;

namespace {

// Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. Text after the digits
// is dropped, so "12abc" gives 12, and text without digits gives 0.
int32_t number(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 0)); }

void copy_option_text(const char *program, int letter, char *field, size_t size, const char *value) {
  // A refused value is only reported, so the field keeps what it held and the parse can still
  // succeed. The message counts without the NUL: 11 characters for a field of 12.
  if (settings_copy_text(field, size, value) != 0)
    fprintf(stderr, "%s: argument of -%c is longer than %zu characters, ignored\n", program, letter, size - 1);
}

}  // namespace

void settings_reset(void) {
  uinfo_audio = kAudioDefaults;
  uinfo_video = kVideoDefaults;
}

int settings_copy_text(char *field, size_t size, const char *value) {
  if (!field || !value || size == 0) return -1;
  size_t n = strlen(value);
  // A length equal to size is refused too, since the NUL needs the last byte: 199 characters fit a
  // field of 200, but 200 do not.
  if (n >= size) return -1;
  memcpy(field, value, n + 1);
  return 0;
}

bool settings_frame_names_fit(const char *path, int32_t filetotal) {
  // Negative counts are taken as 60, like zero. Files are numbered from 0, so the last number,
  // total - 1, gives the longest name.
  const uint32_t total = filetotal > 0 ? static_cast<uint32_t>(filetotal) : 60u;
  // Formed as the frame store forms it: "%s/%s%u%s" with "frame" and "".
  int n = snprintf(nullptr, 0, "%s/frame%u", path ? path : kVideoDefaults.path, total - 1);
  // A path of 91 characters with a ring of 60 ends in "/frame59", 8 more, and just fits at 99. A
  // ring of 101 ends in "/frame100" and is refused.
  return n >= 0 && n <= 99;
}

bool settings_path_components(const char *path, std::vector<std::string> *out) {
  if (!path || path[0] != '/') return false;
  // Cleared only once the path is known to be absolute; a null or relative path leaves the
  // caller's vector as it was.
  out->clear();
  for (const char *p = path; *p;) {
    while (*p == '/') ++p;
    const char *end = p;
    while (*end && *end != '/') ++end;
    std::string part(p, end);
    // Refused instead of resolved, even where the result would stay inside: "/tmp/media/a/../b"
    // fails. The components found before it remain in *out.
    if (part == "..") return false;
    // The part is empty when the path ends in slashes, so "/tmp/media/" gives the same two
    // components as "/tmp/media".
    if (!part.empty() && part != ".") out->push_back(part);
    p = end;
  }
  return true;
}

bool settings_path_beneath(const char *root, const char *path) {
  std::vector<std::string> r, p;
  // A path must have more components than the root, which excludes the root itself and keeps p[i]
  // in range below. The root "/" has none, so a path with one component or more lies beneath it.
  if (!settings_path_components(root, &r) || !settings_path_components(path, &p) || p.size() <= r.size()) return false;
  // Whole components are compared, so "/tmp/mediafoo/x" does not pass for a path beneath
  // "/tmp/media".
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

namespace {

void read_capture_root() {
  std::string &root = streamcap_ctx().capture_root;
  // Set first, so that an unset or refused variable leaves the default in place.
  root = "/tmp/media";
  const char *env = getenv("STREAMCAP_CAPTURE_ROOT");
  std::vector<std::string> parts;
  if (!env) return;
  if (settings_path_components(env, &parts))
    root = env;
  else
    fprintf(stderr, "STREAMCAP_CAPTURE_ROOT=%s ignored: an absolute path without \"..\" is expected\n", env);
}

}  // namespace

const char *settings_capture_root(void) {
  StreamcapContext &ctx = streamcap_ctx();
  // The pointer returned below points into the shared string, so it must not be kept across a call
  // that sets another root.
  std::call_once(ctx.capture_root_once, read_capture_root);
  return ctx.capture_root.c_str();
}

void settings_set_capture_root(const char *root) {
  StreamcapContext &ctx = streamcap_ctx();
  // Uses up the once flag with an empty function. Otherwise the first settings_capture_root
  // afterwards would read the environment and overwrite this root.
  std::call_once(ctx.capture_root_once, [] {});
  ctx.capture_root = root;
}

const char *settings_gop_word(const char *gop_type) {
  return gop_type && strcasecmp(gop_type, "iiii") == 0 ? "iiii" : "ippp";
}

int usage(char **argv) {
  const char *p = argv && argv[0] ? argv[0] : "streamcap";
  printf(
      "Usage: %s <type> [option]\n"
      "\n"
      "Version 1.0\n"
      "\n"
      "type:\n"
      "audio | a..........................capture audio stream only.\n"
      "video | v .........................capture video stream only.\n"
      "all   | audio_video | <others>.....capture both video and audio stream.\n"
      "\n"
      "Options:\n"
      "-B | --Bitrate <val>...............Video Bitrate\n"
      "-E | --Encode <val>................Video Encode\n"
      "-F | --Framerate <val>.............Video Frame Rate\n"
      "-N | --Filetotal <val>.............Video Frame File Count\n"
      "-P | --Path <val>..................Video Frame Save Directory\n"
      "-O | --GOP-type <val>..............Video GOP type\n"
      "-G | --GOP <val>...................Video GOP Number\n"
      "-H | --Height <val>................Video Resolution Height\n"
      "-W | --Width <val>.................Video Resolution Width\n"
      "-T | --Timestamp...................Video Timestamp Enable\n"
      "\n"
      "-b | --bitrate <val>...............audio bitrate\n"
      "-c | --channel <val>...............audio channel number\n"
      "-e | --encode <val>................audio encode\n"
      "-n | --filetotal <val>.............audio frame file count\n"
      "-p | --path <val>..................audio frame save directory\n"
      "-r | --rate <val>..................audio samplerate\n"
      "-t | --timestamp...................audio timestamp enable\n"
      "\n"
      "examples:\n"
      "\t%s audio\n"
      "\t%s video\n"
      "\t%s all\n"
      "\t%s all -P \"/tmp/media/test/video\" -p \"/tmp/media/test/audio\"\n",
      p, p, p, p, p);
  fflush(stdout);
  return 0;
}

bool settings_parse(int argc, char **argv, std::string *word) {
  // Tested before getopt runs, so these errors print no diagnostic of their own.
  if (argc < 2 || argv[1][0] == '-') return false;
  // The type word stands where the program name would, so getopt never takes
  // it for an option and its diagnostics name it.
  int count = argc - 1;
  char **vec = argv + 1;
  const char *program = vec[0];
  optind = 0;  // a fresh scan, also when called again
  int c;
  while ((c = getopt_long(count, vec, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'B': uinfo_video.bitrate = number(optarg); break;
      case 'E': copy_option_text(program, c, uinfo_video.encode, sizeof uinfo_video.encode, optarg); break;
      case 'F': uinfo_video.framerate = number(optarg); break;
      case 'N': uinfo_video.filetotal = number(optarg); break;
      case 'P': copy_option_text(program, c, uinfo_video.path, sizeof uinfo_video.path, optarg); break;
      // The word is one of two literals of four letters, never the user's text, so it fits
      // gop_type.
      case 'O': strcpy(uinfo_video.gop_type, settings_gop_word(optarg)); break;
      case 'G': uinfo_video.gop = number(optarg); break;
      case 'H': uinfo_video.height = number(optarg); break;
      case 'W': uinfo_video.width = number(optarg); break;
      case 'T': uinfo_video.timestamp = 1; break;
      case 'b': uinfo_audio.bitrate = number(optarg); break;
      case 'c': uinfo_audio.channel = number(optarg); break;
      case 'e': copy_option_text(program, c, uinfo_audio.encode, sizeof uinfo_audio.encode, optarg); break;
      case 'n': uinfo_audio.filetotal = number(optarg); break;
      case 'p': copy_option_text(program, c, uinfo_audio.path, sizeof uinfo_audio.path, optarg); break;
      case 'r': uinfo_audio.rate = number(optarg); break;
      case 't': uinfo_audio.timestamp = 1; break;
      // getopt_long returns '?' for an unknown option or a missing argument. Options handled
      // before it stay stored, and *word is not written.
      default: return false;
    }
  }
  // Further operands are ignored. Any word that is not audio or video, even a misspelled one,
  // selects both streams, and "audio_video" contains the two names that the stream thread searches
  // for.
  const char *type = vec[0];
  if (strcasecmp(type, "audio") == 0 || strcasecmp(type, "a") == 0)
    *word = "audio";
  else if (strcasecmp(type, "video") == 0 || strcasecmp(type, "v") == 0)
    *word = "video";
  else
    *word = "audio_video";
  return true;
}
