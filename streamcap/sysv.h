// System V semaphores and shared memory keyed from "/dev/null". Messages go to
// the standard error; the functions report with 1 (success) and 0 (failure)
// and never raise.
//
// Permissions: the objects belong to the process's effective user and group
// and carry the mode of ipc_mode(): 0660 unless STREAMCAP_IPC_MODE widens it
// for readers running as other users. The segment never gives others write
// access, whatever the setting.
//
// Ownership: the keys are fixed and known (readers find the objects by
// them), so another local user may have made an object under one before
// streamcap starts. An object counts as streamcap's only when both its
// creator and its owner are streamcap's effective user; any other is removed
// and a new one created exclusively (IPC_EXCL), never taken over by changing
// its owner, since its creator would keep every right to it. A squatter who
// makes the object again each time it is removed is given SYSV_MAKE_TRIES
// rounds, after which the make fails with -EEXIST. The segment functions and
// the semaphores' "make" must only run while this process holds the
// instance lock of the stream (instance_lock.h): then an object of
// streamcap's own under the key is one a capture that ended left behind.
#pragma once

#include <stddef.h>

enum { SYSV_MAKE_TRIES = 8 };

// Makes the set of nsems semaphores under key number n streamcap's (see
// above) with permission bits mode: an existing set of streamcap's own with
// nsems semaphores is kept (readers know its identifier) and brought to that
// mode and this process's group; a new one starts with every semaphore at 0.
// 0 with the identifier in *id; -EEXIST when another user's set kept coming
// back, -EPERM when another user's set may not be removed by this user, else
// -errno.
int sysv_semaphore_make(int n, int nsems, int mode, int *id);
// The same for the shared-memory segment of size bytes, which is always made
// afresh (nobody else is then attached to it).
int sysv_segment_make(int n, size_t size, int *id);

// Makes the one-semaphore set of key number n with sysv_semaphore_make() and
// ipc_mode(), sets it to 1 and stores its identifier in *id. 1, or 0 ("semget failed\n"
// or "semctl(g_semaphore_id) failed\n") with the make's result in *err when
// err is given.
int semaphore_init(int n, int *id, int *err = nullptr);

// The longest time a semaphore operation waits, in milliseconds. Nothing in
// streamcap or streamread waits for a semaphore for ever: a holder that never
// gives it back must not freeze a capture or a reader.
enum { SEMAPHORE_WAIT_MS = 500 };

// P with SEM_UNDO, waiting at most timeout_ms (0: only when free now; an
// interrupted wait goes on for the time left). 1 taken; -1 not free in time
// (no message); 0 on failure ("semaphore_p failed\n").
int semaphore_p_timed(int id, int timeout_ms);
// P and V with SEM_UNDO, so that a holder that dies gives the semaphore back.
// P waits at most SEMAPHORE_WAIT_MS; not getting it in time is a failure.
int semaphore_p(int id);
int semaphore_v(int id);

// Makes the segment of key number n afresh with sysv_segment_make(), stores
// its identifier in *id when id is not null, attaches it and fills it with
// 0xFF. Returns the address, or (void *)-1 on failure ("shmget failed\n" with
// the make's result in *err when err is given, or "shmat failed\n").
void *shm_init(int n, int *id, size_t size, int *err = nullptr);
// Detaches addr and removes the segment.
int shm_delete(int id, void *addr);
// Whether the segment id is still the one under its key: false once it has
// been removed (readers can no longer find it), also while still attached.
bool shm_is_current(int id);

// The key of key number n (ftok of STREAM_KEY_PATH), for messages.
int sysv_key(int n);
// 0 when a segment of key number n exists, else -1 (with a line on stdout).
int shm_verify(int n, size_t size);

// The permission bits of the semaphore sets: 0660, or the value of
// STREAMCAP_IPC_MODE (octal, 0660 to 0666, read and write bits only). A
// value outside that range is reported once on the standard error and the
// default is kept.
int ipc_mode(void);

#define SHM_FAILED ((void *)-1)
