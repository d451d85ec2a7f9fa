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
    if (r == kRequestTimeout) return fail("no reply within " + std::to_string(kDefaultReplyMs) + " ms");
    if (r != kRequestOk) return fail("the program went away before it replied");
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
    if (r == kRequestTimeout) return fail("no reply within " + std::to_string(ms) + " ms");
    if (r != kRequestOk) return fail("the program went away before it replied");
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
  if (cmd == "sleep") {
    int64_t ms;
    if (t.size() != 2 || !num(1, &ms) || ms < 0) return bad("sleep MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kOk;
  }
  return bad("unknown command " + cmd);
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
