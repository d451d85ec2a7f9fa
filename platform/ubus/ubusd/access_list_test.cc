// The access lists on their own: what an entry grants, which texts are no
// entry, and which files of a directory are read.
#include "access_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit.h"

namespace {

using ubusd::AccessList;
using ubusd::Caller;
using Right = AccessList::Right;

// The camera and the viewer share a group but not a user, and the outsider shares neither, so
// grants by user and by group can be told apart.
const Caller kCamera = {"camera", "streamcap"};
const Caller kViewer = {"viewer", "streamcap"};
const Caller kOutsider = {"outsider", "outsider"};

// A text that add refuses is reported with its reason but does not stop the test, so the checks
// that follow run on the remaining entries.
AccessList listOf(std::initializer_list<const char *> entries) {
  AccessList acl;
  for (const char *e : entries) {
    std::string why;
    EXPECT_TRUE(acl.add(e, &why)) << e << ": " << why;
  }
  return acl;
}

// The camera gets rights from two entries, the first by user and the second by group. The third
// entry wants the viewer in the group "outsider"; no caller here is both, so its "*" must never
// show up in an answer.
TEST(AccessList, GrantsWhatAnEntryListsToWhomItNames) {
  AccessList acl = listOf({
      R"({"user": "camera", "access": {"stream.video": {"methods": ["param"]}, "cam.*": {"methods": ["*"]}},
          "publish": ["cam.*"], "subscribe": ["stream.video"], "send": ["cam.event"], "listen": ["*"]})",
      R"({"group": "streamcap", "access": {"stream.audio": {"methods": ["param", "info"]}}})",
      R"({"user": "viewer", "group": "outsider", "access": {"*": {"methods": ["*"]}}})",
  });
  // The near misses matter most: "stream.videox" would pass if exact names were taken as prefixes,
  // and "cam" if the dot were dropped from "cam.*".
  struct Case {
    const Caller &who;
    const char *object, *method;
    bool allowed;
  } calls[] = {
      {kCamera, "stream.video", "param", true},
      {kCamera, "stream.video", "other", false},
      {kCamera, "stream.videox", "param", false},  // a name without "*" is exact
      {kCamera, "cam.one", "anything", true},
      {kCamera, "cam", "x", false},  // "cam.*" is the prefix "cam."
      {kCamera, "stream.audio", "info", true},  // through its group
      {kViewer, "stream.audio", "param", true},
      {kViewer, "stream.video", "param", false},
      {kOutsider, "stream.audio", "param", false},
      {kViewer, "other", "x", false},  // user and group both named: both must match
  };
  for (const Case &c : calls)
    EXPECT_EQ(acl.may_call(c.who, c.object, c.method), c.allowed) << c.who.user << " " << c.object << " " << c.method;

  // The same names are asked under different rights, since the four lists must not leak into one
  // another: "stream.video" may be subscribed to but not published.
  struct NameCase {
    Right right;
    const Caller &who;
    const char *name;
    bool allowed;
  } names[] = {
      {Right::kPublish, kCamera, "cam.front", true},     {Right::kPublish, kCamera, "stream.video", false},
      {Right::kPublish, kViewer, "cam.front", false},    {Right::kSubscribe, kCamera, "stream.video", true},
      {Right::kSubscribe, kCamera, "stream.audio", false}, {Right::kSend, kCamera, "cam.event", true},
      {Right::kSend, kCamera, "cam.other", false},       {Right::kListen, kCamera, "anything", true},
      {Right::kListen, kOutsider, "anything", false},
  };
  for (const NameCase &c : names)
    EXPECT_EQ(acl.may(c.right, c.who, c.name), c.allowed) << int(c.right) << " " << c.who.user << " " << c.name;
}

