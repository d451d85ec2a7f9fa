/*
 * Turns a SimConfig into one handler per service name on the peer, and formats the line printed
 * for a receive. installServices settles each service's role, action, delay and fixed words up
 * front; the handler then logs the receive through describeIncoming and fills in an Outcome from
 * its own copies of those settings. The peer carries the Outcome out: it sends, refuses, drops or
 * holds back the answer, so nothing here sleeps or touches a socket. Memory behind message words
 * is reached through the peer's window-checked reads.
 */
#include "services.h"

#include <cstdio>
#include <cstring>

namespace velmo {

const std::vector<std::string> &defaultServices() {
  static const std::vector<std::string> names = {"tolva", "demo1", "demo2", "frame_send"};
  return names;
}

namespace {

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Gives an empty string when the address has no block or the block is empty, so callers can append
// the result unconditionally. Four bytes of 01 come out as "all 0x01"; 20 mixed bytes show the
// first 16 and then " ...".
std::string blockSummary(const Peer &peer, uint32_t addr) {
  auto block = peer.blockAt(addr);
  if (!block || block->size == 0) return "";
  const unsigned char *bytes = peer.view(addr, block->size);
  if (!bytes) return "";
  char head[48];
  std::snprintf(head, sizeof head, " @0x%08x[%u]=", addr, block->size);
  std::string out = head;
  // Every byte equals the first when the block equals itself shifted by one.
  if (block->size == 1 || std::memcmp(bytes, bytes + 1, block->size - 1) == 0) {
    char b[16];
    std::snprintf(b, sizeof b, "all 0x%02x", bytes[0]);
    return out + b;
  }
  for (size_t i = 0; i < block->size && i < 16; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", bytes[i]);
    out += b;
  }
  if (block->size > 16) out += " ...";
  return out;
}

}  // namespace

std::string describeIncoming(const Peer &peer, const Incoming &in) {
  std::string line = "velmo: " + in.service + " " + kindName(in.kind) + " class=" + std::to_string(in.prio) + " w=";
  // Trailing zero words are cut but inner ones stay: 5,0,7,0,0 prints as 0x5,0x0,0x7. With all
  // words zero, last stays 0 and a single 0x0 is printed.
  size_t last = 0;
  for (size_t i = 0; i < in.words.size(); ++i)
    if (in.words[i] != 0) last = i;
  for (size_t i = 0; i <= last; ++i) line += (i ? "," : "") + hex(in.words[i]);
  std::set<uint32_t> seen;
  for (size_t i = 0; i <= last; ++i) {
    uint32_t w = in.words[i];
    // A word below the window base cannot be an address, and one that occurs twice has its block
    // shown once.
    if (w < IPC_VELMO_WINDOW_BASE || !seen.insert(w).second) continue;
    line += blockSummary(peer, w);
  }
  if (in.kind == Kind::Event && in.service == "demo1") {
    int32_t rec[4];
    // A pointer outside the window makes the read fail, and the line goes out without this part.
    if (peer.read(in.words[0], rec, sizeof rec)) {
      char b[96];
      std::snprintf(b, sizeof b, " pointer status=%u left=%d right=%d x=%d y=%d", in.words[1], rec[0], rec[1], rec[2],
                    rec[3]);
      line += b;
    }
  }
  if (in.kind == Kind::Event && in.service == "demo2") {
    unsigned char f[6];
    if (peer.read(in.words[0], f, sizeof f)) {
      char b[64];
      std::snprintf(b, sizeof b, " uart status=%u in=%02x %02x %02x %02x %02x %02x", in.words[1], f[0], f[1], f[2], f[3],
                    f[4], f[5]);
      line += b;
    }
  }
  return line;
}

void installServices(Peer &peer, const SimConfig &config, std::function<void(const std::string &)> print) {
  std::vector<std::string> names = defaultServices();
  for (const auto &e : config.extra) names.push_back(e);
  // What a service does is settled here, once: a receive only looks at it.
  enum class Role { Other, Tolva, Pointer, Uart };
  struct Service {
    Role role = Role::Other;
    Outcome::Action action = Outcome::Answer;
    uint32_t delayMs = 0;
    std::optional<std::vector<uint32_t>> fixed;
  };
  for (const auto &name : names) {
    if (config.without.count(name)) continue;
    Service svc;
    svc.role = name == "tolva" ? Role::Tolva : name == "demo1" ? Role::Pointer : name == "demo2" ? Role::Uart : Role::Other;
    if (config.fail.count(name)) svc.action = Outcome::Refuse;
    // Tested after fail, so a service named in both sets drops its messages.
    if (config.drop.count(name)) svc.action = Outcome::Drop;
    auto d = config.delays.find(name);
    if (d != config.delays.end()) svc.delayMs = d->second;
    auto fixed = config.answers.find(name);
    if (fixed != config.answers.end()) svc.fixed = fixed->second;
    Peer *p = &peer;
    bool quiet = config.quiet;
    uint32_t version = config.version;
    int32_t initResult = config.initResult, screenMode = config.screenMode;
    std::optional<std::array<uint8_t, 6>> uartAnswer = config.uartAnswer;
    // Everything but the peer is captured by value, since the handler outlives config and this
    // loop. The peer holds one mutex around handler calls, so a slow print holds up the other
    // services too.
    peer.offer(name, [p, svc, quiet, version, initResult, screenMode, uartAnswer, print](const Incoming &in) {
      if (!quiet) print(describeIncoming(*p, in));
      Outcome out;
      out.action = svc.action;
      out.delayMs = svc.delayMs;
      // Fixed words take precedence over the role's answer and leave the action alone: a refused
      // service still refuses. Surplus words are ignored.
      if (svc.fixed && in.kind != Kind::Notify) {
        for (size_t i = 0; i < svc.fixed->size() && i < out.words.size(); ++i) out.words[i] = (*svc.fixed)[i];
        return out;
      }
      if (svc.role == Role::Tolva && in.kind == Kind::Message) {
        if (in.words[0] == 40) out.words[1] = version;
        if (in.words[0] == 35) out.words[1] = static_cast<uint32_t>(initResult);
      } else if (svc.role == Role::Pointer && in.kind == Kind::Event) {
        out.words[0] = static_cast<uint32_t>(screenMode);
      } else if (svc.role == Role::Uart && in.kind == Kind::Event) {
        // Stays all zero if the frame cannot be read, so the echo is then six zero words.
        unsigned char f[6] = {0, 0, 0, 0, 0, 0};
        if (uartAnswer)
          std::memcpy(f, uartAnswer->data(), 6);
        else
          p->read(in.words[0], f, sizeof f);
        // One byte per word: a frame starting 0a 0b answers with words 10 and 11.
        for (int i = 0; i < 6; ++i) out.words[static_cast<size_t>(i)] = f[i];
      }
      return out;
    });
  }
}

}  // namespace velmo
