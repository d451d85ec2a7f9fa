// The bus daemon's access lists: which objects and methods a user or group may
// call, which object names it may register, and which it may subscribe to,
// send events under or listen for. They come from the JSON files of one
// directory (the device's /usr/share/acl.d), one entry a file:
//
//   {
//     "user": "camera",              or "group": "streamcap" (both: both must match)
//     "access": {
//       "stream.video": { "methods": [ "param" ] },
//       "stream.*":     { "methods": [ "*" ] }
//     },
//     "publish":   [ "camera.*" ],
//     "subscribe": [ "stream.video" ],
//     "send":      [ "camera.event" ],
//     "listen":    [ "stream.*" ]
//   }
//
// A name pattern is an exact name, or a prefix followed by "*" ("*" alone
// matches every name); a method "*" matches every method. An entry grants
// only what it lists; nothing is denied by an entry. Who is exempt from the
// lists (root) is the daemon's decision, not this class's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ubusd {

// A bus client as the lists see it: the names of its user and of its
// primary group.
struct Caller {
  std::string user;
  std::string group;
};

class AccessList {
 public:
  enum class Right { kPublish, kSubscribe, kSend, kListen };

  // Replaces the lists with the entries of dir's "*.json" files, read in name
  // order. A file is used only when it is a regular file owned by root or by
  // trusted_owner and writable by neither group nor others, and holds one
  // valid entry; every file passed over, and a directory that cannot be
  // read, adds a line saying why to *problems. A missing directory gives
  // empty lists and no line.
  void load(const std::string &dir, uid_t trusted_owner, std::vector<std::string> *problems);

  // Adds the entry in json (one file's text). false with *why when it is no
  // valid entry; then nothing is added.
  bool add(const std::string &json, std::string *why);

  bool may_call(const Caller &c, const std::string &object, const std::string &method) const;
  bool may(Right right, const Caller &c, const std::string &name) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Pattern {
    std::string text;  // without the trailing "*"
    bool prefix = false;
    bool matches(const std::string &name) const;
  };
  struct Access {
    Pattern object;
    std::vector<std::string> methods;
  };
  struct Entry {
    std::string user;   // empty: any user
    std::string group;  // empty: any group
    std::vector<Access> access;
    std::vector<Pattern> names[4];  // by Right
    bool applies_to(const Caller &c) const;
  };

  std::vector<Entry> entries_;
};

}  // namespace ubusd
