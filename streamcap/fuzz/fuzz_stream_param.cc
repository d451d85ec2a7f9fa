// What a bus caller sends to "param": the first byte picks the object
// (even: stream.audio, odd: stream.video), the rest is the message's members,
// read by the handlers' own first step against the default settings. The
// capture root is a directory of this process's, beneath it a directory, a
// link to "/", a directory anybody may write and a plain file; inputs name
// it by the 16 characters "/CAPTURE_ROOT___", which are replaced by its path
// (of the same length) before the message is read.
//
// What must hold: nothing crashes; every text field of the result ends
// within its field; and a request that changes the frame path is accepted
// only for a path beneath the root, without "..", whose frame names fit and
// on whose way down from the root no existing component is a link, another
// kind of file or a directory others may write.
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libubox/blob.h>
}

#include "ryx_ubus.h"
#include "settings.h"

namespace {

const char kMarker[] = "/CAPTURE_ROOT___";
std::string g_root;

void check(bool ok) {
  if (!ok) abort();
}

void remove_root() {
  for (const char *name : {"/link", "/file"}) unlink((g_root + name).c_str());
  for (const char *name : {"/ok", "/open", ""}) rmdir((g_root + name).c_str());
}

void make_root() {
  char tmpl[] = "/tmp/scfz-XXXXXX";
  static_assert(sizeof tmpl == sizeof kMarker, "the root replaces the marker byte for byte");
  if (!mkdtemp(tmpl)) abort();
  g_root = tmpl;
  mkdir((g_root + "/ok").c_str(), 0755);
  mkdir((g_root + "/open").c_str(), 0777);
  chmod((g_root + "/open").c_str(), 0777);
  if (symlink("/", (g_root + "/link").c_str()) != 0 && errno != EEXIST) abort();
  FILE *f = fopen((g_root + "/file").c_str(), "w");
  if (f) fclose(f);
  settings_set_capture_root(g_root.c_str());
  atexit(remove_root);
}

// Whether every existing component of path below the root is a directory
// of ours that only we may change, none of them a link.
bool safe_below_root(const std::string &path) {
  std::vector<std::string> parts, root;
  if (!settings_path_components(path.c_str(), &parts) || !settings_path_components(g_root.c_str(), &root)) return false;
  std::string at = g_root;
  for (size_t i = root.size(); i < parts.size(); ++i) {
    at += "/" + parts[i];
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 022)) return false;
  }
  return true;
}

template <typename Info>
void check_fields(const Info &want) {
  check(strnlen(want.encode, sizeof want.encode) < sizeof want.encode);
  check(strnlen(want.path, sizeof want.path) < sizeof want.path);
}

template <typename Info>
void check_path(const Info &cur, const Info &want) {
  if (strcasecmp(cur.path, want.path) == 0) return;
  check(settings_path_beneath(g_root.c_str(), want.path));
  check(settings_frame_names_fit(want.path, want.filetotal));
  check(safe_below_root(want.path));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (g_root.empty()) make_root();
  std::string members(reinterpret_cast<const char *>(data) + 1, size - 1);
  for (size_t at = members.find(kMarker); at != std::string::npos; at = members.find(kMarker, at + 1))
    members.replace(at, g_root.size(), g_root);

  // The container the bus delivers the members in.
  std::vector<uint8_t> buf((sizeof(blob_attr) + members.size() + 3) & ~size_t(3), 0);
  uint32_t word = htobe32(uint32_t(sizeof(blob_attr) + members.size()));
  memcpy(buf.data(), &word, sizeof word);
  memcpy(buf.data() + sizeof(blob_attr), members.data(), members.size());
  auto *msg = reinterpret_cast<blob_attr *>(buf.data());

  settings_reset();
  bool changed = false;
  if (data[0] % 2 == 0) {
    audio_info_t want;
    if (stream_ubus_read_audio_request(&uinfo_audio, msg, &want, &changed) != 0) return 0;
    check_fields(want);
    if (changed) check_path(uinfo_audio, want);
    if (changed) check(want.filetotal >= 0 && want.filetotal <= SETTING_FILETOTAL_MAX);
  } else {
    video_info_t want;
    if (stream_ubus_read_video_request(&uinfo_video, msg, &want, &changed) != 0) return 0;
    check_fields(want);
    check(strnlen(want.gop_type, sizeof want.gop_type) < sizeof want.gop_type);
    if (changed) check_path(uinfo_video, want);
    if (changed) check(want.filetotal >= 0 && want.filetotal <= SETTING_FILETOTAL_MAX);
  }
  return 0;
}
