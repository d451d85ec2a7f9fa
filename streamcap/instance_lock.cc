/*
 * Turns the stream names found in word into one semop() call on a two-semaphore set, so the kernel
 * grants all the wanted streams or none. A holder that lets go before it can be named leads to
 * another round, up to SYSV_MAKE_TRIES.
 */
#include "instance_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "frame_index.h"
#include "sysv.h"

namespace {

// Indexed by semaphore number, so the order must match wanted[].
const char *const kStreamNames[] = {"audio", "video"};

// rc is a negative errno value, hence strerror(-rc).
std::string with_key(const char *what, int rc) {
  char line[200];
  snprintf(line, sizeof line, "streamcap: %s (key 0x%08x): %s", what, static_cast<unsigned>(sysv_key(STREAMCAP_LOCK_KEY)),
           rc == -EEXIST ? "another user keeps making one under the key" : strerror(-rc));
  return line;
}

}  // namespace

bool instance_lock_take(const char *word, std::string *why) {
  const bool wanted[2] = {strstr(word, "audio") != nullptr, strstr(word, "video") != nullptr};
  // For "video" alone this holds {1, 0, IPC_NOWAIT} and {1, 1, SEM_UNDO}, with n = 2.
  struct sembuf ops[4];
  size_t n = 0;
  for (unsigned short s = 0; s < 2; ++s) {
    if (!wanted[s]) continue;
    ops[n++] = {s, 0, IPC_NOWAIT};       // free ...
    ops[n++] = {s, 1, SEM_UNDO};         // ... and taken, in one step
  }
  if (n == 0) return true;
  // A set removed between its making and the taking is made again.
  for (int round = 0; round < SYSV_MAKE_TRIES; ++round) {
    int id = -1;
    int rc = sysv_semaphore_make(STREAMCAP_LOCK_KEY, 2, 0600, &id);
    if (rc != 0) {
      *why = with_key("cannot make the instance lock", rc);
      return false;
    }
    if (semop(id, ops, n) == 0) return true;
    if (errno == EIDRM || errno == EINVAL) continue;
    if (errno != EAGAIN) {
      *why = with_key("cannot take the instance lock", -errno);
      return false;
    }
    // GETVAL is read after semop() failed, so a semaphore may be free again by now.
    for (int s = 0; s < 2; ++s) {
      if (!wanted[s] || semctl(id, s, GETVAL) <= 0) continue;
      *why = std::string("streamcap: another streamcap captures ") + kStreamNames[s] + " here (pid " +
             std::to_string(semctl(id, s, GETPID)) + ")";
      return false;
    }
  }
  *why = with_key("cannot take the instance lock", -EEXIST);
  return false;
}
