// Directory and attribute requests end to end.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "tolvad_e2e_fixture.h"
#include "tolvad_records.h"

namespace tolvadtest {
namespace {

using testkit::readFile;
using testkit::writeFile;

// Counts whole records only: the division drops a partial one at the end, and an empty file gives
// an empty vector. The bytes are copied because a string's buffer need not be aligned for
// TolvaDirEntry.
std::vector<TolvaDirEntry> entries(const std::string &path) {
  std::string bytes = readFile(path);
  std::vector<TolvaDirEntry> out(bytes.size() / sizeof(TolvaDirEntry));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(TolvaDirEntry));
  return out;
}

// One readdir step that keeps the entry's block in file and gives it back.
std::string readEntry(const std::string &file) {
  // Needs $d set earlier in the script. The reply carries the block in words 2 to 5, the last
  // being its size, and the same four words free it, so the save has to come before the free.
  // savemem adds to the file: three steps on one file leave three records.
  return "req readdir $d\nexpectreply readdir 0 * * * 544\nsavemem w2 544 \"" + file +
         "\"\nreq freeIbuf w2 w3 w4 w5\nexpectreply freeIbuf 0\n";
}

TEST_F(TolvadTest, ListingShowsFilesAndDirectoriesThenEndsThenStartsAgain) {
  std::string d = root_ + "/d";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  writeFile(d + "/a.txt", "12345");
  writeFile(d + "/b.txt", "");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0500), 0);
  // Neither the link nor the fifo may be listed, since tolvadReaddir passes over every d_type but
  // directories and regular files.
  ASSERT_EQ(symlink("a.txt", (d + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  // The two times differ by one second, which the packed form can't show: it counts in steps of
  // two, and 30 / 2 and 31 / 2 are both 15.
  struct timeval tv[2] = {{1709214330, 0}, {1709214331, 0}};  // 2024-02-29 13:45:30/31 UTC
  ASSERT_EQ(utimes((d + "/a.txt").c_str(), tv), 0);
  // With nothing but a link inside, the very first readdir has to skip it and give the end reply,
  // not an error or an empty entry.
  ASSERT_EQ(mkdir((root_ + "/onlylinks").c_str(), 0700), 0);
  ASSERT_EQ(symlink("x", (root_ + "/onlylinks/l").c_str()), 0);

  std::string list = dir_ / "list.bin", again = dir_ / "again.bin";
  std::string script = "wait tolva\nreq opendir \"\\\\d\"\nexpectreply opendir 0 *\nset d w2\n";
  for (int i = 0; i < 3; ++i) script += readEntry(list);
  // The fourth step finds no further entry and answers with zero words. That reply doesn't close
  // the handle: the next readdir begins the listing again, and its entry goes to a file of its own
  // for comparison.
  script += "req readdir $d\nexpectreply readdir 0 0 0 0 0\n" + readEntry(again);
  script += "req releasedir $d\nexpectreply releasedir 0\nreq releasedir $d\nexpectreply releasedir -1 EBADF\nreq readdir $d\nexpectreply readdir -1 EBADF\n";
  script += "req opendir \"/onlylinks\"\nset d w2\nreq readdir $d\nexpectreply readdir 0 0 0 0 0\n";
  script += "req opendir \"/d/a.txt\"\nexpectreply opendir -1 ENOTDIR\n";
  RunResult r = runScript(script, {"-r", root_});
  ASSERT_EQ(r.simStatus, 0) << r.simErr << r.simOut;

  auto got = entries(list);
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> names;
  for (const TolvaDirEntry &e : got) {
    names.insert(e.name);
    // The handler clears the whole record before filling it and never sets this field.
    EXPECT_EQ(e.zero, 0u);
    std::string n = e.name;
    if (n == "a.txt") {
      EXPECT_EQ(e.attr, 2u | 4u | 8u);
      EXPECT_EQ(e.size, 5);
      // Fields of the packed word: year 44 (from 1980), month 2, day 29, hour 13, minute 45, and
      // 15 for second 30. This holds only while the daemon converts in UTC.
      EXPECT_EQ(e.atime, 0x585d6dafu);
      EXPECT_EQ(e.mtime, 0x585d6dafu);
    } else if (n == "sub") {
      EXPECT_EQ(e.attr, 1u | 4u);
    }
  }
  // A set, because the file system decides the order of the entries.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "sub"}));
  auto first = entries(again);
  ASSERT_EQ(first.size(), 1u);
  // The directory is unchanged between the two rounds, so the stream gives the same entry first.
  EXPECT_STREQ(first[0].name, got[0].name);
}

TEST_F(TolvadTest, TellAndSeekdirRoundTrip) {
  for (const char *n : {"a", "b", "c", "d"}) writeFile(root_ + "/" + n, "");
  std::string one = dir_ / "one.bin", two = dir_ / "two.bin";
  // $p is taken after one entry. The step into one.bin reads the second entry and the next skip
  // the third, so the stream stands well past $p when seekdir returns to it, and two.bin must hold
  // the second entry again. After releasedir the handle is unknown, so seekdir and tell both
  // answer EBADF.
  std::string script = "wait tolva\nreq opendir \"/\"\nset d w2\n" + readEntry(dir_ / "skip.bin") +
                       "req tell $d\nexpectreply tell 0 * 0\nset p w2\n" + readEntry(one) + readEntry(dir_ / "skip.bin") +
                       "req seekdir $d $p\nexpectreply seekdir 0\n" + readEntry(two) +
                       "req releasedir $d\nreq seekdir $d 0\nexpectreply seekdir -1 EBADF\nreq tell $d\nexpectreply tell -1 EBADF\n";
  RunResult r = runScript(script, {"-r", root_});
  ASSERT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  auto a = entries(one), b = entries(two);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_STREQ(a[0].name, b[0].name);
}

TEST_F(TolvadTest, WorkingDirectoryStaysBeneathTheRoot) {
  ASSERT_EQ(mkdir((root_ + "/music").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root_ + "/music/rock").c_str(), 0700), 0);
  writeFile(root_ + "/music/rock/song", "x");
  // Makes a real directory of the name the script tries to reach through ".."; the climb must
  // still end in the root.
  ASSERT_EQ(mkdir((dir_ / "sda2").c_str(), 0700), 0);
  // Climbing is answered with success and lands in the root: "\music\..\..\..\.." counts 1, 0, -1
  // and is caught at -1. getcwd 4 fails because "music\rock" and its final zero don't fit in 4
  // bytes. In getattr's reply 14 is 2 + 4 + 8 (file, readable, writable) and "1 0" is the size,
  // low word first. In the last getattr the nonzero second argument selects the descriptor, so
  // 0x10 is never read as a path.
  RunResult r = runScript(R"(
wait tolva
req chdir "music\\rock"
expectreply chdir 0
req getcwd 256
expectreply getcwd 0 * * * 256
expectstr w2 "music\\rock"
req getcwd 4
expectreply getcwd -1 ERANGE
req getattr "song" 0
expectreply getattr 0 14 * 1 0 * * *
req chdir "/"
expectreply chdir 0
req getcwd 256
expectstr w2 ""
req chdir "../sda2"
expectreply chdir 0
req getcwd 256
expectstr w2 ""
req chdir "\\music\\..\\..\\..\\.."
expectreply chdir 0
req getcwd 256
expectstr w2 ""
req chdir "/nothing"
expectreply chdir -1 ENOENT
req mkdir "/music"
expectreply mkdir -1 EEXIST
req rmdir "/music"
expectreply rmdir -1 ENOTEMPTY
req mkdir "new"
expectreply mkdir 0
req rmdir "new\\"
expectreply rmdir 0
req open "/music/rock/song" 0
set fd w2
req getattr 0x10 $fd
expectreply getattr 0 14 * 1 0 * * *
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  EXPECT_FALSE(access((root_ + "/new").c_str(), F_OK) == 0);
}

// A root named through a shorter link: getcwd at the root itself (the
// kernel's path of it, no final slash) reports "", also before any chdir.
TEST_F(TolvadTest, GetcwdAtARootNamedThroughALink) {
  ASSERT_EQ(mkdir((root_ + "/music").c_str(), 0700), 0);
  // The link's text and the real path differ in length. tolvadGetcwd cuts the answer by the length
  // of the real path; cutting by the text given with -r would leave part of the root in it.
  std::string link = shortLink(root_);
  ASSERT_FALSE(link.empty());
  RunResult r = runScript(R"(
wait tolva
req getcwd 256
expectstr w2 ""
req chdir "music"
req getcwd 256
expectstr w2 "music"
req chdir "\\"
expectreply chdir 0
req getcwd 256
expectstr w2 ""
)",
                          {"-r", link});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

// An entry whose status can't be read (here: removed after the stream read
// it) is skipped with its log line; the listing goes on to the end.
TEST_F(TolvadTest, ListingSkipsEntriesWhoseStatusCannotBeRead) {
  std::string d = root_ + "/d";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  for (const char *n : {"a", "b", "c", "e"}) writeFile(d + "/" + n, "");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
  // The first readdir takes the whole small directory into the stream; the
  // files are then removed behind it.
  std::string script = "wait tolva\nreq opendir \"/d\"\nset d w2\nreq readdir $d\nexpectreply readdir 0 * * * 544\nreq freeIbuf w2 w3 w4 w5\n";
  for (const char *n : {"a", "b", "c", "e"}) script += "req unlink \"/d/" + std::string(n) + "\"\nexpectreply unlink 0\n";
  // Two steps cover either order. If a file came first, one step skips to sub and the other
  // reaches the end; if sub came first, one step skips all four files to the end and the other
  // starts anew.
  for (int i = 0; i < 2; ++i) script += "req readdir $d\nexpect w1 == 0\nreq freeIbuf w2 w3 w4 w5\n";
  // -d is needed: the names listed are read from the debug lines on stdout, the skipped ones from
  // the error lines on stderr.
  RunResult r = runScript(script, {"-d", "-r", root_});
  ASSERT_EQ(r.simStatus, 0) << r.simErr << r.simOut;

  std::vector<std::string> listed;
  std::regex nameLine(R"(\[debug\]\[tolvadReaddir\]\[\d+\] name ([^,]+), mode)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), nameLine), e; it != e; ++it) listed.push_back((*it)[1]);
  std::set<std::string> skipped;
  std::regex statLine(R"(\[error\]\[tolvadReaddir\]\[\d+\] stat\(([^)]+)\): No such file or directory\n)");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), statLine), e; it != e; ++it) skipped.insert((*it)[1]);
  // Must stop the test here, since listed[0] and begin() + 1 below need at least one name.
  ASSERT_FALSE(listed.empty()) << r.out;
  std::set<std::string> removedLater = {"a", "b", "c", "e"};
  // The first name listed had its status read before the removal, so it has no error line. When
  // that name is sub, nothing is erased and all four files must be skipped.
  removedLater.erase(listed[0]);
  EXPECT_EQ(skipped, removedLater) << r.err;
  // sub is listed after the skipped entries (or, when it came first, again
  // after the end reply started the listing anew).
  EXPECT_NE(std::find(listed.begin() + 1, listed.end(), "sub"), listed.end()) << r.out;
}

