// tolvad against the floor of its protocol, in one run. VelmoOs is this
// process, through the velmo_peer library (VelmoOs's end of the host link),
// copying every block out of (into) shared memory as VelmoOs does.
//
// The floor is a minimal server of ours in a child process, answering over a
// SOCK_SEQPACKET socket pair with the same frame size: per request it does
// the system call the request needs (read into, or write from, a block both
// sides map; readdir and stat of one entry; open; close) and answers; the
// client copies the block as VelmoOs does. Same bytes, same round trips, same
// copies, and both clients wait for an answer in a blocking receive. The
// plain baseline is the bare system calls in this process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_floor.h"
#include "bench_harness.h"
#include "services.h"
#include "velmo_peer.h"

namespace {

using bench::fail;
using bench::FloorMessage;
using bench::FloorServer;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint64_t kFileBytes = 32ull << 20;
constexpr int kFiles = 2000;
constexpr int kOpenPairs = 500;
constexpr uint64_t kDiskBytes = 16ull << 20;
constexpr size_t kEntryBytes = 544;
constexpr size_t kPathAt = 0, kEntryAt = 4096, kDataAt = 8192;  // in the floor's shared block

enum FloorOp : uint32_t { kOpen = 1, kRead, kWrite, kClose, kOpenDir, kReadDir, kFree, kCloseDir, kPread };

// The floor server's work for each request; its state lives in the child.
void floorServe(unsigned char *shared, const FloorMessage &in, FloorMessage &out) {
  static DIR *dir = nullptr;
  const uint32_t *w = in.words;
  out.words[0] = w[0];
  switch (w[0]) {
    case kOpen: {
      const char *path = reinterpret_cast<const char *>(shared + kPathAt);
      int fd = w[1] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : open(path, O_RDONLY | O_CLOEXEC);
      out.words[2] = static_cast<uint32_t>(fd);
      break;
    }
    case kRead:
      out.words[2] = static_cast<uint32_t>(read(static_cast<int>(w[1]), shared + kDataAt, w[2]));
      break;
    case kWrite:
      out.words[2] = static_cast<uint32_t>(write(static_cast<int>(w[1]), shared + kDataAt, w[2]));
      break;
    case kPread:
      out.words[2] = static_cast<uint32_t>(pread(static_cast<int>(w[1]), shared + kDataAt, w[2], static_cast<off_t>(w[3]) * kMiB));
      break;
    case kClose:
      close(static_cast<int>(w[1]));
      break;
    case kOpenDir:
      dir = opendir(reinterpret_cast<const char *>(shared + kPathAt));
      out.words[2] = dir ? 1 : 0;
      break;
    case kReadDir: {
      struct dirent *de;
      while (dir && (de = readdir(dir))) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        unsigned char *entry = shared + kEntryAt;
        std::memset(entry, 0, kEntryBytes);
        uint32_t words[6] = {static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_ino),
                             static_cast<uint32_t>(st.st_size), 0, static_cast<uint32_t>(st.st_atime),
                             static_cast<uint32_t>(st.st_mtime)};
        std::memcpy(entry, words, sizeof words);
        std::strncpy(reinterpret_cast<char *>(entry) + 32, de->d_name, kEntryBytes - 33);
        out.words[2] = 1;
        break;
      }
      break;
    }
    case kFree:
      break;
    case kCloseDir:
      if (dir) closedir(dir);
      dir = nullptr;
      break;
  }
}

// The short device link outside the scratch directory.
struct DeviceLink {
  std::string path;
  ~DeviceLink() {
    if (!path.empty()) unlink(path.c_str());
  }
};

struct Link {
  velmo::Peer &peer;
  velmo::Words req(std::initializer_list<uint32_t> words) {
    velmo::Words w{}, reply{};
    size_t i = 0;
    for (uint32_t v : words) w[i++] = v;
    if (peer.request("tolva", w, &reply, 10000) != velmo::kRequestOk) fail("request failed");
    return reply;
  }
};

