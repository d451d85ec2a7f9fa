// tolvad's throughput against the same work done directly, in one run:
// 1 MiB reads and writes of a 256 MiB file, open+release pairs, listing a
// directory of 10,000 files, and raw reads of a disk image. The peer side is
// the velmo_peer library (VelmoOs's end of the host link), which copies every
// block out of shared memory as VelmoOs would. Each figure is printed as a
// ratio to its baseline (higher is better; 1.0 = as fast as doing it directly).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services.h"
#include "velmo_peer.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlock = 1u << 20;
constexpr uint64_t kFileBytes = 256ull << 20;
constexpr int kPairs = 5000;
constexpr int kFiles = 10000;
constexpr uint64_t kDiskBytes = 64ull << 20;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The best of three runs of each, taken in turns, so that neither side pays
// alone for the page cache or for write-back of the other's data.
template <typename A, typename B>
std::pair<double, double> bestOfThree(A baseline, B tolvad) {
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    baseline();
    auto t1 = Clock::now();
    tolvad();
    auto t2 = Clock::now();
    a = std::min(a, seconds(t0, t1));
    b = std::min(b, seconds(t1, t2));
  }
  return {a, b};
}

// A failure ends the run through main, so that the daemons are stopped and
// the scratch directory goes on every way out.
struct Failure {
  std::string what;
};
[[noreturn]] void die(const std::string &what) { throw Failure{what}; }

// The scratch directory (a 256 MiB file among others) and the short device
// link outside it.
struct Scratch {
  std::string dir, link;
  bool remove() {
    if (!link.empty()) unlink(link.c_str());
    link.clear();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir.clear();
    return !ec;
  }
  ~Scratch() { remove(); }
};

std::string binDir() {
  const char *d = std::getenv("VELMO_BIN_DIR");
  return d && *d ? d : VELMO_BIN_DIR_DEFAULT;
}

