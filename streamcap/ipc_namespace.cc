#include "ipc_namespace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

bool enter_ipc_namespace(std::string *why) {
  if (unshare(CLONE_NEWIPC) == 0) return true;
  *why = std::string("needs its own IPC namespace (root): unshare(CLONE_NEWIPC): ") + strerror(errno);
  return false;
}
