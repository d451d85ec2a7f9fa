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

namespace velmo {

namespace {

constexpr int kDefaultWaitMs = 10000;
constexpr int kDefaultReplyMs = 5000;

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

std::string readWholeFile(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hexBytes(const unsigned char *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

Script::Script(Peer &peer, std::ostream &out, std::ostream &err) : peer_(peer), out_(out), err_(err) {}

int Script::fail(const std::string &what) {
  err_ << "velmosim: " << name_ << ":" << line_ << ": " << what << std::endl;
  return kFailed;
}

int Script::bad(const std::string &what) {
  err_ << "velmosim: " << name_ << ":" << line_ << ": " << what << std::endl;
  return kBadScript;
}

bool Script::tokenize(const std::string &line, std::vector<Token> *out, std::string *why) {
  size_t i = 0;
  while (i < line.size()) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
      continue;
    }
    if (ch == '#') break;
    Token t{Token::Word, ""};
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
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          case '0': t.text += '\0'; break;
          case '\\': t.text += '\\'; break;
          case '"': t.text += '"'; break;
          case 'x': {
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

bool Script::value(const Token &t, int64_t *out, std::string *why) {
  if (t.type != Token::Word) {
    *why = "a number is needed, not a text";
    return false;
  }
  const std::string &s = t.text;
  // VALUE+N and VALUE-N: an offset from a word, a variable or a number.
  size_t op = s.find_first_of("+-", 1);
  if (op != std::string::npos && op + 1 < s.size()) {
    int64_t base, offset;
    if (!value(Token{Token::Word, s.substr(0, op)}, &base, why) ||
        !value(Token{Token::Word, s.substr(op + 1)}, &offset, why))
      return false;
    int64_t v = s[op] == '+' ? base + offset : base - offset;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  if (s.size() >= 2 && s[0] == 'w' && std::isdigit(static_cast<unsigned char>(s[1]))) {
    int64_t n;
    if (!parseNumber(s.substr(1), &n) || n < 0 || n >= IPC_MSG_WORDS) {
      *why = "no reply word " + s;
      return false;
    }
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
  if (!parseNumber(s, out)) {
    *why = "not a number: " + s;
    return false;
  }
  return true;
}

bool Script::buildRequest(const std::vector<Token> &args, size_t from, Words *words, std::vector<uint32_t> *placed,
                          std::string *why) {
  words->fill(0);
  size_t w = 0;
  for (size_t i = from; i < args.size(); ++i) {
    const Token &t = args[i];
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
  for (uint32_t v : reply_) out_ << ' ' << static_cast<int32_t>(v);
  out_ << std::endl;
}

void Script::releasePlaced() {
  for (uint32_t a : placed_) peer_.release(a);
  placed_.clear();
}

int Script::runLine(const std::string &line, int number) {
  line_ = number;
  std::vector<Token> t;
  std::string why;
  if (!tokenize(line, &t, &why)) return bad(why);
  if (t.empty()) return kOk;
  if (t[0].type != Token::Word) return bad("a line starts with a command");
  const std::string &cmd = t[0].text;
  auto need = [&](size_t n) { return t.size() >= n + 1; };
  auto num = [&](size_t i, int64_t *v) { return i < t.size() && value(t[i], v, &why); };
  auto text = [&](size_t i) -> const std::string * {
    return i < t.size() && t[i].type == Token::Text ? &t[i].text : nullptr;
  };

  if (cmd == "wait") {
    if (!need(1)) return bad("wait SERVICE [MS]");
    int64_t ms = kDefaultWaitMs;
    if (t.size() > 2 && !num(2, &ms)) return bad(why);
    if (!peer_.waitServed(t[1].text, static_cast<int>(ms)))
      return fail("no program serves " + t[1].text + " after " + std::to_string(ms) + " ms");
    return kOk;
  }
  if (cmd == "serve") {
    if (!need(1)) return bad("serve SERVICE");
    service_ = t[1].text;
    return kOk;
  }
  if (cmd == "req" || cmd == "send") {
    Words words;
    releasePlaced();
    if (!buildRequest(t, 1, &words, &placed_, &why)) return bad(why);
    ticket_ = peer_.sendRequest(service_, words);
    if (ticket_ == 0) return fail("no program serves " + service_);
    if (cmd == "send") return kOk;
    int r = peer_.awaitReply(ticket_, &reply_, kDefaultReplyMs);
    ticket_ = 0;
    releasePlaced();
    if (r != kRequestOk) return fail(noReplyText(r, kDefaultReplyMs));
    haveReply_ = true;
    printReply();
    return kOk;
  }
  if (cmd == "reply" || cmd == "noreply") {
    int64_t ms = cmd == "reply" ? kDefaultReplyMs : 0;
    if (t.size() > 1 && !num(1, &ms)) return bad(why);
    if (cmd == "noreply" && t.size() < 2) return bad("noreply MS");
    if (ticket_ == 0) return bad(cmd + " without a send");
    Words got;
    int r = peer_.awaitReply(ticket_, &got, static_cast<int>(ms));
    ticket_ = 0;
    releasePlaced();
    if (cmd == "noreply") {
      if (r == kRequestOk) {
        reply_ = got;
        haveReply_ = true;
        printReply();
        return fail("a reply came");
      }
      if (r == kRequestLost) return fail("the program went away");
      return kOk;
    }
    if (r != kRequestOk) return fail(noReplyText(r, static_cast<int>(ms)));
    reply_ = got;
    haveReply_ = true;
    printReply();
    return kOk;
  }
  if (cmd == "expect") {
    int64_t a, b;
    if (t.size() != 4) return bad("expect VALUE OP VALUE");
    if (!num(1, &a) || !num(3, &b)) return bad(why);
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
      return fail("expected " + t[1].text + " " + op + " " + t[3].text + ", got " + std::to_string(x) + " " + op +
                  " " + std::to_string(y));
    return kOk;
  }
  if (cmd == "expectreply") {
    if (!haveReply_) return fail("no reply yet");
    if (t.size() - 1 > IPC_MSG_WORDS) return bad("more than 28 words");
    for (size_t i = 0; i < IPC_MSG_WORDS; ++i) {
      int32_t got = static_cast<int32_t>(reply_[i]);
      if (i + 1 < t.size()) {
        if (t[i + 1].text == "*" && t[i + 1].type == Token::Word) continue;
        int64_t want;
        if (!num(i + 1, &want)) return bad(why);
        if (got != static_cast<int32_t>(want))
          return fail("reply word " + std::to_string(i) + " is " + std::to_string(got) + ", expected " +
                      std::to_string(static_cast<int32_t>(want)));
      } else if (got != 0) {
        return fail("reply word " + std::to_string(i) + " is " + std::to_string(got) + ", expected 0");
      }
    }
    return kOk;
  }
  if (cmd == "set") {
    int64_t v;
    if (t.size() != 3) return bad("set NAME VALUE");
    if (!num(2, &v)) return bad(why);
    vars_[t[1].text] = v;
    return kOk;
  }
  if (cmd == "place" || cmd == "placefile") {
    const std::string *s = text(2);
    if (t.size() != 3 || !s) return bad(cmd + " NAME \"...\"");
    std::string bytes;
    if (cmd == "place") {
      bytes = *s + '\0';
    } else {
      bool ok;
      bytes = readWholeFile(*s, &ok);
      if (!ok) return fail("cannot read " + *s);
      vars_[t[1].text + "_len"] = static_cast<int64_t>(bytes.size());
      if (bytes.empty()) bytes.push_back('\0');
    }
    uint32_t addr = peer_.place(bytes.data(), bytes.size());
    if (addr == 0) return fail("VelmoOs memory is full");
    vars_[t[1].text] = addr;
    return kOk;
  }
  if (cmd == "expectmem" || cmd == "expectmemfile" || cmd == "expectstr") {
    int64_t addr;
    const std::string *s = text(2);
    if (t.size() != 3 || !s) return bad(cmd + " ADDR \"...\"");
    if (!num(1, &addr)) return bad(why);
    uint32_t a = static_cast<uint32_t>(addr);
    if (cmd == "expectstr") {
      auto got = peer_.readString(a);
      if (!got) return fail("no text at " + t[1].text);
      if (*got != *s) return fail("text at " + t[1].text + " is \"" + *got + "\", expected \"" + *s + "\"");
      return kOk;
    }
    std::string want = *s;
    if (cmd == "expectmemfile") {
      bool ok;
      want = readWholeFile(*s, &ok);
      if (!ok) return fail("cannot read " + *s);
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
  if (cmd == "dump" || cmd == "savemem") {
    int64_t addr, len;
    if (t.size() < 3 || !num(1, &addr) || !num(2, &len) || len < 0) return bad(cmd + " ADDR LEN" + (why.empty() ? "" : ": " + why));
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
    const std::string *path = text(3);
    if (!path) return bad("savemem ADDR LEN \"path\"");
    std::ofstream f(*path, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return fail("cannot write " + *path);
    return kOk;
  }
  if (cmd == "printstr") {
    int64_t addr;
    if (t.size() != 2 || !num(1, &addr)) return bad("printstr ADDR");
    auto got = peer_.readString(static_cast<uint32_t>(addr));
    if (!got) return fail("no text at " + t[1].text);
    char head[32];
    std::snprintf(head, sizeof head, "str 0x%08x: ", static_cast<uint32_t>(addr));
    out_ << head << '"' << *got << '"' << std::endl;
    return kOk;
  }
  if (cmd == "print") {
    for (size_t i = 1; i < t.size(); ++i) out_ << (i > 1 ? " " : "") << t[i].text;
    out_ << std::endl;
    return kOk;
  }
  if (cmd == "waitfile") {
    const std::string *path = text(1);
    int64_t ms = kDefaultWaitMs;
    if (!path || t.size() > 3 || (t.size() == 3 && !num(2, &ms))) return bad("waitfile \"path\" [MS]");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (::access(path->c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() >= until) return fail("no " + *path + " after " + std::to_string(ms) + " ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return kOk;
  }
  if (cmd == "sleep") {
    int64_t ms;
    if (t.size() != 2 || !num(1, &ms) || ms < 0) return bad("sleep MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kOk;
  }
  bool handled = false;
  int r = fileCommand(cmd, t, &handled);
  if (handled) return r;
  return bad("unknown command " + cmd);
}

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

std::string Script::noReplyText(int result, int waitedMs) const {
  if (result == kNotServed) return "no program serves " + service_;
  if (result == kRequestTimeout) return "no reply within " + std::to_string(waitedMs) + " ms";
  return "the program went away before it replied";
}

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
  w[0] = 38;
  for (size_t i = 0; i < 4; ++i) w[1 + i] = reply[first + i];
  return call(w, &r, why) && replyOk(r, "freeIbuf", why);
}

namespace {

std::string unpackTime(uint32_t t) {
  char b[32];
  unsigned d = t >> 16, h = t & 0xffff;
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", (d >> 9) + 1980, (d >> 5) & 15, d & 31, h >> 11,
                (h >> 5) & 63, (h & 31) * 2);
  return b;
}

std::string attrText(uint32_t attr) {
  std::string s;
  s += (attr & 2) ? 'f' : 'd';
  s += (attr & 4) ? 'r' : '-';
  s += (attr & 8) ? 'w' : '-';
  return s;
}

}  // namespace

// File-client commands: whole conversations with the file service, built on
// the same requests a script sends one by one.
int Script::fileCommand(const std::string &cmd, const std::vector<Token> &t, bool *handled) {
  static const std::map<std::string, size_t> kArgs = {
      {"ls", 1}, {"get", 2}, {"put", 2}, {"stat", 1}, {"mkdir", 1}, {"rm", 1}, {"rmdir", 1},
      {"mv", 2}, {"cd", 1},  {"pwd", 0}, {"diskinfo", 0}};
  auto spec = kArgs.find(cmd);
  if (spec == kArgs.end()) return kOk;
  *handled = true;
  if (t.size() != spec->second + 1) return bad(cmd + " takes " + std::to_string(spec->second) + " texts");
  for (size_t i = 1; i < t.size(); ++i)
    if (t[i].type != Token::Text) return bad(cmd + ": its arguments are quoted texts");
  const std::string a = t.size() > 1 ? t[1].text : "", b = t.size() > 2 ? t[2].text : "";
  std::string why;
  Words w{}, r{};
  std::vector<uint32_t> texts;
  auto text = [&](const std::string &s) {
    uint32_t addr = peer_.placeText(s);
    if (addr) texts.push_back(addr);
    return addr;
  };
  struct Cleanup {
    Peer &p;
    std::vector<uint32_t> &v;
    ~Cleanup() {
      for (uint32_t x : v) p.release(x);
    }
  } cleanup{peer_, texts};

  if (cmd == "mkdir" || cmd == "rm" || cmd == "rmdir" || cmd == "cd") {
    w[0] = cmd == "mkdir" ? 3 : cmd == "rm" ? 14 : cmd == "rmdir" ? 9 : 8;
    w[1] = text(a);
    if (!call(w, &r, &why) || !replyOk(r, cmd + " " + a, &why)) return fail(why);
    out_ << cmd << " " << a << ": ok" << std::endl;
    return kOk;
  }
  if (cmd == "mv") {
    w[0] = 16;
    w[1] = text(a);
    w[2] = text(b);
    if (!call(w, &r, &why) || !replyOk(r, "mv " + a + " " + b, &why)) return fail(why);
    out_ << "mv " << a << " -> " << b << ": ok" << std::endl;
    return kOk;
  }
  if (cmd == "stat") {
    w[0] = 1;
    w[1] = text(a);
    if (!call(w, &r, &why) || !replyOk(r, "stat " + a, &why)) return fail(why);
    int64_t size = static_cast<int64_t>(static_cast<uint64_t>(r[4]) | static_cast<uint64_t>(r[5]) << 32);
    out_ << "stat " << a << ": " << attrText(r[2]) << " size=" << size << " inode=" << r[3]
         << " atime=" << unpackTime(r[6]) << " mtime=" << unpackTime(r[7]) << " ctime=" << unpackTime(r[8])
         << std::endl;
    return kOk;
  }
  if (cmd == "pwd") {
    w[0] = 0;
    w[1] = 512;
    if (!call(w, &r, &why) || !replyOk(r, "pwd", &why)) return fail(why);
    auto cwd = peer_.readString(r[2], 512);
    Words blk = r;
    if (!freeBlock(blk, 2, &why)) return fail(why);
    out_ << "pwd: \\" << (cwd ? *cwd : std::string("?")) << std::endl;
    return kOk;
  }
  if (cmd == "diskinfo") {
    w[0] = 21;
    w[1] = 1;
    if (!call(w, &r, &why) || !replyOk(r, "diskinfo 1", &why)) return fail(why);
    out_ << "diskinfo: block size " << r[2] << ", blocks " << r[3] << ", available " << r[4] << std::endl;
    w[1] = 2;
    if (!call(w, &r, &why) || !replyOk(r, "diskinfo 2", &why)) return fail(why);
    uint64_t sectors = static_cast<uint64_t>(r[2]) | static_cast<uint64_t>(r[3]) << 32;
    out_ << "diskinfo: disk " << sectors << " sectors (" << sectors * 512 << " bytes)" << std::endl;
    return kOk;
  }
  if (cmd == "ls") {
    w[0] = 4;
    w[1] = text(a);
    if (!call(w, &r, &why) || !replyOk(r, "ls " + a, &why)) return fail(why);
    uint32_t handle = r[2];
    int entries = 0;
    for (;;) {
      Words rd{};
      rd[0] = 5;
      rd[1] = handle;
      if (!call(rd, &r, &why) || !replyOk(r, "readdir", &why)) break;
      if (r[2] == 0 && r[3] == 0 && r[4] == 0 && r[5] == 0) break;
      unsigned char entry[544];
      Words blk = r;
      if (!peer_.read(r[2], entry, sizeof entry)) {
        why = "readdir: entry block outside the window";
        break;
      }
      entry[543] = '\0';
      uint32_t attr, mtime;
      int64_t size;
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
    if (int done = finishWith(6, handle, "releasedir", why); done != kOk) return done;
    out_ << "ls " << a << ": " << entries << " entries" << std::endl;
    return kOk;
  }
  if (cmd == "get" || cmd == "put") {
    const std::string &remote = cmd == "get" ? a : b;
    const std::string &local = cmd == "get" ? b : a;
    w[0] = 10;
    w[1] = text(remote);
    w[2] = cmd == "get" ? 0x01 : (0x02 | 0x08 | 0x40);  // read; or write, create, truncate
    if (!call(w, &r, &why) || !replyOk(r, "open " + remote, &why)) return fail(why);
    uint32_t fd = r[2];
    uint64_t total = 0;
    constexpr uint32_t kChunk = 1u << 20;
    if (cmd == "get") {
      std::ofstream f(local, std::ios::binary | std::ios::trunc);
      if (!f) why = "cannot write " + local;
      while (why.empty()) {
        Words rd{};
        rd[0] = 11;
        rd[1] = fd;
        rd[2] = kChunk;
        if (!call(rd, &r, &why) || !replyOk(r, "read " + remote, &why)) break;
        uint32_t n = r[2];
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
      uint32_t buf = why.empty() ? peer_.place(chunk.data(), chunk.size()) : 0;
      if (why.empty() && buf == 0) why = "VelmoOs memory is full";
      if (buf) texts.push_back(buf);
      while (why.empty()) {
        f.read(chunk.data(), kChunk);
        std::streamsize n = f.gcount();
        if (n <= 0) break;
        peer_.write(buf, chunk.data(), static_cast<size_t>(n));
        Words wr{};
        wr[0] = 12;
        wr[1] = fd;
        wr[2] = static_cast<uint32_t>(n);
        wr[3] = buf;
        if (!call(wr, &r, &why) || !replyOk(r, "write " + remote, &why)) break;
        if (r[2] != static_cast<uint32_t>(n)) {
          why = "write " + remote + ": short write";
          break;
        }
        total += static_cast<uint64_t>(n);
      }
    }
    if (int done = finishWith(15, fd, "release", why); done != kOk) return done;
    if (cmd == "get")
      out_ << "get " << remote << ": " << total << " bytes -> " << local << std::endl;
    else
      out_ << "put " << local << " -> " << remote << ": " << total << " bytes" << std::endl;
    return kOk;
  }
  return kOk;
}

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
