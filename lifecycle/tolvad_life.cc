// tolvad through the device's life. VelmoOs asks through velmosim scripts:
// each VelmoOs opens two files and a directory (which it then leaves open, for
// the exit sequence to close) and asks once more each time the test drops an
// "ask" file. A VelmoOs that goes ends the request loop: the copy that ran
// ends in order, and procd starts the daemon again (a Respawner here), which
// then has to pass the handshake with the new VelmoOs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lifecycle.h"

namespace fs = std::filesystem;

namespace lifecycle {

namespace {

// procd waits respawn_timeout (5 s unless the init script sets it) before it
// starts an ended instance again; the test waits a tenth of a second, so that
// the figures are the daemon's own.
constexpr milliseconds kRespawnDelay{100};

constexpr int kAsks = 3;  // the requests each VelmoOs asks for after its first

class TolvadLife : public Subject {
 public:
  explicit TolvadLife(const testkit::TempDir &dir) : dir_(dir) {}

  void start(const Row &row) override {
    root_ = dir_ / "root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ / "udisk").c_str(), 0700), 0);
    // The system's scripts, but for a removal that waits for the test's word
    // with the request under way.
    fs::copy(TOLVAD_SCRIPTS_DIR, dir_ / "scripts");
    testkit::writeFile(dir_ / "scripts/udiskrm.sh",
                       "#!/bin/sh\n: > '" + dir_ / "inside" +
                           "'\ni=0\nwhile [ ! -e '" + dir_ / "go" +
                           "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                           "rm -f -- \"$1\" && echo \"removed $1\"\n");
    for (const auto &e : fs::directory_iterator(dir_ / "scripts")) chmod(e.path().c_str(), 0755);
    // As the daemon names itself in the single-instance check.
    binary_ = fs::canonical(testkit::bin("tolvad")).string();
    testkit::writeFile(root_ + "/slow.txt", "removed while VelmoOs restarts");

    life_ = std::make_unique<testkit::RestartingVelmo>(dir_, script(row.moment));
    ASSERT_TRUE(life_->now().ready());
    copies_ = std::make_unique<Respawner>([this] { return startCopy(); }, kRespawnDelay);
    ASSERT_TRUE(life_->now().process().waitOut(served(0))) << "tolvad does not serve VelmoOs";
  }

  testkit::Process &process() override { return copies_->now(); }
  std::string binary() const override { return binary_; }

  bool serves() override {
    int n = ++asked_;
    if (n > kAsks) {
      ADD_FAILURE() << "the script of this VelmoOs asks " << kAsks << " times only";
      return false;
    }
    testkit::writeFile(ask(n), "");
    return life_->now().process().waitOut(served(n));
  }

