// tolvad as VelmoOs's worst caller meets it: a simulated VelmoOs (the peer
// library, in this process) sends a bounded run of random and mutated
// requests at a real daemon serving a canary tree, with victim files beside
// the root and links in the tree that point at them. Afterwards the daemon
// must still serve a known-good conversation, nothing outside the root may
// have changed, its descriptors must be back at their level, and a process
// it could have been told to signal must still run.
//
// The run is fixed by a seed, printed first; TOLVAD_FUZZ_SEED and
// TOLVAD_FUZZ_REQUESTS (requests per daemon, default 3000) repeat or lengthen
// it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services.h"
#include "tolvad_e2e_fixture.h"
#include "velmo_peer.h"

namespace tolvadtest {
namespace {

namespace fs = std::filesystem;
using velmo::Words;

constexpr uint32_t kWindow = 4u << 20;
constexpr int kReplyMs = 20000;  // the sanitizer build on a loaded machine is slow, never this slow
constexpr uint64_t kPruneBytes = 16u << 20;

uint64_t envNumber(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 0);
}

// A request whose first words are v, the rest zero.
Words words(std::initializer_list<uint32_t> v) {
  Words w{};
  std::copy(v.begin(), v.end(), w.begin());
  return w;
}

// ---- the tree and what lies outside it ------------------------------------

// A digest of everything under dir except the names in skip (at the top):
// one line per entry with its kind, mode, size and content or link target.
std::map<std::string, std::string> digestTree(const std::string &dir, const std::set<std::string> &skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(dir).string();
    std::string top = rel.substr(0, rel.find('/'));
    if (skip.count(top)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream d;
    d << std::oct << st.st_mode << std::dec << " " << st.st_size << " ";
    if (S_ISLNK(st.st_mode)) {
      d << fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::string content = testkit::readFile(it->path());
      uint64_t h = 1469598103934665603ull;  // FNV-1a
      for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
      d << std::hex << h;
    }
    out[rel] = d.str();
  }
  return out;
}

std::string treeDiff(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b) {
  std::string s;
  for (const auto &kv : a) {
    auto it = b.find(kv.first);
    if (it == b.end()) s += "  gone: " + kv.first + "\n";
    else if (it->second != kv.second) s += "  changed: " + kv.first + " (" + kv.second + " -> " + it->second + ")\n";
  }
  for (const auto &kv : b)
    if (!a.count(kv.first)) s += "  new: " + kv.first + "\n";
  return s;
}

std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return fds;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512] = {0};
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    fds.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Keeps the canary tree from filling the disk: random writes at random
// offsets and truncates can grow its files without bound.
void pruneTree(const std::string &root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_blocks) * 512 > kPruneBytes)
      truncate(it->path().c_str(), 0);
  }
}

// ---- the requests ----------------------------------------------------------

// What the run has been handed and may hand back: descriptors, directory
// handles, shared blocks (four words each) and the read block's words.
struct Live {
  std::vector<uint32_t> fds, dirs;
  std::vector<std::array<uint32_t, 4>> blocks;
  std::array<uint32_t, 4> readBlock{};
};

class Fuzzer {
 public:
  Fuzzer(velmo::Peer &peer, uint64_t seed, pid_t victim, pid_t daemon)
      : peer_(peer), rng_(seed), victim_(victim), daemon_(daemon) {}

  // Sends one request; false (with *why) when it got no reply. Requests that
  // are not answered by design (format) are sent without waiting.
  bool step(std::string *why) {
    Words w = next();
    remember(w);
    uint32_t op = w[0] & 0xffff;
    if (op == 26) {
      if (peer_.sendRequest("tolva", w) == 0) {
        *why = "the daemon no longer serves tolva";
        return false;
      }
      releaseTexts();
      return true;
    }
    Words reply{};
    int r = peer_.request("tolva", w, &reply, kReplyMs);
    releaseTexts();
    if (r != velmo::kRequestOk) {
      *why = r == velmo::kRequestTimeout ? "no reply within " + std::to_string(kReplyMs) + " ms"
                                         : "the daemon went away (" + std::to_string(r) + ")";
      return false;
    }
    if (reply[0] != op) {
      *why = "reply code " + std::to_string(reply[0]) + " answers opcode " + std::to_string(op);
      return false;
    }
    learn(w, reply);
    (reply[1] == 0 ? served_ : refused_)[op]++;
    return true;
  }

