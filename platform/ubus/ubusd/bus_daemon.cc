#include "bus_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access_list.h"
#include "common/unique_fd.h"
#include "ubus_wire.h"

namespace ubusd {
namespace {

using ubus_wire::Frame;
using ubus_wire::FrameReader;
using ubus_wire::ReadResult;

// Per-client limits. A client past one of them is disconnected; the others
// go on. Pending bytes are those of a message half received and of messages
// queued for a client that does not read them fast enough.
constexpr size_t kPendingPerClient = 4 * size_t(UBUS_MAX_MSGLEN);
constexpr size_t kObjectsPerClient = 1024;
// Bytes of object paths and method signatures one client's objects hold.
constexpr size_t kRegisteredPerClient = size_t(UBUS_MAX_MSGLEN);
// Each client's first kFreePending bytes are its own; beyond that all clients
// draw on one shared budget, so that many clients each holding a large half
// sent message cannot together take the memory a single one may use.
constexpr size_t kFreePending = 128 * 1024;
constexpr size_t kSharedPending = 32 * 1024 * 1024;
// Descriptors kept free beyond those open at start, for what the daemon opens
// itself: the user database at each accept, the access lists on a reload.
constexpr size_t kSpareDescriptors = 8;
// Reads of the client a message was just written to before the loop waits
// again (see follow_writes); bounded so that other clients and the loop's
// timers and signals wait little.
constexpr int kFollowedReads = 32;
// How far following a client may run ahead on its record, and how often one
// whose record fell below zero is tried again.
constexpr int kFollowCredit = 4;
constexpr unsigned kFollowProbe = 16;

struct Client;

// The loop hands back the uloop_fd; the client is found through it.
struct ClientFd {
  uloop_fd u;  // first member
  Client *client;
};

// What the connections of one user hold together.
struct UserLoad {
  size_t connections = 0;  // not being dropped
  size_t charged = 0;      // of the shared pending budget
  bool refused = false;    // a refusal was logged since it last was below its limit
};

struct Client {
  uint32_t id = 0;
  UniqueFd sock;  // closed as soon as the client is dropped
  ClientFd watch = {};
  FrameReader reader{false};
  Caller caller;            // its user's and primary group's names
  bool privileged = false;  // root or the daemon's own user: not held to the access lists
  UserLoad *load = nullptr;
  // Messages for the client not yet written, from out_sent on. They are
  // written once the message being handled is done, so that a reply and its
  // status leave in one write.
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  bool dirty = false;           // out holds bytes and the client is in the dirty list
  bool watching_write = false;  // the loop watches the socket for room
  size_t charged = 0;           // its share of the shared pending budget
  uint64_t active = 0;          // when its pending bytes last moved (Bus::tick_)
  int follow_credit = 0;        // the recent record of reads right after a write (follow_writes)
  unsigned follow_skipped = 0;
  size_t objects = 0;
  size_t registered = 0;  // bytes of its objects' paths and signatures
  bool closing = false;
};

struct ObjectType {
  uint32_t id = 0;
  std::vector<uint8_t> signature;  // the SIGNATURE attribute as registered
  int users = 0;
};

struct Object {
  uint32_t id = 0;
  std::string path;  // empty: anonymous
  ObjectType *type = nullptr;
  Client *owner = nullptr;
  size_t cost = 0;  // bytes counted against the owner's registered limit
};

std::string user_name(uid_t uid) {
  char buf[1024];
  passwd pw, *res = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof(buf), &res) == 0 && res) return pw.pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  char buf[1024];
  group gr, *res = nullptr;
  if (getgrgid_r(gid, &gr, buf, sizeof(buf), &res) == 0 && res) return gr.gr_name;
  return std::to_string(gid);
}

size_t open_descriptors() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return 16;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own
}

// How many client connections the descriptor limit leaves room for.
size_t client_capacity() {
  rlimit rl = {};
  size_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? size_t(rl.rlim_cur) : SIZE_MAX / 2;
  size_t kept = open_descriptors() + kSpareDescriptors;
  return limit > kept ? limit - kept : 1;
}

}  // namespace