// Each text breaks a different rule of add. The reason is looked for as a part of the message, so
// the parser's own wording in parentheses is not pinned down.
TEST(AccessList, RefusesTextsThatAreNoEntryAndKeepsNothingOfThem) {
  struct Case {
    const char *text, *why;
  } cases[] = {
      {"", "not valid JSON"},
      {R"({"user": "camera")", "not valid JSON"},
      {R"({"user": "camera"} {"user": "other"})", "text after the object"},
      {R"([{"user": "camera"}])", "not a JSON object"},
      {R"({"access": {}})", "neither a \"user\" nor a \"group\""},
      {R"({"user": 7})", "\"user\" is not a name"},
      {R"({"group": ""})", "\"group\" is not a name"},
      {R"({"user": "camera", "access": []})", "\"access\" is not an object"},
      {R"({"user": "camera", "access": {"x": {}}})", "\"access\" of \"x\" has no \"methods\" list"},
      {R"({"user": "camera", "access": {"x": {"methods": "param"}}})", "\"access\" of \"x\" has no \"methods\" list"},
      {R"({"user": "camera", "access": {"x": {"methods": [1]}}})", "\"access\" of \"x\" has no \"methods\" list"},
      {R"({"user": "camera", "publish": "cam"})", "\"publish\" is not a list of names"},
      {R"({"user": "camera", "send": [null]})", "\"send\" is not a list of names"},
  };
  for (const Case &c : cases) {
    // A new list for each text, so a size of 0 shows that this very text left nothing behind.
    AccessList acl;
    std::string why;
    EXPECT_FALSE(acl.add(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    EXPECT_EQ(acl.size(), 0u) << c.text;
  }
}

// Only regular *.json files of a trusted owner that nobody else may write
// count; each one passed over is named. Ownership by another user needs
// root to set up and is shown against the daemon (access_test.cc).
TEST(AccessList, ReadsOnlyTheFilesNobodyElseCouldHaveWritten) {
  testkit::TempDir dir;
  // Names the outsider, whom good.json does not mention. If one of the files to be passed over
  // were used, it would show both in the size and as a right of the outsider.
  const std::string grant = R"({"user": "outsider", "access": {"x": {"methods": ["m"]}}})";
  testkit::writeFile(dir / "good.json", R"({"user": "camera", "access": {"x": {"methods": ["m"]}}})");
  testkit::writeFile(dir / "wide.json", grant);
  // Sets the mode exactly, whatever the umask. 0664 has the group's write bit and not the others',
  // and that one bit is enough for a refusal.
  chmod((dir / "wide.json").c_str(), 0664);
  // Has no .json ending, so it is not read under its own name; the grant could get in only by
  // following link.json.
  testkit::writeFile(dir / "target", grant);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0644), 0);  // must not hold the reading up
  // An unfinished object that passes all file checks, so the refusal comes from add and load has
  // to carry its reason on.
  testkit::writeFile(dir / "broken.json", "{");
  // This file and the hidden one are dropped by name alone, so they must add no problem line.
  testkit::writeFile(dir / "notes.txt", grant);
  testkit::writeFile(dir / ".hidden.json", grant);

  AccessList acl;
  std::vector<std::string> problems;
  // The user running the test is given as the trusted owner, so the files pass the owner check
  // without the test being root.
  acl.load(dir.path(), geteuid(), &problems);
  EXPECT_EQ(acl.size(), 1u);
  EXPECT_TRUE(acl.may_call(kCamera, "x", "m"));
  EXPECT_FALSE(acl.may_call(kOutsider, "x", "m"));
  std::string all;
  for (const std::string &p : problems) all += p + "\n";
  // For link.json only the name is expected, since the rest is the system's error text.
  for (const char *line : {"broken.json: not valid JSON", "fifo.json: not a regular file", "link.json: ",
                           "wide.json: writable by group or others"})
    EXPECT_NE(all.find(line), std::string::npos) << line << " in\n" << all;
  // One line each for broken, fifo, link and wide. A fifth would mean that good.json was refused
  // or that a file skipped by name was reported.
  EXPECT_EQ(problems.size(), 4u) << all;

  // A reload replaces what was read; a missing directory leaves nothing, quietly.
  problems.clear();
  // The list still holds the entry from good.json, so a size of 0 also shows that load clears
  // before it opens the directory.
  acl.load(dir / "absent", geteuid(), &problems);
  EXPECT_EQ(acl.size(), 0u);
  EXPECT_TRUE(problems.empty());
}

}  // namespace
