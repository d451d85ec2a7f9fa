// Tests that use the System V keys of streamcap move into an IPC namespace of
// their own, so that they never meet another test's (or a real service's)
// segments and semaphores.
#pragma once

#include <string>

// Enters a fresh IPC namespace (inside a user namespace of its own when not
// root); children started afterwards share it. False with the reason when the
// machine forbids it.
bool enter_ipc_namespace(std::string *why);

#define SKIP_WITHOUT_IPC_NAMESPACE()                                  \
  do {                                                                \
    std::string why_;                                                 \
    if (!enter_ipc_namespace(&why_)) GTEST_SKIP() << why_;            \
  } while (0)