class Bus {
 public:
  Bus(int listen_fd, const Options &opts)
      : opts_(opts), own_uid_(geteuid()), capacity_(client_capacity()), rng_(std::random_device{}()) {
    listen_.fd = listen_fd;
    listen_.cb = &Bus::on_accept;
    reap_.cb = &Bus::on_reap;
    resume_.cb = &Bus::on_resume;
    load_access_lists();
  }

  ~Bus() {
    uloop_fd_delete(&listen_);
    uloop_timeout_cancel(&reap_);
    uloop_timeout_cancel(&resume_);
    for (auto &entry : clients_) uloop_fd_delete(&entry.second->watch.u);
    blob_buf_free(&buf_);
  }

  bool start() { return uloop_fd_add(&listen_, ULOOP_READ) == 0; }
  size_t clients() const { return clients_.size(); }

  // Reads the access lists; each file passed over is named with its reason.
  // Returns the number of entries.
  size_t load_access_lists() {
    std::vector<std::string> problems;
    acl_.load(opts_.acl_dir, own_uid_, &problems);
    for (const std::string &p : problems) fprintf(stderr, "ubusd: access lists: %s\n", p.c_str());
    return acl_.size();
  }

  static Bus *instance;

 private:
  static void on_accept(uloop_fd *u, unsigned int) {
    instance->accept_clients(u->fd);
    instance->flush_dirty();
    instance->written_ = nullptr;
  }
  static void on_client(uloop_fd *u, unsigned int events) {
    Client *c = reinterpret_cast<ClientFd *>(u)->client;
    instance->serve_client(*c, events, u->eof || u->error);
  }
  static void on_reap(uloop_timeout *) { instance->reap(); }
  static void on_resume(uloop_timeout *) { uloop_fd_add(&instance->listen_, ULOOP_READ); }

  // A random id at or above the system objects' range that is no key of taken.
  template <class Map>
  uint32_t new_id(const Map &taken) {
    for (;;) {
      uint32_t id = rng_();
      if (id >= UBUS_SYSTEM_OBJECT_MAX && !taken.count(id)) return id;
    }
  }

