/*
 * Runs a line-based test script against a program reached through a Peer: run() reads lines,
 * runLine() splits each into tokens and looks its command up in kCommands, and the handler found
 * there talks to the peer and prints or checks the outcome. Handlers share the chosen service, the
 * variables, the last reply and the ticket of a request still waiting for its answer, so a line
 * depends on those before it. Texts placed for a request must stay in the peer's memory until its
 * reply is in. The file commands go through call(), which also updates the last reply.
 */
#include "script.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tolva_names.h"

namespace velmo {

namespace {

constexpr int kDefaultWaitMs = 10000;
constexpr int kDefaultReplyMs = 5000;

// Base 0 lets strtoll take decimal, 0x hexadecimal and 0-prefixed octal. The accepted range runs
// from INT32_MIN to UINT32_MAX, so -1 and 0xffffffff both pass; they stay different here and
// become the same word once a caller cuts them to 32 bits. *out is set only on success.
bool parseNumber(const std::string &s, int64_t *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') {
    // Hexadecimal words above INT64 are not needed; unsigned 32-bit values are.
    errno = 0;
    unsigned long long u = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-') return false;
    v = static_cast<long long>(u);
  }
  if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *out = v;
  return true;
}

// *ok tells whether the file could be opened, which is how callers tell an unreadable file from an
// empty one: both come back as an empty string.
std::string readWholeFile(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hexBytes(const unsigned char *p, size_t n) {
  std::string s;
  // Room for a separating space, two digits and the terminator; the first byte gets no space, so
  // 00 and ff give "00 ff".
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

Script::Script(Peer &peer, std::ostream &out, std::ostream &err) : peer_(peer), out_(out), err_(err) {}

// For a script that is well formed but whose expectation or request did not work out. It differs
// from bad() only in the code returned, which run() passes on to its caller.
int Script::fail(const std::string &what) {
  err_ << "velmosim: " << name_ << ":" << line_ << ": " << what << std::endl;
  return kFailed;
}

// For a line that cannot be carried out as written: bad syntax, a wrong number of arguments, an
// unknown variable, a word used before any reply.
int Script::bad(const std::string &what) {
  err_ << "velmosim: " << name_ << ":" << line_ << ": " << what << std::endl;
  return kBadScript;
}

// Splits a line into plain words, quoted texts and inline texts (@ directly before the quote). A
// closing quote ends its token without a space, so "a""b" is two texts, while a quote in the
// middle of a plain word is just a character of it. When this returns false, *out may already hold
// the tokens before the error.
bool Script::tokenize(const std::string &line, std::vector<Token> *out, std::string *why) {
  size_t i = 0;
  while (i < line.size()) {
    char ch = line[i];
    // Carriage returns count as blanks, so scripts with CRLF line ends work.
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
      continue;
    }
    // A # starts a comment here and also ends a plain word, so a word that needs one must be
    // quoted.
    if (ch == '#') break;
    Token t{Token::Word, ""};
    // An @ without a quote right after it is not special and begins a plain word.
    if (ch == '@' && i + 1 < line.size() && line[i + 1] == '"') {
      t.type = Token::Inline;
      ++i;
      ch = '"';
    }
    if (ch == '"') {
      if (t.type == Token::Word) t.type = Token::Text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          t.text += c;
          continue;
        }
        // A backslash as the last character leaves closed false, so the line is reported as
        // unterminated rather than as a bad escape.
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          // The text may hold zero bytes; std::string keeps its length apart from them, so they
          // survive into the placed memory.
          case '0': t.text += '\0'; break;
          case '\\': t.text += '\\'; break;
          case '"': t.text += '"'; break;
          case 'x': {
            // Exactly two digits are taken: \x41 gives A, and in \x412 the 2 is an ordinary
            // character. A single digit before the closing quote fails, because the quote is then
            // read as the second digit.
            if (i + 2 > line.size()) {
              *why = "bad \\x escape";
              return false;
            }
            std::string h = line.substr(i, 2);
            char *end = nullptr;
            long v = std::strtol(h.c_str(), &end, 16);
            if (*end != '\0') {
              *why = "bad \\x escape";
              return false;
            }
            t.text += static_cast<char>(v);
            i += 2;
            break;
          }
          default:
            *why = std::string("unknown escape \\") + e;
            return false;
        }
      }
      if (!closed) {
        *why = "unterminated text";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
        t.text += line[i++];
    }
    out->push_back(t);
  }
  return true;
}

