// The restart matrix: every program in every event of the device's life,
// as real processes against velmosim and the bus daemon. Each row says what
// the program must print, answer and keep, and within what time it serves
// again; a row that cannot happen to a program says why. The program's file
// in this folder says how it is started and looked at.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "lifecycle.h"

namespace lifecycle {
namespace {

using std::chrono::seconds;
using E = LifeEvent;
using M = Moment;

// These two lists are the axes that the Matrix test walks. A new program has to be added here as
// well as to the table: rows for a program missing from this list still run, but nothing checks
// that they cover every event. The names must be spelled as in Row::program.
const char *const kPrograms[] = {"tolvad", "streamcap", "inputbridge", "framesendtest", "bufsendtest", "linkstat"};
const LifeEvent kEvents[] = {E::VelmoRestart, E::BusRestart, E::SecondInstance, E::Sigterm, E::Sigint};

// Given as a row's inapplicable text, a reason like this keeps the row out of the tests that run;
// it is there for the reader and for the coverage check.
const char *const kNoBus = "it has no bus connection: it talks to VelmoOs alone";
const char *const kToolsSendOn = "a run sends one message after the other without a pause: VelmoOs always goes while "
                                 "a send waits for its answer, the Busy row";

// Built on the first call and kept for the whole run, so the reference stays valid and the order
// in which static objects are set up does not matter. The test itself compares status, prints and
// bound; answers and keeps are prose that shows up in failure messages, while the checks behind
// them are in each program's Subject.
const std::vector<Row> &matrix() {
  // Fields stand in the order of Row. Where the event is not VelmoRestart, Idle only fills the
  // place of the moment. The -4 in the expected texts is IPC_ERR_LINK, the link to VelmoOs lost. A
  // status of 128 + SIGTERM (143) or 128 + SIGINT (130) stands for a program that the signal
  // itself ended; tolvad and streamcap print their farewell instead and leave with 0. Rows with a
  // reason carry -1, empty texts and a bound of 0, which are not looked at.
  static const std::vector<Row> rows = {
      // tolvad: a lost VelmoOs ends the request loop, and with it the daemon
      // (in order, status 0); procd starts it again, and the new copy passes
      // the handshake with the new VelmoOs.
      {"tolvad", E::VelmoRestart, M::Idle, nullptr,
       {{Stream::Err, "[error][tolvadMain][@LINE] recv request error(-4)!\n"},
        {Stream::Out, "[debug][tolvadExit][@LINE] rcv sig: 0\n"}}, 0,
       "a copy started as procd respawns it serves the new VelmoOs",
       "the copy that ends closes what VelmoOs left open and reports \"stop\"; the new pool holds the new copy's "
       "read block alone",
       seconds(3)},
      {"tolvad", E::VelmoRestart, M::Busy, nullptr,
       {{Stream::Err, "[error][tolvadMain][@LINE] recv request error(-4)!\n"},
        {Stream::Out, "[debug][tolvadExit][@LINE] rcv sig: 0\n"}}, 0,
       "the request under way is carried out and its reply goes nowhere, not to the new VelmoOs either; a copy "
       "started anew serves the new VelmoOs",
       "as for Idle: the copy that served the old VelmoOs never serves the new one", seconds(5)},
      {"tolvad", E::BusRestart, M::Idle, kNoBus, {}, -1, "", "", seconds(0)},
      {"tolvad", E::SecondInstance, M::Idle, nullptr, {{Stream::Out, "[info]@BIN is running, pid is @PID\n"}}, 0,
       "the first copy goes on serving", "the second touches neither the link nor the scripts", seconds(10)},
      {"tolvad", E::Sigterm, M::Idle, nullptr, {{Stream::Out, "[debug][tolvadExit][@LINE] rcv sig: 15\n"}}, 0, "",
       "what VelmoOs left open is closed, \"stop\" reported, the read block freed", seconds(5)},
      {"tolvad", E::Sigint, M::Idle, nullptr, {{Stream::Out, "[debug][tolvadExit][@LINE] rcv sig: 2\n"}}, 0, "",
       "what VelmoOs left open is closed, \"stop\" reported, the read block freed", seconds(5)},

      // streamcap: the bus library's automatic connection brings the objects
      // back; one capture per stream.
      {"streamcap", E::VelmoRestart, M::Idle, "it has no link: it captures on the Linux side and answers Linux "
                                              "processes over the bus", {}, -1, "", "", seconds(0)},
      {"streamcap", E::BusRestart, M::Idle, nullptr,
       {{Stream::Err, "ubus connection lost: stream.audio and stream.video off the bus until it is back, capture "
                      "goes on\n"},
        {Stream::Err, "ubus connection back: stream.audio and stream.video published again\n"}},
       -1, "both objects again, with the settings of the moment; calls in the gap fail at the caller",
       "capture never stops: the same instance, the same frame record", seconds(3)},
      {"streamcap", E::SecondInstance, M::Idle, nullptr,
       {{Stream::Err, "streamcap: another streamcap captures video here (pid @PID)\n"}}, 1,
       "the first goes on: its readers lose nothing",
       "the first one's segment and semaphores as they were; the second makes nothing for either stream",
       seconds(10)},
      {"streamcap", E::Sigterm, M::Idle, nullptr,
       {{Stream::Out, "stream caputure terminated.\nubus server of stream terminated.\n"}}, 0, "",
       "both captures stopped, both records removed, the objects off the bus", seconds(5)},
      {"streamcap", E::Sigint, M::Idle, nullptr,
       {{Stream::Out, "stream caputure terminated.\nubus server of stream terminated.\n"}}, 0, "",
       "both captures stopped, both records removed, the objects off the bus", seconds(5)},

      // inputbridge: both bridges take new blocks from a new VelmoOs; one
      // bridge at a time (its run lock).
      {"inputbridge", E::VelmoRestart, M::Idle, nullptr, {}, -1,
       "the next move and the next frame reach the new VelmoOs in blocks it handed out",
       "two blocks in the new pool, as many descriptors as before", seconds(3)},
      {"inputbridge", E::VelmoRestart, M::Busy, nullptr,
       {{Stream::Out, "[error]appSendMouseCoordinates 437:-4 status:0\n"}}, -1,
       "the event under way fails; the next move and the next frame reach the new VelmoOs in blocks it handed out",
       "two blocks in the new pool, as many descriptors as before", seconds(3)},
      {"inputbridge", E::BusRestart, M::Idle, kNoBus, {}, -1, "", "", seconds(0)},
      {"inputbridge", E::SecondInstance, M::Idle, nullptr,
       {{Stream::Err, "inputbridge: another inputbridge runs here (pid @PID)\n"}}, 1, "the first goes on relaying",
       "the second takes no block and opens no device", seconds(10)},
      {"inputbridge", E::Sigterm, M::Idle, nullptr, {}, 128 + SIGTERM, "",
       "VelmoOs takes both blocks back; devices and run lock are free for the next bridge at once", seconds(5)},
      {"inputbridge", E::Sigint, M::Idle, nullptr, {}, 128 + SIGINT, "",
       "VelmoOs takes both blocks back; devices and run lock are free for the next bridge at once", seconds(5)},

      // The link tools: runs that measure, and a one-shot question.
      {"framesendtest", E::VelmoRestart, M::Idle, kToolsSendOn, {}, -1, "", "", seconds(0)},
      {"framesendtest", E::VelmoRestart, M::Busy, nullptr, {{Stream::Out, "no mem\n"}}, 0,
       "the run stops at the first block it cannot have; a new run sends to the new VelmoOs in blocks it handed out",
       "nothing in the new pool once the run has ended", seconds(3)},
      {"framesendtest", E::BusRestart, M::Idle, kNoBus, {}, -1, "", "", seconds(0)},
      {"framesendtest", E::SecondInstance, M::Idle, nullptr, {{Stream::Out, "test done\n"}}, 0,
       "the first run goes on to its end with every send timed", "each run its own blocks, none left at the end",
       seconds(10)},
      {"framesendtest", E::Sigterm, M::Idle, nullptr, {}, 128 + SIGTERM, "", "VelmoOs takes the run's block back",
       seconds(5)},
      {"framesendtest", E::Sigint, M::Idle, nullptr, {}, 128 + SIGINT, "", "VelmoOs takes the run's block back",
       seconds(5)},
      {"bufsendtest", E::VelmoRestart, M::Idle, kToolsSendOn, {}, -1, "", "", seconds(0)},
      {"bufsendtest", E::VelmoRestart, M::Busy, nullptr, {{Stream::Out, "[error]l2vDemo2Api 27:-4\n"}}, -1,
       "the run goes on, its sends reach the new VelmoOs in a block it handed out",
       "every iteration timed and counted, failed ones too; nothing in the new pool at the end", seconds(3)},
      {"bufsendtest", E::BusRestart, M::Idle, kNoBus, {}, -1, "", "", seconds(0)},
      {"bufsendtest", E::SecondInstance, M::Idle, nullptr, {{Stream::Out, "test done\n"}}, 0,
       "the first run goes on to its end with every send timed", "each run its own block, none left at the end",
       seconds(10)},
      {"bufsendtest", E::Sigterm, M::Idle, nullptr, {}, 128 + SIGTERM, "", "VelmoOs takes the run's block back",
       seconds(5)},
      {"bufsendtest", E::Sigint, M::Idle, nullptr, {}, 128 + SIGINT, "", "VelmoOs takes the run's block back",
       seconds(5)},
      {"linkstat", E::VelmoRestart, M::Idle, nullptr,
       {{Stream::Out, "link: not connected (no simulated VelmoOs answers there)\n"}}, 1,
       "asked while VelmoOs is away it says so (status 1); asked once one is back, it shows that one's link", "",
       seconds(2)},
      {"linkstat", E::VelmoRestart, M::Busy, "its one question takes well under a millisecond; VelmoOs going during "
                                             "a call ends the call, as the link library's own tests show", {}, -1,
       "", "", seconds(0)},
      {"linkstat", E::BusRestart, M::Idle, kNoBus, {}, -1, "", "", seconds(0)},
      {"linkstat", E::SecondInstance, M::Idle, "it holds nothing while it runs: any number may ask at once", {}, -1,
       "", "", seconds(0)},
      {"linkstat", E::Sigterm, M::Idle, "it asks once and ends within milliseconds, holding nothing a signal could "
                                        "leave behind", {}, -1, "", "", seconds(0)},
      {"linkstat", E::Sigint, M::Idle, "it asks once and ends within milliseconds, holding nothing a signal could "
                                       "leave behind", {}, -1, "", "", seconds(0)},
  };
  return rows;
}

// Of the 35 rows 12 carry a reason, 5 of them for linkstat, which leaves 23 to run as tests. The
// rows are copied, but their texts are literals, so the copies stay valid.
std::vector<Row> applicable() {
  std::vector<Row> out;
  for (const Row &r : matrix())
    if (!r.inapplicable) out.push_back(r);
  return out;
}

// A name not listed here goes to linkToolSubject, which is how framesendtest, bufsendtest and
// linkstat get there; a program with a Subject of its own needs a line here.
std::unique_ptr<Subject> subjectFor(const std::string &program, const testkit::TempDir &dir) {
  if (program == "tolvad") return tolvadSubject(dir);
  if (program == "streamcap") return streamcapSubject(dir);
  if (program == "inputbridge") return inputbridgeSubject(dir);
  return linkToolSubject(program, dir);
}

// Every program meets every event: a row for it, or the reason why it cannot.
TEST(Matrix, NamesEveryEventForEveryProgram) {
  std::set<std::string> names;
  for (const char *p : kPrograms) {
    for (LifeEvent e : kEvents) {
      bool named = false;
      // The std::string makes this a comparison of characters; two plain pointers would compare
      // addresses. Either moment counts, so streamcap's single VelmoRestart row is enough.
      for (const Row &r : matrix()) named |= r.program == std::string(p) && r.event == e;
      EXPECT_TRUE(named) << p << " in " << testkit::lifeEventName(e);
    }
  }
  for (const Row &r : matrix()) {
    // The row names become test names, which gtest requires to be unique; insert() reports a
    // repeat by returning false in second.
    EXPECT_TRUE(names.insert(rowName(r)).second) << rowName(r) << " twice";
    if (r.inapplicable) continue;
    EXPECT_GT(r.bound.count(), 0) << rowName(r);
    // One of the two texts is enough: the signal rows leave answers empty, linkstat's restart row
    // leaves keeps empty.
    EXPECT_NE(std::string(r.keeps) + r.answers, "") << rowName(r) << " says nothing of what it keeps or answers";
  }
}

class Lifecycle : public ::testing::TestWithParam<Row> {
 protected:
  // A member, so it outlives the Subject made in the test body, which may hold a reference to it,
  // as inputbridge's does.
  testkit::TempDir dir_{"velmo-life"};
};

// Runs one row: start the program, see it serve, let the event happen, then check what is left.
// The restart functions do their own timing and output checks, while a second copy and a signal
// are timed and checked here, with the Subject asked only about what remains.
TEST_P(Lifecycle, ServesOnKeepsWhatItMust) {
  const Row &row = GetParam();
  SCOPED_TRACE(std::string("answers: ") + row.answers + "; keeps: " + row.keeps);
  std::unique_ptr<Subject> s = subjectFor(row.program, dir_);
  ASSERT_TRUE(s);
  s->start(row);
  // A failed ASSERT or a skip inside start() returns from start() alone, so the test has to stop
  // itself here before it uses a program that may not exist.
  if (IsSkipped() || HasFatalFailure()) return;
  // Without this, a program that never worked would look as if the event had broken it.
  ASSERT_TRUE(s->serves()) << row.program << " does not serve before the event";

  switch (row.event) {
    case E::VelmoRestart:
      s->restartVelmo(row);
      break;
    case E::BusRestart:
      s->restartBus(row);
      break;
    case E::SecondInstance: {
      // Noted before the second copy starts, for two uses: it is the @PID that the second copy's
      // message must name, and it shows afterwards that the first copy was not replaced.
      const pid_t first = s->process().pid();
      const auto t0 = Clock::now();
      std::unique_ptr<testkit::Process> second = s->startSecond();
      ASSERT_TRUE(second);
      // The second copy may be refused, as with inputbridge (status 1), or may run to its own end
      // beside the first, as with the send tools (status 0). The bound counts from here, while the
      // time printed below also includes the start.
      EXPECT_EQ(second->wait(row.bound), row.status);
      std::printf("%s: the second copy ended after %lld ms\n", rowName(row).c_str(),
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count()));
      // The process id is the first copy's, although the output searched is the second's.
      expectPrinted(*second, row.prints, first, s->binary());
      // serves() is asked only when the process id still matches, so an answer from a replacement
      // can't pass for the first copy's.
      EXPECT_TRUE(s->process().pid() == first && s->serves()) << "the first copy no longer serves";
      s->secondLeftNothing(*second);
      break;
    }
    case E::Sigterm:
    case E::Sigint: {
      const int sig = row.event == E::Sigterm ? SIGTERM : SIGINT;
      const auto t0 = Clock::now();
      s->process().signal(sig);
      // For inputbridge under SIGTERM, for example, this expects 128 + 15 = 143 within 5 seconds.
      EXPECT_EQ(s->process().wait(row.bound), row.status);
      std::printf("%s: ended %lld ms after the signal\n", rowName(row).c_str(),
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count()));
      // Has to come before stopped(): inputbridge's stopped() puts a new bridge in the place of
      // the ended one, and process() would then give the output and process id of the wrong copy.
      expectPrinted(s->process(), row.prints, s->process().pid(), s->binary());
      s->stopped(sig);
      break;
    }
  }
}

// The last argument names each test after its row, such as Tolvad_VelmoRestart_Busy, so a single
// cell can be picked with a gtest filter. gtest takes only letters, digits and underscores here,
// which a new program's name has to respect.
INSTANTIATE_TEST_SUITE_P(Matrix, Lifecycle, ::testing::ValuesIn(applicable()),
                         [](const ::testing::TestParamInfo<Row> &p) { return rowName(p.param); });

}  // namespace
}  // namespace lifecycle
