// velmosim's script language: every line of the input goes through the
// tokenizer, the value parser and the command's own checks, against a peer
// with a memory window that no program has connected to (so requests find
// nothing serving them). Commands that wait, sleep or touch files are left
// out: their parsing is the same, their effects are not the parser's.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "script.h"
#include "temp_base.h"
#include "velmo_peer.h"

namespace {

constexpr uint32_t kWindow = 64u << 10;  // small: the block pool is searched block by block

char gDir[64];
std::unique_ptr<velmo::Peer> gPeer;

void removeDir() {
  gPeer.reset();
  rmdir(gDir);
}

// A fresh peer whenever the last one's window is half full: scripts place
// texts and never give them back.
velmo::Peer &peer() {
  if (gPeer && gPeer->stats().bytesInUse < kWindow / 2) return *gPeer;
  gPeer.reset();
  velmo::Peer::Options o;
  o.socketPath = std::string(gDir) + "/link.sock";
  o.windowSize = kWindow;
  gPeer = std::make_unique<velmo::Peer>(o);
  std::string err;
  if (!gPeer->start(&err)) {
    std::fprintf(stderr, "peer: %s\n", err.c_str());
    abort();
  }
  return *gPeer;
}

// The command word of a line, found as the tokenizer finds a word.
std::string commandOf(const std::string &line) {
  size_t i = line.find_first_not_of(" \t\r");
  if (i == std::string::npos) return "";
  size_t end = line.find_first_of(" \t\r#", i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

const std::set<std::string> kLeftOut = {"wait", "sleep", "waitfile", "savemem", "placefile", "expectmemfile",
                                        "get", "put"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::snprintf(gDir, sizeof gDir, "%s/vsfuzz-XXXXXX", testkit::tempBase().c_str());
  if (!mkdtemp(gDir)) abort();
  atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::ostringstream out, err;
  velmo::Script script(peer(), out, err);
  std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (kLeftOut.count(commandOf(line))) continue;
    int r = script.runLine(line, number);
    if (r != velmo::Script::kOk && r != velmo::Script::kFailed && r != velmo::Script::kBadScript) abort();
  }
  return 0;
}
