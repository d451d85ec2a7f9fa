#include "ubus_cli.h"

#include <getopt.h>
#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace ubus_cli {
namespace {

// A command's result that asks for the usage text. A call failing with
// "Invalid argument" (2) comes back negated as the same value, and so shows
// the usage too.
constexpr int kUsageStatus = -2;

const char kUsage[] =
    "Usage: ubus [options] <command> [arguments]\n"
    "\n"
    "Options:\n"
    "  -s <socket>   connect to the bus at this socket\n"
    "  -t <seconds>  how long to wait for a reply (default 30; 0 waits for ever)\n"
    "  -S            plain output: compact JSON, no failure messages\n"
    "  -v            list: show each object's methods and their arguments\n"
    "\n"
    "Commands:\n"
    "  list [<path>]                        objects on the bus (a trailing * matches a prefix)\n"
    "  call <path> <method> [<message>]     call a method; the message is a JSON object\n";

struct Settings {
  const char *socket = nullptr;
  int timeout = 30;
  bool simple = false;
  bool verbose = false;
};

struct ContextCloser {
  void operator()(ubus_context *ctx) const { ubus_free(ctx); }
};

struct BlobBuf {
  blob_buf b = {};
  BlobBuf() { blob_buf_init(&b, 0); }
  ~BlobBuf() { blob_buf_free(&b); }
};

const char *type_name_text(void *, blob_attr *attr) {
  if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32) return nullptr;
  switch (blobmsg_get_u32(attr)) {
    case BLOBMSG_TYPE_BOOL: return "\"Boolean\"";
    case BLOBMSG_TYPE_INT32: return "\"Integer\"";
    case BLOBMSG_TYPE_STRING: return "\"String\"";
    case BLOBMSG_TYPE_ARRAY: return "\"Array\"";
    case BLOBMSG_TYPE_TABLE: return "\"Table\"";
    default: return "\"(unknown)\"";
  }
}

void print_object(ubus_context *, ubus_object_data *obj, void *priv) {
  const Settings &s = *static_cast<const Settings *>(priv);
  if (!s.verbose) {
    printf("%s\n", obj->path);
    return;
  }
  printf("'%s' @%08x\n", obj->path, obj->id);
  if (!obj->signature) return;
  blob_attr *method;
  size_t rem;
  blob_for_each_attr(method, obj->signature, rem) {
    char *text = blobmsg_format_json_with_cb(method, false, type_name_text, nullptr, -1);
    if (!text) continue;
    printf("\t%s\n", text);
    free(text);
  }
}

void print_reply(ubus_request *req, int, blob_attr *msg) {
  const Settings &s = *static_cast<const Settings *>(req->priv);
  char *text = blobmsg_format_json_indent(msg, true, s.simple ? -1 : 0);
  if (!text) return;
  printf("%s\n", text);
  free(text);
}

int cmd_list(ubus_context *ctx, Settings &s, int argc, char **argv) {
  if (argc > 1) return kUsageStatus;
  return ubus_lookup(ctx, argc == 1 ? argv[0] : nullptr, print_object, &s);
}

// A call that failed with a bus status. For a script (standard error no
// terminal, no -S) the failure is spelled out with the command line here and
// the negated status goes back, which the exit status then shows as 256 -
// status; a negative status comes back positive and gets its own line too.
// Otherwise the status goes back as it is.
int call_failed(const Settings &s, int argc, char **argv, int status) {
  if (s.simple || isatty(STDERR_FILENO)) return status;
  fflush(stdout);
  fprintf(stderr, "Command failed: ubus call ");
  for (int i = 0; i < argc; i++) fprintf(stderr, "%s ", argv[i]);
  fprintf(stderr, "(%s)\n", ubus_strerror(status));
  return -status;
}

int cmd_call(ubus_context *ctx, Settings &s, int argc, char **argv) {
  if (argc < 2 || argc > 3) return kUsageStatus;
  BlobBuf msg;
  if (argc == 3 && !blobmsg_add_json_from_string(&msg.b, argv[2]))
    return call_failed(s, argc, argv, UBUS_STATUS_PARSE_ERROR);
  uint32_t id = 0;
  int ret = ubus_lookup_id(ctx, argv[0], &id);
  if (ret) return ret;
  ret = ubus_invoke(ctx, id, argv[1], msg.b.head, print_reply, &s, s.timeout * 1000);
  return ret ? call_failed(s, argc, argv, ret) : 0;
}

}  // namespace

int ubus_cli_main(int argc, char **argv) {
  Settings s;
  optind = 1;
  int ch;
  while ((ch = getopt(argc, argv, "+s:t:Sv")) != -1) {
    switch (ch) {
      case 's': s.socket = optarg; break;
      case 't': s.timeout = atoi(optarg); break;
      case 'S': s.simple = true; break;
      case 'v': s.verbose = true; break;
      default: fputs(kUsage, stderr); return 1;
    }
  }
  argc -= optind;
  argv += optind;
  if (argc < 1) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (s.timeout < 0) s.timeout = 0;

  std::unique_ptr<ubus_context, ContextCloser> ctx(ubus_connect(s.socket));
  if (!ctx) {
    if (!s.simple) fprintf(stderr, "Failed to connect to ubus\n");
    return 255;
  }
  int ret;
  if (strcmp(argv[0], "list") == 0) {
    ret = cmd_list(ctx.get(), s, argc - 1, argv + 1);
  } else if (strcmp(argv[0], "call") == 0) {
    ret = cmd_call(ctx.get(), s, argc - 1, argv + 1);
  } else {
    ret = kUsageStatus;
  }
  fflush(stdout);
  if (ret == kUsageStatus) {
    fputs(kUsage, stderr);
  } else if (ret > 0 && !s.simple) {
    fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
  }
  return ret & 0xff;
}

}  // namespace ubus_cli
