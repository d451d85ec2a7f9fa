/*
 * Serves test objects from a background thread that owns the bus connection and runs the event
 * loop. The constructor fills the object tables, starts the thread and blocks until registration
 * has succeeded or failed. Handlers run on that one thread, so a call to slow holds up the others.
 */
#include "test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ubus_test {
namespace {

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blob_attr *pos;
  size_t rem;
  // Copies the attributes as they came without consulting kEchoPolicy, so fields it doesn't list
  // are echoed too.
  blob_for_each_attr(pos, msg, rem) blobmsg_add_blob(&b, pos);
  ubus_send_reply(ctx, req, b.head);
  blob_buf_free(&b);
  return 0;
}

int twice(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
  blob_buf b = {};
  for (uint32_t n : {1u, 2u}) {
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "n", n);
    ubus_send_reply(ctx, req, b.head);
  }
  blob_buf_free(&b);
  return 0;
}

const blobmsg_policy kStatusPolicy[] = {{"status", BLOBMSG_TYPE_INT32}};

int status(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
  blob_attr *tb[1];
  blobmsg_parse(kStatusPolicy, 1, tb, blob_data(msg), unsigned(blob_len(msg)));
  // tb[0] is null when the field is absent or not an int32; the call then answers 0.
  return tb[0] ? int(blobmsg_get_u32(tb[0])) : 0;
}

int slow(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}

const blobmsg_policy kEchoPolicy[] = {{"msg", BLOBMSG_TYPE_STRING}, {"id", BLOBMSG_TYPE_INT32}};

}  // namespace

const ubus_method kMethods[] = {
    {"echo", echo, 0, 0, kEchoPolicy, 2},
    {"twice", twice, 0, 0, nullptr, 0},
    {"status", status, 0, 0, kStatusPolicy, 1},
    {"slow", slow, 0, 0, nullptr, 0},
};
const int kMethodCount = int(sizeof(kMethods) / sizeof(kMethods[0]));

Server::Server(const std::string &socket, std::vector<std::string> names, const ubus_method *methods, int methodCount)
    : names_(std::move(names)) {
  // Sized once, before any address is taken: objects_ points into types_ and names_, so growing
  // either later would leave dangling pointers.
  types_.resize(names_.size());
  objects_.resize(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    types_[i] = {names_[i].c_str(), 0, methods, methodCount};
    objects_[i] = {};
    objects_[i].name = names_[i].c_str();
    objects_[i].type = &types_[i];
    objects_[i].methods = methods;
    objects_[i].n_methods = methodCount;
  }
  std::promise<bool> ready;
  auto ok = ready.get_future();
  // ready is captured by reference; it outlives its use because the constructor waits in ok.get(),
  // so each path must set it exactly once.
  thread_ = std::thread([this, socket, &ready] {
    ubus_context *ctx = ubus_connect(socket.c_str());
    bool added = ctx != nullptr;
    for (size_t i = 0; added && i < objects_.size(); ++i) added = ubus_add_object(ctx, &objects_[i]) == 0;
    if (!added) {
      ready.set_value(false);
      if (ctx) ubus_free(ctx);
      return;
    }
    ubus_add_uloop(ctx);
    ready.set_value(true);
    // A short timeout: an end asked for just before the loop starts is not lost.
    while (!stop_) uloop_run_timeout(100);
    ubus_free(ctx);
  });
  ready_ = ok.get();
  EXPECT_TRUE(ready_) << "test server did not come up";
}

Server::~Server() {
  // Set before uloop_end, or the thread could leave one run and start another. The join keeps the
  // tables alive until ubus_free is done.
  stop_ = true;
  uloop_end();
  thread_.join();
}

}  // namespace ubus_test