// Turns a plain word into a number, trying in turn an offset expression, a reply word (w0, w1 and
// so on), a $variable, an opcode name, an error name and last a literal. The order matters: a name
// known as an opcode is never looked up as an error.
bool Script::value(const Token &t, int64_t *out, std::string *why) {
  if (t.type != Token::Word) {
    *why = "a number is needed, not a text";
    return false;
  }
  const std::string &s = t.text;
  // VALUE+N and VALUE-N: an offset from a word, a variable or a number.
  size_t op = s.find_first_of("+-", 1);
  // The search began at index 1, so a leading sign belongs to the number: -5 is a literal, while
  // w2-5 is split. Both halves go through value() again and may be of any kind it accepts. A
  // variable name therefore ends at the first + or -.
  if (op != std::string::npos && op + 1 < s.size()) {
    int64_t base, offset;
    if (!value(Token{Token::Word, s.substr(0, op)}, &base, why) ||
        !value(Token{Token::Word, s.substr(op + 1)}, &offset, why))
      return false;
    // The sum is cut to 32 bits and read as signed, as address arithmetic on words needs:
    // 0xfffffff0+0x20 gives 0x10, and 0x7fffffff+1 gives -2147483648.
    int64_t v = s[op] == '+' ? base + offset : base - offset;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  // The digit is required so that names which merely begin with w still reach the lookups below.
  if (s.size() >= 2 && s[0] == 'w' && std::isdigit(static_cast<unsigned char>(s[1]))) {
    int64_t n;
    if (!parseNumber(s.substr(1), &n) || n < 0 || n >= IPC_MSG_WORDS) {
      *why = "no reply word " + s;
      return false;
    }
    // Without this check a script could compare against words that no program ever sent.
    if (!haveReply_) {
      *why = s + " used before any reply";
      return false;
    }
    *out = static_cast<int32_t>(reply_[static_cast<size_t>(n)]);
    return true;
  }
  if (!s.empty() && s[0] == '$') {
    auto it = vars_.find(s.substr(1));
    if (it == vars_.end()) {
      *why = "unknown variable " + s;
      return false;
    }
    *out = it->second;
    return true;
  }
  // The file service's opcode names and Linux's error names stand for their
  // numbers: "open" is 10, "EINVAL" 22.
  if (auto op = tolva::opcodeByName(s)) {
    *out = *op;
    return true;
  }
  if (auto e = tolva::errorByName(s)) {
    *out = *e;
    return true;
  }
  if (!parseNumber(s, out)) {
    *why = "not a number: " + s;
    return false;
  }
  return true;
}

// Fills words from args, starting at index from. Each address it places is added to *placed at
// once, so the caller can release the texts even when a later argument fails.
bool Script::buildRequest(const std::vector<Token> &args, size_t from, Words *words, std::vector<uint32_t> *placed,
                          std::string *why) {
  // Words the script does not give are sent as 0.
  words->fill(0);
  size_t w = 0;
  for (size_t i = from; i < args.size(); ++i) {
    const Token &t = args[i];
    // Checked before each argument rather than once up front, because an inline text can take
    // several words.
    if (w >= IPC_MSG_WORDS) {
      *why = "more than 28 words";
      return false;
    }
    if (t.type == Token::Text) {
      uint32_t addr = peer_.placeText(t.text);
      if (addr == 0) {
        *why = "VelmoOs memory is full";
        return false;
      }
      placed->push_back(addr);
      (*words)[w++] = addr;
    } else if (t.type == Token::Inline) {
      // The terminator goes along and the rest is padded with zeros to whole words: "abc" takes
      // one word, "abcd" needs five bytes and takes two.
      std::string bytes = t.text + '\0';
      size_t need = (bytes.size() + 3) / 4;
      if (w + need > IPC_MSG_WORDS) {
        *why = "inline text does not fit the request";
        return false;
      }
      bytes.resize(need * 4, '\0');
      std::memcpy(&(*words)[w], bytes.data(), bytes.size());
      w += need;
    } else {
      int64_t v;
      if (!value(t, &v, why)) return false;
      (*words)[w++] = static_cast<uint32_t>(v);
    }
  }
  if (w == 0) {
    *why = "an opcode is needed";
    return false;
  }
  return true;
}

void Script::printReply() {
  out_ << "reply:";
  // Words are printed as signed, so a status of 0xffffffff shows as -1.
  for (uint32_t v : reply_) out_ << ' ' << static_cast<int32_t>(v);
  out_ << std::endl;
}

// Clearing the list makes a second call harmless, which the handlers rely on: they release after a
// reply and again before the next request.
void Script::releasePlaced() {
  for (uint32_t a : placed_) peer_.release(a);
  placed_.clear();
}

// What a command takes: how many arguments, and whether all of them must be
// quoted texts.
struct Script::Command {
  // Several names may share one handler, which then looks at t[0].text to tell them apart;
  // renaming a command here means changing that comparison too.
  const char *name;
  size_t minArgs, maxArgs;
  bool textsOnly;
  int (Script::*run)(const Tokens &);
  const char *usage;
};

namespace {
// With 29 arguments let through, an overlong request reaches the handler and gets its "more than
// 28 words" message instead of the bare usage line.
constexpr size_t kMany = IPC_MSG_WORDS + 1;  // as many as a request can hold and one more, for its error
}

const Script::Command Script::kCommands[] = {
    {"wait", 1, 2, false, &Script::cmdWait, "wait SERVICE [MS]"},
    {"serve", 1, 1, false, &Script::cmdServe, "serve SERVICE"},
    {"req", 1, kMany, false, &Script::cmdRequest, "req OPCODE [ARG...]"},
    {"send", 1, kMany, false, &Script::cmdRequest, "send OPCODE [ARG...]"},
    {"reply", 0, 1, false, &Script::cmdReply, "reply [MS]"},
    {"noreply", 1, 1, false, &Script::cmdReply, "noreply MS"},
    {"expect", 3, 3, false, &Script::cmdExpect, "expect VALUE OP VALUE"},
    {"expectreply", 0, kMany, false, &Script::cmdExpectReply, "expectreply V0 V1 ... Vk"},
    {"set", 2, 2, false, &Script::cmdSet, "set NAME VALUE"},
    {"place", 2, 2, false, &Script::cmdPlace, "place NAME \"text\""},
    {"placefile", 2, 2, false, &Script::cmdPlace, "placefile NAME \"path\""},
    {"expectmem", 2, 2, false, &Script::cmdExpectMem, "expectmem ADDR \"text\""},
    {"expectmemfile", 2, 2, false, &Script::cmdExpectMem, "expectmemfile ADDR \"path\""},
    {"expectstr", 2, 2, false, &Script::cmdExpectMem, "expectstr ADDR \"text\""},
    {"dump", 2, 2, false, &Script::cmdDump, "dump ADDR LEN"},
    {"savemem", 3, 3, false, &Script::cmdDump, "savemem ADDR LEN \"path\""},
    {"printstr", 1, 1, false, &Script::cmdPrintStr, "printstr ADDR"},
    {"print", 0, SIZE_MAX, false, &Script::cmdPrint, "print TEXT..."},
    {"waitfile", 1, 2, false, &Script::cmdWaitFile, "waitfile \"path\" [MS]"},
    {"sleep", 1, 1, false, &Script::cmdSleep, "sleep MS"},
    {"ls", 1, 1, true, &Script::cmdList, "ls \"DIR\""},
    {"get", 2, 2, true, &Script::cmdTransfer, "get \"PATH\" \"LOCAL\""},
    {"put", 2, 2, true, &Script::cmdTransfer, "put \"LOCAL\" \"PATH\""},
    {"stat", 1, 1, true, &Script::cmdStat, "stat \"PATH\""},
    {"mkdir", 1, 1, true, &Script::cmdPathOp, "mkdir \"DIR\""},
    {"rmdir", 1, 1, true, &Script::cmdPathOp, "rmdir \"DIR\""},
    {"rm", 1, 1, true, &Script::cmdPathOp, "rm \"PATH\""},
    {"cd", 1, 1, true, &Script::cmdPathOp, "cd \"DIR\""},
    {"mv", 2, 2, true, &Script::cmdRename, "mv \"OLD\" \"NEW\""},
    {"pwd", 0, 0, true, &Script::cmdPwd, "pwd"},
    {"diskinfo", 0, 0, true, &Script::cmdDiskinfo, "diskinfo"},
};

// An empty or comment-only line succeeds. The argument count is checked here against the table, so
// handlers may index the required tokens without looking; only the optional ones need a size
// check.
int Script::runLine(const std::string &line, int number) {
  line_ = number;
  Tokens t;
  std::string why;
  if (!tokenize(line, &t, &why)) return bad(why);
  if (t.empty()) return kOk;
  if (t[0].type != Token::Word) return bad("a line starts with a command");
  for (const Command &c : kCommands) {
    if (t[0].text != c.name) continue;
    size_t args = t.size() - 1;
    if (args < c.minArgs || args > c.maxArgs) return bad(c.usage);
    if (c.textsOnly)
      for (size_t i = 1; i < t.size(); ++i)
        if (t[i].type != Token::Text) return bad(std::string(c.usage) + ": its arguments are quoted texts");
    return (this->*c.run)(t);
  }
  return bad("unknown command " + t[0].text);
}

int Script::cmdWait(const Tokens &t) {
  int64_t ms = kDefaultWaitMs;
  std::string why;
  if (t.size() > 2 && !value(t[2], &ms, &why)) return bad(why);
  if (!peer_.waitServed(t[1].text, static_cast<int>(ms)))
    return fail("no program serves " + t[1].text + " after " + std::to_string(ms) + " ms");
  return kOk;
}

// Only stores the name. Whether a program serves it shows at the next request.
int Script::cmdServe(const Tokens &t) {
  service_ = t[1].text;
  return kOk;
}

int Script::cmdRequest(const Tokens &t) {
  Words words;
  std::string why;
  // Texts of an earlier send whose reply was never collected are still placed at this point. They
  // are given back before the new request puts its own into placed_.
  releasePlaced();
  // Arguments such as w2 are resolved here, before the new reply arrives, so they refer to the
  // previous one.
  if (!buildRequest(t, 1, &words, &placed_, &why)) return bad(why);
  ticket_ = peer_.sendRequest(service_, words);
  if (ticket_ == 0) return fail("no program serves " + service_);
  // After send, both the ticket and the placed texts are kept: the program may still be reading
  // the texts, and reply or noreply needs the ticket.
  if (t[0].text == "send") return kOk;
  int r = peer_.awaitReply(ticket_, &reply_, kDefaultReplyMs);
  ticket_ = 0;
  releasePlaced();
  if (r != kRequestOk) return fail(noReplyText(r, kDefaultReplyMs));
  haveReply_ = true;
  printReply();
  return kOk;
}

// Either form uses up the ticket, whatever the result, so a request that noreply has waited on
// cannot be waited for again with reply.
int Script::cmdReply(const Tokens &t) {
  bool none = t[0].text == "noreply";
  int64_t ms = none ? 0 : kDefaultReplyMs;
  std::string why;
  if (t.size() > 1 && !value(t[1], &ms, &why)) return bad(why);
  if (ticket_ == 0) return bad(t[0].text + " without a send");
  // Received into a local first, so the reply that w-words refer to changes only when a new one
  // has really come.
  Words got;
  int r = peer_.awaitReply(ticket_, &got, static_cast<int>(ms));
  ticket_ = 0;
  releasePlaced();
  // Done for noreply as well: an unwanted reply is printed before the command fails, which shows
  // what came.
  if (r == kRequestOk) {
    reply_ = got;
    haveReply_ = true;
    printReply();
  }
  if (none) {
    if (r == kRequestOk) return fail("a reply came");
    if (r == kRequestLost) return fail("the program went away");
    return kOk;
  }
  return r == kRequestOk ? kOk : fail(noReplyText(r, static_cast<int>(ms)));
}

int Script::cmdExpect(const Tokens &t) {
  int64_t a, b;
  std::string why;
  if (!value(t[1], &a, &why) || !value(t[3], &b, &why)) return bad(why);
  // Both sides are compared as signed 32-bit values, so 0xffffffff == -1 holds and 0x80000000 < 0
  // is true.
  int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
  const std::string &op = t[2].text;
  bool ok;
  if (op == "==") ok = x == y;
  else if (op == "!=") ok = x != y;
  else if (op == "<") ok = x < y;
  else if (op == "<=") ok = x <= y;
  else if (op == ">") ok = x > y;
  else if (op == ">=") ok = x >= y;
  else return bad("unknown comparison " + op);
  if (!ok)
    return fail("expected " + t[1].text + " " + op + " " + t[3].text + ", got " + std::to_string(x) + " " + op + " " +
                std::to_string(y));
  return kOk;
}

// Checks the whole reply: words past the end of the list must be 0. With "expectreply * 0 5", word
// 0 is ignored, word 1 must be 0, word 2 must be 5 and the rest must be 0.
int Script::cmdExpectReply(const Tokens &t) {
  if (!haveReply_) return fail("no reply yet");
  if (t.size() - 1 > IPC_MSG_WORDS) return bad("more than 28 words");
  std::string why;
  for (size_t i = 0; i < IPC_MSG_WORDS; ++i) {
    int32_t got = static_cast<int32_t>(reply_[i]);
    if (i + 1 < t.size()) {
      // Only an unquoted * skips a word; a quoted one goes to value() and is refused as a text.
      if (t[i + 1].text == "*" && t[i + 1].type == Token::Word) continue;
      int64_t want;
      if (!value(t[i + 1], &want, &why)) return bad(why);
      if (got != static_cast<int32_t>(want))
        return fail("reply word " + std::to_string(i) + " is " + std::to_string(got) + ", expected " +
                    std::to_string(static_cast<int32_t>(want)));
    } else if (got != 0) {
      return fail("reply word " + std::to_string(i) + " is " + std::to_string(got) + ", expected 0");
    }
  }
  return kOk;
}

int Script::cmdSet(const Tokens &t) {
  int64_t v;
  std::string why;
  if (!value(t[2], &v, &why)) return bad(why);
  vars_[t[1].text] = v;
  return kOk;
}

// These blocks are not added to placed_, so they outlast the requests that use them and their
// address stays usable through $NAME for the rest of the script.
int Script::cmdPlace(const Tokens &t) {
  const std::string &cmd = t[0].text;
  if (t[2].type != Token::Text) return bad(cmd + " NAME \"...\"");
  const std::string &s = t[2].text;
  std::string bytes;
  if (cmd == "place") {
    bytes = s + '\0';
  } else {
    bool ok;
    bytes = readWholeFile(s, &ok);
    if (!ok) return fail("cannot read " + s);
    // NAME_len holds the true file size, which is 0 for an empty file even though one zero byte is
    // then placed so that the block has an address.
    vars_[t[1].text + "_len"] = static_cast<int64_t>(bytes.size());
    if (bytes.empty()) bytes.push_back('\0');
  }
  uint32_t addr = peer_.place(bytes.data(), bytes.size());
  if (addr == 0) return fail("VelmoOs memory is full");
  vars_[t[1].text] = addr;
  return kOk;
}

// expectstr compares the terminated text as a whole, while the other two compare just as many
// bytes as expected and ignore what follows. On memory holding "abcd", expectmem with "abc" passes
// and expectstr fails.
int Script::cmdExpectMem(const Tokens &t) {
  const std::string &cmd = t[0].text;
  if (t[2].type != Token::Text) return bad(cmd + " ADDR \"...\"");
  const std::string &s = t[2].text;
  int64_t addr;
  std::string why;
  if (!value(t[1], &addr, &why)) return bad(why);
  uint32_t a = static_cast<uint32_t>(addr);
  if (cmd == "expectstr") {
    auto got = peer_.readString(a);
    if (!got) return fail("no text at " + t[1].text);
    if (*got != s) return fail("text at " + t[1].text + " is \"" + *got + "\", expected \"" + s + "\"");
    return kOk;
  }
  std::string want = s;
  if (cmd == "expectmemfile") {
    bool ok;
    want = readWholeFile(s, &ok);
    if (!ok) return fail("cannot read " + s);
  }
  std::string got(want.size(), '\0');
  if (!peer_.read(a, got.data(), got.size())) return fail("address range outside the window");
  if (got != want) {
    size_t at = 0;
    while (at < want.size() && got[at] == want[at]) ++at;
    return fail("memory at " + t[1].text + " differs at byte " + std::to_string(at));
  }
  return kOk;
}

int Script::cmdDump(const Tokens &t) {
  const std::string &cmd = t[0].text;
  int64_t addr, len;
  std::string why;
  if (!value(t[1], &addr, &why) || !value(t[2], &len, &why) || len < 0)
    return bad(cmd + " ADDR LEN" + (why.empty() ? "" : ": " + why));
  // The range is checked before its copy is made: LEN may be any 32-bit value.
  if (!peer_.inWindow(static_cast<uint32_t>(addr), static_cast<size_t>(len)))
    return fail("address range outside the window");
  std::string bytes(static_cast<size_t>(len), '\0');
  if (!peer_.read(static_cast<uint32_t>(addr), bytes.data(), bytes.size()))
    return fail("address range outside the window");
  if (cmd == "dump") {
    char head[32];
    std::snprintf(head, sizeof head, "mem 0x%08x: ", static_cast<uint32_t>(addr));
    out_ << head << hexBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) << std::endl;
    return kOk;
  }
  if (t[3].type != Token::Text) return bad("savemem ADDR LEN \"path\"");
  const std::string &path = t[3].text;
  // Opened for appending, so several savemem lines with one path collect their ranges in one file,
  // after whatever it held before.
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this one test covers opening and
  // writing.
  if (!f) return fail("cannot write " + path);
  return kOk;
}

