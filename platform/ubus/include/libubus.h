// Client side of the system bus: connect to the bus daemon, publish objects
// whose methods other clients call, look objects up and call them.
//
// Same names, types and signatures as libubus.h for the subset implemented
// here (no events, subscriptions or deferred replies). One context is used by
// one thread; handlers run on the thread that runs the event loop or makes a
// synchronous call.
#ifndef VELMO_LIBUBUS_H
#define VELMO_LIBUBUS_H

#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <stdint.h>

#include "ubusmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Where ubus_connect(NULL) connects. Our library alone also honours the
// environment variable UBUS_SOCKET_ENV (tests and demos give each run its own
// bus that way); it is ignored in set-id programs.
#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#endif
#define UBUS_SOCKET_ENV "VELMO_UBUS_SOCKET"

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;

typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                              const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);

#define UBUS_OBJECT_TYPE(_name, _methods) \
  { .name = _name, .id = 0, .methods = _methods, .n_methods = (int)(sizeof(_methods) / sizeof((_methods)[0])) }

#define __UBUS_METHOD_NOARG(_name, _handler, _tags) .name = _name, .handler = _handler, .tags = _tags
#define __UBUS_METHOD(_name, _handler, _mask, _policy, _tags)                       \
  __UBUS_METHOD_NOARG(_name, _handler, _tags), .mask = _mask, .policy = _policy, \
      .n_policy = (int)(sizeof(_policy) / sizeof((_policy)[0]))

#define UBUS_METHOD(_name, _handler, _policy) {__UBUS_METHOD(_name, _handler, 0, _policy, 0)}
#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask) {__UBUS_METHOD(_name, _handler, _mask, _policy, 0)}
#define UBUS_METHOD_NOARG(_name, _handler) {__UBUS_METHOD_NOARG(_name, _handler, 0)}

// A method: handler runs for calls of name (a NULL name catches every
// method). policy is only advertised in the object's signature; the handler
// parses the message itself. A non-zero mask advertises only the policy
// entries whose bit is set.
struct ubus_method {
  const char *name;
  ubus_handler_t handler;
  unsigned long mask;
  unsigned long tags;
  const struct blobmsg_policy *policy;
  int n_policy;
};

struct ubus_object_type {
  const char *name;
  uint32_t id;  // filled in by the first ubus_add_object that uses it
  const struct ubus_method *methods;
  int n_methods;
};

// Owned by the caller and must outlive its registration. name and type NULL
// make an anonymous object.
struct ubus_object {
  const char *name;
  uint32_t id;  // filled in by ubus_add_object
  const char *path;
  struct ubus_object_type *type;
  ubus_state_handler_t subscribe_cb;
  bool has_subscribers;
  const struct ubus_method *methods;
  int n_methods;
};

// One lookup result; valid during the lookup callback only.
struct ubus_object_data {
  uint32_t id;
  uint32_t type_id;
  const char *path;
  struct blob_attr *signature;
};

// An incoming call, valid until its handler returns.
struct ubus_request_data {
  uint32_t object;
  uint32_t peer;
  uint16_t seq;
  bool deferred;
  bool no_reply;
  int fd;
};

// A call this client made; data_cb gets the DATA attribute of each reply
// message.
struct ubus_request {
  uint32_t peer;
  uint16_t seq;
  int status_code;
  bool status_msg;
  ubus_data_handler_t data_cb;
  ubus_complete_handler_t complete_cb;
  void *priv;
  struct ubus_context *ctx;
};

struct ubus_context_state;  // the library's own bookkeeping

struct ubus_context {
  struct uloop_fd sock;
  uint32_t local_id;
  uint16_t request_seq;
  int stack_depth;
  // Runs when the daemon has gone. Default: uloop_end() while the socket is
  // still registered with the loop.
  void (*connection_lost)(struct ubus_context *ctx);
  struct ubus_context_state *state;
};

// Connects to the daemon at path (NULL: the default socket) and calls
// uloop_init(). NULL on failure.
struct ubus_context *ubus_connect(const char *path);
// Closes the connection and frees ctx. Registered objects stay owned by the
// caller.
void ubus_free(struct ubus_context *ctx);

// The same for a context the caller holds: ubus_connect_ctx fills in ctx
// (whatever it held before) and connects it, 0 or
// UBUS_STATUS_CONNECTION_FAILED (ctx then needs no shutdown);
// ubus_shutdown closes the connection and releases what ctx holds, not ctx.
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
void ubus_shutdown(struct ubus_context *ctx);

// Connects ctx anew (to path; NULL: the default socket) after its
// connection was lost, and adds again every object that was added on it
// (with new ids; an object the daemon refuses now keeps no id and is tried
// again on the next reconnection). 0, or UBUS_STATUS_CONNECTION_FAILED. The
// socket is not yet in the event loop (ubus_add_uloop).
int ubus_reconnect(struct ubus_context *ctx, const char *path);

// A connection that comes back by itself. ubus_auto_connect connects ctx to
// path at once or, failing that, tries again every second from the event
// loop; once connected it calls cb(ctx) (once, to add the objects) and puts
// the socket in the loop. Whenever the connection is lost afterwards, it is
// tried again every second (ubus_reconnect) until it is back, the objects
// added again and cb not called. ctx.connection_lost is the library's while
// this runs; a caller that wants to hear of a loss replaces it with its own
// and calls the library's from there. conn must outlive the loop; path is
// not copied.
struct ubus_auto_conn {
  struct ubus_context ctx;
  struct uloop_timeout timer;
  const char *path;
  ubus_connect_handler_t cb;
};
void ubus_auto_connect(struct ubus_auto_conn *conn);

static inline void ubus_add_uloop(struct ubus_context *ctx) { uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ); }

// The text of a status code ("Unknown error: N" for others, in a static buffer
// that the next call overwrites).
const char *ubus_strerror(int error);

// Synchronous requests: each returns a UBUS_STATUS_* code. Calls of this
// client's own objects that arrive meanwhile are dispatched afterwards, from
// the event loop.
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);
// Calls method of object obj with msg (its payload is the message; NULL
// sends none). timeout in ms, 0 waits for ever; UBUS_STATUS_TIMEOUT on expiry.
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout);

// Sends msg's payload as one reply message to the caller of req; from inside
// the handler only. 0, or UBUS_STATUS_NO_DATA when sending failed.
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);

#ifdef __cplusplus
}
#endif

#endif