  // "op:served/refused" for each opcode sent, to see what the run reached.
  std::string summary() const {
    std::string s;
    std::set<uint32_t> ops;
    for (const auto &kv : served_) ops.insert(kv.first);
    for (const auto &kv : refused_) ops.insert(kv.first);
    for (uint32_t op : ops) {
      if (op > 41) continue;
      auto a = served_.find(op), b = refused_.find(op);
      s += " " + std::to_string(op) + ":" + std::to_string(a == served_.end() ? 0 : a->second) + "/" +
           std::to_string(b == refused_.end() ? 0 : b->second);
    }
    return s;
  }

  // Gives back everything the run was handed, and tries to release every
  // small descriptor number: the daemon must refuse the ones that are its own.
  void giveBack() {
    for (uint32_t fd : live_.fds) call({15, fd});
    for (uint32_t h : live_.dirs) call({6, h});
    for (uint32_t fd = 0; fd < 1024; ++fd) call({15, fd});
    freeBlocks();
    live_.fds.clear();
    live_.dirs.clear();
  }

  void freeBlocks() {
    for (const auto &b : live_.blocks) call({38, b[0], b[1], b[2], b[3]});
    live_.blocks.clear();
  }

  std::string history() const {
    std::string s;
    for (const Words &w : recent_) {
      char line[160];
      std::snprintf(line, sizeof line, "  req %#x %#x %#x %#x %#x (bytes 2-3 %#x)\n", w[0] & 0xffff, w[1], w[2], w[3],
                    w[4], w[0] >> 16);
      s += line;
    }
    return s;
  }

 private:
  uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
  bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
  template <typename T>
  T pick(const std::vector<T> &v) {
    return v[below(static_cast<uint32_t>(v.size()))];
  }

  void call(std::initializer_list<uint32_t> v) {
    Words reply{};
    peer_.request("tolva", words(v), &reply, kReplyMs);
  }

  // ---- arguments

  std::string component() {
    static const std::vector<std::string> names = {
        "canary.txt", "dir", "inner.txt", "sub", "empty", "out", "abs", "up", "up2", "secret.txt", "victim",
        "victim.txt", "rootx", "new", "n1", "n2", ".", "..", "...", "", "x\\y", "*", ":", " "};
    int kind = static_cast<int>(below(20));
    if (kind == 0) return std::string(255, 'a');
    if (kind == 1) return std::string(256, 'b');
    if (kind == 2) {
      std::string s;
      for (uint32_t i = 0, n = 1 + below(8); i < n; ++i) s += static_cast<char>(1 + below(255));
      return s;
    }
    return pick(names);
  }

  std::string pathText() {
    static const std::vector<std::string> seps = {"/", "\\", "//", "\\\\", "/./", "\\..\\"};
    // Names the tree has (or that the run creates), so that requests get
    // past the path and reach the files.
    static const std::vector<std::string> good = {
        "\\canary.txt", "/dir/inner.txt", "dir\\sub", "/empty", "\\n1", "/dir/n2", "/dir/sub/n1", "\\",
        "", "/dir", "n1", "\\new", "/new/n2", "/out/secret.txt", "/up/victim.txt", "/abs", "/victim.txt"};
    if (chance(40)) return pick(good);
    if (chance(3)) {
      // At and just past the longest peer path.
      std::string s = chance(50) ? "/" : "";
      while (s.size() < 509 + below(4)) s += "n1/";
      return s.substr(0, 509 + below(4));
    }
    std::string s = chance(60) ? pick(seps) : "";
    for (uint32_t i = 0, n = 1 + below(6); i < n; ++i) {
      if (i) s += pick(seps);
      s += component();
    }
    if (chance(20)) s += pick(seps);
    return s;
  }

  // An address word: usually a placed path text, sometimes a text that runs
  // into the end of the window with no NUL, and sometimes no text at all.
  uint32_t pathAddress() {
    std::string text = pathText();
    int kind = static_cast<int>(below(100));
    if (kind < 72) {
      uint32_t a = peer_.placeText(text);
      if (a) texts_.push_back(a);
      return a;
    }
    if (kind < 82) {
      uint32_t a = peer_.windowBase() + peer_.windowSize() - static_cast<uint32_t>(text.size());
      peer_.write(a, text.data(), text.size());
      return a;
    }
    if (kind < 87) {
      uint32_t a = peer_.placeText(text);
      if (a) texts_.push_back(a);
      return a + below(static_cast<uint32_t>(text.size()) + 2);
    }
    return oddAddress();
  }

