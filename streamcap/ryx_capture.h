// A capture instance: one pipeline of the Ryx media framework that delivers
// the encoded frames of one stream to the frame store (frame_store.h).
#pragma once

#include <stdint.h>

#include <atomic>

#include <common/unique_fd.h>

#include "frame_index.h"

// An owned, zero-filled text buffer of fixed capacity.
class RyxParam {
 public:
  // size <= 0 leaves it empty; otherwise size bytes, with text copied in when
  // it is not null (cut to fit). Allocation failure: a message, empty.
  RyxParam(int32_t size, const char *text);
  ~RyxParam();
  RyxParam(const RyxParam &) = delete;
  RyxParam &operator=(const RyxParam &) = delete;

  uint32_t length() const;
  uint32_t size() const { return size_; }
  const char *value() const { return buf_; }
  // Replaces the text: -1 for null or a text that does not fit with its NUL,
  // 0 for an empty text (nothing changes), else the new length.
  int32_t value(const char *text);

 private:
  char *buf_ = nullptr;
  uint32_t size_ = 0;
};

// What every pipeline has, and the framework-wide initialisation.
class RyxBase {
 public:
  explicit RyxBase(const char *description);
  ~RyxBase() = default;
  RyxBase(const RyxBase &) = delete;
  RyxBase &operator=(const RyxBase &) = delete;

  virtual int start() = 0;
  virtual int stop() = 0;

  // 1 when this call initialised the framework, 0 when it already was, -1 on
  // failure (with a message).
  static int init();
  // 1 when this call released the framework, 0 when it was not initialised.
  // Whether it is: streamcap_ctx().ryx_inited.
  static int uninit();

  uint32_t instance_ = 0;
  RyxParam param_;
  // Set by the frame store on the first frame, cleared by a successful stop.
  std::atomic<bool> streaming_{false};
};

enum stream_sink_type_e : uint32_t {
  STREAM_SINK_AUDIO = 0,
  STREAM_SINK_VIDEO = 1,
  STREAM_SINK_NONE = 255,
};

// Owns the stream's shared-memory frame index and its semaphores, registers
// the stream's sink and creates the pipeline. Test created_ after
// construction and destroy an instance that was not created. Constructed and
// destroyed under streamcap_ctx().stream_lock; the frame-store fields below the path are
// written only by the framework's delivery thread, which the destructor ends
// (through ryxStatusDown / ryxDestroy) before it releases anything.
class RyxCapture final : public RyxBase {
 public:
  RyxCapture(stream_sink_type_e type, const char *description);
  ~RyxCapture();

  // 1 started, 0 already streaming (no call), -1 failed (with a message).
  int start() override;
  // 1 stopped, 0 never streamed (no call), -1 failed (with a message).
  int stop() override;
  // Attaches the 8-byte frame index and creates the index semaphore; 0 or -1.
  int int_shm_sem(int32_t shm_key, int32_t sem_key);

  stream_sink_type_e type_ = STREAM_SINK_NONE;
  bool created_ = false;
  int shm_id_ = -1;
  int sem_id_ = -1;
  int sem2_id_ = -1;
  char frame_path_[200] = {};
  uint32_t frame_total_ = 60;
  uint32_t circle_count_ = 0;
  uint32_t file_index_ = 0;
  char file_prefix_[10] = {};
  char file_suffix_[10] = {};
  frame_index_t *shm_ = nullptr;
  int32_t former_index_ = 0;

  // Frame-store state besides the above. A semaphore wait that ran out starts
  // a stall, reported once; during it the store does not wait for that
  // semaphore again until it gets it. frame_dir_ holds the ring's directory
  // (frame_directory.h), opened for the path in checked_path_; the store
  // opens it again when frame_path_ no longer says the same, or when the
  // directory has gone. A (re)start hands over the one it checked.
  bool sem_stalled_ = false;
  bool sem2_stalled_ = false;
  char checked_path_[200] = {};
  UniqueFd frame_dir_;
};

// The default frame directory of a stream: "/tmp/media/ryx/audio" or
// "/tmp/media/ryx/video".
const char *ryx_capture_default_path(stream_sink_type_e type);

// The instances of type (audio or video) whose sink is registered and that
// are not yet destroyed: streamcap_ctx().quantity_audio / .quantity_video.
int32_t &ryx_capture_quantity(stream_sink_type_e type);