// Until tolvad serves; a tolvad that ends first fails at once, with its
// last lines.
void waitServing(velmo::Peer &peer, bench::Child &tolvad, const std::string &what) {
  for (int waited = 0; waited < 30000; waited += 50) {
    if (peer.waitServed("tolva", 50)) return;
    if (tolvad.ended()) break;
  }
  bench::failWith(what + " does not serve", tolvad);
}

void makeFile(const std::string &path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(kMiB, 'x');
  for (uint64_t done = 0; done < bytes; done += kMiB)
    if (write(fd, buf.data(), kMiB) != static_cast<ssize_t>(kMiB)) fail("write " + path);
  close(fd);
}

// What every figure of tolvad's names: its round trips' ends and the
// processes counted, tolvad's and the floor server's; ops of what kind.
bench::Figure tolvadFigure(const std::string &name, const std::string &unit, double work, pid_t tolvad,
                           const FloorServer &floor, double ops, const std::string &opName) {
  bench::Figure f;
  f.name = name;
  f.unit = unit;
  f.work = work;
  f.subjectName = "tolvad";
  pid_t server = floor.pid();
  f.subjectEnds = [tolvad] { return std::vector<pid_t>{0, tolvad}; };
  f.floorEnds = [server] { return std::vector<pid_t>{0, server}; };
  f.subjectProgram = [tolvad] { return std::vector<pid_t>{tolvad}; };
  f.floorProgram = [server] { return std::vector<pid_t>{server}; };
  f.ops = ops;
  f.opName = opName;
  return f;
}

// The figures of one request size for reads and for writes.
void fileFigures(bench::Run &run, Link &link, FloorServer &floor, pid_t tolvad, unsigned char *shared,
                 uint32_t bigPath, uint32_t outPath, uint32_t data, const std::string &big, const std::string &out,
                 uint32_t size) {
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kFileBytes / size, 1024));
  const double mib = static_cast<double>(count) * size / kMiB;
  std::vector<char> copy(size), buf(size), src(size, 'w');
  velmo::Peer &peer = link.peer;
  std::string label = size >= kMiB ? std::to_string(size / kMiB) + " MiB" : std::to_string(size / 1024) + " KiB";

  bench::Figure rd = tolvadFigure("read " + label, "MiB/s", mib, tolvad, floor, count, "request");
  rd.subject = [&] {
    auto o = link.req({10, bigPath, 0});
    if (o[1] != 0) fail("open");
    for (uint32_t i = 0; i < count; ++i) {
      auto r = link.req({11, o[2], size});
      if (r[1] != 0 || r[2] != size) fail("read");
      peer.read(r[3], copy.data(), r[2]);
    }
    link.req({15, o[2]});
    return 0.0;
  };
  rd.floor = [&] {
    std::strcpy(reinterpret_cast<char *>(shared + kPathAt), big.c_str());
    uint32_t fd = floor.call({kOpen, 0}).words[2];
    for (uint32_t i = 0; i < count; ++i) {
      if (floor.call({kRead, fd, size}).words[2] != size) fail("floor read");
      std::memcpy(copy.data(), shared + kDataAt, size);
    }
    floor.call({kClose, fd});
    return 0.0;
  };
  rd.baseline = [&] {
    int fd = open(big.c_str(), O_RDONLY);
    for (uint32_t i = 0; i < count; ++i) {
      if (read(fd, buf.data(), size) != static_cast<ssize_t>(size)) fail("plain read");
      std::memcpy(copy.data(), buf.data(), size);
    }
    close(fd);
    return 0.0;
  };
  run.measure(rd);

  bench::Figure wr = rd;
  wr.name = "write " + label;
  wr.subject = [&] {
    auto o = link.req({10, outPath, 0x4a});  // write-only, create, truncate
    if (o[1] != 0) fail("open for writing");
    for (uint32_t i = 0; i < count; ++i) {
      peer.write(data, src.data(), size);
      if (link.req({12, o[2], size, data})[2] != size) fail("write through tolvad");
    }
    link.req({15, o[2]});
    return 0.0;
  };
  wr.floor = [&] {
    std::strcpy(reinterpret_cast<char *>(shared + kPathAt), out.c_str());
    uint32_t fd = floor.call({kOpen, 1}).words[2];
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(shared + kDataAt, src.data(), size);
      if (floor.call({kWrite, fd, size}).words[2] != size) fail("floor write");
    }
    floor.call({kClose, fd});
    return 0.0;
  };
  wr.baseline = [&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint32_t i = 0; i < count; ++i)
      if (write(fd, src.data(), size) != static_cast<ssize_t>(size)) fail("plain write");
    close(fd);
    return 0.0;
  };
  run.measure(wr);
}

