// Private namespaces for test and demo processes, with or without root. Root
// makes the namespaces asked for directly. Any other user first makes a user
// namespace in which it is root (its own user and group mapped to 0), and the
// others inside it: a private IPC namespace for System V keys, a private mount
// namespace for a /dev of fake devices, without privilege on the machine.
#pragma once

#include <string>

// Moves the calling process into fresh namespaces of the kinds in flags
// (CLONE_NEWIPC, CLONE_NEWNS, ...); a new mount namespace has every mount
// private, so that nothing mounted in it shows outside. When a user namespace
// is needed the process must be single-threaded. False with the reason in
// *why: for a user refused a user namespace, the machine setting that forbids
// it where one does.
bool enterPrivateNamespaces(int flags, std::string *why);

// The setting under procSys (normally "/proc/sys") that forbids unprivileged
// user namespaces here, as a sentence; empty when none of them does.
std::string userNamespaceRefusal(const std::string &procSys = "/proc/sys");