  void accept_clients(int listen_fd) {
    for (;;) {
      UniqueFd fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        // Out of descriptors: the pending connection keeps the socket
        // readable, so stop watching it for a moment instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          uloop_fd_delete(&listen_);
          uloop_timeout_set(&resume_, 100);
        }
        return;
      }
      ucred cred = {};
      socklen_t len = sizeof(cred);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !admit(cred.uid)) continue;
      auto client = std::make_unique<Client>();
      client->id = new_id(clients_);
      client->sock = std::move(fd);
      client->watch.u.fd = client->sock.get();
      client->watch.u.cb = &Bus::on_client;
      client->watch.client = client.get();
      client->caller = {user_name(cred.uid), group_name(cred.gid)};
      client->privileged = cred.uid == 0 || cred.uid == own_uid_;
      if (uloop_fd_add(&client->watch.u, ULOOP_READ) != 0) continue;
      Client &c = *client;
      c.load = &users_[cred.uid];
      c.load->connections++;
      live_++;
      clients_[c.id] = std::move(client);
      account(c);
      blob_buf_init(&buf_, 0);
      send(c, UBUS_MSG_HELLO, 0, c.id, buf_.head);
    }
  }

  // Whether a new connection of uid is served: its user holds fewer than its
  // limit, and a descriptor is free for it, or is made free by cutting off
  // the least active connection of the user that holds the most, when that
  // user would still hold more than uid's.
  bool admit(uid_t uid) {
    auto found = users_.find(uid);
    size_t held = found == users_.end() ? 0 : found->second.connections;
    if (held >= opts_.per_user) {
      if (!found->second.refused)
        fprintf(stderr, "ubusd: user %s holds %zu connections, its limit: refusing more\n", user_name(uid).c_str(), held);
      found->second.refused = true;
      return false;
    }
    if (live_ < capacity_) return true;
    const UserLoad *heaviest = nullptr;
    for (const auto &u : users_)
      if (!heaviest || u.second.connections > heaviest->connections) heaviest = &u.second;
    Client *victim = nullptr;
    if (heaviest && heaviest->connections > held + 1) {
      for (const auto &entry : clients_) {
        Client *x = entry.second.get();
        if (!x->closing && x->load == heaviest && (!victim || x->active < victim->active)) victim = x;
      }
    }
    // Said once each while all are taken: the lines are the clients' doing.
    if (!victim) {
      if (!(full_said_ & kSaidRefusal))
        fprintf(stderr, "ubusd: all %zu connections taken: refusing one of user %s\n", capacity_, user_name(uid).c_str());
      full_said_ |= kSaidRefusal;
      return false;
    }
    if (!(full_said_ & kSaidCut))
      fprintf(stderr, "ubusd: client %08x of user %s disconnected: all %zu connections taken and its user holds the most\n",
              victim->id, victim->caller.user.c_str(), capacity_);
    full_said_ |= kSaidCut;
    drop(*victim);
    return true;
  }

  void serve_client(Client &c, unsigned int events, bool hung_up) {
    written_ = nullptr;
    if (hung_up) {
      // What a client sent before it hung up is still served (an owner's
      // last reply reaches its caller); writing to it can only fail.
      read_client(c, true);
    } else {
      if (events & ULOOP_WRITE) flush(c);
      if (events & ULOOP_READ) read_client(c, false);
    }
    flush_dirty();
    follow_writes();
  }

  // A client woken by a message often answers at once, and may have done so
  // by the time the daemon runs again (on one CPU, when the scheduler ran it
  // first): reading it now saves the epoll_wait that would only report it
  // readable. A read that finds nothing costs one call instead, so a client
  // is followed only while that has lately paid more often than not, and
  // tried again every kFollowProbe-th time once it has not.
  void follow_writes() {
    for (int i = 0; i < kFollowedReads && written_ && !uloop_cancelled; ++i) {
      Client &next = *written_;
      written_ = nullptr;
      if (next.closing) return;
      if (next.follow_credit < 0 && ++next.follow_skipped % kFollowProbe != 0) return;
      if (!read_client(next, false)) {
        next.follow_credit = std::max(next.follow_credit - 1, -1);
        return;
      }
      next.follow_credit = std::min(next.follow_credit + 1, kFollowCredit);
      flush_dirty();
    }
  }

  // Handles the messages c has sent; returns whether there was one. After a
  // hang-up the loop no longer watches c's socket and nothing more will
  // arrive: it is read on here until its end shows, and c dropped then.
  // Otherwise reading stops once the socket holds nothing more.
  bool read_client(Client &c, bool hung_up) {
    bool handled = false;
    c.reader.readable();
    while (!c.closing) {
      if (hung_up) c.reader.readable();
      Frame frame;
      uint64_t before = c.reader.received();
      ReadResult r = c.reader.next(c.sock.get(), frame);
      bool progress = c.reader.received() != before;
      if (progress) c.active = ++tick_;
      if (r != ReadResult::kFrame && (r != ReadResult::kAgain || (hung_up && !progress))) {
        // Closed, failed, a header we cannot follow, or a hung-up socket
        // that gives nothing more: the stream is over.
        drop(c);
        break;
      }
      if (!account(c)) break;
      if (r == ReadResult::kAgain) {
        if (hung_up) continue;
        break;
      }
      handle(c, frame);
      handled = true;
    }
    return handled;
  }

  // Marks a client for removal and closes its socket; the record itself goes
  // from the loop, so that no caller is left holding a freed client. What it
  // had pending is given back at once.
  void drop(Client &c) {
    if (c.closing) return;
    c.closing = true;
    uloop_fd_delete(&c.watch.u);
    c.sock.reset();
    std::vector<uint8_t>().swap(c.out);
    c.out_sent = 0;
    c.reader = FrameReader(false);
    account(c);
    live_--;
    if (--c.load->connections < opts_.per_user) c.load->refused = false;
    if (live_ + 1 < capacity_) full_said_ = 0;
    uloop_timeout_set(&reap_, 0);
  }

  void drop_over_limit(Client &c, const char *what, size_t limit) {
    if (c.closing) return;
    fprintf(stderr, "ubusd: client %08x %s %zu, disconnected\n", c.id, what, limit);
    drop(c);
  }

  // Re-counts what c holds in half-received and queued messages against its
  // own limit and the shared budget. A client past its own limit is dropped;
  // past the shared budget, clients of the user who holds the most of it
  // are, the one whose pending bytes have waited longest first. Returns false
  // when c is (now) closing.
  bool account(Client &c) {
    size_t pending = c.reader.held() + c.out.capacity();
    size_t charge = pending > kFreePending ? pending - kFreePending : 0;
    if (charge > 0 && c.charged == 0) c.active = ++tick_;
    shared_pending_ = shared_pending_ - c.charged + charge;
    c.load->charged = c.load->charged - c.charged + charge;
    c.charged = charge;
    if (c.closing) return false;
    if (pending > kPendingPerClient) {
      drop_over_limit(c, "holds more pending bytes than its limit of", kPendingPerClient);
      return false;
    }
    while (shared_pending_ > kSharedPending) {
      const UserLoad *heaviest = nullptr;
      for (const auto &u : users_)
        if (!heaviest || u.second.charged > heaviest->charged) heaviest = &u.second;
      Client *victim = nullptr;
      for (const auto &entry : clients_) {
        Client *x = entry.second.get();
        if (!x->closing && x->charged > 0 && x->load == heaviest && (!victim || x->active < victim->active)) victim = x;
      }
      if (!victim) break;
      drop_over_limit(*victim, "has waited longest of its user's, who holds the most, when the clients' pending bytes went past their shared limit of", kSharedPending);
    }
    return !c.closing;
  }

  void reap() {
    written_ = nullptr;
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [](Client *c) { return c->closing; }), dirty_.end());
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!it->second->closing) {
        ++it;
        continue;
      }
      Client *c = it->second.get();
      for (auto obj = objects_.begin(); obj != objects_.end();) {
        if (obj->second->owner == c) {
          obj = remove_object(obj);
        } else {
          ++obj;
        }
      }
      it = clients_.erase(it);
    }
    for (auto it = users_.begin(); it != users_.end();) {
      if (it->second.connections == 0 && it->second.charged == 0) {
        it = users_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::map<uint32_t, std::unique_ptr<Object>>::iterator remove_object(
      std::map<uint32_t, std::unique_ptr<Object>>::iterator it, bool *type_gone = nullptr) {
    Object *obj = it->second.get();
    obj->owner->objects--;
    obj->owner->registered -= obj->cost;
    if (!obj->path.empty()) paths_.erase(obj->path);
    if (obj->type && --obj->type->users == 0) {
      types_.erase(obj->type->id);
      if (type_gone) *type_gone = true;
    }
    return objects_.erase(it);
  }

  // Queues a message for c; it is written by flush_dirty() once the
  // message being handled is done.
  void send(Client &c, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root) {
    if (c.closing) return;
    ubus_wire::encode_into(c.out, type, seq, peer, root);
    if (!c.dirty) {
      c.dirty = true;
      dirty_.push_back(&c);
    }
    account(c);
  }

  void flush_dirty() {
    // flush() may drop a client but adds none to the list.
    for (Client *c : dirty_) {
      c->dirty = false;
      flush(*c);
    }
    dirty_.clear();
  }

  void flush(Client &c) {
    while (!c.closing && c.out_sent < c.out.size()) {
      ssize_t n = ::send(c.sock.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_sent += size_t(n);
        c.active = ++tick_;
        written_ = &c;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      drop(c);
    }
    if (c.closing) return;
    if (c.out_sent == c.out.size()) {
      c.out.clear();
      c.out_sent = 0;
      if (c.out.capacity() > kFreePending) std::vector<uint8_t>().swap(c.out);
      if (c.watching_write) {
        c.watching_write = false;
        uloop_fd_add(&c.watch.u, ULOOP_READ);
      }
    } else {
      if (c.out_sent >= kFreePending) {
        c.out.erase(c.out.begin(), c.out.begin() + long(c.out_sent));
        c.out_sent = 0;
      }
      if (!c.watching_write) {
        c.watching_write = true;
        uloop_fd_add(&c.watch.u, ULOOP_READ | ULOOP_WRITE);
      }
    }
    account(c);
  }

  void status(Client &c, const Frame &req, int code) {
    blob_buf_init(&buf_, 0);
    blob_put_int32(&buf_, UBUS_ATTR_STATUS, uint32_t(code));
    send(c, UBUS_MSG_STATUS, req.seq, req.peer, buf_.head);
  }

  void handle(Client &c, Frame &f) {
    blob_attr *tb[UBUS_ATTR_MAX];
    ubus_wire::parse_attrs(f.root(), tb);
    switch (f.type) {
      case UBUS_MSG_PING:
        send(c, UBUS_MSG_DATA, f.seq, f.peer, f.root());
        status(c, f, UBUS_STATUS_OK);
        break;
      case UBUS_MSG_LOOKUP: status(c, f, lookup(c, f, tb)); break;
      case UBUS_MSG_ADD_OBJECT: status(c, f, add_object(c, f, tb)); break;
      case UBUS_MSG_REMOVE_OBJECT: status(c, f, remove_object_request(c, f, tb)); break;
      case UBUS_MSG_INVOKE: {
        int code = invoke(c, f, tb);
        if (code != UBUS_STATUS_OK) status(c, f, code);
        break;
      }
      case UBUS_MSG_STATUS:
      case UBUS_MSG_DATA: relay(c, f, tb); break;
      case UBUS_MSG_SUBSCRIBE:
      case UBUS_MSG_UNSUBSCRIBE:
      case UBUS_MSG_NOTIFY: status(c, f, UBUS_STATUS_NOT_SUPPORTED); break;
      default: status(c, f, UBUS_STATUS_INVALID_COMMAND); break;
    }
  }

  void send_object_data(Client &c, const Frame &f, const Object &obj) {
    blob_buf_init(&buf_, 0);
    blob_put_string(&buf_, UBUS_ATTR_OBJPATH, obj.path.c_str());
    blob_put_int32(&buf_, UBUS_ATTR_OBJID, obj.id);
    blob_put_int32(&buf_, UBUS_ATTR_OBJTYPE, obj.type->id);
    const auto *sig = reinterpret_cast<const blob_attr *>(obj.type->signature.data());
    blob_put(&buf_, UBUS_ATTR_SIGNATURE, blob_data(sig), unsigned(blob_len(sig)));
    send(c, UBUS_MSG_DATA, f.seq, f.peer, buf_.head);
  }

  int lookup(Client &c, const Frame &f, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJPATH]) {
      for (auto &entry : paths_)
        if (entry.second->type) send_object_data(c, f, *entry.second);
      return UBUS_STATUS_OK;
    }
    std::string path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
    if (path.empty()) return UBUS_STATUS_INVALID_ARGUMENT;
    if (path.back() != '*') {
      auto it = paths_.find(path);
      if (it == paths_.end() || !it->second->type) return UBUS_STATUS_NOT_FOUND;
      send_object_data(c, f, *it->second);
      return UBUS_STATUS_OK;
    }
    path.pop_back();
    bool found = false;
    for (auto it = paths_.lower_bound(path); it != paths_.end() && it->first.compare(0, path.size(), path) == 0;
         ++it) {
      if (!it->second->type) continue;
      send_object_data(c, f, *it->second);
      found = true;
    }
    return found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
  }

  int add_object(Client &c, const Frame &f, blob_attr **tb) {
    std::string path;
    if (tb[UBUS_ATTR_OBJPATH]) {
      path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
      // Anonymous objects (a subscriber's, an event listener's) need no entry.
      if (!path.empty() && !c.privileged && !acl_.may(AccessList::Right::kPublish, c.caller, path))
        return UBUS_STATUS_PERMISSION_DENIED;
      if (path.empty() || paths_.count(path)) return UBUS_STATUS_INVALID_ARGUMENT;
    }
    ObjectType *type = nullptr;
    blob_attr *sig = nullptr;
    if (tb[UBUS_ATTR_OBJTYPE]) {
      auto it = types_.find(blob_get_u32(tb[UBUS_ATTR_OBJTYPE]));
      if (it == types_.end()) return UBUS_STATUS_INVALID_ARGUMENT;
      type = it->second.get();
    } else if (tb[UBUS_ATTR_SIGNATURE]) {
      sig = tb[UBUS_ATTR_SIGNATURE];
      if (!ubus_wire::valid_signature(sig)) return UBUS_STATUS_INVALID_ARGUMENT;
    } else if (!path.empty()) {
      return UBUS_STATUS_INVALID_ARGUMENT;
    }
    // Every object counts its type's signature, shared or not, so that
    // objects reusing a large type cannot hold it beyond the limit.
    size_t cost = path.size() + (type ? type->signature.size() : sig ? blob_pad_len(sig) : 0);
    if (c.objects >= kObjectsPerClient) {
      drop_over_limit(c, "registers more objects than its limit of", kObjectsPerClient);
      return UBUS_STATUS_NO_MEMORY;
    }
    if (c.registered + cost > kRegisteredPerClient) {
      drop_over_limit(c, "registers more bytes of objects than its limit of", kRegisteredPerClient);
      return UBUS_STATUS_NO_MEMORY;
    }
    bool new_type = false;
    if (sig) {
      auto created = std::make_unique<ObjectType>();
      created->id = new_id(types_);
      const auto *bytes = reinterpret_cast<const uint8_t *>(sig);
      created->signature.assign(bytes, bytes + blob_pad_len(sig));
      type = created.get();
      types_[created->id] = std::move(created);
      new_type = true;
    }
    auto obj = std::make_unique<Object>();
    obj->id = new_id(objects_);
    obj->path = path;
    obj->type = type;
    obj->owner = &c;
    obj->cost = cost;
    c.objects++;
    c.registered += cost;
    if (type) type->users++;
    if (!path.empty()) paths_[path] = obj.get();
    uint32_t id = obj->id;
    objects_[id] = std::move(obj);

    blob_buf_init(&buf_, 0);
    blob_put_int32(&buf_, UBUS_ATTR_OBJID, id);
    if (new_type) blob_put_int32(&buf_, UBUS_ATTR_OBJTYPE, type->id);
    send(c, UBUS_MSG_DATA, f.seq, f.peer, buf_.head);
    return UBUS_STATUS_OK;
  }

  int remove_object_request(Client &c, const Frame &f, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJID]) return UBUS_STATUS_INVALID_ARGUMENT;
    auto it = objects_.find(blob_get_u32(tb[UBUS_ATTR_OBJID]));
    if (it == objects_.end()) return UBUS_STATUS_NOT_FOUND;
    if (it->second->owner != &c) return UBUS_STATUS_PERMISSION_DENIED;
    uint32_t id = it->second->id;
    uint32_t type_id = it->second->type ? it->second->type->id : 0;
    bool type_gone = false;
    remove_object(it, &type_gone);
    blob_buf_init(&buf_, 0);
    blob_put_int32(&buf_, UBUS_ATTR_OBJID, id);
    if (type_gone) blob_put_int32(&buf_, UBUS_ATTR_OBJTYPE, type_id);
    send(c, UBUS_MSG_DATA, f.seq, f.peer, buf_.head);
    return UBUS_STATUS_OK;
  }

  // Forwards a call to the object's owner, with the caller's id as peer.
  // Returns a status for the caller only when the call goes nowhere.
  int invoke(Client &c, const Frame &f, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJID]) return UBUS_STATUS_INVALID_ARGUMENT;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    // The built-in event, ACL and monitor objects are not provided here.
    if (id >= UBUS_SYSTEM_OBJECT_EVENT && id <= UBUS_SYSTEM_OBJECT_MONITOR) return UBUS_STATUS_NOT_SUPPORTED;
    auto it = objects_.find(id);
    if (it == objects_.end()) return UBUS_STATUS_NOT_FOUND;
    if (!tb[UBUS_ATTR_METHOD]) return UBUS_STATUS_INVALID_ARGUMENT;
    Object &obj = *it->second;
    if (obj.owner->closing) return UBUS_STATUS_NOT_FOUND;
    const char *method = blob_get_string(tb[UBUS_ATTR_METHOD]);
    if (!c.privileged && !acl_.may_call(c.caller, obj.path, method)) return UBUS_STATUS_PERMISSION_DENIED;
    blob_buf_init(&buf_, 0);
    blob_put_int32(&buf_, UBUS_ATTR_OBJID, id);
    blob_put_string(&buf_, UBUS_ATTR_METHOD, method);
    blob_put_string(&buf_, UBUS_ATTR_USER, c.caller.user.c_str());
    blob_put_string(&buf_, UBUS_ATTR_GROUP, c.caller.group.c_str());
    if (tb[UBUS_ATTR_DATA]) blob_put(&buf_, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]), unsigned(blob_len(tb[UBUS_ATTR_DATA])));
    if (blob_pad_len(buf_.head) > UBUS_MAX_MSGLEN) return UBUS_STATUS_INVALID_ARGUMENT;
    send(*obj.owner, UBUS_MSG_INVOKE, f.seq, c.id, buf_.head);
    return UBUS_STATUS_OK;
  }

  // A reply of an object owner goes to the caller named by its peer field;
  // anything that does not fit is dropped.
  void relay(Client &c, Frame &f, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJID]) return;
    if (f.type == UBUS_MSG_STATUS && !tb[UBUS_ATTR_STATUS]) return;
    if (f.type == UBUS_MSG_DATA && !tb[UBUS_ATTR_DATA]) return;
    uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    auto obj = objects_.find(id);
    if (obj == objects_.end() || obj->second->owner != &c) return;
    auto target = clients_.find(f.peer);
    if (target == clients_.end()) return;
    send(*target->second, f.type, f.seq, id, f.root());
  }

  const Options opts_;
  const uid_t own_uid_;
  const size_t capacity_;  // client connections the descriptor limit leaves room for
  AccessList acl_;
  uloop_fd listen_ = {};
  uloop_timeout reap_ = {};
  uloop_timeout resume_ = {};
  blob_buf buf_ = {};
  std::mt19937 rng_;
  std::vector<Client *> dirty_;  // clients with queued messages to write
  Client *written_ = nullptr;    // the client last written to, in this callback
  uint64_t tick_ = 0;            // counts the moves of pending bytes, to order them
  size_t shared_pending_ = 0;
  size_t live_ = 0;  // clients with an open socket
  enum : unsigned { kSaidRefusal = 1, kSaidCut = 2 };
  unsigned full_said_ = 0;  // what was said since the connections were last all taken
  std::map<uid_t, UserLoad> users_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  std::map<uint32_t, std::unique_ptr<Object>> objects_;
  std::map<std::string, Object *> paths_;  // byte order, as strcmp
  std::map<uint32_t, std::unique_ptr<ObjectType>> types_;
};

