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

  bool tokenize(const std::string &line, std::vector<Token> *out, std::string *why);
  bool value(const Token &t, int64_t *out, std::string *why);
  bool buildRequest(const std::vector<Token> &args, size_t from, Words *words, std::vector<uint32_t> *placed,
                    std::string *why);
  int fileCommand(const std::string &cmd, const std::vector<Token> &t, bool *handled);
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
