/*
 * Checks the sentence chosen for a setting against a made-up tree of setting files, then enters
 * real namespaces in a forked child and looks at the result from both sides. The second test skips
 * where a probe finds the namespaces refused. Its child reports through its exit status, and the
 * parent turns that into gtest results.
 */
#include "private_ns.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "testkit.h"

namespace {

TEST(UserNamespaceRefusal, NamesTheSettingThatForbidsThem) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;  // under sys/
    std::string want;
  } cases[] = {
      {"nothing set", {}, ""},
      {"all allowed",
       {{"user/max_user_namespaces", "63282\n"},
        {"kernel/unprivileged_userns_clone", "1\n"},
        {"kernel/apparmor_restrict_unprivileged_userns", "0\n"}},
       ""},
      {"no user namespaces at all",
       {{"user/max_user_namespaces", "0\n"}, {"kernel/unprivileged_userns_clone", "0\n"}},
       "user namespaces are turned off here (user.max_user_namespaces=0)"},
      {"Debian's switch",
       {{"user/max_user_namespaces", "63282\n"}, {"kernel/unprivileged_userns_clone", "0\n"}},
       "unprivileged user namespaces are turned off here (kernel.unprivileged_userns_clone=0)"},
      {"AppArmor",
       {{"kernel/apparmor_restrict_unprivileged_userns", "1\n"}},
       "AppArmor restricts unprivileged user namespaces here (kernel.apparmor_restrict_unprivileged_userns=1)"},
  };
  for (const Case &c : cases) {
    testkit::TempDir dir;
    mkdir((dir / "sys").c_str(), 0755);
    mkdir((dir / "sys/user").c_str(), 0755);
    mkdir((dir / "sys/kernel").c_str(), 0755);
    // A setting the case does not list gets no file, as on a kernel that lacks it. Where two
    // settings forbid, the case expects the sentence about max_user_namespaces.
    for (const auto &f : c.files) testkit::writeFile(dir / ("sys/" + f.first), f.second);
    EXPECT_EQ(userNamespaceRefusal(dir / "sys"), c.want) << c.name;
  }
}

std::string nsLink(const char *kind) {
  char buf[PATH_MAX] = {};
  // readlink writes no terminator, so the string is cut by n. The link's text holds the
  // namespace's inode number, so different text means a different namespace.
  ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// With or without root: the child ends up root in fresh IPC and mount
// namespaces, and a mount it makes stays its own.
TEST(PrivateNamespaces, ChildIsRootInItsOwnNamespaces) {
  std::string why;
  if (!testkit::namespacesAvailable(CLONE_NEWIPC | CLONE_NEWNS, &why)) GTEST_SKIP() << why;
  testkit::TempDir dir;
  std::string ipc = nsLink("ipc"), mnt = nsLink("mnt");
  std::string point = dir / "point";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string reason;
    // Each step has its own exit code, 10 to 13, which shows in the parent's failure message.
    // _exit skips destructors, so the child does not remove the directory the parent still uses.
    if (!enterPrivateNamespaces(CLONE_NEWIPC | CLONE_NEWNS, &reason)) _exit(10);
    if (geteuid() != 0 || getegid() != 0) _exit(11);
    if (nsLink("ipc") == ipc || nsLink("mnt") == mnt) _exit(12);
    if (std::system(("mount -t tmpfs none " + point + " && touch " + point + "/inside").c_str()) != 0) _exit(13);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The directory is shared and only the mount is private, so the file on the child's tmpfs must
  // not appear here.
  EXPECT_NE(access((point + "/inside").c_str(), F_OK), 0);
}

}  // namespace
