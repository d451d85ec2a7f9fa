// velmosim as a process: its script language against a small server of ours,
// its answers and options, and the line it prints for every receive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

#include "ipc_core.h"
#include "testkit.h"

namespace {

// Serves "tolva" from this process: opcode 1 echoes A1+A2 in word 2, opcode 2
// answers the length of the text at A1 in word 2, opcode 3 hands out a block
// holding "hello" (words 3 to 6), opcode 26 gets no reply.
class TestServer {
 public:
  // The socket path goes into the environment before the thread exists, so the first ipcResRecv in
  // serve already finds this velmosim and no setenv runs beside the thread.
  explicit TestServer(const std::string &socket) {
    setenv("VELMO_LINK_SOCKET", socket.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  // The loop looks at stop_ only between receives, so join lasts until the current ipcResRecv
  // returns. The thread uses this object's members and must end before they go.
  ~TestServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    // Kept across rounds: the first opcode 3 allocates it, later ones reuse it, and size 0 marks
    // it as not yet allocated.
    IpcBuffer block{};
    while (!stop_) {
      // out is zeroed anew each round, so a word that no opcode sets is answered as 0; expectreply
      // relies on that for the words after those it is given.
      uint32_t ch = 0, in[IPC_MSG_WORDS], out[IPC_MSG_WORDS] = {};
      int r = ipcResRecv("tolva", &ch, in);
      // Nothing came this time: go round to look at stop_ again. Another error ends the thread,
      // and later requests stay unanswered.
      if (r == IPC_ERR_AGAIN) continue;
      if (r != 0) return;
      // Only the low 16 bits choose the opcode: 0x10001 is served as 1, and word 0 of the reply is
      // 1.
      uint16_t op = static_cast<uint16_t>(in[0] & 0xffff);
      out[0] = op;
      // Leaving before ipcResSend keeps the requester waiting, which the noreply and timeout
      // scripts need.
      if (op == 26) continue;
      // Unsigned addition wraps, so 42 and -2 (0xfffffffe) give 40.
      if (op == 1) out[2] = in[1] + in[2];
      if (op == 2) out[2] = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char *>(static_cast<uintptr_t>(in[1]))));
      if (op == 3) {
        if (block.size == 0 && ipcAlloc(&block, 64) != 0) out[1] = static_cast<uint32_t>(-1);
        // Six bytes take the NUL along, so the text can also be read as a string.
        std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(block.localAddr)), "hello", 6);
        std::memcpy(&out[3], &block, sizeof block);
      }
      // Words 1 to 4 come back as words 2 to 5. Text from byte 4 on starts in word 1, so "abcd"
      // returns in w2 as 0x64636261, little-endian.
      if (op == 4) std::memcpy(&out[2], &in[1], 16);
      ipcResSend(ch, out);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The table's statuses: 0 when the script passes, 1 when a step fails as it runs, 2 when the
// script itself is malformed.
struct ScriptCase {
  const char *name;
  const char *script;
  int status;
  const char *err;  // expected in standard error, or ""
};

// ctest lists each case by its name rather than by its bytes.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTest, RunsAgainstAServer) {
  const ScriptCase &c = GetParam();
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {}, std::string("wait tolva 5000\n") + c.script);
  ASSERT_TRUE(sim.ready());
  // Declared after sim, so it is destroyed first and its thread has ended before the process
  // object and the directory go.
  TestServer server(sim.socket());
  EXPECT_EQ(sim.process().wait(std::chrono::seconds(20)), c.status);
  if (*c.err) {
    EXPECT_NE(sim.process().err().find(c.err), std::string::npos) << sim.process().err();
  }
}

const ScriptCase kScripts[] = {
    {"words_and_variables",
     "req 1 40 2\nexpect w2 == 42\nset v w2\nreq 1 $v -2\nexpectreply 1 0 40\nexpect w0 <= 1\n", 0, ""},
    {"texts_are_placed_in_memory", "req 2 \"four\"\nexpect w2 == 4\nplace p \"sixsix\"\nreq 2 $p\nexpect w2 == 6\n", 0,
     ""},
    {"inline_text_starts_at_byte_4", "req 4 @\"abcdefg\"\nexpect w2 == 0x64636261\nexpect w3 == 0x00676665\n", 0, ""},
    {"blocks_by_address",
     "req 3\nexpectmem w3 \"hello\"\nexpectstr w3 \"hello\"\ndump w3 2\nprintstr w5\nexpect w6 == 64\n", 0, ""},
    {"offsets_from_words_and_variables",
     "req 3\nexpectmem w3+1 \"ello\"\nset b w3\nexpectstr $b+4 \"o\"\nexpect w6-4 == 60\nexpect 10+0x10 == 26\n", 0, ""},
    {"waitfile_gives_up", "waitfile \"/nonexistent/velmo-file\" 50\n", 1, "no /nonexistent/velmo-file after 50 ms"},
    {"opcode_keeps_its_high_bytes", "req 0x10001 1 1\nexpectreply 1 0 2\n", 0, ""},
    {"noreply_holds_for_format", "send 26 @\"mkfs\"\nnoreply 300\nsend 1 1 1\nreply\nexpect w2 == 2\n", 0, ""},
    {"failed_expectation_names_the_line", "req 1 1 1\nexpect w2 == 3\n", 1, ":3: expected w2 == 3, got 2 == 3"},
    {"expectreply_checks_the_rest", "req 1 1 1\nexpectreply 1\n", 1, "reply word 2 is 2, expected 0"},
    {"reply_that_never_comes", "send 26\nreply 200\n", 1, "no reply within 200 ms"},
    {"memory_outside_the_window", "dump 0x10 4\n", 1, "outside the window"},
    {"opcode_and_error_names",
     "req getattr 40 2\nexpectreply getattr 0 42\nexpect w0 == 1\nexpect EINVAL == 22\nset e EWOULDBLOCK\n"
     "expect $e == EAGAIN\nexpect freeIbuf+0 == 38\n",
     0, ""},
    {"misspelt_name", "req opne \"/a\"\n", 2, "not a number: opne"},
    {"arity_from_the_command_table", "expect 1 ==\n", 2, ":2: expect VALUE OP VALUE"},
    {"file_commands_take_texts", "stat 5\n", 2, "stat \"PATH\": its arguments are quoted texts"},
    {"unknown_command", "frobnicate\n", 2, "unknown command frobnicate"},
    {"bad_number", "req 1 12abc\n", 2, "not a number: 12abc"},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Velmosim, ScriptTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase> &i) { return std::string(i.param.name); });

