// One streamcap per stream: the instance lock. Before it makes or removes
// any System V object of a stream, streamcap takes that stream's lock, and
// holds it for as long as the process lives. A second streamcap for the same
// stream therefore ends before it touches the first one's segment or
// semaphores, and leaves nothing behind; a capture that ended in any way
// (also SIGKILL) has given its lock back, so that what it left under the
// keys may be replaced.
//
// The lock is a set of two semaphores under STREAMCAP_LOCK_KEY (frame_index.h),
// audio 0 and video 1, mode 0600: a semaphore is 1 while a process holds it,
// with SEM_UNDO, so that the kernel gives it back when the holder ends. The
// set is made by sysv_semaphore_make()'s rule: one that is not wholly
// streamcap's user's is replaced.
#pragma once

#include <string>

// Takes the locks of the streams that word names ("audio", "video" or both),
// together or not at all. True when taken; false with the line to report in
// *why, naming the holder's process where another streamcap captures one of
// them ("another streamcap captures video here (pid 1234)").
bool instance_lock_take(const char *word, std::string *why);