int body() {
  bench::Run run("bench_tolvad");
  bench::TempDir scratch("bench-tolvad", "/tmp");  // "/tmp": the device link below is short
  DeviceLink deviceLink;
  const std::string dir = scratch.path(), root = dir + "/r", udisk = dir + "/udisk";
  mkdir(root.c_str(), 0700);
  mkdir(udisk.c_str(), 0700);
  const std::string big = root + "/big", out = root + "/out", many = root + "/many";
  makeFile(big, kFileBytes);
  mkdir(many.c_str(), 0700);
  for (int i = 0; i < kFiles; ++i) close(open((many + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  const std::string image = dir + "/disk.img";
  {
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kDiskBytes)) != 0) fail("disk image");
    close(fd);
  }
  const std::string exe = bench::binDir() + "/tolvad";

  // The floor server is forked before any thread of ours exists.
  bench::SharedBlock shared(kDataAt + kMiB);
  unsigned char *sh = shared.data();
  FloorServer floor([sh](const FloorMessage &in, FloorMessage &o) { floorServe(sh, in, o); });

  velmo::Peer::Options po;
  po.socketPath = dir + "/link.sock";
  po.watchReplies = false;  // its requests wait as the floor's do
  velmo::Peer peer(po);
  std::string err;
  if (!peer.start(&err)) fail(err);
  velmo::SimConfig cfg;
  cfg.quiet = true;
  velmo::installServices(peer, cfg, [](const std::string &) {});
  Link link{peer};
  // tolvad runs once per user; the host's ps for simulated devices, first on
  // its PATH, lists only the processes on this link, so that another tolvad
  // on the machine neither stops this one nor is stopped by it.
  const char *path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {
      {"VELMO_LINK_SOCKET", po.socketPath},
      {"TOLVAD_SCRIPT_DIR", TOLVAD_SCRIPTS_DIR},
      {"TOLVAD_UDISK_DIR", udisk},
      {"PATH", bench::binDir() + "/link-ps:" + (path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")}};

  {
    bench::Child d;
    d.start(bench::subjectArgv({exe, "-r", root, "-n", "16"}), env, dir + "/tolvad.out");
    waitServing(peer, d, "tolvad");
    const pid_t tolvad = d.pid();
    uint32_t bigPath = peer.placeText("/big"), outPath = peer.placeText("/out");
    uint32_t data = peer.place(std::vector<char>(kMiB, 'w').data(), kMiB);
    for (uint32_t size : {4u << 10, 64u << 10, kMiB})
      fileFigures(run, link, floor, tolvad, sh, bigPath, outPath, data, big, out, size);
    unlink(out.c_str());

    uint32_t manyPath = peer.placeText("/many");
    std::vector<char> entry(kEntryBytes);
    bench::Figure ls = tolvadFigure("list 2000 entries", "entries/s", kFiles, tolvad, floor, kFiles, "entry");
    ls.subject = [&] {
      auto o = link.req({4, manyPath});
      if (o[1] != 0) fail("opendir");
      int n = 0;
      for (;;) {
        auto r = link.req({5, o[2]});  // readdir
        if (r[1] != 0) fail("readdir");
        if (r[2] == 0) break;
        peer.read(r[2], entry.data(), entry.size());
        link.req({38, r[2], r[3], r[4], r[5]});  // freeIbuf
        ++n;
      }
      link.req({6, o[2]});
      if (n != kFiles) fail("listing through tolvad: " + std::to_string(n));
      return 0.0;
    };
    ls.floor = [&] {
      std::strcpy(reinterpret_cast<char *>(sh + kPathAt), many.c_str());
      if (floor.call({kOpenDir}).words[2] != 1) fail("floor opendir");
      int n = 0;
      while (floor.call({kReadDir}).words[2] == 1) {
        std::memcpy(entry.data(), sh + kEntryAt, kEntryBytes);
        floor.call({kFree});
        ++n;
      }
      floor.call({kCloseDir});
      if (n != kFiles) fail("floor listing");
      return 0.0;
    };
    ls.baseline = [&] {
      DIR *dp = opendir(many.c_str());
      struct dirent *de;
      struct stat st;
      int n = 0;
      while ((de = readdir(dp)))
        if (de->d_name[0] != '.' && fstatat(dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
      closedir(dp);
      if (n != kFiles) fail("plain listing");
      return 0.0;
    };
    ls.baselineName = "readdir+stat";
    run.measure(ls);

    bench::Figure oc = tolvadFigure("open+release", "pairs/s", kOpenPairs, tolvad, floor, kOpenPairs, "pair");
    oc.subject = [&] {
      for (int i = 0; i < kOpenPairs; ++i) link.req({15, link.req({10, bigPath, 0})[2]});
      return 0.0;
    };
    oc.floor = [&] {
      std::strcpy(reinterpret_cast<char *>(sh + kPathAt), big.c_str());
      for (int i = 0; i < kOpenPairs; ++i) floor.call({kClose, floor.call({kOpen, 0}).words[2]});
      return 0.0;
    };
    oc.baseline = [&] {
      for (int i = 0; i < kOpenPairs; ++i) close(open(big.c_str(), O_RDONLY));
      return 0.0;
    };
    run.measure(oc);
  }

  {
    // Raw reads of a disk image: a sparse file behind a short device path.
    std::string dev = dir.substr(0, 5) + "tvb" + std::to_string(getpid() % 100000);  // "/tmp/tvbNNNNN"
    unlink(dev.c_str());
    if (symlink(image.c_str(), dev.c_str()) != 0) fail("device link");
    deviceLink.path = dev;
    FILE *key = std::fopen((udisk + "/disk").c_str(), "w");
    if (!key) fail("key file");
    std::fprintf(key, "disk=%s\n", dev.c_str());
    std::fclose(key);
    // The first daemon's service goes with its connection, which the peer
    // drops on its own time: the second must not find it still taken.
    if (!peer.waitUnserved("tolva", 30000)) fail("the first tolvad still serves");
    bench::Child d;
    d.start(bench::subjectArgv({exe, "-u"}), env, dir + "/tolvad-u.out");
    waitServing(peer, d, "tolvad -u");
    if (link.req({23})[1] != 0) fail("umount");
    std::vector<char> copy(kMiB), buf(kMiB);
    const uint32_t blocks = static_cast<uint32_t>(kDiskBytes / kMiB);
    bench::Figure dr = tolvadFigure("raw diskread 1 MiB", "MiB/s", blocks, d.pid(), floor, blocks, "request");
    dr.subject = [&] {
      for (uint32_t i = 0; i < blocks; ++i) {
        auto r = link.req({24, kMiB, i * kMiB, 0});
        if (r[1] != 0 || r[2] != kMiB) fail("diskread");
        peer.read(r[3], copy.data(), kMiB);
      }
      return 0.0;
    };
    int fd = open(image.c_str(), O_RDONLY);
    std::strcpy(reinterpret_cast<char *>(sh + kPathAt), image.c_str());
    uint32_t ffd = floor.call({kOpen, 0}).words[2];
    dr.floor = [&] {
      for (uint32_t i = 0; i < blocks; ++i) {
        if (floor.call({kPread, ffd, kMiB, i}).words[2] != kMiB) fail("floor pread");
        std::memcpy(copy.data(), sh + kDataAt, kMiB);
      }
      return 0.0;
    };
    dr.baseline = [&] {
      for (uint32_t i = 0; i < blocks; ++i) {
        if (pread(fd, buf.data(), kMiB, static_cast<off_t>(i) * kMiB) != static_cast<ssize_t>(kMiB)) fail("pread");
        std::memcpy(copy.data(), buf.data(), kMiB);
      }
      return 0.0;
    };
    run.measure(dr);
    floor.call({kClose, ffd});
    close(fd);
  }
  return run.finish();
}

}  // namespace

int main() { return bench::guarded("bench_tolvad", body); }
