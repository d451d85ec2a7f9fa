// One inputbridge at a time: the run lock. Two bridges would read the same
// serial adapter (each taking a part of its bytes, so that frames break) and
// tell VelmoOs of one pointer twice, from two records. Before it takes any
// shared block or opens any device, inputbridge takes the lock, and holds it
// for the life of the process; the kernel lets go of it however the process
// ends (SIGKILL too), so that nothing stale keeps the next bridge out.
//
// The lock is an exclusive flock() on "inputbridge.lock" in the run
// directory: "/var/run", or $INPUTBRIDGE_RUN_DIR where tests and host demos
// point it (on the device the variable is not set). The file must be a
// regular file of the bridge's own user; it holds the holder's process id in
// decimal, for the refusal's line.
#pragma once

#include <sys/types.h>

#include <string>

#include <common/unique_fd.h>

// The lock file's path.
std::string runLockPath();

enum class RunLock { Taken, HeldElsewhere, Unusable };

// Takes the lock into *held. HeldElsewhere: another process holds it, and
// *holder is its process id as the file gives it (0 while it has not written
// it yet). Unusable: the file cannot serve as the lock, *why says why.
RunLock runLockTake(UniqueFd *held, pid_t *holder, std::string *why);
