// A program for the link's tests that takes shared blocks and then waits to be
// killed: "pool_holder N SIZE" holds N blocks of SIZE bytes; with "lock" after
// them it also holds the pool's lock, half way through a change of the pool's
// figures, as a program killed inside ipcAlloc would. It prints "held" once it
// is there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc_core_host.h"
#include "window_pool.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  long count = std::strtol(argv[1], nullptr, 10);
  long size = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    IpcBuffer b;
    if (ipcAlloc(&b, static_cast<uint32_t>(size)) != 0) {
      std::printf("alloc %ld failed\n", i);
      return 1;
    }
  }
  if (argc > 3 && std::strcmp(argv[3], "lock") == 0) {
    velmolink::WindowPool pool(ipcVelmomemMap(), ipcVelmomemSize());
    if (pool.lock() != 0) return 1;
    velmolink::PoolHeader *h = pool.header();
    h->used = h->capacity;
    h->blocks += 5;
    h->bytesInUse += 5000;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}
