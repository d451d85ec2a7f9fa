// The frame store: the sink end of every capture pipeline. Each frame becomes
// the next file of the stream's ring of numbered files, and the number of the
// newest complete file is published in the stream's frame index record.
#pragma once

#include <stdint.h>

#include <common/unique_fd.h>

#include "ryxapi.h"

class RyxCapture;

// Sink callbacks registered with the framework. The send-packet callbacks run
// on the framework's delivery threads; they store the frame into the stream's
// current instance (streamcap_ctx().stream_audio / .stream_video), catch and report whatever
// the store raises, and always call release(release_arg) once. They return 1.
int32_t sink_open(const char *media, void *user);
void sink_close(int32_t handle);
int32_t sink_sendpkt_audio(int32_t handle, const uint8_t *data, int32_t length, int64_t pts, uint32_t flags,
                           int32_t index, ryx_release_fn release, void *release_arg);
int32_t sink_sendpkt_video(int32_t handle, const uint8_t *data, int32_t length, int64_t pts, uint32_t flags,
                           int32_t index, ryx_release_fn release, void *release_arg);

// Stores one frame of stream name ("audio" or "video") into instance's ring
// and publishes it. 0 when stored (and published, unless the index semaphore
// is held elsewhere); -1 when the frame is lost to a file error (or a frame
// file name over 99 characters), the stream semaphore given back; semaphore
// and directory failures raise std::runtime_error, also with the stream
// semaphore given back. No semaphore is waited for longer than
// SEMAPHORE_WAIT_MS (sysv.h): a stream semaphore held elsewhere past that
// lets the frame be stored without it; an index semaphore held elsewhere
// past that leaves the frame stored but unpublished. Each such stall is
// reported with one line (standard error and system log), and until the
// semaphore is free again frames do not wait for it. The frame directory is
// opened (made where missing, frame_directory.h) when the instance's path
// has changed since the last frame, and again when it has gone away; frame
// files are made relative to its descriptor, and whatever else stands under a
// frame file's name is replaced (a FIFO never holds the store back). Called
// by one delivery thread per instance at a time.
int sink_sendpkt(const char *name, RyxCapture *instance, const uint8_t *data, int32_t length, int32_t index);

// 1 when the directory exists or has been made (missing parents from the
// root down, mode 755), 0 on failure ("Create directory PATH failed") or when
// a component is not safe to use ("Create directory PATH refused: why"); the
// rule is frame_directory_open()'s, with the capture root. An empty path is
// "/". On success *dir, when given, holds the directory.
int create_directory(const char *path, UniqueFd *dir = nullptr);
