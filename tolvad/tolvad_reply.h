// Reply helpers shared by the handler files.
#pragma once

#include "tolvad.h"

// Sends a handler's reply; a failed send is logged with the handler's own
// message (failFmt takes the send's result) and the line of the call.
inline int tolvadSendReplyAt(const char *func, int line, const char *failFmt, uint32_t channel,
                             const TolvaReply &reply) {
  int r = tolvadFuncRet(channel, &reply);
  if (r != 0) tolvadLog(stderr, "[error]", func, line, failFmt, r);
  return r;
}
#define sendReply(func, fmt, channel, reply) tolvadSendReplyAt(func, __LINE__, fmt, channel, reply)

constexpr const char *kReplyErr = "reply error(%d)!\n";
constexpr const char *kReplyErrNoBang = "reply error(%d)\n";

// The usual failure: status kStatusFailed, the error number in word 2.
inline void fail(TolvaReply *reply, int err) {
  reply->w[1] = kStatusFailed;
  reply->w[2] = err;
}