  uint32_t oddAddress() {
    const uint32_t base = peer_.windowBase(), end = base + peer_.windowSize();
    const std::vector<uint32_t> odd = {0, 1, base - 1, base, end - 1, end, end + 1, 0xffffffffu, 0x7fffffffu,
                                       0x3fffffffu};
    return chance(50) ? pick(odd) : static_cast<uint32_t>(rng_());
  }

  uint32_t dataAddress(uint32_t count) {
    if (chance(70)) {
      uint32_t len = std::min<uint32_t>(std::max<uint32_t>(count, 1), 64u << 10);
      std::string bytes(len, static_cast<char>('A' + below(26)));
      uint32_t a = peer_.place(bytes.data(), bytes.size());
      if (a) texts_.push_back(a);
      return a;
    }
    return oddAddress();
  }

  uint32_t descriptor() {
    int kind = static_cast<int>(below(100));
    if (kind < 60 && !live_.fds.empty()) return pick(live_.fds);
    if (kind < 75) return below(64);  // the daemon's own descriptors live here
    if (kind < 85 && !live_.dirs.empty()) return pick(live_.dirs);
    if (kind < 95) return pick(std::vector<uint32_t>{0xffff, 0x10000, 0xffffffffu, 0x7fffffffu, 1023, 1024});
    return static_cast<uint32_t>(rng_());
  }

  uint32_t dirHandle() {
    if (chance(70) && !live_.dirs.empty()) {
      uint32_t h = pick(live_.dirs);
      return chance(85) ? h : h ^ (1u << below(32));
    }
    return chance(50) ? descriptor() : 0x10000 + below(8192);
  }

  uint32_t count() {
    int kind = static_cast<int>(below(100));
    if (kind < 60) return below(4097);
    if (kind < 75)
      return pick(std::vector<uint32_t>{0, 1, 0x100000, 0x100001, kWindow, kWindow - 1, 0x80000000u, 0xffffffffu});
    return static_cast<uint32_t>(rng_());
  }

  uint32_t openFlags() {
    if (chance(20)) return static_cast<uint32_t>(rng_());
    // read; read-write; and with create, truncate, exclusive, append
    if (chance(50)) return pick(std::vector<uint32_t>{0x01, 0x03, 0x0b, 0x4b, 0x1b, 0x8b, 0x0a});
    static const uint32_t bits[] = {0x01, 0x02, 0x08, 0x10, 0x40, 0x80, 0x04, 0x20, 0x100};
    uint32_t f = 0;
    for (uint32_t b : bits)
      if (chance(35)) f |= b;
    return f;
  }

