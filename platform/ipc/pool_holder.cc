// A program for the link's tests that takes shared blocks and then waits to be
// killed: "pool_holder N SIZE" holds N blocks of SIZE bytes; with "lock" after
// them it also holds the pool's lock, half way through a change of the pool's
// figures, as a program killed inside ipcAlloc would. It prints "held" once it
// is there. "pool_holder serve NAME N" serves NAME instead, answers N requests
// (word 0 of the reply is word 0 of the request plus one) and ends; its status
// is 1 when the service failed (VelmoOs refused it, or the link went).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc_core_host.h"
#include "window_pool.h"

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
    long left = std::strtol(argv[3], nullptr, 10);
    while (left > 0) {
      uint32_t channel, request[IPC_MSG_WORDS], reply[IPC_MSG_WORDS] = {};
      int r = ipcResRecv(argv[2], &channel, request);
      if (r == IPC_ERR_AGAIN) continue;
      if (r != 0) return 1;
      reply[0] = request[0] + 1;
      if (ipcResSend(channel, reply) != 0) return 1;
      --left;
    }
    return 0;
  }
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
    velmolink::WindowPool pool(ipcPoolMap(), ipcVelmomemMap(), ipcVelmomemSize());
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