  void restartVelmo(const Row &row) override {
    testkit::Process &old = process();
    if (row.moment == Moment::Busy) {
      // VelmoOs goes while the daemon is inside the removal, and the new one
      // is there before the handler ends: the reply has nowhere to go, and
      // the loop must not take the new VelmoOs for the old.
      ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir_ / "inside"); })) << "the removal never ran";
      life_->kill();
      ASSERT_TRUE(life_->start(script(Moment::Idle)));
      testkit::writeFile(dir_ / "go", "");
    } else {
      life_->kill();
    }
    const auto gone = Clock::now();
    asked_ = 0;
    ASSERT_EQ(old.wait(row.bound), 0) << "the copy that served the old VelmoOs does not end by itself";
    copies_->tend();  // procd hears of the end
    std::printf("%s: the copy that served ended %lld ms after VelmoOs went\n", rowName(row).c_str(),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - gone).count()));
    expectPrinted(old, row.prints, old.pid(), binary_);
    expectClosedWhatVelmoOsLeftOpen(old);
    EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\ntolvadstate2host.sh stop\n");
    if (row.moment == Moment::Busy) {
      EXPECT_FALSE(fs::exists(root_ + "/slow.txt")) << "the request under way was not carried out";
    } else {
      ASSERT_TRUE(life_->start(script(Moment::Idle)));
    }

    expectServingWithin(row, life_->readyAt(), [&] {
      copies_->tend();
      return life_->now().process().out().find(served(0)) != std::string::npos;
    });
    std::printf("%s: the copy started anew served %lld ms after its start\n", rowName(row).c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(Clock::now() - copies_->startedAt()).count()));
    EXPECT_NE(process().pid(), old.pid());
    EXPECT_TRUE(serves());
    // Copies that procd started before the new VelmoOs was there failed
    // their start-up, which reports neither "start" nor "stop".
    EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\ntolvadstate2host.sh stop\ntolvadstate2host.sh start\n");
    EXPECT_EQ(poolBlocks(life_->env()), "1 blocks") << "the new VelmoOs's pool holds the new copy's read block only";
  }

  std::unique_ptr<testkit::Process> startSecond() override { return startCopy(); }

  void secondLeftNothing(testkit::Process &second) override {
    EXPECT_EQ(second.out().find("Tolva Version"), std::string::npos) << "the second touched the link";
    EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\n");
    EXPECT_EQ(poolBlocks(life_->env()), "1 blocks");
  }

  void stopped(int) override {
    expectClosedWhatVelmoOsLeftOpen(process());
    EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\ntolvadstate2host.sh stop\n");
    EXPECT_EQ(poolBlocks(life_->env()), "0 blocks") << "the read block is not freed";
  }

 private:
  // What one VelmoOs asks, from its start on: two files and a directory that
  // it leaves open, and a request each time the test asks. With Busy, after the
  // first one a removal (through the script above) that is under way when
  // VelmoOs is killed.
  std::vector<std::string> script(Moment moment) {
    const int k = life_ ? life_->starts() + 1 : 1;
    scriptOf_ = k;
    std::vector<std::string> lines = {
        "wait tolva 20000", "req open \"/kept.txt\" 0x0b", "expect w1 == 0", "req open \"/kept2.txt\" 0x0b",
        "expect w1 == 0",   "req opendir \"/\"",           "expect w1 == 0", "print " + served(0),
    };
    for (int n = 1; n <= (moment == Moment::Busy ? 1 : kAsks); ++n)
      lines.insert(lines.end(), {"waitfile \"" + ask(n) + "\" 60000", "req flush", "expectreply flush 0",
                                 "print " + served(n)});
    if (moment == Moment::Busy) lines.push_back("send unlink \"/slow.txt\"");
    lines.push_back("sleep 600000");
    std::vector<std::string> args;
    for (const std::string &l : lines) args.insert(args.end(), {"-e", l});
    return args;
  }
  std::string served(int n) const { return "served " + std::to_string(scriptOf_) + "." + std::to_string(n) + "\n"; }
  std::string ask(int n) const { return dir_ / ("ask-" + std::to_string(scriptOf_) + "-" + std::to_string(n)); }

  // One copy of the daemon, as procd starts it: always the same command line.
  std::unique_ptr<testkit::Process> startCopy() {
    testkit::Process::Options o;
    // The host's per-link ps: the single-instance check sees the processes
    // on this test's link only, as on a device of its own.
    const char *path = std::getenv("PATH");
    o.env = {{"TOLVAD_SCRIPT_DIR", dir_ / "scripts"},
             {"TOLVAD_UDISK_DIR", dir_ / "udisk"},
             {"TZ", "UTC"},
             {"PATH", testkit::bin("link-ps") + ":" + (path && *path ? path : "/usr/bin:/bin")}};
    for (const auto &kv : life_->env()) o.env[kv.first] = kv.second;
    o.name = "tolvad";
    o.cwd = dir_.path();
    return std::make_unique<testkit::Process>(
        std::vector<std::string>{binary_, "-d", "-n", "4", "-R", "-r", root_}, o);
  }

  void expectClosedWhatVelmoOsLeftOpen(testkit::Process &p) {
    expectPrinted(p,
                  {{Stream::Out, "[debug][tolvadRecycleListDeInit][@LINE] close [0]="},
                   {Stream::Out, "[debug][tolvadRecycleListDeInit][@LINE] close [1]="},
                   {Stream::Out, "[debug][tolvadRecycleListDeInit][@LINE] closedir [0]=0x10000\n"}},
                  p.pid(), binary_);
  }

  std::string scriptLog() const { return testkit::readFile(dir_ / "udisk/scripts.log"); }

  const testkit::TempDir &dir_;
  std::string root_, binary_;
  int scriptOf_ = 1;  // the VelmoOs whose script the names below are for
  int asked_ = 0;
  std::unique_ptr<testkit::RestartingVelmo> life_;
  std::unique_ptr<Respawner> copies_;
};

}  // namespace

std::unique_ptr<Subject> tolvadSubject(const testkit::TempDir &dir) { return std::make_unique<TolvadLife>(dir); }

}  // namespace lifecycle
