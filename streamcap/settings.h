// streamcap's capture settings: the two global records, the command line that
// fills them, and the usage text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
  SETTING_ENCODE_SIZE = 12,  // at most 11 characters
  SETTING_PATH_SIZE = 200,   // at most 199 characters
};

struct audio_info_t {
  char encode[SETTING_ENCODE_SIZE];  // "aac", "pcm" or "g722", any letter case
  int32_t bitrate;
  int32_t channel;
  int32_t rate;
  int32_t filetotal;  // 0 keeps the capture instance's ring size
  uint8_t timestamp;  // 0 or 1; stored and reported only
  char path[SETTING_PATH_SIZE];
};

struct video_info_t {
  char encode[SETTING_ENCODE_SIZE];  // "H264" or "YUYV", any letter case
  int32_t bitrate;
  int32_t framerate;  // a (re)start accepts 30 and 60
  int32_t filetotal;
  int32_t width;
  int32_t height;
  char gop_type[SETTING_ENCODE_SIZE];  // always "iiii" or "ippp"
  int32_t gop;
  uint8_t timestamp;
  char path[SETTING_PATH_SIZE];
};

// The current settings. Written by the command line before any thread exists,
// afterwards only by a successful (re)start over the bus, which holds
// streamcap_ctx().stream_lock (streamcap_context.h) while it stores them.
extern audio_info_t uinfo_audio;
extern video_info_t uinfo_video;

// Copies value into a fixed text field of size bytes (NUL included). A value
// that does not fit is refused: -1 and the field is left as it was; 0 when
// copied. A null value is refused too.
int settings_copy_text(char *field, size_t size, const char *value);

// The largest ring ("filetotal") that a bus request may ask for; the
// command line is the operator's and has no such bound.
enum { SETTING_FILETOTAL_MAX = 3600 };

// Whether every frame file name of a ring of filetotal files (0: the capture
// instance's 60) in directory path (null: the default one) fits the frame
// store's name buffer: at most 99 characters.
bool settings_frame_names_fit(const char *path, int32_t filetotal);

// The directory beneath which a frame path set over the bus must lie:
// STREAMCAP_CAPTURE_ROOT when it is set to an absolute path without a ".."
// component, else "/tmp/media". A value that does not qualify is reported
// once on the standard error and the default is kept. Read at the first call
// (streamcap_ctx().capture_root).
const char *settings_capture_root(void);
// Sets it instead (tests and benchmarks that keep their frames in a
// directory of their own).
void settings_set_capture_root(const char *root);

// Whether path is absolute, has no ".." component and lies beneath root (a
// directory inside it; root itself does not count). Purely textual: empty and
// "." components are skipped.
bool settings_path_beneath(const char *root, const char *path);

// The components of an absolute path without its empty and "." ones; false
// for a null or relative path, or one with a ".." component.
bool settings_path_components(const char *path, std::vector<std::string> *out);

// "iiii" when gop_type equals "iiii" in any letter case, else "ippp".
const char *settings_gop_word(const char *gop_type);

// Writes the usage text, naming argv[0] as the program, to the standard
// output; returns 0.
int usage(char **argv);

// Parses the command line into uinfo_audio / uinfo_video. On success stores
// the stream word ("audio", "video" or "audio_video") in *word and returns
// true; on a usage error (no argument, first argument an option, an unknown
// option, a missing argument) returns false and the caller shows the usage.
// A text argument longer than its field is refused with a message on the
// standard error and parsing goes on. May be called more than once (tests).
bool settings_parse(int argc, char **argv, std::string *word);

// The records' defaults, for tests that parse more than one command line.
void settings_reset(void);
