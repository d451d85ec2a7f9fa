#include <libubus.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <vector>

#include "ubus_wire.h"

using ubus_wire::Frame;
using ubus_wire::FrameReader;
using ubus_wire::ReadResult;

// Fires from the loop to handle calls that arrived during a synchronous
// request.
struct PendingTimer {
  uloop_timeout timeout;  // first member: the callback casts back
  ubus_context *ctx;
};

struct ubus_context_state {
  FrameReader reader{true};
  std::vector<ubus_object *> objects;
  std::deque<Frame> pending;  // calls of our objects that arrived during a synchronous request
  PendingTimer pending_timer = {};
  blob_buf buf = {};
  // Messages not yet written: the replies of a handler go out together with
  // its final status, in one write.
  std::vector<uint8_t> out;
  bool lost = false;
  int recv_timeout_ms = -2;  // the socket's receive time-out now (-1: none); -2: not set yet
};

namespace {

const char *const kStatusText[] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};
static_assert(sizeof(kStatusText) / sizeof(kStatusText[0]) == __UBUS_STATUS_LAST, "one text per status");

ubus_context *context_of(uloop_fd *u) {
  return reinterpret_cast<ubus_context *>(reinterpret_cast<char *>(u) - offsetof(ubus_context, sock));
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void default_connection_lost(ubus_context *ctx) {
  if (ctx->sock.registered) uloop_end();
}

const char *socket_path(const char *path) {
  if (path) return path;
  const char *env = secure_getenv(UBUS_SOCKET_ENV);
  if (env && *env) return env;
  return UBUS_UNIX_SOCKET;
}

// Above this much held back, replies are written at once.
constexpr size_t kHoldBack = 64 * 1024;

bool flush(ubus_context *ctx) {
  ubus_context_state *state = ctx->state;
  if (state->out.empty()) return !state->lost;
  bool ok = ctx->sock.fd >= 0 && !state->lost && ubus_wire::write_all(ctx->sock.fd, state->out.data(), state->out.size());
  state->out.clear();
  if (state->out.capacity() > 2 * kHoldBack) std::vector<uint8_t>().swap(state->out);
  if (!ok) state->lost = true;
  return ok;
}

// Adds a message to those waiting to be written; flush() sends them.
bool queue_frame(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root) {
  if (ctx->sock.fd < 0 || ctx->state->lost) return false;
  ubus_wire::encode_into(ctx->state->out, type, seq, peer, root);
  return true;
}

bool send_frame(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root) {
  return queue_frame(ctx, type, seq, peer, root) && flush(ctx);
}

ubus_object *find_object(ubus_context *ctx, uint32_t id) {
  for (ubus_object *obj : ctx->state->objects)
    if (obj->id == id) return obj;
  return nullptr;
}

blob_buf &fresh_buf(ubus_context *ctx) {
  blob_buf &b = ctx->state->buf;
  blob_buf_init(&b, 0);
  return b;
}

void send_status(ubus_context *ctx, const ubus_request_data &req, int status) {
  blob_buf &b = fresh_buf(ctx);
  blob_put_int32(&b, UBUS_ATTR_STATUS, uint32_t(status));
  blob_put_int32(&b, UBUS_ATTR_OBJID, req.object);
  queue_frame(ctx, UBUS_MSG_STATUS, req.seq, req.peer, b.head);
}

// A call of one of our objects: run its method's handler, then answer with
// the handler's status.
void dispatch_invoke(ubus_context *ctx, Frame &frame) {
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(frame.root(), tb);
  ubus_request_data req = {};
  req.peer = frame.peer;
  req.seq = frame.seq;
  req.fd = -1;
  if (tb[UBUS_ATTR_NO_REPLY]) req.no_reply = blob_get_u8(tb[UBUS_ATTR_NO_REPLY]) != 0;
  int status = UBUS_STATUS_NOT_FOUND;
  ubus_object *obj = nullptr;
  if (tb[UBUS_ATTR_OBJID]) {
    req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    obj = find_object(ctx, req.object);
  }
  if (obj) {
    const ubus_method *method = nullptr;
    status = UBUS_STATUS_INVALID_ARGUMENT;
    if (tb[UBUS_ATTR_METHOD]) {
      const char *name = blob_get_string(tb[UBUS_ATTR_METHOD]);
      status = UBUS_STATUS_METHOD_NOT_FOUND;
      for (int i = 0; i < obj->n_methods; i++) {
        const ubus_method &m = obj->methods[i];
        if (!m.name || strcmp(m.name, name) == 0) {
          method = &m;
          break;
        }
      }
      if (method && !tb[UBUS_ATTR_DATA]) status = UBUS_STATUS_INVALID_ARGUMENT;
      if (method && tb[UBUS_ATTR_DATA]) {
        ctx->stack_depth++;
        status = method->handler ? method->handler(ctx, obj, &req, name, tb[UBUS_ATTR_DATA])
                                 : UBUS_STATUS_METHOD_NOT_FOUND;
        ctx->stack_depth--;
      }
    }
  }
  if (!req.deferred && !req.no_reply) send_status(ctx, req, status);
  flush(ctx);
}

// Takes the root of one DATA reply to a synchronous request.
using DataHandler = void (*)(void *priv, blob_attr *root);

struct SyncRequest {
  uint16_t seq;
  uint32_t peer;
  bool done;
  int status;
  DataHandler on_data;
  void *priv;
};

// Reads and handles what the socket holds. A synchronous request in progress
// collects its own replies; calls of our objects then wait in pending. Returns
// false when the connection is gone.
bool pump(ubus_context *ctx, SyncRequest *sync) {
  ubus_context_state *state = ctx->state;
  for (;;) {
    Frame frame;
    ReadResult r = state->reader.next(ctx->sock.fd, frame);
    if (r == ReadResult::kAgain) return true;
    if (r != ReadResult::kFrame) {
      state->lost = true;
      return false;
    }
    switch (frame.type) {
      case UBUS_MSG_STATUS:
      case UBUS_MSG_DATA:
        if (!sync || sync->done || frame.seq != sync->seq || frame.peer != sync->peer) break;  // late reply
        if (frame.type == UBUS_MSG_DATA) {
          if (sync->on_data) sync->on_data(sync->priv, frame.root());
        } else {
          blob_attr *tb[UBUS_ATTR_MAX];
          ubus_wire::parse_attrs(frame.root(), tb);
          sync->status = tb[UBUS_ATTR_STATUS] ? int(blob_get_int32(tb[UBUS_ATTR_STATUS])) : UBUS_STATUS_INVALID_ARGUMENT;
          sync->done = true;
          return true;
        }
        break;
      case UBUS_MSG_INVOKE:
        if (sync) {
          state->pending.push_back(std::move(frame));
        } else {
          dispatch_invoke(ctx, frame);
        }
        break;
      default:
        break;
    }
  }
}

void run_pending(ubus_context *ctx) {
  ubus_context_state *state = ctx->state;
  while (!state->pending.empty()) {
    Frame frame = std::move(state->pending.front());
    state->pending.pop_front();
    dispatch_invoke(ctx, frame);
  }
}

void connection_lost(ubus_context *ctx) {
  if (ctx->connection_lost) ctx->connection_lost(ctx);
  // A dead socket stays readable; leaving it in the loop would spin.
  if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
}

void handle_socket(uloop_fd *u, unsigned int) {
  ubus_context *ctx = context_of(u);
  ubus_context_state *state = ctx->state;
  run_pending(ctx);
  state->reader.readable();
  if (!pump(ctx, nullptr) || u->eof || u->error) {
    state->lost = true;
    connection_lost(ctx);
  }
}

// Messages already read into our buffer raise no event on the socket; this
// handles them, and the calls queued during a synchronous request.
void pending_timer_cb(uloop_timeout *t) {
  ubus_context *ctx = reinterpret_cast<PendingTimer *>(t)->ctx;
  run_pending(ctx);
  if (!ctx->state->lost && !pump(ctx, nullptr)) connection_lost(ctx);
}

// Sends a request and waits for its STATUS (timeout_ms 0: for ever); on_data
// (may be null) gets each DATA reply with priv.
int sync_request(ubus_context *ctx, uint8_t type, uint32_t peer, blob_attr *root, DataHandler on_data, void *priv,
                 int timeout_ms) {
  ubus_context_state *state = ctx->state;
  if (state->lost) return UBUS_STATUS_CONNECTION_FAILED;
  if (blob_pad_len(root) > UBUS_MAX_MSGLEN) return UBUS_STATUS_INVALID_ARGUMENT;
  SyncRequest req = {++ctx->request_seq, peer, false, UBUS_STATUS_UNKNOWN_ERROR, on_data, priv};
  if (!send_frame(ctx, type, req.seq, peer, root)) {
    state->lost = true;
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : -1;
  int result = UBUS_STATUS_OK;
  for (bool first = true;; first = false) {
    // The answer cannot be there yet unless an earlier read brought it:
    // wait for it in one blocking receive, bounded by the socket's time-out,
    // which stays as it is while the waits are alike.
    if (!state->reader.buffered()) {
      int wait = -1;
      if (deadline >= 0) {
        int64_t left = first ? timeout_ms : deadline - now_ms();
        if (left <= 0) {
          result = UBUS_STATUS_TIMEOUT;
          break;
        }
        wait = int(left);
      }
      if (state->recv_timeout_ms != wait) {
        timeval tv = {};
        if (wait > 0) {
          tv.tv_sec = wait / 1000;
          tv.tv_usec = suseconds_t(wait % 1000) * 1000;
        }
        if (setsockopt(ctx->sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
          result = UBUS_STATUS_CONNECTION_FAILED;
          break;
        }
        state->recv_timeout_ms = wait;
      }
      state->reader.wait_once();
    }
    if (!pump(ctx, &req)) {
      result = UBUS_STATUS_CONNECTION_FAILED;
      break;
    }
    if (req.done) {
      result = req.status;
      break;
    }
  }
  // Calls of our own objects that arrived meanwhile are handled from the
  // loop, not from inside this call.
  if ((!state->pending.empty() || state->reader.buffered()) && ctx->sock.registered)
    uloop_timeout_set(&state->pending_timer.timeout, 0);
  if (result == UBUS_STATUS_CONNECTION_FAILED) {
    state->lost = true;
    connection_lost(ctx);
  }
  return result;
}

void add_signature(blob_buf &b, const ubus_object_type *type) {
  void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
  for (int i = 0; i < type->n_methods; i++) {
    const ubus_method &m = type->methods[i];
    void *table = blobmsg_open_table(&b, m.name);
    for (int j = 0; j < m.n_policy; j++) {
      if (m.mask && !(m.mask & (1ul << j))) continue;
      blobmsg_add_u32(&b, m.policy[j].name, uint32_t(m.policy[j].type));
    }
    blobmsg_close_table(&b, table);
  }
  blob_nest_end(&b, sig);
}

struct AddResult {
  uint32_t id = 0;
  uint32_t type_id = 0;
};

void on_add_data(void *priv, blob_attr *root) {
  auto *res = static_cast<AddResult *>(priv);
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(root, tb);
  if (tb[UBUS_ATTR_OBJID]) res->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
  if (tb[UBUS_ATTR_OBJTYPE]) res->type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

struct LookupCtx {
  ubus_context *ctx;
  ubus_lookup_handler_t cb;
  void *priv;
};

void on_lookup_data(void *priv, blob_attr *root) {
  auto *lookup = static_cast<LookupCtx *>(priv);
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(root, tb);
  if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH]) return;
  ubus_object_data data = {};
  data.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
  data.type_id = tb[UBUS_ATTR_OBJTYPE] ? blob_get_u32(tb[UBUS_ATTR_OBJTYPE]) : 0;
  data.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
  data.signature = tb[UBUS_ATTR_SIGNATURE];
  if (lookup->cb) lookup->cb(lookup->ctx, &data, lookup->priv);
}

void on_lookup_id(void *priv, blob_attr *root) {
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(root, tb);
  if (tb[UBUS_ATTR_OBJID]) *static_cast<uint32_t *>(priv) = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

void on_invoke_data(void *priv, blob_attr *root) {
  blob_attr *tb[UBUS_ATTR_MAX];
  ubus_wire::parse_attrs(root, tb);
  auto *r = static_cast<ubus_request *>(priv);
  if (!tb[UBUS_ATTR_DATA] || !r->data_cb) return;
  r->data_cb(r, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
}

// Connects ctx's socket to the daemon at path (NULL: the default socket) and
// reads its greeting, which carries our id. The daemon greets every new
// client with HELLO; one that says nothing is given a few seconds. The socket
// stays blocking, as the event loop is told (ULOOP_BLOCKING): reads that
// must not wait say so themselves, and a synchronous request waits for its
// answer in the receive.
bool open_connection(ubus_context *ctx, const char *path) {
  const char *where = socket_path(path);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(where) >= sizeof(addr.sun_path)) return false;
  strcpy(addr.sun_path, where);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  ctx->sock.fd = fd;
  ubus_context_state *state = ctx->state;
  int64_t deadline = now_ms() + 5000;
  for (;;) {
    Frame frame;
    ReadResult r = state->reader.next(fd, frame);
    if (r == ReadResult::kFrame) {
      if (frame.type != UBUS_MSG_HELLO) return false;
      ctx->local_id = frame.peer;
      return true;
    }
    if (r != ReadResult::kAgain) return false;
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, int(left));
  }
}

// The automatic connection: a lost connection is tried again every
// kAutoRetryMs until it is back, with the objects added anew.
constexpr int kAutoRetryMs = 1000;

// Puts ctx's socket in the event loop. Calls of our objects that came while
// the objects were added (read into the queue or the buffer, so the socket
// raises no event for them) are handled from the loop at once.
void add_to_loop(ubus_context *ctx) {
  ubus_add_uloop(ctx);
  ubus_context_state *state = ctx->state;
  if (!state->pending.empty() || state->reader.buffered()) uloop_timeout_set(&state->pending_timer.timeout, 0);
}

ubus_auto_conn *auto_conn_of(uloop_timeout *t) {
  return reinterpret_cast<ubus_auto_conn *>(reinterpret_cast<char *>(t) - offsetof(ubus_auto_conn, timer));
}

void auto_reconnect_cb(uloop_timeout *t) {
  ubus_auto_conn *conn = auto_conn_of(t);
  if (ubus_reconnect(&conn->ctx, conn->path) == UBUS_STATUS_OK)
    add_to_loop(&conn->ctx);
  else
    uloop_timeout_set(t, kAutoRetryMs);
}

void auto_disconnect_cb(ubus_context *ctx) {
  ubus_auto_conn *conn =
      reinterpret_cast<ubus_auto_conn *>(reinterpret_cast<char *>(ctx) - offsetof(ubus_auto_conn, ctx));
  conn->timer.cb = auto_reconnect_cb;
  uloop_timeout_set(&conn->timer, kAutoRetryMs);
}

void auto_connect_cb(uloop_timeout *t) {
  ubus_auto_conn *conn = auto_conn_of(t);
  if (ubus_connect_ctx(&conn->ctx, conn->path) != UBUS_STATUS_OK) {
    uloop_timeout_set(t, kAutoRetryMs);
    return;
  }
  conn->ctx.connection_lost = auto_disconnect_cb;
  if (conn->cb) conn->cb(&conn->ctx);
  add_to_loop(&conn->ctx);
}

}  // namespace

extern "C" {

int ubus_reconnect(ubus_context *ctx, const char *path) {
  ubus_context_state *state = ctx->state;
  if (!state) return UBUS_STATUS_CONNECTION_FAILED;
  uloop_fd_delete(&ctx->sock);
  if (ctx->sock.fd >= 0) close(ctx->sock.fd);
  ctx->sock.fd = -1;
  uloop_timeout_cancel(&state->pending_timer.timeout);
  state->reader = FrameReader{true};
  state->pending.clear();
  state->out.clear();
  state->lost = false;
  state->recv_timeout_ms = -2;
  if (!open_connection(ctx, path)) {
    state->lost = true;
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  // The new daemon knows none of our objects or their types: all are added
  // again, in the order they were added first.
  std::vector<ubus_object *> objects;
  objects.swap(state->objects);
  for (ubus_object *obj : objects) {
    obj->id = 0;
    if (obj->type) obj->type->id = 0;
  }
  // One that cannot be added now stays listed, without an id, for the next
  // reconnection.
  for (ubus_object *obj : objects)
    if (ubus_add_object(ctx, obj) != UBUS_STATUS_OK) state->objects.push_back(obj);
  return state->lost ? UBUS_STATUS_CONNECTION_FAILED : UBUS_STATUS_OK;
}

void ubus_auto_connect(ubus_auto_conn *conn) {
  conn->timer.cb = auto_connect_cb;
  auto_connect_cb(&conn->timer);
}

const char *ubus_strerror(int error) {
  static char unknown[32];
  if (error >= 0 && error < __UBUS_STATUS_LAST) return kStatusText[error];
  snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
  return unknown;
}

int ubus_connect_ctx(ubus_context *ctx, const char *path) {
  memset(ctx, 0, sizeof *ctx);
  ctx->sock.fd = -1;
  ctx->sock.cb = handle_socket;
  ctx->connection_lost = default_connection_lost;
  ctx->state = new (std::nothrow) ubus_context_state;
  if (!ctx->state || uloop_init() != 0) {
    ubus_shutdown(ctx);
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  ctx->state->pending_timer.timeout.cb = pending_timer_cb;
  ctx->state->pending_timer.ctx = ctx;
  if (!open_connection(ctx, path)) {
    ubus_shutdown(ctx);
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  return UBUS_STATUS_OK;
}

ubus_context *ubus_connect(const char *path) {
  auto *ctx = static_cast<ubus_context *>(calloc(1, sizeof(ubus_context)));
  if (!ctx) return nullptr;
  if (ubus_connect_ctx(ctx, path) != UBUS_STATUS_OK) {
    free(ctx);
    return nullptr;
  }
  return ctx;
}

void ubus_shutdown(ubus_context *ctx) {
  if (!ctx) return;
  uloop_fd_delete(&ctx->sock);
  if (ctx->state) {
    uloop_timeout_cancel(&ctx->state->pending_timer.timeout);
    blob_buf_free(&ctx->state->buf);
    delete ctx->state;
    ctx->state = nullptr;
  }
  if (ctx->sock.fd >= 0) close(ctx->sock.fd);
  ctx->sock.fd = -1;
}

void ubus_free(ubus_context *ctx) {
  if (!ctx) return;
  ubus_shutdown(ctx);
  free(ctx);
}

int ubus_add_object(ubus_context *ctx, ubus_object *obj) {
  blob_buf &b = fresh_buf(ctx);
  if (obj->name && obj->type) {
    blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
    if (obj->type->id)
      blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
    else
      add_signature(b, obj->type);
  }
  AddResult res;
  int status = sync_request(ctx, UBUS_MSG_ADD_OBJECT, 0, b.head, on_add_data, &res, 0);
  if (status != UBUS_STATUS_OK) return status;
  if (!res.id) return UBUS_STATUS_NO_DATA;
  obj->id = res.id;
  if (obj->type && res.type_id) obj->type->id = res.type_id;
  ctx->state->objects.push_back(obj);
  return UBUS_STATUS_OK;
}

int ubus_remove_object(ubus_context *ctx, ubus_object *obj) {
  blob_buf &b = fresh_buf(ctx);
  blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
  AddResult res;
  int status = sync_request(ctx, UBUS_MSG_REMOVE_OBJECT, 0, b.head, on_add_data, &res, 0);
  if (status != UBUS_STATUS_OK) return status;
  auto &objects = ctx->state->objects;
  for (size_t i = 0; i < objects.size(); i++) {
    if (objects[i] == obj) {
      objects.erase(objects.begin() + long(i));
      break;
    }
  }
  obj->id = 0;
  if (obj->type && res.type_id) obj->type->id = 0;
  return UBUS_STATUS_OK;
}

int ubus_lookup(ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv) {
  blob_buf &b = fresh_buf(ctx);
  if (path) blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
  LookupCtx lookup = {ctx, cb, priv};
  return sync_request(ctx, UBUS_MSG_LOOKUP, 0, b.head, on_lookup_data, &lookup, 0);
}

int ubus_lookup_id(ubus_context *ctx, const char *path, uint32_t *id) {
  blob_buf &b = fresh_buf(ctx);
  if (path) blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
  *id = 0;
  return sync_request(ctx, UBUS_MSG_LOOKUP, 0, b.head, on_lookup_id, id, 0);
}

int ubus_invoke(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg, ubus_data_handler_t cb,
                void *priv, int timeout) {
  // Our own buffer may be what msg points into; build the request in a
  // separate one.
  blob_buf b = {};
  if (blob_buf_init(&b, 0) != 0) return UBUS_STATUS_NO_MEMORY;
  blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
  blob_put_string(&b, UBUS_ATTR_METHOD, method);
  if (!blob_put(&b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr, msg ? unsigned(blob_len(msg)) : 0)) {
    blob_buf_free(&b);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }
  ubus_request request = {};
  request.peer = obj;
  request.data_cb = cb;
  request.priv = priv;
  request.ctx = ctx;
  int status = sync_request(ctx, UBUS_MSG_INVOKE, obj, b.head, on_invoke_data, &request, timeout);
  blob_buf_free(&b);
  request.status_code = status;
  return status;
}

int ubus_send_reply(ubus_context *ctx, ubus_request_data *req, blob_attr *msg) {
  blob_buf b = {};
  if (blob_buf_init(&b, 0) != 0) return UBUS_STATUS_NO_DATA;
  blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
  bool ok = blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), unsigned(blob_len(msg))) != nullptr &&
            blob_pad_len(b.head) <= UBUS_MAX_MSGLEN && queue_frame(ctx, UBUS_MSG_DATA, req->seq, req->peer, b.head);
  blob_buf_free(&b);
  // Inside a handler the reply waits for the handler's status, so that both
  // leave in one write; the messages and their order stay the same.
  if (ok && (ctx->stack_depth == 0 || ctx->state->out.size() > kHoldBack)) ok = flush(ctx);
  return ok ? UBUS_STATUS_OK : UBUS_STATUS_NO_DATA;
}

}  // extern "C"