int Script::cmdPrintStr(const Tokens &t) {
  int64_t addr;
  std::string why;
  if (!value(t[1], &addr, &why)) return bad("printstr ADDR");
  auto got = peer_.readString(static_cast<uint32_t>(addr));
  if (!got) return fail("no text at " + t[1].text);
  char head[32];
  std::snprintf(head, sizeof head, "str 0x%08x: ", static_cast<uint32_t>(addr));
  out_ << head << '"' << *got << '"' << std::endl;
  return kOk;
}

// Tokens are printed as written, without value(): print $x shows $x and not the variable's number.
int Script::cmdPrint(const Tokens &t) {
  for (size_t i = 1; i < t.size(); ++i) out_ << (i > 1 ? " " : "") << t[i].text;
  out_ << std::endl;
  return kOk;
}

int Script::cmdWaitFile(const Tokens &t) {
  int64_t ms = kDefaultWaitMs;
  std::string why;
  if (t[1].type != Token::Text || (t.size() == 3 && !value(t[2], &ms, &why))) return bad("waitfile \"path\" [MS]");
  const std::string &path = t[1].text;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The file is looked for before the clock, so even a wait of 0 ms succeeds when it is already
  // there. Only its existence is tested, not whether its writer has finished.
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= until) return fail("no " + path + " after " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return kOk;
}

