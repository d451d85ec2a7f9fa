// The host's ps lists the processes of the caller's link only, in BusyBox's
// columns, with BusyBox's command column.
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testkit.h"

namespace {

std::string psOn(const std::string &socket) {
  testkit::Process::Options o;
  o.env = {{"VELMO_LINK_SOCKET", socket}};
  testkit::RunResult r = testkit::run({testkit::binDir() + "/link-ps/ps"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The line of pid in a listing, "" when it has none.
std::string lineOf(const std::string &listing, pid_t pid) {
  std::string p = std::to_string(pid);
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, p.size() + 1, p + " ") == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(LinkPs, ListsTheCallersLinkInBusyBoxColumns) {
  testkit::TempDir dir;
  const std::string mine = dir / "mine.sock", other = dir / "other.sock";
  testkit::Process::Options on, off;
  on.env = {{"VELMO_LINK_SOCKET", mine}};
  off.env = {{"VELMO_LINK_SOCKET", other}};
  testkit::Process plain({"/bin/sleep", "30"}, on);
  // A command line that does not begin with the program's name.
  testkit::Process renamed({"/bin/bash", "-c", "exec -a renamed /bin/sleep 31"}, on);
  testkit::Process elsewhere({"/bin/sleep", "32"}, off);
  ASSERT_TRUE(testkit::eventually([&] { return lineOf(psOn(mine), renamed.pid()).find("renamed") != std::string::npos; }));

  std::string listing = psOn(mine);
  EXPECT_EQ(listing.rfind("  PID USER       VSZ STAT COMMAND\n", 0), 0u) << listing;
  std::string line = lineOf(listing, plain.pid());
  ASSERT_FALSE(line.empty()) << listing;
  // PID (5 wide), USER (8), VSZ, STAT (4), then the command line.
  EXPECT_TRUE(std::regex_match(line, std::regex("[ 0-9]{5} .{8} +[0-9]+ [A-Z][ A-Z<N]{3} /bin/sleep 30"))) << line;
  EXPECT_NE(lineOf(listing, renamed.pid()).find(" {sleep} renamed 31"), std::string::npos) << listing;
  EXPECT_EQ(lineOf(listing, elsewhere.pid()), "") << listing;
  EXPECT_NE(lineOf(psOn(other), elsewhere.pid()), "");
}

}  // namespace
