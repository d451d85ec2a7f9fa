// Frame directories, held by descriptor. A ring's directory lies where other
// local users may have been first (/tmp is empty at boot and world-writable),
// so its path is never acted on as a text: it is opened one component at a
// time, each relative to the descriptor of the one above, and each is
// checked before the next is looked up. The ring's own descriptor is kept
// and every frame file is created relative to it (frame_store.h).
//
// The rule for each component walked: opened without following a symbolic
// link, a directory, owned by streamcap's effective user or by root, and
// writable by nobody else. A component above the last may be writable by
// others when its sticky bit is set (as /tmp's is): nobody else can then
// remove or replace what streamcap owns in it, and what they made there
// themselves fails the owner rule. A missing component is made with mode 755
// and then opened and checked like any other, so that a directory somebody
// slipped in meanwhile is refused too.
//
// Which components are walked: for a path beneath the capture root
// (settings_capture_root()) the root's parent is the operator's and is
// opened by its text, links and all; the root itself and everything below it
// are walked. Any other path is walked from "/", which is checked as well.
#pragma once

#include <string>

#include <common/unique_fd.h>

enum frame_directory_result {
  FRAME_DIRECTORY_OPENED = 0,
  FRAME_DIRECTORY_FAILED = -1,   // a system call failed (no such parent, no permission, ...)
  FRAME_DIRECTORY_REFUSED = -2,  // a component breaks the rule above
};

// Opens the directory path under the rule above, with root as the capture
// root, making the missing components when make is set. On success *dir
// holds the directory (opened O_PATH: for use as a directory descriptor
// only). Without make, a missing component ends the walk with success and
// *dir empty: what is missing would be made by streamcap itself. On failure
// *why names the component and what is wrong with it ("/tmp/media is owned
// by another user", "/tmp/media/ryx: Permission denied"). A path that is not
// absolute or has a ".." component is refused.
frame_directory_result frame_directory_open(const char *root, const char *path, bool make, UniqueFd *dir,
                                            std::string *why);