int Script::cmdSleep(const Tokens &t) {
  int64_t ms;
  std::string why;
  if (!value(t[1], &ms, &why) || ms < 0) return bad("sleep MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return kOk;
}

// Sends one request and waits for its reply, for the file commands. Each reply also becomes the
// current one, so a later line can read its words; after a command of several requests those are
// the words of the last one answered.
bool Script::call(const Words &words, Words *reply, std::string *why) {
  int r = peer_.request(service_, words, reply, kDefaultReplyMs);
  if (r == kRequestOk) {
    reply_ = *reply;
    haveReply_ = true;
    return true;
  }
  *why = noReplyText(r, kDefaultReplyMs);
  return false;
}

// Not to be called with kRequestOk: any result other than the first two is reported as the program
// having gone away.
std::string Script::noReplyText(int result, int waitedMs) const {
  if (result == kNotServed) return "no program serves " + service_;
  if (result == kRequestTimeout) return "no reply within " + std::to_string(waitedMs) + " ms";
  return "the program went away before it replied";
}

// Closes a file or directory handle, also when the work on it has failed. A non-empty why is that
// earlier failure and is reported in preference to an error from closing, which is often only its
// consequence.
int Script::finishWith(uint32_t opcode, uint32_t handle, const std::string &what, const std::string &why) {
  Words w{}, r{};
  w[0] = opcode;
  w[1] = handle;
  std::string closing;
  bool closed = call(w, &r, &closing) && replyOk(r, what, &closing);
  if (!why.empty()) return fail(why);
  return closed ? kOk : fail(closing);
}

bool Script::replyOk(const Words &reply, const std::string &what, std::string *why) {
  // Word 1 is the status, and 0 means success. Otherwise word 2 is the error number, so status -1
  // with error 2 reads "status -1, error 2 (No such file or directory)". Only positive numbers are
  // given to strerror.
  if (reply[1] == 0) return true;
  int32_t e = static_cast<int32_t>(reply[2]);
  *why = what + ": status " + std::to_string(static_cast<int32_t>(reply[1])) + ", error " + std::to_string(e) +
         (e > 0 ? std::string(" (") + std::strerror(e) + ")" : "");
  return false;
}

// Hands a block from a reply (its four words from index first) back to the
// file service, as VelmoOs does with the blocks it is given.
bool Script::freeBlock(const Words &reply, size_t first, std::string *why) {
  Words w{}, r{};
  w[0] = tolva::kFreeIbuf;
  for (size_t i = 0; i < 4; ++i) w[1 + i] = reply[first + i];
  return call(w, &r, why) && replyOk(r, "freeIbuf", why);
}

namespace {

// Unpacks a DOS-style date and time, the date in the upper half and seconds in steps of two.
// 0x586f6daf splits into 0x586f, which is 2024-03-15, and 0x6daf, which is 13:45:30.
std::string unpackTime(uint32_t t) {
  char b[32];
  unsigned d = t >> 16, h = t & 0xffff;
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", (d >> 9) + 1980, (d >> 5) & 15, d & 31, h >> 11,
                (h >> 5) & 63, (h & 31) * 2);
  return b;
}

// Gives three characters: 14 becomes "frw", 6 becomes "fr-" and 12 becomes "drw".
std::string attrText(uint32_t attr) {
  std::string s;
  s += (attr & 2) ? 'f' : 'd';
  s += (attr & 4) ? 'r' : '-';
  s += (attr & 8) ? 'w' : '-';
  return s;
}

// VelmoOs memory that a file command placed for its requests, given back
// when the command ends. A text that did not fit is address 0, which the
// service refuses.
class Placed {
 public:
  explicit Placed(Peer &peer) : peer_(peer) {}
  ~Placed() {
    for (uint32_t a : addrs_) peer_.release(a);
  }
  // A copy would release the same addresses a second time.
  Placed(const Placed &) = delete;
  Placed &operator=(const Placed &) = delete;
  uint32_t text(const std::string &s) { return keep(peer_.placeText(s)); }
  uint32_t bytes(const std::string &b) { return keep(peer_.place(b.data(), b.size())); }

 private:
  uint32_t keep(uint32_t addr) {
    // Address 0 is passed on but not remembered, so the destructor releases only blocks that were
    // really placed.
    if (addr) addrs_.push_back(addr);
    return addr;
  }
  Peer &peer_;
  std::vector<uint32_t> addrs_;
};

}  // namespace

