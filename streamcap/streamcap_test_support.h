// What the streamcap end-to-end tests share: streamcap started as a process
// on a test's bus, and a look at a stream's frame index record as another
// local process reads it (without the index semaphore: a test only polls for
// a value).
#pragma once

#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_index.h"
#include "testkit.h"
#include "ubusd.h"

// build/bin/streamcap with args, in dir, on bus, with env added. Its capture
// root is dir unless env says otherwise, so that frame paths in dir are
// checked from there (above it lie directories of users that a user
// namespace does not map).
inline std::unique_ptr<testkit::Process> startStreamcap(const testkit::Ubusd &bus, const testkit::TempDir &dir,
                                                        std::vector<std::string> args, const testkit::Env &env) {
  args.insert(args.begin(), testkit::bin("streamcap"));
  testkit::Process::Options o;
  o.env = env;
  o.env.emplace("STREAMCAP_CAPTURE_ROOT", dir.path());
  for (const auto &kv : bus.env()) o.env[kv.first] = kv.second;
  o.cwd = dir.path();
  return std::make_unique<testkit::Process>(args, o);
}

// The identifier of the record's segment of key number n; -1 when there is
// none.
inline int segmentId(int n) { return shmget(ftok(STREAM_KEY_PATH, n), sizeof(frame_index_t), 0); }

// The identifier of the semaphore set of key number n; -1 when there is none.
inline int semaphoreId(int n) { return semget(ftok(STREAM_KEY_PATH, n), 1, 0); }

// The record of key number n; both words all ones when there is none yet.
inline frame_index_t readRecord(int n) {
  frame_index_t r = {0xFFFFFFFFu, 0xFFFFFFFFu};
  int id = segmentId(n);
  if (id == -1) return r;
  void *p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void *>(-1)) return r;
  memcpy(&r, p, sizeof r);
  shmdt(p);
  return r;
}
