/*
 * Decides what a bus client may do from entries parsed out of JSON files. load opens a directory,
 * checks each candidate file through its open descriptor and passes the text to add, which builds
 * a complete entry before storing it. may_call and may then search the stored entries and grant as
 * soon as one that applies to the caller matches. Entries can only add rights, so their order does
 * not change an answer, and with no entries everything is refused.
 */
#include "access_list.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/unique_fd.h"

namespace ubusd {
namespace {

// Larger files are refused rather than read: an access list is a few lines.
constexpr off_t kMaxFileBytes = 1024 * 1024;

// Indexed like Entry::names and in the order of AccessList::Right; a change to one has to be made
// in the others, or a list would grant a different right.
const char *const kRightKeys[] = {"publish", "subscribe", "send", "listen"};

// Drops the reference held on the parsed root. The values looked up inside it are borrowed and go
// away with it, so they are not released on their own.
struct JsonFree {
  void operator()(json_object *o) const { json_object_put(o); }
};

struct DirClose {
  void operator()(DIR *d) const { closedir(d); }
};

bool ends_with(const std::string &s, const char *suffix) {
  // The length test guards the subtraction: for "a" and ".json", 1 - 5 would wrap around and
  // compare would throw.
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The file's text, read through the descriptor that was checked.
bool read_all(int fd, off_t size, std::string *out) {
  out->resize(size_t(size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, &(*out)[got], out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes means the file shrank after it was measured, which counts as a
    // failure instead of giving a shortened text.
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// The strings of a JSON array; false when value is no array of strings.
bool strings_of(json_object *value, std::vector<std::string> *out) {
  if (!json_object_is_type(value, json_type_array)) return false;
  size_t n = json_object_array_length(value);
  for (size_t i = 0; i < n; ++i) {
    json_object *item = json_object_array_get_idx(value, i);
    if (!json_object_is_type(item, json_type_string)) return false;
    out->push_back(json_object_get_string(item));
  }
  return true;
}

}  // namespace

bool AccessList::Pattern::matches(const std::string &name) const {
  if (!prefix) return name == text;
  // A name shorter than the prefix does not match: "cam" against "cam." compares unequal. An empty
  // prefix, from "*" alone, matches every name.
  return name.compare(0, text.size(), text) == 0;
}

bool AccessList::Entry::applies_to(const Caller &c) const {
  return (user.empty() || user == c.user) && (group.empty() || group == c.group);
}

bool AccessList::add(const std::string &json, std::string *why) {
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    *why = "out of memory";
    return false;
  }
  std::unique_ptr<json_object, JsonFree> root(json_tokener_parse_ex(tok, json.data(), int(json.size())));
  json_tokener_error err = json_tokener_get_error(tok);
  // Where the first JSON value ended, fetched before the tokener is freed.
  size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  // json-c represents a JSON null as a null pointer, so a missing root has to be refused even when
  // the parser reports success.
  if (!root || err != json_tokener_success) {
    *why = std::string("not valid JSON (") + json_tokener_error_desc(err == json_tokener_success ? json_tokener_continue : err) + ")";
    return false;
  }
  // Only white space may follow. In {"user": "camera"} {"user": "other"} the first object ends at
  // offset 18, and the brace at 19 causes the refusal.
  if (json.find_first_not_of(" \t\r\n", end) != std::string::npos) {
    *why = "not valid JSON (text after the object)";
    return false;
  }
  if (!json_object_is_type(root.get(), json_type_object)) {
    *why = "not a JSON object";
    return false;
  }

  // Filled locally and moved into entries_ at the very end, so each early return leaves the stored
  // entries as they were.
  Entry entry;
  json_object *value = nullptr;
  for (auto [key, field] : {std::pair<const char *, std::string *>{"user", &entry.user}, {"group", &entry.group}}) {
    if (!json_object_object_get_ex(root.get(), key, &value)) continue;
    // An empty name is refused because applies_to reads an empty user or group as "any".
    if (!json_object_is_type(value, json_type_string) || !*json_object_get_string(value)) {
      *why = std::string("\"") + key + "\" is not a name";
      return false;
    }
    *field = json_object_get_string(value);
  }
  // Without this an entry naming nobody would apply to every caller.
  if (entry.user.empty() && entry.group.empty()) {
    *why = "names neither a \"user\" nor a \"group\"";
    return false;
  }

  // "stream.*" becomes the prefix "stream.", "*" the empty prefix, and "cam" stays an exact name.
  auto pattern = [](const std::string &text) {
    Pattern p;
    p.prefix = !text.empty() && text.back() == '*';
    p.text = p.prefix ? text.substr(0, text.size() - 1) : text;
    return p;
  };
  if (json_object_object_get_ex(root.get(), "access", &value)) {
    if (!json_object_is_type(value, json_type_object)) {
      *why = "\"access\" is not an object";
      return false;
    }
    json_object_object_foreach(value, object, rule) {
      Access access;
      access.object = pattern(object);
      json_object *methods = nullptr;
      if (!json_object_is_type(rule, json_type_object) || !json_object_object_get_ex(rule, "methods", &methods) ||
          !strings_of(methods, &access.methods)) {
        *why = std::string("\"access\" of \"") + object + "\" has no \"methods\" list of names";
        return false;
      }
      entry.access.push_back(std::move(access));
    }
  }
  // A key that is absent leaves its list empty, which grants nothing for that right.
  for (size_t r = 0; r < 4; ++r) {
    if (!json_object_object_get_ex(root.get(), kRightKeys[r], &value)) continue;
    std::vector<std::string> names;
    if (!strings_of(value, &names)) {
      *why = std::string("\"") + kRightKeys[r] + "\" is not a list of names";
      return false;
    }
    for (const std::string &n : names) entry.names[r].push_back(pattern(n));
  }
  entries_.push_back(std::move(entry));
  return true;
}

void AccessList::load(const std::string &dir, uid_t trusted_owner, std::vector<std::string> *problems) {
  // Cleared before anything is opened, so a directory that cannot be read leaves no earlier grants
  // in force.
  entries_.clear();
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, DirClose> d(dfd.valid() ? fdopendir(dfd.get()) : nullptr);
  if (!d) {
    if (errno != ENOENT) problems->push_back("cannot read " + dir + ": " + strerror(errno));
    return;
  }
  dfd.release();  // the stream owns it now
  std::vector<std::string> names;
  while (dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name[0] != '.' && ends_with(name, ".json")) names.push_back(name);
  }
  // readdir gives no fixed order; sorting makes the order of entries and of problem lines
  // repeatable.
  std::sort(names.begin(), names.end());

  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    // Opened without following a link and without waiting on a FIFO; what is
    // checked is the file that is then read.
    UniqueFd fd(openat(dirfd(d.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The tests below form one chain, so st is read only after fstat has filled it and the text
    // only after owner, mode and size have passed.
    struct stat st;
    std::string why;
    if (!fd.valid()) {
      why = strerror(errno);
    } else if (fstat(fd.get(), &st) != 0) {
      why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != trusted_owner) {
      why = "owned by uid " + std::to_string(st.st_uid) + ", not root";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      why = "writable by group or others";
    } else if (st.st_size > kMaxFileBytes) {
      why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
      std::string text;
      if (!read_all(fd.get(), st.st_size, &text)) {
        why = "cannot be read";
      } else if (add(text, &why)) {
        // An accepted file skips the problem line that all the other branches reach.
        continue;
      }
    }
    problems->push_back("ignoring " + path + ": " + why);
  }
}

bool AccessList::may_call(const Caller &c, const std::string &object, const std::string &method) const {
  for (const Entry &e : entries_) {
    if (!e.applies_to(c)) continue;
    for (const Access &a : e.access) {
      if (!a.object.matches(object)) continue;
      // Methods are compared whole, with "*" as the one special word; unlike object names, "par*"
      // is no prefix here.
      for (const std::string &m : a.methods)
        if (m == "*" || m == method) return true;
    }
  }
  return false;
}

bool AccessList::may(Right right, const Caller &c, const std::string &name) const {
  // An entry that applies but does not list the name does not end the search, so rights from a
  // user entry and a group entry add up.
  for (const Entry &e : entries_) {
    if (!e.applies_to(c)) continue;
    for (const Pattern &p : e.names[size_t(right)])
      if (p.matches(name)) return true;
  }
  return false;
}

}  // namespace ubusd