int Script::cmdPathOp(const Tokens &t) {
  const std::string &cmd = t[0].text, &path = t[1].text;
  Placed texts(peer_);
  Words w{}, r{};
  // The last branch takes every name not tested before it. That is right for cd, but a command
  // newly pointed at this handler in kCommands needs its own test here.
  w[0] = cmd == "mkdir" ? tolva::kMkdir : cmd == "rm" ? tolva::kUnlink : cmd == "rmdir" ? tolva::kRmdir : tolva::kChdir;
  w[1] = texts.text(path);
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, cmd + " " + path, &why)) return fail(why);
  out_ << cmd << " " << path << ": ok" << std::endl;
  return kOk;
}

int Script::cmdRename(const Tokens &t) {
  const std::string &from = t[1].text, &to = t[2].text;
  Placed texts(peer_);
  Words w{}, r{};
  w[0] = tolva::kRename;
  w[1] = texts.text(from);
  w[2] = texts.text(to);
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "mv " + from + " " + to, &why)) return fail(why);
  out_ << "mv " << from << " -> " << to << ": ok" << std::endl;
  return kOk;
}

int Script::cmdStat(const Tokens &t) {
  const std::string &path = t[1].text;
  Placed texts(peer_);
  Words w{}, r{};
  w[0] = tolva::kGetattr;
  w[1] = texts.text(path);
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "stat " + path, &why)) return fail(why);
  // The size comes as two words, the low half first: word 4 = 0 and word 5 = 1 make 4294967296
  // bytes.
  int64_t size = static_cast<int64_t>(static_cast<uint64_t>(r[4]) | static_cast<uint64_t>(r[5]) << 32);
  out_ << "stat " << path << ": " << attrText(r[2]) << " size=" << size << " inode=" << r[3]
       << " atime=" << unpackTime(r[6]) << " mtime=" << unpackTime(r[7]) << " ctime=" << unpackTime(r[8]) << std::endl;
  return kOk;
}

