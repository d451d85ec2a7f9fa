// The velmosim script language (SCRIPT.md): VelmoOs's side of a conversation
// with a program's service, one command a line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "velmo_peer.h"

namespace velmo {

class Script {
 public:
  // Results of run().
  enum { kOk = 0, kFailed = 1, kBadScript = 2 };

  Script(Peer &peer, std::ostream &out, std::ostream &err);

  // Runs every line of in; name labels failure messages. Stops at the first
  // failed line.
  int run(std::istream &in, const std::string &name);
  // Runs one line (line number for messages); kOk, kFailed or kBadScript.
  int runLine(const std::string &line, int number);

 private:
  struct Token {
    enum Type { Word, Text, Inline } type;
    std::string text;
  };
  using Tokens = std::vector<Token>;  // a line: the command, then its arguments
  struct Command;
  static const Command kCommands[];

  bool tokenize(const std::string &line, Tokens *out, std::string *why);
  bool value(const Token &t, int64_t *out, std::string *why);
  bool buildRequest(const Tokens &args, size_t from, Words *words, std::vector<uint32_t> *placed, std::string *why);

  // The commands, one handler each (or for a few alike), called with a line
  // whose arguments the table's arity and kinds allow.
  int cmdWait(const Tokens &t);
  int cmdServe(const Tokens &t);
  int cmdRequest(const Tokens &t);
  int cmdReply(const Tokens &t);
  int cmdExpect(const Tokens &t);
  int cmdExpectReply(const Tokens &t);
  int cmdSet(const Tokens &t);
  int cmdPlace(const Tokens &t);
  int cmdExpectMem(const Tokens &t);
  int cmdDump(const Tokens &t);
  int cmdPrintStr(const Tokens &t);
  int cmdPrint(const Tokens &t);
  int cmdWaitFile(const Tokens &t);
  int cmdSleep(const Tokens &t);
  // File-client commands: whole conversations with the file service.
  int cmdPathOp(const Tokens &t);
  int cmdRename(const Tokens &t);
  int cmdStat(const Tokens &t);
  int cmdPwd(const Tokens &t);
  int cmdDiskinfo(const Tokens &t);
  int cmdList(const Tokens &t);
  int cmdTransfer(const Tokens &t);

  // One request to the current service; false (with *why) when it got no reply.
  bool call(const Words &words, Words *reply, std::string *why);
  // Reply status check for the file commands: true on status 0.
  bool replyOk(const Words &reply, const std::string &what, std::string *why);
  bool freeBlock(const Words &reply, size_t first, std::string *why);
  // Ends a conversation by closing the service's handle (release,
  // releasedir); the conversation's own failure (why), if any, is reported first.
  int finishWith(uint32_t opcode, uint32_t handle, const std::string &what, const std::string &why);
  // Why a request got no reply: not served, timed out after waitedMs, or gone.
  std::string noReplyText(int result, int waitedMs) const;
  int fail(const std::string &what);
  int bad(const std::string &what);
  void printReply();
  void releasePlaced();

  Peer &peer_;
  std::ostream &out_;
  std::ostream &err_;
  std::string name_ = "script";
  int line_ = 0;
  std::string service_ = "tolva";
  std::map<std::string, int64_t> vars_;
  Words reply_{};
  bool haveReply_ = false;
  uint64_t ticket_ = 0;
  std::vector<uint32_t> placed_;  // texts of the request in flight
};

}  // namespace velmo
