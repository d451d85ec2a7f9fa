// The shared-memory frame index of one stream and the System V key numbers,
// as other local processes see them. Keys are ftok("/dev/null", n); ftok uses
// only the low 8 bits of n.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Native byte order. Both words all ones: no frame stored yet.
struct frame_index_t {
  uint32_t circle;  // completed passes through the ring when the newest file was written
  uint32_t index;   // number of the newest complete frame file
};
static_assert(sizeof(frame_index_t) == 8, "frame_index_t is 8 bytes");
static_assert(offsetof(frame_index_t, circle) == 0, "circle at offset 0");
static_assert(offsetof(frame_index_t, index) == 4, "index at offset 4");

enum stream_key_e : int32_t {
  AUDIO_SHM_KEY = 555,
  VIDEO_SHM_KEY = 554,
  AUDIO_SEM_KEY = 8555,  // index semaphore: held while the record is written or read
  VIDEO_SEM_KEY = 8554,
  AUDIO_SEM2_KEY = 0x61756469,  // 'audi', stream semaphore: held while one frame is stored
  VIDEO_SEM2_KEY = 0x76696465,  // 'vide'
  // streamcap's own, no reader's business: the instance lock, one semaphore
  // per stream (audio 0, video 1) held by the process that captures it.
  STREAMCAP_LOCK_KEY = 556,  // low 8 bits 0x2c, next to the segments' 0x2a and 0x2b
};

#define STREAM_KEY_PATH "/dev/null"
