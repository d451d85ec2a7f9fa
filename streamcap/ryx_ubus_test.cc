// streamcap's bus objects end to end: the bus daemon, streamcap on the media
// framework stand-in, and the ubus client, each test in an IPC namespace of
// its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libubox/blob.h>
}
#include <libubus.h>

#include "ipc_namespace.h"
#include "testkit.h"
#include "ubusd.h"

// Swaps two names at once, through the system call itself: musl has no
// renameat2 wrapper.
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
inline int exchangeNames(const std::string &a, const std::string &b) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

namespace {

using testkit::Process;
using testkit::RunResult;
using testkit::eventually;

class BusObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_IPC_NAMESPACE();
    bus_ = std::make_unique<testkit::Ubusd>(dir_);
    ASSERT_TRUE(bus_->ready());
  }

  std::unique_ptr<Process> start(const std::string &word, testkit::Env env = {}) {
    std::vector<std::string> argv = {testkit::bin("streamcap"), word, "-p", a(), "-P", v(), "-W", "320",
                                     "-H", "240", "-B", "1000000"};
    Process::Options o;
    o.env = bus_->env();
    o.env["RYX_HOST_FAST"] = "3";
    o.env["STREAMCAP_CAPTURE_ROOT"] = root();
    for (const auto &kv : env) o.env[kv.first] = kv.second;
    o.cwd = dir_.path();
    o.name = "streamcap";
    return std::make_unique<Process>(argv, o);
  }

  // streamcap all, with both captures started and both objects on the bus.
  std::unique_ptr<Process> startAll() {
    auto p = start("all");
    EXPECT_TRUE(p->waitOut("video capture started"));
    EXPECT_TRUE(eventually([&] { return ubus({"list"}).out == "stream.audio\nstream.video\n"; }));
    return p;
  }

  RunResult ubus(const std::vector<std::string> &args) { return bus_->client(args); }
  // A call that runs beside the test (plain output, 60 s time-out).
  std::unique_ptr<Process> callInBackground(const std::string &object, const std::string &json = "") {
    std::vector<std::string> argv = {testkit::bin("ubus"), "-s", bus_->socket(), "-S", "-t", "60", "call", object,
                                     "param"};
    if (!json.empty()) argv.push_back(json);
    return std::make_unique<Process>(argv);
  }
  RunResult call(const std::string &object, const std::string &json = "", bool plain = true) {
    std::vector<std::string> args;
    if (plain) args.push_back("-S");
    args.insert(args.end(), {"call", object, "param"});
    if (!json.empty()) args.push_back(json);
    return ubus(args);
  }

  std::string audioReply(int rate = 48000) const {
    return "{\"bitrate\":128000,\"channel\":2,\"filetotal\":60,\"encode\":\"aac\",\"path\":\"" + a() +
           "\",\"rate\":" + std::to_string(rate) + ",\"timestamp\":false}\n";
  }
  std::string videoReply(int framerate = 30, int filetotal = 60) const {
    return "{\"bitrate\":1000000,\"encode\":\"h264\",\"framerate\":" + std::to_string(framerate) +
           ",\"filetotal\":" + std::to_string(filetotal) + ",\"path\":\"" + v() +
           "\",\"gop_type\":\"ippp\",\"gop\":15,\"height\":240,\"width\":320,\"timestamp\":false}\n";
  }

  // Frame paths set over the bus lie beneath this one, and so do the command
  // line's a() and v().
  std::string root() const { return dir_ / "root"; }
  std::string a() const { return root() + "/a"; }
  std::string v() const { return root() + "/v"; }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Ubusd> bus_;
};

TEST_F(BusObjects, ReadsTheCurrentSettings) {
  auto sc = startAll();
  RunResult audio = call("stream.audio", "", false);
  EXPECT_EQ(audio.status, 0);
  EXPECT_EQ(audio.out, "{\n\t\"bitrate\": 128000,\n\t\"channel\": 2,\n\t\"filetotal\": 60,\n\t\"encode\": \"aac\",\n"
                       "\t\"path\": \"" + a() + "\",\n\t\"rate\": 48000,\n\t\"timestamp\": false\n}\n");
  RunResult video = call("stream.video");
  EXPECT_EQ(video.status, 0);
  EXPECT_EQ(video.out, videoReply());
}

