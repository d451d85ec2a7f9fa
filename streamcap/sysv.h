// System V semaphores and shared memory keyed from "/dev/null". Messages go to
// the standard error; the functions report with 1 (success) and 0 (failure)
// and never raise.
#pragma once

#include <stddef.h>

// Creates (or opens) the one-semaphore set of key number n, sets it to 1 and
// stores its identifier in *id.
int semaphore_init(int n, int *id);
// P and V with SEM_UNDO, so that a holder that dies gives the semaphore back.
int semaphore_p(int id);
int semaphore_v(int id);

// Creates (or opens) the segment of key number n with size bytes, stores its
// identifier in *id when id is not null, attaches it and fills it with 0xFF.
// Returns the address, or (void *)-1 on failure.
void *shm_init(int n, int *id, size_t size);
// Detaches addr and removes the segment.
int shm_delete(int id, void *addr);
// 0 when a segment of key number n exists, else -1 (with a line on stdout).
int shm_verify(int n, size_t size);

#define SHM_FAILED ((void *)-1)
