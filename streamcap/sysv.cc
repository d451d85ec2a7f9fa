#include "sysv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "frame_index.h"
#include "streamcap_context.h"

namespace {

const int kDefaultMode = 0660;

key_t key_of(int n) { return ftok(STREAM_KEY_PATH, n); }

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One operation on semaphore 0 of the set. timeout_ms < 0: no bound (V never
// waits). Returns 0, or -1 with errno (EAGAIN: not free in time).
int sem_op(int id, short delta, int timeout_ms) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  if (timeout_ms < 0) {
    int r;
    do {
      r = semop(id, &op, 1);
    } while (r == -1 && errno == EINTR);
    return r;
  }
  if (timeout_ms == 0) op.sem_flg |= IPC_NOWAIT;
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left < 0) left = 0;
    struct timespec ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    int r = semtimedop(id, &op, 1, timeout_ms == 0 ? nullptr : &ts);
    if (r == 0 || errno != EINTR) return r;
  }
}

// Brings a set that existed before this run (an older one may carry 0666, or
// another owner) to our user and group and the wanted mode.
bool make_sem_ours(int id, int mode) {
  struct semid_ds ds;
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) == -1) return false;
  if (ds.sem_perm.uid == geteuid() && ds.sem_perm.gid == getegid() &&
      (ds.sem_perm.mode & 0777) == static_cast<unsigned>(mode))
    return true;
  ds.sem_perm.uid = geteuid();
  ds.sem_perm.gid = getegid();
  ds.sem_perm.mode = static_cast<unsigned short>(mode);
  return semctl(id, 0, IPC_SET, arg) == 0;
}

int segment_mode() { return ipc_mode() & ~0002; }

int parse_mode(const char *text) {
  if (!text) return kDefaultMode;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 8);
  if (errno == 0 && end != text && *end == '\0' && (v & 0660) == 0660 && (v & ~0666L) == 0) return static_cast<int>(v);
  fprintf(stderr, "STREAMCAP_IPC_MODE=%s ignored: an octal mode from 0660 to 0666 is expected\n", text);
  return kDefaultMode;
}

}  // namespace

int ipc_mode(void) {
  StreamcapContext &ctx = streamcap_ctx();
  std::call_once(ctx.ipc_mode_once, [] { streamcap_ctx().ipc_mode = parse_mode(getenv("STREAMCAP_IPC_MODE")); });
  return ctx.ipc_mode;
}

int semaphore_init(int n, int *id) {
  key_t key = key_of(n);
  int sid = key == -1 ? -1 : semget(key, 1, IPC_CREAT | ipc_mode());
  if (sid == -1) {
    fprintf(stderr, "semget failed\n");
    return 0;
  }
  if (!make_sem_ours(sid, ipc_mode()) || semctl(sid, 0, SETVAL, 1) == -1) {
    fprintf(stderr, "semctl(g_semaphore_id) failed\n");
    return 0;
  }
  *id = sid;
  return 1;
}

int semaphore_p_timed(int id, int timeout_ms) {
  if (sem_op(id, -1, timeout_ms < 0 ? 0 : timeout_ms) == 0) return 1;
  if (errno == EAGAIN) return -1;
  fprintf(stderr, "semaphore_p failed\n");
  return 0;
}

int semaphore_p(int id) {
  if (sem_op(id, -1, SEMAPHORE_WAIT_MS) == -1) {
    fprintf(stderr, "semaphore_p failed\n");
    return 0;
  }
  return 1;
}

int semaphore_v(int id) {
  if (sem_op(id, 1, -1) == -1) {
    fprintf(stderr, "semaphore_v failed\n");
    return 0;
  }
  return 1;
}

void *shm_init(int n, int *id, size_t size) {
  key_t key = key_of(n);
  int sid = -1;
  // A segment left under the key (a capture that was killed, or one that
  // someone else made) may have other processes attached or other owners:
  // it goes, and ours is made exclusively.
  for (int attempt = 0; key != -1 && sid == -1 && attempt < 3; ++attempt) {
    sid = shmget(key, size, IPC_CREAT | IPC_EXCL | segment_mode());
    if (sid != -1 || errno != EEXIST) break;
    int old = shmget(key, 0, 0);
    if (old != -1 && shmctl(old, IPC_RMID, nullptr) == -1) break;
  }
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
