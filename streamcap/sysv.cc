#include "sysv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "frame_index.h"

namespace {

key_t key_of(int n) { return ftok(STREAM_KEY_PATH, n); }

int sem_op(int id, short delta) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  int r;
  do {
    r = semop(id, &op, 1);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace

int semaphore_init(int n, int *id) {
  key_t key = key_of(n);
  int sid = key == -1 ? -1 : semget(key, 1, STREAM_IPC_FLAGS);
  if (sid == -1) {
    fprintf(stderr, "semget failed\n");
    return 0;
  }
  if (semctl(sid, 0, SETVAL, 1) == -1) {
    fprintf(stderr, "semctl(g_semaphore_id) failed\n");
    return 0;
  }
  *id = sid;
  return 1;
}

int semaphore_p(int id) {
  if (sem_op(id, -1) == -1) {
    fprintf(stderr, "semaphore_p failed\n");
    return 0;
  }
  return 1;
}

int semaphore_v(int id) {
  if (sem_op(id, 1) == -1) {
    fprintf(stderr, "semaphore_v failed\n");
    return 0;
  }
  return 1;
}

void *shm_init(int n, int *id, size_t size) {
  key_t key = key_of(n);
  int sid = key == -1 ? -1 : shmget(key, size, STREAM_IPC_FLAGS);
  if (sid == -1) {
    fprintf(stderr, "shmget failed\n");
    return SHM_FAILED;
  }
  if (id) *id = sid;
  void *addr = shmat(sid, nullptr, 0);
  if (addr == SHM_FAILED) {
    fprintf(stderr, "shmat failed\n");
    return SHM_FAILED;
  }
  memset(addr, 0xFF, size);
  return addr;
}

int shm_delete(int id, void *addr) {
  if (shmdt(addr) == -1) {
    fprintf(stderr, "shmdt failed\n");
    return 0;
  }
  if (shmctl(id, IPC_RMID, nullptr) == -1) {
    fprintf(stderr, "shmctl(IPC_RMID) failed\n");
    return 0;
  }
  return 1;
}

int shm_verify(int n, size_t size) {
  errno = 0;
  int sid = shmget(key_of(n), size, IPC_CREAT | IPC_EXCL);
  if (errno == EEXIST) return 0;
  if (sid != -1) shmctl(sid, IPC_RMID, nullptr);  // the probe made one: take it away again
  printf("shm_verify, errno = %d.\n", errno);
  return -1;
}
