/*
 * Asks testkit for a new IPC namespace and prefixes its failure reason.
 */
#include "ipc_namespace.h"

#include <sched.h>

#include "testkit.h"

bool enter_ipc_namespace(std::string *why) {
  if (testkit::enterNamespaces(CLONE_NEWIPC, why)) return true;
  *why = "needs its own IPC namespace: " + *why;
  return false;
}
