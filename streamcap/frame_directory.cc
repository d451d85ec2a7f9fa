/*
 * Resolves a directory path one component at a time and hands back a descriptor for the last one.
 * The path is split first, then a starting descriptor is chosen: the parent of the root, or "/".
 * The loop opens each further name relative to the descriptor before it, and moves on only once
 * that component has passed the ownership and mode check. A refusal means the check or the path's
 * form failed, while a failure carries the system call's error text.
 */
#include "frame_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "settings.h"

namespace {

// With O_DIRECTORY present, a symbolic link makes the open fail; O_PATH and O_NOFOLLOW alone would
// return a descriptor for the link itself.
const int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What breaks the rule in a component just opened (or looked at without
// following it); null when nothing does.
const char *wrong_with(const struct stat &st, bool last) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
  // Mode 01777 passes above the last component but is refused as the last; 0775 is refused in both
  // places.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX))) return "writable by other users";
  return nullptr;
}

frame_directory_result failed(std::string *why, const std::string &shown, int err) {
  *why = (shown.empty() ? "/" : shown) + ": " + strerror(err);
  return FRAME_DIRECTORY_FAILED;
}

frame_directory_result refused(std::string *why, const std::string &shown, const char *wrong) {
  *why = (shown.empty() ? "/" : shown) + " is " + wrong;
  return FRAME_DIRECTORY_REFUSED;
}

}  // namespace

frame_directory_result frame_directory_open(const char *root, const char *path, bool make, UniqueFd *dir,
                                            std::string *why) {
  dir->reset();
  std::vector<std::string> parts, root_parts;
  if (!settings_path_components(path, &parts)) {
    *why = std::string(path ? path : "") + " is not an absolute path without \"..\"";
    return FRAME_DIRECTORY_REFUSED;
  }

  UniqueFd at;
  std::string shown;
  size_t first = 0;
  if (root && settings_path_beneath(root, path) && settings_path_components(root, &root_parts) &&
      !root_parts.empty()) {
    std::string parent;
    // Stops one short of the root's own name: for root "/tmp/media" the parent is "/tmp" and first
    // becomes 1, so the walk begins at "media".
    for (size_t i = 0; i + 1 < root_parts.size(); ++i) parent += "/" + root_parts[i];
    at.reset(open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid() && errno != ENOENT) return failed(why, parent, errno);
    shown = parent;
    first = root_parts.size() - 1;
  }
  // A root whose parent is missing is made with the rest, all of it walked.
  if (!at.valid()) {
    shown.clear();
    first = 0;
    at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!at.valid() || fstat(at.get(), &st) != 0) return failed(why, shown, errno);
    // For the path "/" there is nothing left to walk, so "/" itself counts as the last component.
    if (const char *wrong = wrong_with(st, parts.empty())) return refused(why, shown, wrong);
  }

  for (size_t i = first; i < parts.size(); ++i) {
    const char *name = parts[i].c_str();
    const bool last = i + 1 == parts.size();
    shown += "/" + parts[i];
    UniqueFd next(openat(at.get(), name, kWalkFlags));
    if (!next.valid() && errno == ENOENT) {
      if (!make) return FRAME_DIRECTORY_OPENED;
      // EEXIST: somebody made it meanwhile; it is opened and checked as any.
      if (mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST) return failed(why, shown, errno);
      next.reset(openat(at.get(), name, kWalkFlags));
    }
    struct stat st;
    if (!next.valid()) {
      // Saved because the fstatat below may overwrite errno.
      int err = errno;
      // A link or something else where a directory should be: say which.
      if ((err == ELOOP || err == ENOTDIR) && fstatat(at.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (const char *wrong = wrong_with(st, last)) return refused(why, shown, wrong);
      return failed(why, shown, err);
    }
    if (fstat(next.get(), &st) != 0) return failed(why, shown, errno);
    if (const char *wrong = wrong_with(st, last)) return refused(why, shown, wrong);
    at = std::move(next);
  }
  *dir = std::move(at);
  return FRAME_DIRECTORY_OPENED;
}