  // fcntl: every command, but an owner to signal is only ever one of the
  // processes this test answers for.
  void fcntlArgs(Words &w) {
    static const std::vector<uint32_t> cmds = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 36, 37, 38,
                                               1024, 1025, 1026, 1030, 1031, 1032, 1033, 1034};
    w[1] = descriptor();
    w[2] = chance(90) ? pick(cmds) : static_cast<uint32_t>(rng_());
    if (w[2] == 8 /* F_SETOWN */) {
      w[3] = static_cast<uint32_t>(pick(std::vector<int32_t>{victim_, -victim_, daemon_, 0}));
    } else if (w[2] == 10 /* F_SETSIG */) {
      w[3] = pick(std::vector<uint32_t>{0, 9, 15, 10, 29, 34});
    } else if (w[2] == 1026 /* F_NOTIFY */) {
      w[3] = pick(std::vector<uint32_t>{0x80000004u, 0x8000003fu, 4, 0});
    } else {
      w[3] = chance(50) ? below(64) : static_cast<uint32_t>(rng_());
    }
    w[4] = oddAddress();
  }

  // A request that a well-behaved VelmoOs could send, as a starting point.
  Words valid() {
    // Weighted towards the calls that make state (open, opendir) and use it.
    static const std::vector<std::pair<uint32_t, uint32_t>> weights = {
        {10, 9}, {11, 6}, {12, 6}, {13, 4}, {15, 4}, {19, 2}, {20, 5}, {27, 2}, {4, 4}, {5, 4}, {6, 3},
        {7, 2},  {0, 3},  {1, 3},  {3, 3},  {8, 3},  {9, 2},  {14, 3}, {16, 3}, {18, 3}, {21, 1}, {22, 1},
        {23, 1}, {24, 1}, {25, 1}, {26, 1}, {38, 4}};
    static const uint32_t total = [] {
      uint32_t t = 0;
      for (const auto &w : weights) t += w.second;
      return t;
    }();
    Words w{};
    uint32_t op = 0;
    if (chance(1)) {
      op = pick(std::vector<uint32_t>{17, 41});  // flush and sync flush every file system: rare
    } else {
      uint32_t at = below(total);
      for (const auto &kv : weights) {
        if (at < kv.second) {
          op = kv.first;
          break;
        }
        at -= kv.second;
      }
    }
    w[0] = op;
    switch (op) {
      case 0: w[1] = chance(70) ? below(700) : count(); break;
      case 1:
        w[1] = pathAddress();
        w[2] = chance(50) ? 0 : descriptor();
        break;
      case 3: case 4: case 8: case 9: case 14: w[1] = pathAddress(); break;
      case 10: w[1] = pathAddress(); w[2] = openFlags(); break;
      case 5: case 6: w[1] = dirHandle(); break;
      case 7:
        w[1] = dirHandle();
        w[2] = chance(60) ? below(40) : static_cast<uint32_t>(rng_());
        break;
      case 11: w[1] = descriptor(); w[2] = count(); break;
      case 12:
        w[1] = descriptor();
        w[2] = count();
        w[3] = dataAddress(w[2]);
        break;
      case 13:
        w[1] = descriptor();
        w[2] = chance(60) ? below(1u << 20) : static_cast<uint32_t>(rng_());
        w[3] = chance(70) ? 0 : static_cast<uint32_t>(rng_());
        w[4] = chance(80) ? below(3) : static_cast<uint32_t>(rng_());
        break;
      case 15: case 27: w[1] = descriptor(); break;
      case 16: w[1] = pathAddress(); w[2] = pathAddress(); break;
      case 18: w[1] = chance(70) ? below(1u << 16) : static_cast<uint32_t>(rng_()); w[2] = pathAddress(); break;
      case 19: w[1] = chance(50) ? descriptor() : dirHandle(); break;
      case 20: fcntlArgs(w); break;
      case 21: w[1] = chance(80) ? 1 + below(2) : static_cast<uint32_t>(rng_()); break;
      case 24: case 25:
        w[1] = static_cast<uint32_t>(rng_());
        w[2] = count();
        w[3] = chance(50) ? dataAddress(w[2]) : static_cast<uint32_t>(rng_());
        w[4] = static_cast<uint32_t>(rng_());
        break;
      case 26: {
        std::string text = chance(50) ? "fat32" : pathText();
        text.resize(std::min<size_t>(text.size(), IPC_MSG_BYTES - 4));
        std::memcpy(reinterpret_cast<char *>(w.data()) + 4, text.data(), text.size());
        break;
      }
      case 38: {
        if (!live_.blocks.empty() && chance(60)) {
          size_t i = below(static_cast<uint32_t>(live_.blocks.size()));
          auto b = live_.blocks[i];
          if (chance(70)) {
            live_.blocks.erase(live_.blocks.begin() + static_cast<long>(i));
          } else {
            b[below(4)] ^= 1u << below(32);  // a mutated block: must be refused, not freed
          }
          std::copy(b.begin(), b.end(), w.begin() + 1);
        } else if (live_.readBlock[0] && chance(50)) {
          std::copy(live_.readBlock.begin(), live_.readBlock.end(), w.begin() + 1);  // never VelmoOs's to free
        } else {
          for (int i = 1; i <= 4; ++i) w[i] = chance(50) ? oddAddress() : static_cast<uint32_t>(rng_());
        }
        break;
      }
      default: break;
    }
    return w;
  }

  // Changes a few bytes or argument words of a request.
  void mutate(Words &w) {
    auto *bytes = reinterpret_cast<unsigned char *>(w.data());
    for (uint32_t i = 0, n = 1 + below(4); i < n; ++i) {
      if (chance(50)) bytes[below(IPC_MSG_BYTES)] ^= static_cast<unsigned char>(1u << below(8));
      else w[1 + below(4)] = oddAddress();
    }
  }

  uint32_t text(const std::string &s) {
    uint32_t a = peer_.placeText(s);
    if (a) texts_.push_back(a);
    return a;
  }

  // Chains of requests that only do harm together, each step built when it
  // is sent (so that it names the descriptor or handle the chain was just
  // given) and now and then mutated.
  void startChain() {
    using Step = std::function<Words()>;
    const uint32_t dirFlags = 0x01;
    std::vector<Step> steps;
    switch (below(4)) {
      case 0:  // a signal for a file created in a watched directory
        steps = {[=] { return words({10, text(pick(std::vector<std::string>{"/dir", "\\", "dir\\sub"})), dirFlags}); },
                 [=] { return words({20, chainFd_, 10, pick(std::vector<uint32_t>{9, 15, 29, 0})}); },
                 [=] { return words({20, chainFd_, 8, static_cast<uint32_t>(pick(std::vector<int32_t>{victim_, -victim_, daemon_}))}); },
                 [=] { return words({20, chainFd_, 1026, 0x8000003fu}); },
                 [=] { return words({3, text("/dir/n" + std::to_string(below(4)))}); },
                 [=] { return words({10, text("\\n" + std::to_string(below(4))), 0x0b}); }};
        break;
      case 1:  // duplicates into and past the directory handles' range
        steps = {[=] { return words({10, text("\\canary.txt"), 0x03}); },
                 [=] { return words({20, chainFd_, pick(std::vector<uint32_t>{0, 1030}), pick(std::vector<uint32_t>{0, 100, 0xffff, 0x10000, 0xfffff})}); },
                 [=] { return words({27, chainFd_}); },
                 [=] { return words({15, chainFd_}); }};
        break;
      case 2:  // a listing taken apart
        steps = {[=] { return words({4, text(pick(std::vector<std::string>{"/", "/dir", "\\up", "/out"}))}); },
                 [=] { return words({5, chainDir_}); },
                 [=] { return words({19, chainDir_}); },
                 [=] { return words({7, chainDir_, below(8)}); },
                 [=] { return words({5, chainDir_}); },
                 [=] { return words({6, chainDir_}); },
                 [=] { return words({5, chainDir_}); }};
        break;
      default:  // the current directory removed from under the daemon
        steps = {[=] { return words({3, text("/n3")}); },
                 [=] { return words({8, text("\\n3")}); },
                 [=] { return words({0, 512}); },
                 [=] { return words({9, text("/n3")}); },
                 [=] { return words({0, 512}); },
                 [=] { return words({10, text("x"), 0x0b}); },
                 [=] { return words({4, text("")}); },
                 [=] { return words({8, text("..\\..")}); },
                 [=] { return words({0, 512}); },
                 [=] { return words({8, text("\\")}); },
                 [=] { return words({0, 512}); }};
        break;
    }
    chain_.assign(steps.begin(), steps.end());
  }

  Words next() {
    if (chain_.empty() && chance(3)) startChain();
    if (!chain_.empty()) {
      Words w = chain_.front()();
      chain_.pop_front();
      if (chance(10)) mutate(w);
      if ((w[0] & 0xffff) == 26) w[0] = 2;  // a mutated step still waits for its reply
      return w;
    }
    int kind = static_cast<int>(below(100));
    Words w;
    if (kind < 84) {
      w = valid();
    } else if (kind < 92) {
      // Opcodes without a handler, and beyond the table.
      w = Words{};
      w[0] = chance(50) ? pick(std::vector<uint32_t>{2, 28, 29, 33, 37, 39, 40, 42, 43, 255, 0xffff})
                        : 42 + below(0xffff - 42);
      for (int i = 1; i <= 4; ++i) w[i] = static_cast<uint32_t>(rng_());
    } else {
      // A valid request with some of its bytes or words changed.
      w = valid();
      if (w[0] == 26) return w;
      mutate(w);
    }
    if (chance(10)) w[0] |= static_cast<uint32_t>(rng_()) << 16;  // bytes 2-3 are not the opcode
    if (chance(10))
      for (int i = 5; i < IPC_MSG_WORDS; ++i) w[i] = static_cast<uint32_t>(rng_());
    return w;
  }

  // ---- what replies hand out

  void learn(const Words &w, const Words &r) {
    uint32_t op = w[0] & 0xffff;
    bool ok = r[1] == 0;
    auto drop = [](std::vector<uint32_t> &v, uint32_t x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); };
    if (ok && (op == 10 || (op == 20 && (w[2] == 0 || w[2] == 1030)))) live_.fds.push_back(r[2]);
    if (ok && op == 4) live_.dirs.push_back(r[2]);
    if (ok && op == 10) chainFd_ = r[2];
    if (ok && op == 4) chainDir_ = r[2];
    if (ok && (op == 15 || op == 27)) drop(live_.fds, w[1]);
    if (ok && op == 6) drop(live_.dirs, w[1]);
    if (ok && (op == 0 || op == 5) && (r[2] || r[5])) live_.blocks.push_back({r[2], r[3], r[4], r[5]});
    if (ok && op == 11) live_.readBlock = {r[3], r[4], r[5], r[6]};
    if (live_.fds.size() > 200) live_.fds.erase(live_.fds.begin());
    if (live_.blocks.size() > 400) freeBlocks();
  }

  void remember(const Words &w) {
    recent_.push_back(w);
    if (recent_.size() > 24) recent_.pop_front();
  }

  void releaseTexts() {
    for (uint32_t a : texts_) peer_.release(a);
    texts_.clear();
  }

  velmo::Peer &peer_;
  std::mt19937_64 rng_;
  pid_t victim_, daemon_;
  Live live_;
  std::vector<uint32_t> texts_;
  std::deque<Words> recent_;
  std::deque<std::function<Words()>> chain_;
  uint32_t chainFd_ = 0xffffffffu, chainDir_ = 0;
  std::map<uint32_t, uint64_t> served_, refused_;
};

