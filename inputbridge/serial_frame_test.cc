/*
 * Drives a FrameParser as a reading loop would: feed() puts a byte at slot(), hands accept() the
 * result of the read and calls timeout() for silence, then joins the outcomes into one text to
 * compare. The parser keeps its state between calls, so the script table takes a new parser per
 * row, while the next test feeds one parser piece by piece. Port settings are checked as a plain
 * termios value, then on a pseudo-terminal and a pipe.
 */
#include "serial_frame.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Feeds a script of tokens as the frame loop would: a hex byte is a read of
// that byte, "T" a second of silence, "E" a failed read. Returns what came of
// it, one word per outcome: a frame as "F:A0.01.02.03.04.AF", "BAD" for a
// wrong end byte, "ERR" for a read error, "TMO" for a dropped stray byte.
std::string feed(FrameParser &p, const std::string &script) {
  std::istringstream in(script);
  std::string tok, out;
  auto emit = [&](const std::string &w) { out += (out.empty() ? "" : " ") + w; };
  while (in >> tok) {
    if (tok == "T") {
      // Silence yields a word only when a stray byte was dropped; after a begun frame or a lone
      // 00, timeout() returns false.
      if (p.timeout()) emit("TMO");
      continue;
    }
    long n = 1;
    if (tok == "E")
      n = -1;
    else
      *p.slot() = static_cast<uint8_t>(std::stoul(tok, nullptr, 16));
    switch (p.accept(n)) {
      case FrameParser::Step::Frame: {
        std::string f = "F:";
        char b[4];
        for (int i = 0; i < kFrameSize; ++i) {
          snprintf(b, sizeof b, i ? ".%02X" : "%02X", p.frame()[i]);
          f += b;
        }
        emit(f);
        break;
      }
      case FrameParser::Step::BadEnd: emit("BAD"); break;
      case FrameParser::Step::ReadError: emit("ERR"); break;
      default: break;
    }
  }
  return out;
}

TEST(FrameParser, Scripts) {
  // In the "no resync" row the sixth byte is A0, not AF, so all six are dropped as BAD, that A0
  // included. The 01 02 03 04 AF left over are strays, and no silence follows to report one.
  struct {
    const char *name, *script, *want;
  } cases[] = {
      {"plain frame", "A0 01 02 03 04 AF", "F:A0.01.02.03.04.AF"},
      {"stray byte replaced by start", "55 A0 01 02 03 04 AF", "F:A0.01.02.03.04.AF"},
      {"several strays dropped one by one", "55 66 77 A0 01 02 03 04 AF", "F:A0.01.02.03.04.AF"},
      {"stray then silence", "55 T", "TMO"},
      {"zero then silence is quiet", "00 T", ""},
      {"begun frame survives silence", "A0 01 02 T T T 03 04 AF", "F:A0.01.02.03.04.AF"},
      {"wrong end byte, then a good frame", "A0 01 02 03 04 05 A0 01 02 03 04 AF", "BAD F:A0.01.02.03.04.AF"},
      {"no resync inside the window", "A0 01 02 03 AF A0 01 02 03 04 AF", "BAD"},
      {"window ends after six bytes", "A0 01 02 03 AF AF", "F:A0.01.02.03.AF.AF"},
      {"start byte inside a frame is data", "A0 A0 A0 A0 A0 AF", "F:A0.A0.A0.A0.A0.AF"},
      {"read error drops a begun frame", "A0 01 E A0 01 02 03 04 AF", "ERR F:A0.01.02.03.04.AF"},
      {"two frames back to back", "A0 01 02 03 04 AF A0 05 06 07 08 AF",
       "F:A0.01.02.03.04.AF F:A0.05.06.07.08.AF"},
  };
  for (const auto &c : cases) {
    FrameParser p;
    EXPECT_EQ(feed(p, c.script), c.want) << c.name;
  }
}

TEST(FrameParser, CountsDownAndEmptiesAfterEachOutcome) {
  FrameParser p;
  EXPECT_EQ(p.needed(), 6);
  feed(p, "55");
  EXPECT_EQ(p.needed(), 6);  // a stray byte is not counted
  EXPECT_EQ(p.buffer()[0], 0x55);
  // A0 takes the place of the stray 55 at index 0 and 01 goes to index 1: 6 - 2 = 4 bytes are
  // still needed.
  feed(p, "A0 01");
  EXPECT_EQ(p.needed(), 4);
  EXPECT_EQ(p.slot(), p.buffer() + 2);
  // 05 lands in the sixth place, where AF must stand, so the whole window is dropped and the
  // buffer zeroed.
  feed(p, "02 03 04 05");
  EXPECT_EQ(p.needed(), 6);
  for (int i = 0; i < kFrameSize; ++i) EXPECT_EQ(p.buffer()[i], 0) << i;
}

// Unlisted values have fallbacks, pinned here: 57600 gives B9600, 6 bits give CS5, parity 'X'
// gives none, 3 stop bits leave CSTOPB clear.
TEST(SerialSettings, Table) {
  struct {
    int speed, bits, parity, stop;
    speed_t baud;
    tcflag_t size;
    bool parenb, parodd, cstopb, inpck;
  } cases[] = {
      {9600, 8, 'N', 1, B9600, CS8, false, false, false, false},
      {115200, 7, 'E', 2, B115200, CS7, true, false, true, true},
      {4800, 6, 'O', 3, B4800, CS5, true, true, false, true},
      {2400, 8, 'X', 1, B2400, CS8, false, false, false, false},
      {460800, 8, 'N', 2, B460800, CS8, false, false, true, false},
      {57600, 8, 'N', 1, B9600, CS8, false, false, false, false},
  };
  for (const auto &c : cases) {
    struct termios t = makeSerialSettings(c.speed, c.bits, c.parity, c.stop);
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.baud);
    EXPECT_EQ(cfgetospeed(&t), c.baud);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & (CLOCAL | CREAD)), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    // The whole word is compared, so an extra flag such as IXON or ICRNL, which would swallow or
    // change frame bytes, fails too.
    EXPECT_EQ(t.c_iflag, c.inpck ? static_cast<tcflag_t>(INPCK | ISTRIP) : 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(SerialSettings, AppliedToAPortAndRefusedByANonTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Input waiting before set-up is discarded.
  ASSERT_EQ(write(master, "xy", 2), 2);
  // Lets both bytes reach the slave's input queue first; bytes arriving after set-up would not be
  // discarded and could satisfy the read below.
  usleep(20000);
  EXPECT_EQ(setupSerial(slave, 9600, 8, 'N', 1), 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char c;
  // Accepts 0 (VMIN is 0) as well as -1 (non-blocking, nothing there).
  EXPECT_LT(read(slave, &c, 1), 1);
  close(master);
  close(slave);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(setupSerial(pipefd[0], 9600, 8, 'N', 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("SetupSerial 1: ", 0), 0u);
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
