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
#include "sysv_object.h"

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

// Whether the object's creator and owner are both this process's user.
bool wholly_ours(const struct ipc_perm &perm) { return sysv_made_and_owned_by(perm, geteuid()); }

// Removes an object found under a key; an object that went meanwhile counts
// as removed. 0, or -errno.
int remove_found(int rc) { return rc == 0 || errno == EIDRM || errno == EINVAL ? 0 : -errno; }

// An existing set of ours (one left by an older run may carry 0666 or
// another group) is brought to our group and the wanted mode; only our own
// sets are changed this way.
bool set_own_mode(int id, struct semid_ds *ds, int mode) {
  if (ds->sem_perm.gid == getegid() && (ds->sem_perm.mode & 0777) == static_cast<unsigned>(mode)) return true;
  ds->sem_perm.gid = getegid();
  ds->sem_perm.mode = static_cast<unsigned short>(mode);
  SemArg arg;
  arg.buf = ds;
  return semctl(id, 0, IPC_SET, arg) == 0;
}

int segment_mode() { return ipc_mode() & ~0002; }

// The failure line of a semaphore operation; errno is kept for the caller.
void report(const char *line) {
  int saved = errno;
  fputs(line, stderr);
  errno = saved;
}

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

int sysv_key(int n) { return static_cast<int>(key_of(n)); }

int sysv_semaphore_make(int n, int nsems, int mode, int *id) {
  key_t key = key_of(n);
  if (key == -1) return -errno;
  for (int round = 0; round < SYSV_MAKE_TRIES; ++round) {
    int sid = semget(key, nsems, IPC_CREAT | IPC_EXCL | mode);
    if (sid != -1) {
      *id = sid;
      return 0;
    }
    if (errno != EEXIST) return -errno;
    int found = semget(key, 0, 0);
    if (found == -1) {
      if (errno == ENOENT) continue;
      return -errno;
    }
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    // A set we may not even look at is not ours either.
    bool ours = semctl(found, 0, IPC_STAT, arg) == 0 && wholly_ours(ds.sem_perm) &&
                ds.sem_nsems == static_cast<unsigned long>(nsems);
    if (ours) {
      if (!set_own_mode(found, &ds, mode)) return -errno;
      *id = found;
      return 0;
    }
    int rc = remove_found(semctl(found, 0, IPC_RMID));
    if (rc != 0) return rc;
  }
  return -EEXIST;
}

int sysv_segment_make(int n, size_t size, int *id) {
  key_t key = key_of(n);
  if (key == -1) return -errno;
  for (int round = 0; round < SYSV_MAKE_TRIES; ++round) {
    int sid = shmget(key, size, IPC_CREAT | IPC_EXCL | segment_mode());
    if (sid != -1) {
      *id = sid;
      return 0;
    }
    if (errno != EEXIST) return -errno;
    // Whoever made it (a capture that ended, or somebody else), it goes:
    // nobody is attached to ours then.
    int found = shmget(key, 0, 0);
    if (found == -1) {
      if (errno == ENOENT) continue;
      return -errno;
    }
    int rc = remove_found(shmctl(found, IPC_RMID, nullptr));
    if (rc != 0) return rc;
  }
  return -EEXIST;
}

int semaphore_init(int n, int *id, int *err) {
  int sid = -1;
  int rc = sysv_semaphore_make(n, 1, ipc_mode(), &sid);
  if (err) *err = rc;
  if (rc != 0) {
    fprintf(stderr, "semget failed\n");
    return 0;
  }
  if (semctl(sid, 0, SETVAL, 1) == -1) {
    if (err) *err = -errno;
    fprintf(stderr, "semctl(g_semaphore_id) failed\n");
    return 0;
  }
  *id = sid;
  return 1;
}

int semaphore_p_timed(int id, int timeout_ms) {
  if (sem_op(id, -1, timeout_ms < 0 ? 0 : timeout_ms) == 0) return 1;
  if (errno == EAGAIN) return -1;
  report("semaphore_p failed\n");
  return 0;
}

int semaphore_p(int id) {
  if (sem_op(id, -1, SEMAPHORE_WAIT_MS) == -1) {
    report("semaphore_p failed\n");
    return 0;
  }
  return 1;
}

int semaphore_v(int id) {
  if (sem_op(id, 1, -1) == -1) {
    report("semaphore_v failed\n");
    return 0;
  }
  return 1;
}

void *shm_init(int n, int *id, size_t size, int *err) {
  int sid = -1;
  int rc = sysv_segment_make(n, size, &sid);
  if (err) *err = rc;
  if (rc != 0) {
    fprintf(stderr, "shmget failed\n");
    return SHM_FAILED;
  }
  if (id) *id = sid;
  void *addr = shmat(sid, nullptr, 0);
  if (addr == SHM_FAILED) {
    if (err) *err = -errno;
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

bool shm_is_current(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST);
}

int shm_verify(int n, size_t size) {
  errno = 0;
  int sid = shmget(key_of(n), size, IPC_CREAT | IPC_EXCL);
  if (errno == EEXIST) return 0;
  if (sid != -1) shmctl(sid, IPC_RMID, nullptr);  // the probe made one: take it away again
  printf("shm_verify, errno = %d.\n", errno);
  return -1;
}
