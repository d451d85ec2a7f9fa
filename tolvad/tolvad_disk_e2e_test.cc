// The removable disk end to end: key files, SIGUSR1, mount and umount through
// the host scripts, raw access at the disk's end.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tolvad_e2e_fixture.h"

namespace tolvadtest {
namespace {

using testkit::readFile;
using testkit::writeFile;

constexpr long long kImageBytes = 4 << 20;

// Debian puts mkfs.fat in /usr/sbin, which a normal user's PATH lacks; the
// host scripts look there too.
const std::string kWithSbin = "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\" ";

bool haveTool(const char *tool) {
  std::string cmd = kWithSbin + "command -v " + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class DiskTest : public TolvadTest {
 protected:
  // A FAT image behind a short device path, announced in the key file.
  void SetUp() override {
    if (!haveTool("mkfs.fat")) GTEST_SKIP() << "needs mkfs.fat (dosfstools)";
    if (!haveTool("mcopy")) GTEST_SKIP() << "needs mcopy (mtools)";
    image_ = dir_ / "disk.img";
    std::string cmd = "truncate -s " + std::to_string(kImageBytes) + " '" + image_ + "' && " + kWithSbin +
                      "mkfs.fat '" + image_ + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dev_ = shortLink(image_);
    ASSERT_FALSE(dev_.empty());
  }
  void plug() { writeFile(udisk_ + "/disk", "disk=" + dev_ + "\n"); }
  void unplug() { unlink((udisk_ + "/disk").c_str()); }

  std::string image_, dev_;
};

// The life cycle with each way the host scripts mount: mtools, which copies
// the image's files out and back and needs no privileges, and the kernel's
// vfat on a loop device, as on the device.
class DiskLifeCycleTest : public DiskTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || GetParam() != "vfat") return;
    const char *wanted = std::getenv("VELMO_TEST_KERNEL_DEVICES");
    if (!wanted || std::string(wanted) != "1")
      GTEST_SKIP() << "the kernel's FAT mounts take a loop device of this machine: make device-test runs them on "
                      "the emulated board (VELMO_TEST_KERNEL_DEVICES=1 runs them here)";
    testkit::RunResult r = testkit::run({"/bin/sh", "-c", "losetup -f --show '" + image_ + "'"});
    if (r.status != 0) GTEST_SKIP() << "no loop device for the image: " << r.err;
    loop_ = r.out.substr(0, r.out.find('\n'));
    dev_ = loop_;
    env_["TOLVAD_UDISK_MOUNT"] = "kernel";
  }
  void TearDown() override {
    if (loop_.empty()) return;
    umount2((udisk_ + "/mnt").c_str(), MNT_DETACH);
    testkit::run({"/bin/sh", "-c", "losetup -d '" + loop_ + "'"});
  }

  std::string loop_;  // the loop device of the vfat case
};