int Script::cmdPwd(const Tokens &) {
  Words w{}, r{};
  w[0] = tolva::kGetcwd;
  w[1] = 512;
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "pwd", &why)) return fail(why);
  // The text is copied out before freeBlock() hands the block back, since its contents cannot be
  // counted on afterwards. If it cannot be read, the block is still returned and a ? is printed.
  auto cwd = peer_.readString(r[2], 512);
  Words blk = r;
  if (!freeBlock(blk, 2, &why)) return fail(why);
  out_ << "pwd: \\" << (cwd ? *cwd : std::string("?")) << std::endl;
  return kOk;
}

int Script::cmdDiskinfo(const Tokens &) {
  Words w{}, r{};
  w[0] = tolva::kDiskinfo;
  w[1] = 1;
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "diskinfo 1", &why)) return fail(why);
  out_ << "diskinfo: block size " << r[2] << ", blocks " << r[3] << ", available " << r[4] << std::endl;
  // The second query reuses w, whose opcode is still in place. Its reply has another layout: words
  // 2 and 3 are the low and high halves of one sector count.
  w[1] = 2;
  if (!call(w, &r, &why) || !replyOk(r, "diskinfo 2", &why)) return fail(why);
  uint64_t sectors = static_cast<uint64_t>(r[2]) | static_cast<uint64_t>(r[3]) << 32;
  out_ << "diskinfo: disk " << sectors << " sectors (" << sectors * 512 << " bytes)" << std::endl;
  return kOk;
}