// ---- the test ----------------------------------------------------------------

struct Variant {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

class TolvadFuzzTest : public TolvadTest, public ::testing::WithParamInterface<Variant> {
 protected:
  void makeTree() {
    using testkit::writeFile;
    writeFile(root_ + "/canary.txt", "canary\n");
    mkdir((root_ + "/dir").c_str(), 0700);
    mkdir((root_ + "/dir/sub").c_str(), 0700);
    mkdir((root_ + "/empty").c_str(), 0700);
    writeFile(root_ + "/dir/inner.txt", std::string(5000, 'i'));
    mkdir((dir_ / "victim").c_str(), 0700);
    mkdir((dir_ / "victim/sub").c_str(), 0700);
    writeFile(dir_ / "victim/secret.txt", "secret\n");
    writeFile(dir_ / "victim/sub/deep.txt", "deep\n");
    writeFile(dir_ / "victim.txt", "beside the root\n");
    mkdir((dir_ / "rootx").c_str(), 0700);  // shares the root's name as a prefix
    writeFile(dir_ / "rootx/canary.txt", "not served\n");
    // Links in the tree that lead out of it.
    symlink("../victim", (root_ + "/out").c_str());
    symlink((dir_ / "victim/secret.txt").c_str(), (root_ + "/abs").c_str());
    symlink("..", (root_ + "/up").c_str());
    symlink("../..", (root_ + "/dir/up2").c_str());
    symlink("../victim.txt", (root_ + "/victim.txt").c_str());
  }

