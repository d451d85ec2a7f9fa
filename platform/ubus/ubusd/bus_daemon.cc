#include "bus_daemon.h"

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

struct Client;

// The loop hands back the uloop_fd; the client is found through it.
struct ClientFd {
  uloop_fd u;  // first member
  Client *client;
};

struct Client {
  uint32_t id = 0;
  ClientFd fd = {};
  FrameReader reader{false};
  std::string user;
  std::string group;
  // Messages for the client not yet written, from out_sent on. They are
  // written once the message being handled is done, so that a reply and its
  // status leave in one write.
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  bool dirty = false;           // out holds bytes and the client is in the dirty list
  bool watching_write = false;  // the loop watches the socket for room
  size_t charged = 0;           // its share of the shared pending budget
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

class Bus {
 public:
  explicit Bus(int listen_fd) : rng_(std::random_device{}()) {
    listen_.fd = listen_fd;
    listen_.cb = &Bus::on_accept;
    reap_.cb = &Bus::on_reap;
    resume_.cb = &Bus::on_resume;
  }

  ~Bus() {
    uloop_fd_delete(&listen_);
    uloop_timeout_cancel(&reap_);
    uloop_timeout_cancel(&resume_);
    for (auto &entry : clients_) {
      uloop_fd_delete(&entry.second->fd.u);
      close(entry.second->fd.u.fd);
    }
    blob_buf_free(&buf_);
  }

  bool start() { return uloop_fd_add(&listen_, ULOOP_READ) == 0; }

  static Bus *instance;

 private:
  static void on_accept(uloop_fd *u, unsigned int) {
    instance->accept_clients(u->fd);
    instance->flush_dirty();
  }
  static void on_client(uloop_fd *u, unsigned int events) {
    Client *c = reinterpret_cast<ClientFd *>(u)->client;
    if (u->eof || u->error) {
      // What a client sent before it hung up is still served (an owner's
      // last reply reaches its caller); writing to it can only fail.
      instance->read_client(*c, true);
    } else {
      if (events & ULOOP_WRITE) instance->flush(*c);
      if (events & ULOOP_READ) instance->read_client(*c, false);
    }
    instance->flush_dirty();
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
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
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
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        continue;
      }
      auto client = std::make_unique<Client>();
      client->id = new_id(clients_);
      client->fd.u.fd = fd;
      client->fd.u.cb = &Bus::on_client;
      client->fd.client = client.get();
      client->user = user_name(cred.uid);
      client->group = group_name(cred.gid);
      if (uloop_fd_add(&client->fd.u, ULOOP_READ) != 0) {
        close(fd);
        continue;
      }
      Client &c = *client;
      clients_[c.id] = std::move(client);
      account(c);
      blob_buf_init(&buf_, 0);
      send(c, UBUS_MSG_HELLO, 0, c.id, buf_.head);
    }
  }

  // Handles the messages c has sent. After a hang-up the loop no longer
  // watches c's socket and nothing more will arrive: it is read on here until
  // its end shows, and c dropped then. Otherwise reading stops once the
  // socket holds nothing more.
  void read_client(Client &c, bool hung_up) {
    c.reader.readable();
    while (!c.closing) {
      if (hung_up) c.reader.readable();
      Frame frame;
      uint64_t before = c.reader.received();
      ReadResult r = c.reader.next(c.fd.u.fd, frame);
      bool progress = c.reader.received() != before;
      if (r != ReadResult::kFrame && (r != ReadResult::kAgain || (hung_up && !progress))) {
        // Closed, failed, a header we cannot follow, or a hung-up socket
        // that gives nothing more: the stream is over.
        drop(c);
        return;
      }
      if (!account(c)) return;
      if (r == ReadResult::kAgain) {
        if (hung_up) continue;
        return;
      }
      handle(c, frame);
    }
  }

  // Marks a client for removal; the removal itself runs from the loop, so
  // that no caller is left holding a freed client. What it had pending is
  // given back at once.
  void drop(Client &c) {
    if (c.closing) return;
    c.closing = true;
    uloop_fd_delete(&c.fd.u);
    std::vector<uint8_t>().swap(c.out);
    c.out_sent = 0;
    c.reader = FrameReader(false);
    account(c);
    uloop_timeout_set(&reap_, 0);
  }

  void drop_over_limit(Client &c, const char *what, size_t limit) {
    if (c.closing) return;
    fprintf(stderr, "ubusd: client %08x %s %zu, disconnected\n", c.id, what, limit);
    drop(c);
  }

  // Re-counts what c holds in half-received and queued messages against its
  // own limit and the shared budget; a client past either is dropped.
  // Returns false when c is (now) closing.
  bool account(Client &c) {
    size_t pending = c.reader.held() + c.out.capacity();
    size_t charge = pending > kFreePending ? pending - kFreePending : 0;
    shared_pending_ = shared_pending_ - c.charged + charge;
    c.charged = charge;
    if (c.closing) return false;
    if (pending > kPendingPerClient) {
      drop_over_limit(c, "holds more pending bytes than its limit of", kPendingPerClient);
    } else if (shared_pending_ > kSharedPending) {
      drop_over_limit(c, "takes the clients' pending bytes past their shared limit of", kSharedPending);
    }
    return !c.closing;
  }

  void reap() {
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
      close(c->fd.u.fd);
      it = clients_.erase(it);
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
      ssize_t n = ::send(c.fd.u.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_sent += size_t(n);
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
        uloop_fd_add(&c.fd.u, ULOOP_READ);
      }
    } else {
      if (c.out_sent >= kFreePending) {
        c.out.erase(c.out.begin(), c.out.begin() + long(c.out_sent));
        c.out_sent = 0;
      }
      if (!c.watching_write) {
        c.watching_write = true;
        uloop_fd_add(&c.fd.u, ULOOP_READ | ULOOP_WRITE);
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
    blob_buf_init(&buf_, 0);
    blob_put_int32(&buf_, UBUS_ATTR_OBJID, id);
    blob_put_string(&buf_, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD]));
    blob_put_string(&buf_, UBUS_ATTR_USER, c.user.c_str());
    blob_put_string(&buf_, UBUS_ATTR_GROUP, c.group.c_str());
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

  uloop_fd listen_ = {};
  uloop_timeout reap_ = {};
  uloop_timeout resume_ = {};
  blob_buf buf_ = {};
  std::mt19937 rng_;
  std::vector<Client *> dirty_;  // clients with queued messages to write
  size_t shared_pending_ = 0;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  std::map<uint32_t, std::unique_ptr<Object>> objects_;
  std::map<std::string, Object *> paths_;  // byte order, as strcmp
  std::map<uint32_t, std::unique_ptr<ObjectType>> types_;
};