// readdir leaves the process in the kept current directory, whatever chdir
// did meanwhile; getcwd then reports it.
TEST_F(TolvadTest, ListingReturnsToTheKeptDirectory) {
  ASSERT_EQ(mkdir((root_ + "/music").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root_ + "/music/rock").c_str(), 0700), 0);
  writeFile(root_ + "/music/rock/song", "x");
  // chdir moves the process but leaves cwdText alone; getcwd stores the new place there, and
  // readdir goes back to whatever is stored. So the first listing step undoes chdir "music", as no
  // getcwd came between. Once getcwd has stored music\rock, neither ".." nor "\" outlasts the next
  // readdir.
  RunResult r = runScript(R"(
wait tolva
req chdir "music"
expectreply chdir 0
req opendir "/"
set d w2
req readdir $d
expect w1 == 0
req freeIbuf w2 w3 w4 w5
req getcwd 256
expectstr w2 ""
req chdir "music"
req getcwd 256
expectstr w2 "music"
req chdir "rock"
req getcwd 256
expectstr w2 "music\\rock"
req chdir ".."
req readdir $d
req freeIbuf w2 w3 w4 w5
req readdir $d
req freeIbuf w2 w3 w4 w5
req getcwd 256
expectstr w2 "music\\rock"
req chdir "\\"
req readdir $d
req freeIbuf w2 w3 w4 w5
req getcwd 256
expectstr w2 "music\\rock"
)",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
}