  // Keeps the canary tree worth fuzzing and within bounds: files that the
  // run removed come back, and files grown past a bound (random writes at
  // random offsets) are emptied.
  void refreshTree() {
    pruneTree(root_);
    if (access((root_ + "/canary.txt").c_str(), F_OK) != 0) testkit::writeFile(root_ + "/canary.txt", "canary\n");
    mkdir((root_ + "/dir").c_str(), 0700);
    if (access((root_ + "/dir/inner.txt").c_str(), F_OK) != 0)
      testkit::writeFile(root_ + "/dir/inner.txt", std::string(5000, 'i'));
  }

  // The known-good conversation: create, write, seek, read back, release.
  void expectServes(velmo::Peer &peer, const char *when) {
    SCOPED_TRACE(when);
    auto req = [&](std::initializer_list<uint32_t> v) {
      Words r{};
      EXPECT_EQ(peer.request("tolva", words(v), &r, kReplyMs), velmo::kRequestOk) << "opcode " << *v.begin();
      return r;
    };
    uint32_t path = peer.placeText("\\fuzz-probe.bin"), data = peer.placeText("probe");
    ASSERT_NE(path, 0u);
    ASSERT_NE(data, 0u);
    Words o = req({10, path, 0x01 | 0x02 | 0x08 | 0x40});
    ASSERT_EQ(o[1], 0u) << "open: error " << o[2];
    EXPECT_EQ(req({12, o[2], 5, data})[2], 5u);
    EXPECT_EQ(req({13, o[2], 0, 0, 0})[1], 0u);
    Words rd = req({11, o[2], 5});
    EXPECT_EQ(rd[2], 5u);
    char back[5] = {0};
    EXPECT_TRUE(peer.read(rd[3], back, sizeof back));
    EXPECT_EQ(std::string(back, 5), "probe");
    EXPECT_EQ(req({15, o[2]})[1], 0u);
    peer.release(path);
    peer.release(data);
  }
};

TEST_P(TolvadFuzzTest, ServesOnAndLeavesTheOutsideAlone) {
  const uint64_t seed = envNumber("TOLVAD_FUZZ_SEED", 0x70a1fa2d);
  const uint64_t requests = envNumber("TOLVAD_FUZZ_REQUESTS", 3000);
  std::printf("tolvad fuzz (%s): seed %#llx, %llu requests; repeat with TOLVAD_FUZZ_SEED=%#llx "
              "TOLVAD_FUZZ_REQUESTS=%llu\n",
              GetParam().name, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(requests),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(requests));
  std::fflush(stdout);
  makeTree();

  velmo::Peer::Options po;
  po.socketPath = dir_ / "link.sock";
  po.windowSize = kWindow;
  velmo::Peer peer(po);
  std::string err;
  ASSERT_TRUE(peer.start(&err)) << err;
  velmo::SimConfig cfg;
  cfg.quiet = true;
  velmo::installServices(peer, cfg, [](const std::string &) {});

  testkit::Process victim({"/bin/sleep", "600"});
  ASSERT_TRUE(victim.running());
  testkit::Process::Options o;
  o.env = env_;
  o.env["VELMO_LINK_SOCKET"] = po.socketPath;
  o.name = "tolvad";
  o.cwd = dir_.path();
  std::vector<std::string> argv = {binary_, "-r", root_};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  testkit::Process tolvad(argv, o);
  ASSERT_TRUE(peer.waitServed("tolva", 30000)) << "tolvad does not serve";

  const std::set<std::string> notHashed = {"root", "udisk", "link.sock"};
  const auto outside = digestTree(dir_.path(), notHashed);
  ASSERT_TRUE(outside.count("victim/secret.txt"));
  expectServes(peer, "before the run");
  const auto fdsBefore = descriptorsOf(tolvad.pid());
  ASSERT_FALSE(fdsBefore.empty());

  Fuzzer fuzzer(peer, seed, victim.pid(), tolvad.pid());
  for (uint64_t i = 0; i < requests; ++i) {
    std::string why;
    if (!fuzzer.step(&why)) {
      int status = tolvad.running() ? -1 : tolvad.wait(std::chrono::seconds(5));
      FAIL() << "request " << i << " of seed " << std::hex << std::showbase << seed << std::dec << ": " << why
             << (status < 0 ? std::string() : "; tolvad ended with status " + std::to_string(status))
             << "\nlast requests, oldest first:\n" << fuzzer.history();
    }
    if (i % 500 == 499) refreshTree();
  }
  std::printf("opcode:served/refused%s\n", fuzzer.summary().c_str());
  fuzzer.giveBack();

  expectServes(peer, "after the run");
  EXPECT_TRUE(tolvad.running()) << "tolvad ended";
  EXPECT_EQ(descriptorsOf(tolvad.pid()), fdsBefore) << "the daemon's descriptors are not back at their level";
  std::string diff = treeDiff(outside, digestTree(dir_.path(), notHashed));
  EXPECT_TRUE(diff.empty()) << "outside the root:\n" << diff;
  EXPECT_TRUE(victim.running()) << "a process outside the daemon was signalled";
  for (const char *bad : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
    EXPECT_EQ(tolvad.err().find(bad), std::string::npos) << tolvad.err().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Daemons, TolvadFuzzTest,
                         ::testing::Values(Variant{"plain", {"-n", "64"}},
                                           Variant{"scripted-remove", {"-R", "-n", "16"}}),
                         [](const ::testing::TestParamInfo<Variant> &p) {
                           std::string n = p.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace tolvadtest
