#include "tolvad_e2e_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tolvadtest {

namespace {

// tolvad's exit status: waits for it, and when it is still running after
// deadline ends it with SIGINT.
int endOf(testkit::Process &tv, std::chrono::seconds deadline) {
  int status = tv.wait(deadline);
  if (status != -1) return status;
  tv.signal(SIGINT);
  return tv.wait(std::chrono::seconds(10));
}

}  // namespace

TolvadTest::TolvadTest() {
  root_ = dir_ / "root";
  udisk_ = dir_ / "udisk";
  scripts_ = TOLVAD_SCRIPTS_DIR;
  mkdir(root_.c_str(), 0700);
  mkdir(udisk_.c_str(), 0700);
  binary_ = testkit::bin("tolvad");
  const char *path = std::getenv("PATH");
  env_ = {{"TOLVAD_SCRIPT_DIR", scripts_},
          {"TOLVAD_UDISK_DIR", udisk_},
          {"TZ", "UTC"},
          {"PATH", testkit::bin("link-ps") + ":" + (path && *path ? path : "/usr/bin:/bin")}};
}

TolvadTest::~TolvadTest() {
  for (const std::string &l : links_) unlink(l.c_str());
}

std::unique_ptr<testkit::Process> TolvadTest::startTolvad(const std::vector<std::string> &args) {
  testkit::Process::Options o;
  o.env = env_;
  for (auto &kv : sim_->env()) o.env[kv.first] = kv.second;
  o.name = "tolvad";
  o.cwd = dir_.path();
  std::vector<std::string> argv = {binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<testkit::Process>(argv, o);
}

RunResult TolvadTest::runScript(const std::string &script, const std::vector<std::string> &args,
                                const std::vector<std::string> &simArgs) {
  sim_ = std::make_unique<testkit::Velmosim>(dir_, simArgs, script);
  auto tv = startTolvad(args);
  RunResult r;
  r.simStatus = sim_->process().wait(std::chrono::seconds(60));
  r.status = endOf(*tv, std::chrono::seconds(10));
  r.simOut = sim_->process().out();
  r.simErr = sim_->process().err();
  r.out = tv->out();
  r.err = tv->err();
  return r;
}

RunResult TolvadTest::runStartup(const std::vector<std::string> &args, const std::vector<std::string> &simArgs) {
  sim_ = std::make_unique<testkit::Velmosim>(dir_, simArgs, "");
  auto tv = startTolvad(args);
  // A start that fails ends by itself. One that succeeds reaches the request
  // loop, which tells the host "start" first; SIGINT ends it from there on.
  // Sent any earlier, before the handler is in place, it would kill the
  // daemon instead: a slow start must not look like a failed one.
  testkit::eventually([&] { return !tv->running() || scriptLog().find("tolvadstate2host.sh start\n") != std::string::npos; },
                      std::chrono::seconds(30));
  RunResult r;
  r.status = endOf(*tv, std::chrono::seconds(0));
  r.out = tv->out();
  r.err = tv->err();
  return r;
}

std::string TolvadTest::shortLink(const std::string &target) {
  char tmpl[] = "/tmp/tvdXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  close(fd);
  unlink(tmpl);
  if (symlink(target.c_str(), tmpl) != 0) return "";
  links_.push_back(tmpl);
  return tmpl;
}

std::vector<std::vector<long long>> replies(const std::string &simOut) {
  std::vector<std::vector<long long>> all;
  std::istringstream in(simOut);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("reply: ", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::vector<long long> w;
    long long v;
    while (words >> v) w.push_back(v);
    all.push_back(w);
  }
  return all;
}

}  // namespace tolvadtest
