// linkstat against a live simulated VelmoOs and against none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

TEST(Linkstat, PrintsTheStateOfALiveLink) {
  testkit::TempDir dir;
  // 8M is 8 * 1024 * 1024 = 8388608, the byte count the window line must show; leaving demo1 out
  // gives the output something it must not list.
  testkit::Velmosim sim(dir, {"--without", "demo1", "--window-size", "8M"});
  // ASSERT ends the test here, so a simulator that failed to start is not reported as a string of
  // wrong outputs.
  ASSERT_TRUE(sim.ready());
  testkit::Process::Options o;
  o.env = sim.env();
  // The two extra arguments must not change the report or the status.
  auto r = testkit::run({testkit::bin("linkstat"), "any", "args"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("link: connected\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("window: base 0x40000000 size 8388608 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tolva(handle 0)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("demo1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("counts: messages 0, events 0, notifies 0, requests 0, replies 0"), std::string::npos) << r.out;
}

TEST(Linkstat, SaysSoWhenNoVelmoOsIsThere) {
  testkit::TempDir dir;
  testkit::Process::Options o;
  // The directory is new and nothing creates this name in it, so no socket can be there.
  o.env = {{"VELMO_LINK_SOCKET", dir / "absent.sock"}};
  auto r = testkit::run({testkit::bin("linkstat")}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("link: not connected"), std::string::npos) << r.out;
  // The library names the socket where nothing answers, once.
  const std::string said = "no simulated VelmoOs answers at " + (dir / "absent.sock");
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  // First and last match coincide only if the text occurs once; both are npos when it is missing,
  // so the check above is needed too.
  EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << r.err;
}

// The arguments and the environment go to the library as received; a
// failure of the library is status 1, whatever it returned.
TEST(Linkstat, HandsItsArgumentsOnUnchanged) {
  // argc counts the program name: five arguments make 6. The empty one must keep its place as
  // argv[3], and "a b" must stay whole.
  struct {
    std::vector<std::string> args;
    std::string handed;
  } cases[] = {
      {{}, "argc=1\nargv[0]=" LINKSTAT_PROBE "\n"},
      {{"-v", "2", "", "a b", "-v"},
       "argc=6\nargv[0]=" LINKSTAT_PROBE "\nargv[1]=-v\nargv[2]=2\nargv[3]=\nargv[4]=a b\nargv[5]=-v\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {LINKSTAT_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::Process::Options o;
    o.env = {{"LINKSTAT_PROBE", "seen"}};
    auto r = testkit::run(argv, o);
    EXPECT_EQ(r.status, 0);
    // Equality, not a search, so any additional output fails as well.
    EXPECT_EQ(r.out, c.handed + "argv[argc]=null\nenv LINKSTAT_PROBE=seen\n");
  }
  // Passed straight through as a POSIX exit status, -4 would become 252 and 7 would stay 7.
  for (const char *result : {"-4", "-3", "7"}) {
    SCOPED_TRACE(result);
    testkit::Process::Options o;
    o.env = {{"LINKSTAT_PROBE_RESULT", result}};
    EXPECT_EQ(testkit::run({LINKSTAT_PROBE}, o).status, 1);
  }
}

}  // namespace