Bus *Bus::instance = nullptr;

const char kUsage[] =
    "Usage: ubusd [-s <socket>] [-m <mode>]\n"
    "  -s <socket>  listen on this socket path (default " UBUS_UNIX_SOCKET ")\n"
    "  -m <mode>    permissions of the socket file, octal (default 0600: owner only)\n";

// Binds the listening socket with the requested permissions from the start,
// so that it is never reachable with wider ones.
int listen_on(const std::string &path, mode_t mode, ino_t *inode) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "ubusd: socket path too long: %s\n", path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "ubusd: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      fprintf(stderr, "ubusd: another bus daemon serves %s\n", path.c_str());
      return -1;
    }
    unlink(path.c_str());
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    fprintf(stderr, "ubusd: socket: %s\n", strerror(errno));
    return -1;
  }
  mode_t old_mask = umask(0777 & ~(mode & 0700));
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  umask(old_mask);
  if (rc != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, SOMAXCONN) != 0) {
    fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  if (lstat(path.c_str(), &st) == 0) *inode = st.st_ino;
  return fd;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *opts, int *status) {
  optind = 1;
  int ch;
  while ((ch = getopt(argc, argv, "s:m:h")) != -1) {
    switch (ch) {
      case 's': opts->socket = optarg; break;
      case 'm': {
        char *end = nullptr;
        long mode = strtol(optarg, &end, 8);
        if (!*optarg || *end || mode < 0 || mode > 0777) {
          fprintf(stderr, "ubusd: invalid mode: %s\n", optarg);
          fputs(kUsage, stderr);
          *status = 1;
          return false;
        }
        opts->mode = mode_t(mode);
        break;
      }
      case 'h':
        fputs(kUsage, stdout);
        *status = 0;
        return false;
      default:
        fputs(kUsage, stderr);
        *status = 1;
        return false;
    }
  }
  if (optind < argc) {
    fputs(kUsage, stderr);
    *status = 1;
    return false;
  }
  return true;
}

int serve(const Options &opts) {
  std::string path = opts.socket.empty() ? UBUS_UNIX_SOCKET : opts.socket;
  // A shell starts a background job with SIGINT ignored, and the loop takes
  // over only signals left at their default: the daemon ends on both all the
  // same.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (uloop_init() != 0) {
    fprintf(stderr, "ubusd: cannot start the event loop\n");
    return 1;
  }
  ino_t inode = 0;
  int fd = listen_on(path, opts.mode, &inode);
  if (fd < 0) {
    uloop_done();
    return 1;
  }
  int status = 0;
  {
    Bus bus(fd);
    Bus::instance = &bus;
    if (!bus.start()) {
      fprintf(stderr, "ubusd: cannot watch the socket\n");
      status = 1;
    } else {
      uloop_run();
    }
    Bus::instance = nullptr;
  }
  close(fd);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
  uloop_done();
  return status;
}

int ubusd_main(int argc, char **argv) {
  Options opts;
  int status = 0;
  if (!parse_options(argc, argv, &opts, &status)) return status;
  return serve(opts);
}

}  // namespace ubusd
