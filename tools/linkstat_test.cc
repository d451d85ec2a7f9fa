// linkstat against a live simulated VelmoOs and against none.
#include <gtest/gtest.h>

#include "testkit.h"

namespace {

TEST(Linkstat, PrintsTheStateOfALiveLink) {
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {"--without", "demo1", "--window-size", "8M"});
  ASSERT_TRUE(sim.ready());
  testkit::Process::Options o;
  o.env = sim.env();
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
  o.env = {{"VELMO_LINK_SOCKET", dir / "absent.sock"}};
  auto r = testkit::run({testkit::bin("linkstat")}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("link: not connected"), std::string::npos) << r.out;
}

}  // namespace