TEST(VelmosimServices, AnswersPrintsAndObeysItsOptions) {
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {"--version", "0x010105", "--screen-mode", "2", "--uart-answer", "1 2 3 4 5 6",
                              "--answer", "frame_send=5,6", "--fail", "demo2", "--without", "tolva"});
  ASSERT_TRUE(sim.ready());
  setenv("VELMO_LINK_SOCKET", sim.socket().c_str(), 1);
  // --without takes the service away, and no TestServer runs here to offer it.
  EXPECT_EQ(ipcInquiryReq("tolva"), -1);

  uint32_t args[IPC_MSG_WORDS] = {}, ans[IPC_MSG_WORDS] = {};
  IpcBuffer rec;
  ASSERT_EQ(ipcAlloc(&rec, 16), 0);
  int32_t xy[4] = {1, 0, 640, 360};
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(rec.localAddr)), xy, sizeof xy);
  // The record is written through localAddr, but the message carries peerAddr, the address the
  // other side knows. Word 1 is printed as the status, the four integers as left, right, x and y.
  args[0] = rec.peerAddr;
  args[1] = 1;
  ASSERT_EQ(ipcEvtSend(ipcInquiryReq("demo1"), args, ans, 1000), 0);
  EXPECT_EQ(ans[0], 2u);
  EXPECT_TRUE(sim.process().waitOut("pointer status=1 left=1 right=0 x=640 y=360"));

  EXPECT_EQ(ipcEvtSend(ipcInquiryReq("demo2"), args, ans, 1000), IPC_ERR_REFUSED);

  IpcBuffer frame;
  ASSERT_EQ(ipcAlloc(&frame, 256), 0);
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(frame.localAddr)), 3, 256);
  // Word 5 is the block's address and word 6 its length; 1280, 720 and 256 are printed as 0x500,
  // 0x2d0 and 0x100.
  uint32_t desc[IPC_MSG_WORDS] = {1280, 720, 0, 0, 0, frame.peerAddr, 256};
  ASSERT_EQ(ipcMsgSend(ipcInquiryReq("frame_send"), 255, desc, ans, 1000), 0);
  EXPECT_EQ(ans[0], 5u);
  EXPECT_EQ(ans[1], 6u);
  char line[128];
  // Built at run time because the address is known only after ipcAlloc. The block is filled with
  // one value, so its dump is the short "all 0x03".
  std::snprintf(line, sizeof line, "velmo: frame_send msg class=255 w=0x500,0x2d0,0x0,0x0,0x0,0x%x,0x100 @0x%08x[256]=all 0x03",
                frame.peerAddr, frame.peerAddr);
  EXPECT_TRUE(sim.process().waitOut(line)) << sim.process().out();
}

TEST(VelmosimServices, EchoesTheUartFrameAndAnswersTheVersion) {
  testkit::TempDir dir;
  testkit::Velmosim sim(dir, {"--delay", "demo2=50"});
  ASSERT_TRUE(sim.ready());
  setenv("VELMO_LINK_SOCKET", sim.socket().c_str(), 1);
  IpcBuffer blk;
  ASSERT_EQ(ipcAlloc(&blk, 12), 0);
  const unsigned char f[6] = {0xa0, 1, 2, 3, 4, 0xaf};
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(blk.localAddr)), f, 6);
  uint32_t args[IPC_MSG_WORDS] = {blk.peerAddr, 0}, ans[IPC_MSG_WORDS] = {};
  ASSERT_EQ(ipcEvtSend(ipcInquiryReq("demo2"), args, ans, 1000), 0);
  // Without --uart-answer each byte of the frame comes back in a word of its own.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ans[i], f[i]);
  EXPECT_TRUE(sim.process().waitOut("uart status=0 in=a0 01 02 03 04 af"));
  // The answer is held for 50 ms: the 1000 ms limit above outlasts it, 10 ms does not.
  EXPECT_EQ(ipcEvtSend(ipcInquiryReq("demo2"), args, ans, 10), IPC_ERR_TIMEOUT);

  uint32_t cmd[IPC_MSG_WORDS] = {40};
  ASSERT_EQ(ipcMsgSend(ipcInquiryReq("tolva"), 10, cmd, ans, 1000), 0);
  // No --version was given, so this is the default.
  EXPECT_EQ(ans[1], 0x010104u);
  cmd[0] = 35;
  ASSERT_EQ(ipcMsgSend(ipcInquiryReq("tolva"), 10, cmd, ans, 1000), 0);
  EXPECT_EQ(ans[1], 0u);
}

}  // namespace