TEST_P(DiskLifeCycleTest, FromAbsentToRawAndBack) {
  const std::string end = std::to_string(kImageBytes - 512), end4 = std::to_string(kImageBytes - 4);
  sim_ = std::make_unique<testkit::Velmosim>(dir_, std::vector<std::string>{}, R"(
wait tolva
req diskinfo 2
expectreply diskinfo 0 0 0
req diskread 512 0 0
expectreply diskread -1 EBUSY *
req open "/x" 0x0b
expectreply open -1 ENOENT
send format @"FAT16"
noreply 300
print absent
waitfile ")" + (dir_ / "signalled1") + R"("
req diskinfo 2
expectreply diskinfo 0 8192 0
req diskread 512 0 0
expectreply diskread -1 EBUSY *
req mount
expectreply mount 0 1000 1
req open "/hello.txt" 0x0b
set fd w2
req write $fd 2 "hi"
expectreply write 0 2
req opendir "/"
set d w2
req diskinfo 1
expectreply diskinfo 0 * * * 5
req umount
expectreply umount 0
req release $fd
expectreply release -1 EBADF
req readdir $d
expectreply readdir -1 EBADF
req diskread 512 )" + end + R"( 0
expectreply diskread 0 512 *
req diskread 513 )" + end + R"( 0
expectreply diskread -1 EINVAL *
req diskwrite 4 "abcd" )" + end4 + R"( 0
expectreply diskwrite 0 4
req diskwrite 5 "abcde" )" + end4 + R"( 0
expectreply diskwrite -1 EINVAL
req diskwrite 4 0x44000000 0 0
expectreply diskwrite -1 EFAULT
req diskread 0x200000 0 0
expectreply diskread 0 0x100000 *
print raw
waitfile ")" + (dir_ / "signalled2") + R"("
req diskread 512 0 0
expectreply diskread -1 EBUSY *
req mount
expectreply mount 0 1000 1
req open "/hello.txt" 0
set fd w2
req read $fd 10
expectreply read 0 2 * * * *
expectmem w3 "hi"
req opendir "/"
set d w2
print mounted
waitfile ")" + (dir_ / "signalled3") + R"("
req read $fd 1
expectreply read -1 EBADF
print gone
waitfile ")" + (dir_ / "checked") + R"("
req readdir $d
expectreply readdir -1 EBADF
req diskinfo 2
expectreply diskinfo 0 0 0
req open "/hello.txt" 0
expectreply open -1 ENOENT
)");
  auto tv = startTolvad({"-d", "-u", "-r", "/ignored"});
  ASSERT_TRUE(sim_->process().waitOut("absent\n"));
  EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\n");  // format ran nothing without a disk
  // Each step's requests go once the daemon has looked at the disk for the
  // signal (its debug line says so): a signal that comes just before the
  // daemon waits for a request is handled only after that request.
  auto signalled = [&](size_t times, const std::string &marker) {
    tv->signal(SIGUSR1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const std::string out = tv->out();
      size_t seen = 0;
      for (size_t at = out.find("] rcv sig: 10\n"); at != std::string::npos; at = out.find("] rcv sig: 10\n", at + 1))
        ++seen;
      if (seen >= times) break;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writeFile(dir_ / marker, "");
    return true;
  };
  plug();
  ASSERT_TRUE(signalled(1, "signalled1"));
  ASSERT_TRUE(sim_->process().waitOut("raw\n", std::chrono::seconds(15)));
  ASSERT_TRUE(signalled(2, "signalled2"));  // the disk is still there: present again, the device closed
  ASSERT_TRUE(sim_->process().waitOut("mounted\n", std::chrono::seconds(15)));
  unplug();
  ASSERT_TRUE(signalled(3, "signalled3"));
  ASSERT_TRUE(sim_->process().waitOut("gone\n", std::chrono::seconds(15)));
  // The disk is gone: the daemon waits in the key-file directory.
  char cwd[4096] = {0};
  ssize_t n = readlink(("/proc/" + std::to_string(tv->pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1);
  EXPECT_EQ(std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0), udisk_);
  writeFile(dir_ / "checked", "");
  EXPECT_EQ(sim_->process().wait(std::chrono::seconds(30)), 0) << sim_->process().err() << sim_->process().out();
  EXPECT_EQ(tv->wait(), 0);
  std::string out = tv->out();
  EXPECT_NE(out.find("[debug][tolvadSignalUser]["), std::string::npos) << out;
  EXPECT_NE(out.find("] rcv sig: 10\n"), std::string::npos);
  EXPECT_NE(out.find("] closedir [0]=0x10000\n"), std::string::npos);  // the umount's DeInit
  EXPECT_EQ(readFile(image_).substr(kImageBytes - 4), "abcd");
  EXPECT_NE(scriptLog().find("udiskremount.sh mount\nudiskremount.sh umount\nudiskremount.sh mount\n"), std::string::npos)
      << scriptLog();
}

INSTANTIATE_TEST_SUITE_P(Mounts, DiskLifeCycleTest, ::testing::Values("mtools", "vfat"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

TEST_F(DiskTest, FailingScriptsAndAMissingMountPoint) {
  plug();
  env_["TOLVAD_SCRIPT_FAIL"] = "mount umount";
  const std::string tooLong(107, 'L');  // fills the request to its last byte
  const std::string longest = "FAT16" + std::string(30, '_');  // 35 characters: the most the command takes
  RunResult r = runScript(R"(
wait tolva
req mount
expectreply mount 3 1000 0
req umount
expectreply umount 1 3
send format @"FAT16"
noreply 300
send format @")" + tooLong + R"("
noreply 300
send format @")" + longest + R"("
noreply 300
send format @")" + longest + R"(_"
noreply 300
)",
                          {"-u"});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_NE(r.err.find("] format argument too long: " + tooLong + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] umount: No such process\n"), std::string::npos) << r.err;
  EXPECT_NE(scriptLog().find("udiskformat.sh FAT16\n"), std::string::npos) << scriptLog();
  EXPECT_NE(scriptLog().find("udiskformat.sh " + longest + "\n"), std::string::npos) << scriptLog();
  EXPECT_NE(r.err.find("] format argument too long: " + longest + "_\n"), std::string::npos) << r.err;

  // A remount that succeeds without leaving its mount point behind.
  std::string own = dir_ / "scripts";
  mkdir(own.c_str(), 0700);
  writeFile(own + "/udiskremount.sh", "#!/bin/sh\nexit 0\n");
  writeFile(own + "/tolvadstate2host.sh", "#!/bin/sh\nexit 0\n");
  chmod((own + "/udiskremount.sh").c_str(), 0755);
  chmod((own + "/tolvadstate2host.sh").c_str(), 0755);
  env_["TOLVAD_SCRIPT_DIR"] = own;
  env_.erase("TOLVAD_SCRIPT_FAIL");
  sim_.reset();
  RunResult m = runScript("wait tolva\nreq mount\nexpectreply mount -19 1000 0\nreq open \"/a\" 0x0b\nexpectreply open -1 ENOENT\n",
                          {"-u"});
  EXPECT_EQ(m.simStatus, 0) << m.simErr << m.simOut;
}

TEST_F(DiskTest, SmallDeviceRoundsDownToWholeSectors) {
  writeFile(image_, std::string(1000, 'z'));
  plug();
  RunResult r = runScript(R"(
wait tolva
req diskinfo 2
expectreply diskinfo 0 1 0
req umount
expectreply umount 0
req diskread 512 0 0
expectreply diskread 0 512 *
req diskread 1 512 0
expectreply diskread -1 EINVAL *
req diskinfo 3
expectreply diskinfo -1 EINVAL
)",
                          {"-u"});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

TEST_F(TolvadTest, DiskRequestsWithoutRemovableDiskMode) {
  RunResult r = runScript(R"(
wait tolva
req mount
expectreply mount 0 1000 0
req umount
expectreply umount 0
req diskread 512 0 0
expectreply diskread -1 EBUSY *
req diskwrite 4 "abcd" 0 0
expectreply diskwrite -1 EBUSY
req diskinfo 2
expectreply diskinfo 0 0 0
req diskinfo 1
expectreply diskinfo 0 * * * 5
send format @"FAT16"
noreply 300
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  // The link goes with velmosim: the receive fails, "stop" is reported, status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[error][tolvadMain]["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] recv request error("), std::string::npos) << r.err;
  EXPECT_EQ(scriptLog(), "tolvadstate2host.sh start\ntolvadstate2host.sh stop\n");
}

}  // namespace
}  // namespace tolvadtest