class Daemon {
 public:
  // exe: a copy of tolvad under a name that no other process's name holds
  // (this benchmark's own name contains "tolvad").
  Daemon(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!std::getenv("BENCH_TOLVAD_VERBOSE")) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int r = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) die("cannot start " + argv[0]);
  }
  ~Daemon() {
    kill(pid_, SIGINT);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

struct Link {
  velmo::Peer &peer;
  velmo::Words req(std::initializer_list<uint32_t> words) {
    velmo::Words w{}, reply{};
    size_t i = 0;
    for (uint32_t v : words) w[i++] = v;
    if (peer.request("tolva", w, &reply, 10000) != velmo::kRequestOk) die("request failed");
    return reply;
  }
};

void makeFile(const std::string &path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(kBlock, 'x');
  for (uint64_t done = 0; done < bytes; done += kBlock)
    if (write(fd, buf.data(), kBlock) != static_cast<ssize_t>(kBlock)) die("write " + path);
  close(fd);
}

void report(const char *what, double base, double tolvad, double target) {
  double ratio = base / tolvad;
  std::printf("%-34s ratio %.2f (baseline %.3f s, tolvad %.3f s)%s\n", what, ratio, base, tolvad,
              target > 0 ? (ratio >= target ? "  [target met]" : "  [below target]") : "");
}

int run(Scratch &scratch) {
  char tmpl[] = "/tmp/bench-tolvad-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  scratch.dir = tmpl;
  const std::string dir = tmpl, root = dir + "/r", udisk = dir + "/udisk";
  mkdir(root.c_str(), 0700);
  mkdir(udisk.c_str(), 0700);
  const std::string big = root + "/big", out = root + "/out";
  makeFile(big, kFileBytes);
  const std::string exe = dir + "/tvbench";
  std::error_code ec;
  if (!std::filesystem::copy_file(binDir() + "/tolvad", exe, ec)) die("cannot copy tolvad");

  velmo::Peer::Options po;
  po.socketPath = dir + "/link.sock";
  velmo::Peer peer(po);
  std::string err;
  if (!peer.start(&err)) die(err);
  velmo::SimConfig cfg;
  cfg.quiet = true;
  velmo::installServices(peer, cfg, [](const std::string &) {});
  Link link{peer};
  const std::vector<std::string> env = {"VELMO_LINK_SOCKET=" + po.socketPath, "TOLVAD_SCRIPT_DIR=" TOLVAD_SCRIPTS_DIR,
                                        "TOLVAD_UDISK_DIR=" + udisk};
  std::vector<char> copy(kBlock), buf(kBlock);

  {
    Daemon d(exe, {"-r", root, "-n", "16"}, env);
    if (!peer.waitServed("tolva", 10000)) die("tolvad does not serve");
    uint32_t bigPath = peer.placeText("/big"), outPath = peer.placeText("/out");
    uint32_t data = peer.place(std::vector<char>(kBlock, 'w').data(), kBlock);

    auto tolvadRead = [&] {
      auto o = link.req({10, bigPath, 0});
      if (o[1] != 0) die("open");
      for (;;) {
        auto r = link.req({11, o[2], kBlock});
        if (static_cast<int32_t>(r[1]) != 0) die("read");
        if (r[2] == 0) break;
        peer.read(r[3], copy.data(), r[2]);
      }
      link.req({15, o[2]});
    };
    auto plainRead = [&] {
      int fd = open(big.c_str(), O_RDONLY);
      ssize_t n;
      while ((n = read(fd, buf.data(), kBlock)) > 0) std::memcpy(copy.data(), buf.data(), static_cast<size_t>(n));
      close(fd);
    };
    plainRead();  // warm the page cache for both
    auto rd = bestOfThree(plainRead, tolvadRead);
    report("read 256 MiB in 1 MiB reads", rd.first, rd.second, 0.8);

    auto plainWrite = [&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (uint64_t done = 0; done < kFileBytes; done += kBlock)
        if (write(fd, buf.data(), kBlock) != static_cast<ssize_t>(kBlock)) die("write");
      close(fd);
    };
    auto tolvadWrite = [&] {
      auto o = link.req({10, outPath, 0x4a});  // write-only, create, truncate
      if (o[1] != 0) die("open for writing");
      for (uint64_t done = 0; done < kFileBytes; done += kBlock)
        if (link.req({12, o[2], kBlock, data})[2] != kBlock) die("write through tolvad");
      link.req({15, o[2]});
    };
    // Both rewrite the same file in place (truncated at open), so neither
    // pays for allocating pages the other one gets for free.
    plainWrite();
    auto wr = bestOfThree(plainWrite, tolvadWrite);
    report("write 256 MiB in 1 MiB writes", wr.first, wr.second, 0.8);
    unlink(out.c_str());

    auto t0 = Clock::now();
    for (int i = 0; i < kPairs; ++i) close(open(big.c_str(), O_RDONLY));
    auto t1 = Clock::now();
    for (int i = 0; i < kPairs; ++i) link.req({15, link.req({10, bigPath, 0})[2]});
    auto t2 = Clock::now();
    report("open+release pairs", seconds(t0, t1), seconds(t1, t2), 0);
    unlink(big.c_str());

    const std::string many = root + "/many";
    mkdir(many.c_str(), 0700);
    for (int i = 0; i < kFiles; ++i) close(open((many + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    uint32_t manyPath = peer.placeText("/many");
    t0 = Clock::now();
    {
      DIR *dp = opendir(many.c_str());
      struct dirent *de;
      struct stat st;
      int n = 0;
      while ((de = readdir(dp)))
        if (fstatat(dirfd(dp), de->d_name, &st, 0) == 0) ++n;
      closedir(dp);
      if (n < kFiles) die("plain listing");
    }
    t1 = Clock::now();
    {
      auto o = link.req({4, manyPath});
      int n = 0;
      char entry[544];
      for (;;) {
        auto r = link.req({5, o[2]});
        if (r[1] != 0) die("readdir");
        if (r[2] == 0) break;
        peer.read(r[2], entry, sizeof entry);
        link.req({38, r[2], r[3], r[4], r[5]});
        ++n;
      }
      link.req({6, o[2]});
      if (n != kFiles) die("listing through tolvad: " + std::to_string(n));
    }
    t2 = Clock::now();
    report("list 10,000 files", seconds(t0, t1), seconds(t1, t2), 0);
  }

  {
    // Raw reads of a disk image: a sparse file behind a short device path.
    const std::string image = dir + "/disk.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0600);
    if (ftruncate(fd, static_cast<off_t>(kDiskBytes)) != 0) die("disk image");
    close(fd);
    std::string dev = dir.substr(0, 5) + "tvb" + std::to_string(getpid() % 100000);  // "/tmp/tvbNNNNN"
    unlink(dev.c_str());
    if (symlink(image.c_str(), dev.c_str()) != 0) die("device link");
    scratch.link = dev;
    FILE *key = std::fopen((udisk + "/disk").c_str(), "w");
    std::fprintf(key, "disk=%s\n", dev.c_str());
    std::fclose(key);
    Daemon d(exe, {"-u"}, env);
    if (!peer.waitServed("tolva", 10000)) die("tolvad -u does not serve");
    if (link.req({23})[1] != 0) die("umount");

    auto plainPread = [&] {
      int f = open(image.c_str(), O_RDONLY);
      for (uint64_t off = 0; off < kDiskBytes; off += kBlock) {
        ssize_t n = pread(f, buf.data(), kBlock, static_cast<off_t>(off));
        if (n <= 0) die("pread");
        std::memcpy(copy.data(), buf.data(), static_cast<size_t>(n));
      }
      close(f);
    };
    auto tolvadDiskRead = [&] {
      for (uint64_t off = 0; off < kDiskBytes; off += kBlock) {
        auto r = link.req({24, kBlock, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32)});
        if (r[1] != 0 || r[2] != kBlock) die("diskread");
        peer.read(r[3], copy.data(), kBlock);
      }
    };
    plainPread();
    auto dr = bestOfThree(plainPread, tolvadDiskRead);
    report("raw diskread 64 MiB", dr.first, dr.second, 0);
  }
  return scratch.remove() ? 0 : 1;
}

}  // namespace

int main() {
  Scratch scratch;
  try {
    return run(scratch);
  } catch (const Failure &f) {
    std::fprintf(stderr, "bench_tolvad: %s\n", f.what.c_str());
    return 1;
  }
}