// Opens the directory, then reads and prints one entry per request until the service has no more.
// Once the handle is open, errors only set why and leave the loop, so that finishWith() closes it
// in each case.
int Script::cmdList(const Tokens &t) {
  const std::string &dir = t[1].text;
  Placed texts(peer_);
  Words w{}, r{};
  w[0] = tolva::kOpendir;
  w[1] = texts.text(dir);
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "ls " + dir, &why)) return fail(why);
  uint32_t handle = r[2];
  int entries = 0;
  for (;;) {
    Words rd{};
    rd[0] = tolva::kReaddir;
    rd[1] = handle;
    if (!call(rd, &r, &why) || !replyOk(r, "readdir", &why)) break;
    // A reply whose four block words are all 0 marks the end. As why is still empty, finishWith()
    // takes it as success.
    if (r[2] == 0 && r[3] == 0 && r[4] == 0 && r[5] == 0) break;
    unsigned char entry[544];
    Words blk = r;
    if (!peer_.read(r[2], entry, sizeof entry)) {
      why = "readdir: entry block outside the window";
      break;
    }
    // Bounds the name, which starts at byte 32, to 511 characters even if the entry has no
    // terminator.
    entry[543] = '\0';
    uint32_t attr, mtime;
    int64_t size;
    // memcpy is used because the byte array need not be aligned for the wider types.
    std::memcpy(&attr, entry, 4);
    std::memcpy(&size, entry + 8, 8);
    std::memcpy(&mtime, entry + 20, 4);
    char line[64];
    std::snprintf(line, sizeof line, "%s %12lld %s ", attrText(attr).c_str(), static_cast<long long>(size),
                  unpackTime(mtime).c_str());
    out_ << line << reinterpret_cast<const char *>(entry + 32) << std::endl;
    ++entries;
    if (!freeBlock(blk, 2, &why)) break;
  }
  if (int done = finishWith(tolva::kReleasedir, handle, "releasedir", why); done != kOk) return done;
  out_ << "ls " << dir << ": " << entries << " entries" << std::endl;
  return kOk;
}

