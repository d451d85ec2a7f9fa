// The benchmarks' count mode: what CI's work-budget leg stands on. The
// counters' summaries are read as the tools write them, a count over a
// running process comes out exact, and a count is held against its budget.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bench_harness.h"

namespace {

class CountMode : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BENCH_COUNT", "syscalls", 1);
    setenv("BENCH_COUNT_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BENCH_COUNT");
    unsetenv("BENCH_COUNT_DIR");
    unsetenv("BENCH_BUDGETS");
  }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  bench::TempDir dir_{"bench-harness-test"};
};

TEST_F(CountMode, ReadsTheCountersSummaries) {
  // strace -c -U calls,name, with a syscall that failed; callgrind's dump.
  std::string strace = write("strace.txt",
                             "    calls syscall\n--------- ----------------\n       41 read\n        3 openat\n"
                             "--------- ----------------\n       44 total\n");
  std::string callgrind = write("cg.out", "version: 1\ncreator: callgrind-3.19.0\nevents: Ir\nsummary: 16017\n"
                                          "fl=(1) t.c\nfn=(1) main\n5 3\ntotals: 16022\n");
  EXPECT_EQ(bench::straceTotal(strace), 44);
  EXPECT_EQ(bench::callgrindTotal(callgrind), 16022);
  EXPECT_EQ(bench::straceTotal(write("empty.txt", "")), -1);
}

// Each count against its budget, and what finish() then returns.
TEST_F(CountMode, HoldsEachCountAgainstItsBudget) {
  struct Case {
    const char *name;
    double count;
    const char *budgets;
    int status;
    const char *says;
  } cases[] = {
      {"within", 3.01, "bench_x | read | syscalls | 3.26\n", 0, "budget 3.26 ok"},
      {"one call more", 4.01, "bench_x | read | syscalls | 3.26\n", 1, "budget 3.26 OVER BUDGET"},
      {"no line", 3.01, "bench_x | write | syscalls | 3.26\n", 1, "NO BUDGET"},
      {"not counted", -1, "bench_x | read | syscalls | 3.26\n", 1, "not counted"},
  };
  for (const Case &c : cases) {
    setenv("BENCH_BUDGETS", write("budgets", std::string("# comment\n") + c.budgets).c_str(), 1);
    testing::internal::CaptureStdout();
    bench::Run run("bench_x");
    bench::Figure f;
    f.name = "read";
    f.opName = "request";
    f.subjectCount = [&] { return c.count; };
    run.measure(f);
    int status = run.finish();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.name << "\n" << out;
  }
}

// A process that makes three getppid calls per byte it is sent, and answers
// with one: a read, three calls and a write per operation.
TEST_F(CountMode, CountsARunningProcessExactly) {
  if (bench::onPath("strace") == "strace") GTEST_SKIP() << "needs strace";
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(in[1]);
    close(out[0]);
    char b;
    while (read(in[0], &b, 1) == 1) {
      for (int i = 0; i < 3; ++i) getppid();
      if (::write(out[1], &b, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  auto side = [&] {
    for (int i = 0; i < 50; ++i) {
      char b = 'x';
      if (::write(in[1], &b, 1) != 1 || read(out[0], &b, 1) != 1) bench::fail("the child stopped");
    }
    return 0.0;
  };
  bench::CountWindow probe;
  std::string why;
  bool attached = probe.begin({child}, &why);
  probe.end();
  if (!attached) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "strace could not attach to a process of this user here: " << why;
  }
  testing::internal::CaptureStdout();
  bench::Run run("bench_x");
  bench::Figure f;
  f.name = "echo";
  f.subjectName = "child";
  f.work = 50;
  f.subject = side;
  f.subjectProgram = [child] { return std::vector<pid_t>{child}; };
  run.measure(f);
  run.finish();
  std::string printed = testing::internal::GetCapturedStdout();
  close(in[1]);
  close(out[0]);
  waitpid(child, nullptr, 0);
  EXPECT_NE(printed.find("syscalls an op: child 5.00"), std::string::npos) << printed;
}

}  // namespace
