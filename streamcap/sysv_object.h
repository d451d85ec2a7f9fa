// What the service and its readers both need to look at the System V objects
// under the frame index's keys.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

// semctl's fourth argument, which the C library leaves to the program.
union SemArg {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// Whether the one user uid both made and owns the object.
inline bool sysv_made_and_owned_by(const struct ipc_perm &perm, uid_t uid) {
  return perm.cuid == uid && perm.uid == uid;
}