// From the moment the remote file is open, failures are only noted in why. Both loops run while it
// is empty, and finishWith() then closes fd and reports the first error.
int Script::cmdTransfer(const Tokens &t) {
  bool get = t[0].text == "get";
  const std::string &remote = get ? t[1].text : t[2].text;
  const std::string &local = get ? t[2].text : t[1].text;
  Placed placed(peer_);
  Words w{}, r{};
  w[0] = tolva::kOpen;
  w[1] = placed.text(remote);
  w[2] = get ? 0x01 : (0x02 | 0x08 | 0x40);  // read; or write, create, truncate
  std::string why;
  if (!call(w, &r, &why) || !replyOk(r, "open " + remote, &why)) return fail(why);
  uint32_t fd = r[2];
  uint64_t total = 0;
  constexpr uint32_t kChunk = 1u << 20;
  if (get) {
    std::ofstream f(local, std::ios::binary | std::ios::trunc);
    if (!f) why = "cannot write " + local;
    while (why.empty()) {
      Words rd{};
      rd[0] = tolva::kRead;
      rd[1] = fd;
      rd[2] = kChunk;
      if (!call(rd, &r, &why) || !replyOk(r, "read " + remote, &why)) break;
      uint32_t n = r[2];
      // A read of 0 bytes is the end of the file, so an empty remote file leaves an empty local
      // one.
      if (n == 0) break;
      std::string bytes(n, '\0');
      if (n > kChunk || !peer_.read(r[3], bytes.data(), n)) {
        why = "read: block outside the window";
        break;
      }
      f.write(bytes.data(), n);
      total += n;
    }
  } else {
    std::ifstream f(local, std::ios::binary);
    if (!f) why = "cannot read " + local;
    std::string chunk(kChunk, '\0');
    // One buffer serves the whole upload. It can be overwritten for each chunk because call() has
    // waited for the reply to the previous write.
    uint32_t buf = why.empty() ? placed.bytes(chunk) : 0;
    if (why.empty() && buf == 0) why = "VelmoOs memory is full";
    while (why.empty()) {
      f.read(chunk.data(), kChunk);
      // The last chunk is usually shorter: 1500000 bytes go out as 1048576 and 451424, and the
      // next read returns 0 and ends the loop.
      std::streamsize n = f.gcount();
      if (n <= 0) break;
      peer_.write(buf, chunk.data(), static_cast<size_t>(n));
      Words wr{};
      wr[0] = tolva::kWrite;
      wr[1] = fd;
      wr[2] = static_cast<uint32_t>(n);
      wr[3] = buf;
      if (!call(wr, &r, &why) || !replyOk(r, "write " + remote, &why)) break;
      // A partial write is treated as an error and not continued, so the total printed is the full
      // length of the local file.
      if (r[2] != static_cast<uint32_t>(n)) {
        why = "write " + remote + ": short write";
        break;
      }
      total += static_cast<uint64_t>(n);
    }
  }
  if (int done = finishWith(tolva::kRelease, fd, "release", why); done != kOk) return done;
  if (get)
    out_ << "get " << remote << ": " << total << " bytes -> " << local << std::endl;
  else
    out_ << "put " << local << " -> " << remote << ": " << total << " bytes" << std::endl;
  return kOk;
}

// Stops at the first line that does not return kOk and passes its code on. Variables, the chosen
// service and the last reply are not reset here, so a second run on the same Script starts with
// what the first one left.
int Script::run(std::istream &in, const std::string &name) {
  name_ = name;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    int r = runLine(line, ++number);
    if (r != kOk) {
      releasePlaced();
      return r;
    }
  }
  releasePlaced();
  return kOk;
}

}  // namespace velmo