Bus *Bus::instance = nullptr;

namespace {

const char kUsage[] =
    "Usage: ubusd [-s <socket>] [-m <mode>] [-A <dir>] [-c <count>]\n"
    "  -s <socket>  listen on this socket path (default " UBUS_UNIX_SOCKET ")\n"
    "  -m <mode>    permissions of the socket file, octal (default 0600: owner only)\n"
    "  -A <dir>     access lists: the *.json files of this folder (default /usr/share/acl.d)\n"
    "  -c <count>   connections one user may hold at once (default 64)\n";

// Binds the listening socket with the requested permissions from the start,
// so that it is never reachable with wider ones.
UniqueFd listen_on(const std::string &path, mode_t mode, ino_t *inode) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "ubusd: socket path too long: %s\n", path.c_str());
    return UniqueFd();
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "ubusd: %s exists and is not a socket\n", path.c_str());
      return UniqueFd();
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() && connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
      fprintf(stderr, "ubusd: another bus daemon serves %s\n", path.c_str());
      return UniqueFd();
    }
    unlink(path.c_str());
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    fprintf(stderr, "ubusd: socket: %s\n", strerror(errno));
    return fd;
  }
  mode_t old_mask = umask(0777 & ~(mode & 0700));
  int rc = bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  umask(old_mask);
  if (rc != 0 || chmod(path.c_str(), mode) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return UniqueFd();
  }
  if (lstat(path.c_str(), &st) == 0) *inode = st.st_ino;
  return fd;
}

