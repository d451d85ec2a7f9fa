// System V semaphores and shared memory keyed from "/dev/null". Messages go to
// the standard error; the functions report with 1 (success) and 0 (failure)
// and never raise.
//
// Permissions: the objects belong to the process's effective user and group
// and carry the mode of ipc_mode(): 0660 unless STREAMCAP_IPC_MODE widens it
// for readers running as other users. The segment never gives others write
// access, whatever the setting.
#pragma once

#include <stddef.h>

// Creates (or opens) the one-semaphore set of key number n, makes it ours
// with ipc_mode() (an existing set, also one left by an older run, is
// brought to that owner and mode), sets it to 1 and stores its identifier in
// *id.
int semaphore_init(int n, int *id);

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

// Creates the segment of key number n afresh with size bytes (a segment left
// under the key is removed first, so that nobody else is attached to the new
// one), stores its identifier in *id when id is not null, attaches it and
// fills it with 0xFF. Returns the address, or (void *)-1 on failure.
void *shm_init(int n, int *id, size_t size);
// Detaches addr and removes the segment.
int shm_delete(int id, void *addr);
// 0 when a segment of key number n exists, else -1 (with a line on stdout).
int shm_verify(int n, size_t size);

// The permission bits of the semaphore sets: 0660, or the value of
// STREAMCAP_IPC_MODE (octal, 0660 to 0666, read and write bits only). A
// value outside that range is reported once on the standard error and the
// default is kept.
int ipc_mode(void);

#define SHM_FAILED ((void *)-1)
