#include "frame_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <common/unique_fd.h>

#include "frame_directory.h"
#include "frame_index.h"
#include "ryx_capture.h"
#include "settings.h"
#include "stream_app.h"
#include "sysv.h"

namespace {

// Gives the stream semaphore back when the store is left early (a frame lost
// to a file error, or an exception); the normal path gives it back itself.
class StreamSemHold {
 public:
  explicit StreamSemHold(int id) : id_(id) {}
  ~StreamSemHold() {
    if (id_ != -1) semaphore_v(id_);
  }
  StreamSemHold(const StreamSemHold &) = delete;
  StreamSemHold &operator=(const StreamSemHold &) = delete;
  int release() {
    int id = id_;
    id_ = -1;
    return id;
  }

 private:
  int id_;
};

enum class FrameWrite { kDone, kNoDirectory, kFailed };

const int kFrameFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens the frame file leaf in the ring's directory for writing: created or
// truncated, never followed through a link, and never waiting (a FIFO is
// not opened for a reader to come). Anything but a regular file under the
// name (a link, a FIFO, a socket, a device) is removed and a new file made
// in its place: the name is the ring's, in streamcap's own directory, and
// the ring must not stall on it. -1 with errno when it cannot be opened.
int open_frame_file(int dir, const char *leaf) {
  UniqueFd fd(openat(dir, leaf, kFrameFlags, 0666));
  struct stat st;
  if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd.release();
  if (!fd.valid() && errno != ELOOP && errno != ENXIO && errno != ENODEV && errno != ETXTBSY) return -1;
  fd.reset();
  if (unlinkat(dir, leaf, 0) != 0) return -1;
  return openat(dir, leaf, kFrameFlags | O_EXCL, 0666);
}

// Writes one frame file: open (see above), as many writes as the kernel
// needs (one for a regular file), close. On failure it reports which step
// failed (naming the file by file_name) and removes what was written; an
// open that finds no directory is left to the caller, which makes it again.
FrameWrite write_frame_file(int dir, const char *leaf, const char *file_name, const uint8_t *data, size_t length) {
  UniqueFd fd(open_frame_file(dir, leaf));
  if (fd.get() == -1) {
    if (errno == ENOENT) return FrameWrite::kNoDirectory;
    fprintf(stderr, "open %s failed!\n", file_name);
    return FrameWrite::kFailed;
  }
  const char *failed = nullptr;
  for (size_t done = 0; done < length;) {
    ssize_t n = write(fd.get(), data + done, length - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      failed = "write ";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (fd.reset() != 0 && !failed) failed = "close ";
  if (!failed) return FrameWrite::kDone;
  fprintf(stderr, "%s%s failed!\n", failed, file_name);
  unlinkat(dir, leaf, 0);
  return FrameWrite::kFailed;
}

// Opens the instance's frame directory when its path has changed since the
// last time, or when force is set (the directory went away); raises when it
// cannot be made.
void ensure_frame_directory(RyxCapture *instance, bool force) {
  if (!force && instance->frame_dir_.valid() && strcmp(instance->checked_path_, instance->frame_path_) == 0) return;
  instance->checked_path_[0] = '\0';
  if (!create_directory(instance->frame_path_, &instance->frame_dir_)) {
    fprintf(stderr, "Create directory %s failed!\n", instance->frame_path_);
    throw std::runtime_error("create frame store directory failed!");
  }
  memcpy(instance->checked_path_, instance->frame_path_, sizeof instance->checked_path_);
}

// Takes one of the store's semaphores: waits at most SEMAPHORE_WAIT_MS, or,
// during a stall of that semaphore, only takes it when it is free. A wait
// that runs out starts a stall, reported with one line; getting the
// semaphore ends it. 1 taken, -1 not taken, 0 failure.
int take_store_semaphore(int id, bool *stalled, const char *name, const char *what, const char *consequence) {
  int r = semaphore_p_timed(id, *stalled ? 0 : SEMAPHORE_WAIT_MS);
  if (r == 1) {
    *stalled = false;
  } else if (r == -1 && !*stalled) {
    *stalled = true;
    fprintf(stderr, "stream.%s: %s held elsewhere for over %d ms, %s\n", name, what, int(SEMAPHORE_WAIT_MS),
            consequence);
    syslog(LOG_ERR, "stream.%s: %s held elsewhere for over %d ms, %s", name, what, int(SEMAPHORE_WAIT_MS),
           consequence);
  }
  return r;
}

// The frame file's name, "PATH/PREFIXINDEXSUFFIX", as snprintf with
// "%s/%s%u%s" would write it, without the format machinery: it is built for
// every frame. Returns the name's length; the name is written only when it
// fits in cap bytes with its NUL.
size_t frame_file_name(char *out, size_t cap, const RyxCapture *instance) {
  char digits[10];
  size_t nd = 0;
  uint32_t v = instance->file_index_;
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t np = strnlen(instance->frame_path_, sizeof instance->frame_path_);
  size_t nx = strnlen(instance->file_prefix_, sizeof instance->file_prefix_);
  size_t ns = strnlen(instance->file_suffix_, sizeof instance->file_suffix_);
  size_t total = np + 1 + nx + nd + ns;
  if (total >= cap) return total;
  char *p = out;
  memcpy(p, instance->frame_path_, np);
  p += np;
  *p++ = '/';
  memcpy(p, instance->file_prefix_, nx);
  p += nx;
  while (nd > 0) *p++ = digits[--nd];
  memcpy(p, instance->file_suffix_, ns);
  p[ns] = '\0';
  return total;
}

// The index that follows former in the framework's sequence; it wraps like
// the framework's 32-bit counter instead of overflowing.
int32_t next_index(int32_t former) { return static_cast<int32_t>(static_cast<uint32_t>(former) + 1u); }

// After a semaphore operation failed: when the set was removed meanwhile
// (EIDRM, EINVAL), it is made again under its key (sysv.h's rule) and *id
// follows it, with one line; true then. A key another user has taken ends
// the service loudly. False for any other failure, and when the set cannot
// be made again.
bool made_again(RyxCapture *instance, const char *name, const char *what, bool index_semaphore, int *id) {
  if (errno != EIDRM && errno != EINVAL) return false;
  const bool audio = instance->type_ == STREAM_SINK_AUDIO;
  const int n = index_semaphore ? (audio ? AUDIO_SEM_KEY : VIDEO_SEM_KEY) : (audio ? AUDIO_SEM2_KEY : VIDEO_SEM2_KEY);
  int err = 0, fresh = -1;
  char line[200];
  if (!semaphore_init(n, &fresh, &err)) {
    snprintf(line, sizeof line, "stream.%s: the %s was removed and cannot be made again (%s); capture ends", name,
             what, err == -EEXIST ? "another user takes its key" : strerror(-err));
    streamcap_fail(line);
    return false;
  }
  *id = fresh;
  snprintf(line, sizeof line, "stream.%s: the %s was removed; made again", name, what);
  fprintf(stderr, "%s\n", line);
  syslog(LOG_ERR, "%s", line);
  return true;
}

// Once per pass through the ring: a record that was removed (readers can no
// longer find it by its key) is made again, with the newest frame's words
// in it. A key another user has taken ends the service loudly.
void keep_record_findable(RyxCapture *instance, const char *name) {
  if (!instance->shm_ || instance->shm_ == SHM_FAILED || shm_is_current(instance->shm_id_)) return;
  const int n = instance->type_ == STREAM_SINK_AUDIO ? AUDIO_SHM_KEY : VIDEO_SHM_KEY;
  int err = 0, fresh_id = -1;
  void *fresh = shm_init(n, &fresh_id, sizeof(frame_index_t), &err);
  char line[200];
  if (fresh == SHM_FAILED) {
    snprintf(line, sizeof line, "stream.%s: the frame index was removed and cannot be made again (%s); capture ends",
             name, err == -EEXIST ? "another user takes its key" : strerror(-err));
    streamcap_fail(line);
    return;
  }
  memcpy(fresh, instance->shm_, sizeof(frame_index_t));
  shmdt(instance->shm_);
  instance->shm_ = static_cast<frame_index_t *>(fresh);
  instance->shm_id_ = fresh_id;
  snprintf(line, sizeof line, "stream.%s: the frame index was removed; made again", name);
  fprintf(stderr, "%s\n", line);
  syslog(LOG_ERR, "%s", line);
}

// An index-semaphore failure: the record is removed and the failure raised.
[[noreturn]] void drop_record(RyxCapture *instance, const char *what) {
  shm_delete(instance->shm_id_, instance->shm_);
  instance->shm_ = nullptr;
  throw std::runtime_error(what);
}

int32_t store_and_release(const char *name, RyxCapture *instance, const uint8_t *data, int32_t length,
                          int32_t index, ryx_release_fn release, void *release_arg) {
  // A frame that arrives while the stream has no instance is dropped.
  if (instance) {
    try {
      sink_sendpkt(name, instance, data, length, index);
    } catch (const std::exception &e) {
      fprintf(stderr, "stream.%s: %s\n", name, e.what());
    }
  }
  if (release) release(release_arg);
  return 1;
}

}  // namespace

int32_t sink_open(const char *media, void *) {
  printf("open, media = [%s]\n", media ? media : "");
  fflush(stdout);
  return 0xAAA1;
}

void sink_close(int32_t) {}

int32_t sink_sendpkt_audio(int32_t, const uint8_t *data, int32_t length, int64_t, uint32_t, int32_t index,
                           ryx_release_fn release, void *release_arg) {
  return store_and_release("audio", streamcap_ctx().stream_audio.load(), data, length, index, release, release_arg);
}

int32_t sink_sendpkt_video(int32_t, const uint8_t *data, int32_t length, int64_t, uint32_t, int32_t index,
                           ryx_release_fn release, void *release_arg) {
  return store_and_release("video", streamcap_ctx().stream_video.load(), data, length, index, release, release_arg);
}

int sink_sendpkt(const char *name, RyxCapture *instance, const uint8_t *data, int32_t length, int32_t index) {
  char file_name[100] = {};
  // A stream semaphore that somebody keeps does not hold capture back: the
  // frame is then stored without it.
  int held2 = take_store_semaphore(instance->sem2_id_, &instance->sem2_stalled_, name, "stream semaphore",
                                   "frames are stored without it");
  if (held2 == 0 && made_again(instance, name, "stream semaphore", false, &instance->sem2_id_))
    held2 = take_store_semaphore(instance->sem2_id_, &instance->sem2_stalled_, name, "stream semaphore",
                                 "frames are stored without it");
  if (held2 == 0) throw std::runtime_error("sem2 P failed!");
  StreamSemHold sem2(held2 == 1 ? instance->sem2_id_ : -1);

  if (!instance->streaming_) {
    instance->streaming_ = true;
  } else if (index != 0 && index != next_index(instance->former_index_)) {
    fprintf(stderr, "%d%c_ ", index, name[0]);
    syslog(LOG_ERR, "stream.%s, frame loss, current index = %d, former index = %d", name, index,
           instance->former_index_);
  }
  instance->former_index_ = index;

  ensure_frame_directory(instance, false);

  if (frame_file_name(file_name, sizeof file_name, instance) >= sizeof file_name) {
    fprintf(stderr, "frame file name %s/%s%u%s is longer than %zu characters, frame lost!\n",
            instance->frame_path_, instance->file_prefix_, instance->file_index_, instance->file_suffix_,
            sizeof file_name - 1);
    return -1;
  }
  if (length < 0 || (length > 0 && !data)) {
    fprintf(stderr, "write %s failed!\n", file_name);
    return -1;
  }
  // The file's own name, after "PATH/".
  const char *leaf = file_name + strnlen(instance->frame_path_, sizeof instance->frame_path_) + 1;
  FrameWrite written =
      write_frame_file(instance->frame_dir_.get(), leaf, file_name, data, static_cast<size_t>(length));
  if (written == FrameWrite::kNoDirectory) {
    ensure_frame_directory(instance, true);
    written = write_frame_file(instance->frame_dir_.get(), leaf, file_name, data, static_cast<size_t>(length));
    if (written == FrameWrite::kNoDirectory) {
      fprintf(stderr, "open %s failed!\n", file_name);
      return -1;
    }
  }
  if (written != FrameWrite::kDone) return -1;

  // After an index-semaphore failure the record is gone; frames are still
  // stored, but there is nothing to publish them in. While somebody keeps the
  // index semaphore the frames go on into the ring unpublished; the first one
  // published afterwards shows readers where the ring is.
  if (instance->shm_ && instance->shm_ != SHM_FAILED) {
    int held = take_store_semaphore(instance->sem_id_, &instance->sem_stalled_, name, "index semaphore",
                                    "frames are stored but not published");
    if (held == 0 && made_again(instance, name, "index semaphore", true, &instance->sem_id_))
      held = take_store_semaphore(instance->sem_id_, &instance->sem_stalled_, name, "index semaphore",
                                  "frames are stored but not published");
    if (held == 0) drop_record(instance, "semaphore P failed!");
    if (held == 1) {
      instance->shm_->circle = instance->circle_count_;
      instance->shm_->index = instance->file_index_;
      // A set removed while held has nothing left to give back.
      if (!semaphore_v(instance->sem_id_) && !made_again(instance, name, "index semaphore", true, &instance->sem_id_))
        drop_record(instance, "semaphore V failed!");
    }
  }

  instance->file_index_++;
  if (instance->file_index_ >= instance->frame_total_) {
    instance->circle_count_++;
    if (instance->circle_count_ == 0) syslog(LOG_NOTICE, "stream.%s: frame circle overflowed(ignored).", name);
    instance->file_index_ = 0;
    keep_record_findable(instance, name);
  }
  int id2 = sem2.release();
  if (id2 != -1 && !semaphore_v(id2) && !made_again(instance, name, "stream semaphore", false, &instance->sem2_id_))
    throw std::runtime_error("sem2 V failed!");
  return 0;
}

int create_directory(const char *path, UniqueFd *dir) {
  if (!path) return 0;
  UniqueFd opened;
  std::string why;
  // An empty path has always meant the root of the file system.
  frame_directory_result r = frame_directory_open(settings_capture_root(), path[0] ? path : "/", true, &opened, &why);
  if (r == FRAME_DIRECTORY_REFUSED) {
    fprintf(stderr, "Create directory %s refused: %s\n", path, why.c_str());
    return 0;
  }
  if (r != FRAME_DIRECTORY_OPENED) {
    fprintf(stderr, "Create directory %s failed\n", path);
    return 0;
  }
  if (dir) *dir = std::move(opened);
  return 1;
}