// Writes "ubusd: what: <optarg>" (when what is given) and the usage text.
bool usage_error(const char *what, int *status) {
  if (what) fprintf(stderr, "ubusd: %s: %s\n", what, optarg);
  fputs(kUsage, stderr);
  *status = 1;
  return false;
}

// text as a whole number in base, from lo to hi.
bool number(const char *text, int base, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtol(text, &end, base);
  return *text && !*end && errno == 0 && *out >= lo && *out <= hi;
}

// The daemon's signals arrive through a descriptor the loop watches, blocked
// from the start: one sent before the loop runs is not lost, and the lists
// are read again between messages, never inside a signal handler.
struct SignalWatch {
  uloop_fd u;  // first member
  Daemon *daemon;
};

void on_signal(uloop_fd *u, unsigned int) {
  signalfd_siginfo info;
  bool reload = false;
  while (read(u->fd, &info, sizeof(info)) == ssize_t(sizeof(info))) {
    if (info.ssi_signo == SIGHUP) {
      reload = true;
    } else {
      uloop_end();
    }
  }
  if (reload && !uloop_cancelled) reinterpret_cast<SignalWatch *>(u)->daemon->reload();
}

}  // namespace

Daemon::Daemon(int listen_fd, const Options &opts) : bus_(std::make_unique<Bus>(listen_fd, opts)) {
  Bus::instance = bus_.get();
}