TEST_F(BusObjects, PoliciesListTheMembersInOrderWithTheirTypes) {
  auto sc = startAll();
  RunResult r = ubus({"-v", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Object ids are random: drop them.
  std::string listed;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    if (line[0] == '\'') line = line.substr(0, line.find(" @"));
    listed += line + "\n";
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_EQ(listed,
            "'stream.audio'\n"
            "\t\"param\":{\"bitrate\":\"Integer\",\"channel\":\"Integer\",\"encode\":\"String\","
            "\"filetotal\":\"Integer\",\"path\":\"String\",\"rate\":\"Integer\",\"timestamp\":\"Boolean\"}\n"
            "'stream.video'\n"
            "\t\"param\":{\"bitrate\":\"Integer\",\"encode\":\"String\",\"framerate\":\"Integer\","
            "\"filetotal\":\"Integer\",\"path\":\"String\",\"gop_type\":\"String\",\"gop\":\"Integer\","
            "\"height\":\"Integer\",\"width\":\"Integer\",\"timestamp\":\"Boolean\"}\n");
}

TEST_F(BusObjects, UnchangedMembersReplyAndRestartNothing) {
  auto sc = startAll();
  struct Case {
    const char *object;
    std::string json;
  } cases[] = {
      {"stream.audio", R"({"bitrate":128000})"},
      {"stream.audio", R"({"encode":"AAC","channel":2})"},
      {"stream.audio", R"({"bitrate":"64000"})"},  // a string where an integer belongs is ignored
      {"stream.audio", R"({"timestamp":true})"},
      {"stream.video", R"({"gop_type":"IPPP","encode":"H264","width":320})"},
      {"stream.video", R"({"framerate":"60","unknown":1})"},
  };
  for (const Case &c : cases) {
    RunResult r = call(c.object, c.json);
    EXPECT_EQ(r.status, 0) << c.json;
    EXPECT_EQ(r.out, std::string(c.object) == "stream.audio" ? audioReply() : videoReply()) << c.json;
  }
  EXPECT_EQ(sc->out().find("restarted"), std::string::npos);
}

// A path that differs from the current one only in letter case is no change,
// also when another member does change: the frames stay where they were.
TEST_F(BusObjects, PathDifferingOnlyInCaseIsUnchanged) {
  auto sc = startAll();
  const std::string variant = root() + "/A";
  RunResult r = call("stream.audio", "{\"path\":\"" + variant + "\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, audioReply());
  EXPECT_EQ(sc->out().find("restarted"), std::string::npos);

  EXPECT_EQ(call("stream.audio", "{\"path\":\"" + variant + "\",\"rate\":44100}").status, 0);
  EXPECT_TRUE(sc->waitOut("rate = 44100, channel = 2, frame total number = 60, frame path = " + a() + ".\n"));
  EXPECT_EQ(call("stream.audio").out, audioReply(44100));
}

TEST_F(BusObjects, ChangedMemberRestartsTheStreamAndIsStored) {
  auto sc = startAll();
  RunResult set = call("stream.audio", R"({"rate":44100})");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "");
  std::string line = "audio capture restarted, encode = aac, bitrate = 128000, rate = 44100, channel = 2, "
                     "frame total number = 60, frame path = " + a() + ".";
  // The restart stopped the video too; it is brought back and an empty line
  // follows.
  EXPECT_TRUE(eventually([&] {
    std::string out = sc->out();
    size_t at = out.find(line + "\n");
    return at != std::string::npos && out.find("\n\n", at) != std::string::npos;
  })) << sc->out();
  EXPECT_EQ(call("stream.audio").out, audioReply(44100));
  EXPECT_EQ(call("stream.video").out, videoReply());

  EXPECT_EQ(call("stream.video", R"({"framerate":60})").status, 0);
  EXPECT_TRUE(sc->waitOut("video capture restarted, encode = h264, width = 320, height = 240, bitrate = 1000000, "
                          "frame rate = 60, GOP type = ippp, GOP = 15, frame total number = 60, frame path = " +
                          v() + "."));
  EXPECT_EQ(call("stream.video").out, videoReply(60));
  EXPECT_EQ(call("stream.audio").out, audioReply(44100));
}

TEST_F(BusObjects, InvalidValuesFailAndChangeNothing) {
  auto sc = startAll();
  RunResult mp3 = call("stream.audio", R"({"encode":"mp3"})", false);
  EXPECT_EQ(mp3.status, 1);
  EXPECT_EQ(mp3.err,
            "Command failed: ubus call stream.audio param {\"encode\":\"mp3\"} (Unknown error: -1)\n"
            "Command failed: Invalid command\n");
  EXPECT_TRUE(sc->waitErr("audio encode parameter error!\nset audio parameter failed!\n"));

  RunResult fr = call("stream.video", R"({"framerate":25})", false);
  EXPECT_EQ(fr.status, 1);
  EXPECT_TRUE(sc->waitErr("set video parameter failed!\n"));

  EXPECT_EQ(call("stream.audio").out, audioReply());
  EXPECT_EQ(call("stream.video").out, videoReply());
  EXPECT_EQ(sc->out().find("restarted"), std::string::npos);
}

// A refusal as the README shows it: status 2, which the client reports as
// "Invalid argument" with its usage (254), or as the status itself (-S); the
// reason is streamcap's own line.
TEST_F(BusObjects, RefusalReachesTheClientAsInvalidArgument) {
  auto sc = startAll();
  RunResult r = call("stream.video", R"({"filetotal":5000})", false);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err.rfind("Command failed: ubus call stream.video param {\"filetotal\":5000} (Invalid argument)\n"
                        "Usage: ubus [options] <command> [arguments]\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(call("stream.video", R"({"filetotal":5000})").status, UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(sc->waitErr("stream.video: member \"filetotal\" must lie between 0 and 3600, request refused\n"));
}

TEST_F(BusObjects, OversizedTextIsRefusedWithAMessage) {
  auto sc = startAll();
  struct Case {
    const char *object;
    const char *member;
    size_t length;
  } cases[] = {{"stream.audio", "path", 200}, {"stream.audio", "encode", 12}, {"stream.video", "gop_type", 12}};
  for (const Case &c : cases) {
    std::string json = std::string("{\"") + c.member + "\":\"" + std::string(c.length, 'x') + "\",\"bitrate\":1}";
    RunResult r = call(c.object, json);
    EXPECT_EQ(r.status, UBUS_STATUS_INVALID_ARGUMENT) << c.member;
    EXPECT_TRUE(sc->waitErr(std::string(c.object) + ": member \"" + c.member + "\" is longer than " +
                            std::to_string(c.length - 1) + " characters, request refused\n"));
  }
  EXPECT_EQ(call("stream.audio").out, audioReply());
  EXPECT_EQ(call("stream.video").out, videoReply());
}

TEST_F(BusObjects, FiletotalZeroIsStoredAsZero) {
  auto sc = startAll();
  EXPECT_EQ(call("stream.video", R"({"filetotal":0})").status, 0);
  EXPECT_TRUE(sc->waitOut("frame total number = 0, frame path = " + v() + "."));
  EXPECT_EQ(call("stream.video").out, videoReply(30, 0));
}

TEST_F(BusObjects, ObjectsFollowTheStreamWord) {
  struct Case {
    const char *word;
    const char *objects;
  } cases[] = {{"audio", "stream.audio\n"}, {"v", "stream.video\n"}, {"audio_video", "stream.audio\nstream.video\n"}};
  for (const Case &c : cases) {
    auto sc = start(c.word);
    EXPECT_TRUE(eventually([&] { return ubus({"list"}).out == c.objects; })) << c.word << ": " << ubus({"list"}).out;
    sc.reset();
    EXPECT_TRUE(eventually([&] { return ubus({"list"}).out.empty(); })) << c.word;
  }
}

TEST_F(BusObjects, MissingBusEndsTheServiceWithStatus1) {
  auto sc = start("all", {{"VELMO_UBUS_SOCKET", dir_ / "none.sock"}});
  EXPECT_EQ(sc->wait(), 1);
  EXPECT_NE(sc->err().find("Failed to connect to ubus\n"), std::string::npos) << sc->err();
}

TEST_F(BusObjects, LosingTheBusLeavesCapturingAndShutdownIntact) {
  auto sc = startAll();
  bus_->process().signal(SIGKILL);
  EXPECT_EQ(bus_->process().wait(), 128 + SIGKILL);
  // Still running and still ending in order: it has not exited on its own.
  sc->signal(SIGINT);
  EXPECT_EQ(sc->wait(), 0);
  EXPECT_NE(sc->out().find("stream caputure terminated.\nubus server of stream terminated.\n"), std::string::npos)
      << sc->out();
}

// The bus daemon killed and started again, as procd restarts it, is a row
// of the restart matrix (lifecycle/).

TEST_F(BusObjects, TakenObjectNameEndsTheServiceWithStatus1) {
  // Another client holds "stream.video" already.
  ubus_context *other = ubus_connect(bus_->socket().c_str());
  ASSERT_NE(other, nullptr);
  static const ubus_method methods[] = {{"param", nullptr, 0, 0, nullptr, 0}};
  ubus_object_type type = {"video", 0, methods, 1};
  ubus_object taken = {};
  taken.name = "stream.video";
  taken.type = &type;
  taken.methods = methods;
  taken.n_methods = 1;
  ASSERT_EQ(ubus_add_object(other, &taken), 0);
  auto sc = start("video");
  EXPECT_EQ(sc->wait(), 1);
  EXPECT_NE(sc->err().find("failed to add video object: Invalid argument\n"), std::string::npos) << sc->err();
  ubus_free(other);
}

// A message whose members cannot be walked, sent through our client library
// (the bus daemon passes message data on unchanged).
int invokeRaw(const std::string &socket, const char *object, const std::vector<uint8_t> &payload) {
  ubus_context *ctx = ubus_connect(socket.c_str());
  if (!ctx) return -100;
  uint32_t id = 0;
  int ret = ubus_lookup_id(ctx, object, &id);
  if (ret == 0) {
    std::vector<uint8_t> msg(4 + payload.size());
    uint32_t word = htobe32(uint32_t(msg.size()));
    memcpy(msg.data(), &word, 4);
    memcpy(msg.data() + 4, payload.data(), payload.size());
    ret = ubus_invoke(ctx, id, "param", reinterpret_cast<blob_attr *>(msg.data()), nullptr, nullptr, 10000);
  }
  ubus_free(ctx);
  return ret;
}

TEST_F(BusObjects, MalformedMessagesAndVanishingCallersLoseNoSettings) {
  auto sc = startAll();
  // "rate" = 8000, then an element whose length runs past the message.
  std::vector<uint8_t> broken = {0x85, 0, 0, 0x10, 0, 4, 'r', 'a', 't', 'e', 0, 0, 0, 0, 0x1f, 0x40,
                                 0x85, 0, 0, 0x40, 0, 1, 'x', 0};
  EXPECT_EQ(invokeRaw(bus_->socket(), "stream.audio", broken), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(sc->waitErr("stream.audio: malformed message, request refused\n"));
  EXPECT_EQ(call("stream.audio").out, audioReply());

  {
    // The caller is gone before the restart (with its pauses) has finished.
    Process caller(std::vector<std::string>{testkit::bin("ubus"), "-s", bus_->socket(), "call", "stream.audio",
                                            "param", R"({"rate":32000})"});
    EXPECT_TRUE(sc->waitOut("rate = 32000"));
  }
  EXPECT_TRUE(eventually([&] { return call("stream.audio").out == audioReply(32000); }));
  EXPECT_EQ(call("stream.video").out, videoReply());
}

// A frame path set over the bus lies beneath the capture root, and the ring a
// request asks for is bounded; each refusal is invalid-argument with a line
// and changes nothing. (Every path here lies in the test's directory, so that
// a faulty service writes nothing outside it.)
TEST_F(BusObjects, FramePathsAndRingSizesOutsideTheirBoundsAreRefused) {
  auto sc = startAll();
  const std::string root = this->root();
  // 90 characters: "/frame59" still fits in 99, "/frame3599" does not.
  const std::string deep = root + "/" + std::string(90 - root.size() - 1, 'd');
  ASSERT_EQ(deep.size(), 90u);
  const std::string beneath = "must be an absolute path beneath " + root + " without \"..\", request refused\n";
  struct Case {
    const char *object;
    std::string json;
    std::string err;
  } cases[] = {
      {"stream.audio", "{\"path\":\"" + (dir_ / "outside") + "\"}", "stream.audio: member \"path\" " + beneath},
      {"stream.audio", R"({"path":"relative/dir"})", "stream.audio: member \"path\" " + beneath},
      {"stream.video", "{\"path\":\"" + root + "/../escaped\"}", "stream.video: member \"path\" " + beneath},
      {"stream.video", "{\"path\":\"" + root + "/.\"}", "stream.video: member \"path\" " + beneath},
      {"stream.video", "{\"path\":\"" + root + "/" + std::string(190 - root.size(), 'p') + "\"}",
       "stream.video: frame file names in " + root + "/" + std::string(190 - root.size(), 'p') +
           " would be longer than 99 characters, request refused\n"},
      {"stream.audio", "{\"path\":\"" + deep + "\",\"filetotal\":3600}",
       "stream.audio: frame file names in " + deep + " would be longer than 99 characters, request refused\n"},
      {"stream.audio", R"({"filetotal":100000000})",
       "stream.audio: member \"filetotal\" must lie between 0 and 3600, request refused\n"},
      {"stream.video", R"({"filetotal":-1,"bitrate":5})",
       "stream.video: member \"filetotal\" must lie between 0 and 3600, request refused\n"},
  };
  for (const Case &c : cases) {
    RunResult r = call(c.object, c.json);
    EXPECT_EQ(r.status, UBUS_STATUS_INVALID_ARGUMENT) << c.json;
    EXPECT_TRUE(sc->waitErr(c.err)) << c.json;
  }
  EXPECT_EQ(call("stream.audio").out, audioReply());
  EXPECT_EQ(call("stream.video").out, videoReply());
  EXPECT_EQ(sc->out().find("restarted"), std::string::npos);
  for (const char *made : {"outside", "escaped", "relative"})
    EXPECT_NE(access((dir_ / made).c_str(), F_OK), 0) << made;
  std::vector<std::string> inRoot;
  for (const auto &e : std::filesystem::directory_iterator(root)) inRoot.push_back(e.path().filename());
  std::sort(inRoot.begin(), inRoot.end());
  EXPECT_EQ(inRoot, (std::vector<std::string>{"a", "v"})) << "nothing made beneath the root";

  // Within the bounds: a deep path with the ring size that still fits.
  RunResult ok = call("stream.audio", "{\"path\":\"" + deep + "\",\"filetotal\":99}");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(eventually([&] { return access((deep + "/frame2").c_str(), F_OK) == 0; }));

  // Beneath the root by its text, elsewhere in fact: through a link, or in a
  // directory that somebody else may fill with links.
  ASSERT_EQ(mkdir((dir_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod((root + "/shared").c_str(), 0777), 0);
  const std::string ours = "must lie in directories that only streamcap's user can change (";
  const struct {
    std::string path, err;
  } unsafe[] = {
      {root + "/link/evil", ours + root + "/link is a symbolic link), request refused\n"},
      {root + "/shared/sub", ours + root + "/shared is writable by other users), request refused\n"},
  };
  for (const auto &c : unsafe) {
    RunResult r = call("stream.video", "{\"path\":\"" + c.path + "\"}");
    EXPECT_EQ(r.status, UBUS_STATUS_INVALID_ARGUMENT) << c.path;
    EXPECT_TRUE(sc->waitErr("stream.video: member \"path\" " + c.err)) << c.path;
  }
  EXPECT_NE(access((dir_ / "elsewhere/evil").c_str(), F_OK), 0);
  EXPECT_EQ(call("stream.video").out, videoReply());
}

// A directory that is swapped with a link, again and again, while bus calls
// move the ring into it and out again: whatever a check saw, no frame ever
// lands where the link points.
TEST_F(BusObjects, ADirectorySwappedWithALinkNeverLetsAFrameThrough) {
  const std::string elsewhere = dir_ / "elsewhere", real = root() + "/ryx", decoy = root() + "/decoy";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  auto sc = start("video", {{"RYX_HOST_FAST_VIDEO", "100000"}});
  ASSERT_TRUE(sc->waitOut("video capture started"));
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), decoy.c_str()), 0);
  if (exchangeNames(real, decoy) != 0)
    GTEST_SKIP() << "this file system cannot exchange two names: " << strerror(errno);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) exchangeNames(real, decoy);
  });
  int accepted = 0;
  for (int i = 0; i < 64 && accepted < 8; ++i) {
    const std::string path = real + "/v" + std::to_string(i % 2);
    RunResult r = call("stream.video", "{\"path\":\"" + path + "\"}");
    if (r.status == 0) ++accepted;
  }
  stop = true;
  swapper.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> leaked;
  for (const auto &e : std::filesystem::recursive_directory_iterator(elsewhere)) leaked.push_back(e.path());
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " entries, the first " << leaked[0];
  EXPECT_GT(accepted, 0) << "no call got through: the test shows nothing";
  EXPECT_TRUE(sc->running());
}

// Calls that reach the service while it ends are answered at once: the one
// whose restart is running, those queued behind it, and those that come
// while the captures are being stopped.
TEST_F(BusObjects, CallsDuringTheShutdownAreAnsweredAtOnce) {
  auto sc = startAll();
  auto set = callInBackground("stream.audio", R"({"rate":44100})");
  // The restart pauses 500 ms before the video comes back: the signal and
  // the calls come meanwhile, and the shutdown's own stop takes as long.
  ASSERT_TRUE(sc->waitOut("audio capture restarted"));
  sc->signal(SIGTERM);
  std::unique_ptr<Process> late[] = {callInBackground("stream.video"),
                                     callInBackground("stream.audio", R"({"rate":22050})")};
  EXPECT_EQ(set->wait(std::chrono::seconds(15)), 0);
  for (auto &p : late) EXPECT_EQ(p->wait(std::chrono::seconds(15)), UBUS_STATUS_NOT_FOUND) << "not left waiting";
  EXPECT_EQ(sc->wait(), 0);
}

}  // namespace