// Sizes past 2 and 4 GiB reach VelmoOs whole: getattr's words 4 and 5 and a
// directory entry's 8-byte size are 64-bit.
TEST_F(TolvadTest, LargeFilesKeepTheirSizesInGetattrAndListings) {
  if (sizeof(off_t) < 8) GTEST_SKIP() << "needs 64-bit off_t: the files are 3 and 5 GiB";
  std::string d = root_ + "/big";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  // 3 GiB would turn negative in a signed 32-bit size, and 5 GiB cut to 32 bits would read as 1
  // GiB.
  for (auto f : {std::make_pair("/three", 3LL << 30), std::make_pair("/five", 5LL << 30)}) {
    writeFile(d + f.first, "");
    ASSERT_EQ(truncate((d + f.first).c_str(), static_cast<off_t>(f.second)), 0);  // sparse
  }
  writeFile(d + "/small", "12345");
  // 5 GiB is 1 * 2^32 + 0x40000000, so word 4 holds 0x40000000 and word 5 holds 1.
  RunResult r = runScript("wait tolva\nstat \"\\\\big\\\\three\"\nstat \"\\\\big\\\\five\"\n"
                          "req getattr \"/big/five\" 0\nexpectreply getattr 0 14 * 0x40000000 1 * * *\nls \"\\\\big\"\n",
                          {"-r", root_});
  EXPECT_EQ(r.simStatus, 0) << r.simErr << r.simOut;
  // Each line is searched for by itself, as the order of the listing isn't fixed. The sizes are
  // right-aligned in their column, hence the long gap before 5.
  for (const char *line : {"stat \\big\\three: frw size=3221225472 ", "stat \\big\\five: frw size=5368709120 ",
                           "frw   3221225472 ", "frw   5368709120 ", "frw            5 ", "ls \\big: 3 entries\n"})
    EXPECT_NE(r.simOut.find(line), std::string::npos) << line << "\n" << r.simOut;
}

}  // namespace
}  // namespace tolvadtest