Daemon::~Daemon() { Bus::instance = nullptr; }

bool Daemon::start() { return bus_->start(); }

void Daemon::reload() {
  size_t entries = bus_->load_access_lists();
  fprintf(stderr, "ubusd: access lists read again: %zu entries\n", entries);
}

size_t Daemon::clients() const { return bus_->clients(); }

bool parse_options(int argc, char **argv, Options *opts, int *status) {
  optind = 1;
  int ch;
  while ((ch = getopt(argc, argv, "s:m:A:c:h")) != -1) {
    long n = 0;
    switch (ch) {
      case 's': opts->socket = optarg; break;
      case 'm':
        if (!number(optarg, 8, 0, 0777, &n)) return usage_error("invalid mode", status);
        opts->mode = mode_t(n);
        break;
      case 'A': opts->acl_dir = optarg; break;
      case 'c':
        if (!number(optarg, 10, 1, 1000000, &n)) return usage_error("invalid connection count", status);
        opts->per_user = size_t(n);
        break;
      case 'h':
        fputs(kUsage, stdout);
        *status = 0;
        return false;
      default: return usage_error(nullptr, status);
    }
  }
  if (optind < argc) return usage_error(nullptr, status);
  return true;
}

int serve(const Options &opts) {
  std::string path = opts.socket.empty() ? UBUS_UNIX_SOCKET : opts.socket;
  // A shell starts a background job with SIGINT ignored, and an ignored
  // signal never reaches the descriptor: the daemon ends on SIGINT as on
  // SIGTERM all the same.
  sigset_t handled, old_mask;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    signal(sig, SIG_DFL);
    sigaddset(&handled, sig);
  }
  sigprocmask(SIG_BLOCK, &handled, &old_mask);
  UniqueFd signal_fd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (uloop_init() != 0) {
    fprintf(stderr, "ubusd: cannot start the event loop\n");
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return 1;
  }
  ino_t inode = 0;
  UniqueFd fd = listen_on(path, opts.mode, &inode);
  int status = 1;
  if (fd.valid()) {
    Daemon daemon(fd.get(), opts);
    SignalWatch watch = {};
    watch.u.fd = signal_fd.get();
    watch.u.cb = on_signal;
    watch.daemon = &daemon;
    if (!daemon.start() || !signal_fd.valid() || uloop_fd_add(&watch.u, ULOOP_READ) != 0) {
      fprintf(stderr, "ubusd: cannot watch the socket\n");
    } else {
      uloop_run();
      status = 0;
    }
    uloop_fd_delete(&watch.u);
    fd.reset();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
  }
  uloop_done();
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

int ubusd_main(int argc, char **argv) {
  Options opts;
  int status = 0;
  if (!parse_options(argc, argv, &opts, &status)) return status;
  return serve(opts);
}

}  // namespace ubusd
