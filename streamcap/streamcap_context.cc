/*
 * Keeps the process's single context file-local, so other code reaches it by reference.
 */
#include "streamcap_context.h"

namespace {
StreamcapContext g_context;
}  // namespace

StreamcapContext &streamcap_ctx() { return g_context; }
