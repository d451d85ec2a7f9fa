// velmosim's services: what the simulated VelmoOs answers to each service the
// programs send to, and the line it prints for every receive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmo_peer.h"

namespace velmo {

struct SimConfig {
  uint32_t version = 0x010104;  // "tolva" command 40
  int32_t initResult = 0;       // "tolva" command 35
  int32_t screenMode = 1;       // "demo1" events
  std::optional<std::array<uint8_t, 6>> uartAnswer;  // "demo2" events; unset: echo the frame
  std::map<std::string, std::vector<uint32_t>> answers;  // fixed answer words per service
  std::map<std::string, uint32_t> delays;                // ms before answering
  std::set<std::string> fail, drop, without, extra;
  bool quiet = false;
};

// The services velmosim offers by default.
const std::vector<std::string> &defaultServices();

// Offers the configured services on the peer. Every receive is described with
// describeIncoming and handed to print (from the peer's threads, one at a
// time), unless the configuration is quiet.
void installServices(Peer &peer, const SimConfig &config, std::function<void(const std::string &)> print);

// "velmo: SERVICE KIND class=C w=..." with what the addressed blocks hold.
std::string describeIncoming(const Peer &peer, const Incoming &in);

}  // namespace velmo
