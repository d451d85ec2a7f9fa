// streamcap through the device's life, on its own bus daemon and in an IPC
// namespace of its own (its System V keys are fixed). It captures both
// streams, but video alone where a second copy is to ask for more than the
// first one has.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frame_index.h"
#include "ipc_namespace.h"
#include "lifecycle.h"
#include "streamcap_test_support.h"
#include "ubusd.h"

namespace lifecycle {

namespace {

class StreamcapLife : public Subject {
 public:
  explicit StreamcapLife(const testkit::TempDir &dir) : dir_(dir) {}

  void start(const Row &row) override {
    SKIP_WITHOUT_IPC_NAMESPACE();
    bus_ = std::make_unique<testkit::Ubusd>(dir_);
    ASSERT_TRUE(bus_->ready());
    word_ = row.event == LifeEvent::SecondInstance ? "video" : "all";
    // Frames come at the frame rate, for as long as it runs.
    sc_ = startStreamcap(*bus_, dir_, {word_, "-p", dir_ / "a", "-P", dir_ / "v", "-W", "320", "-H", "240", "-B", "1000000"},
                         {});
    ASSERT_TRUE(sc_->waitOut("video capture started"));
    const std::string objects = word_ == "all" ? "stream.audio\nstream.video\n" : "stream.video\n";
    ASSERT_TRUE(testkit::eventually([&] { return bus_->client({"list"}).out == objects; }));
    ASSERT_TRUE(testkit::eventually([] { return readRecord(VIDEO_SHM_KEY).index != 0xFFFFFFFFu; }));
  }

  testkit::Process &process() override { return *sc_; }
  std::string binary() const override { return testkit::bin("streamcap"); }

  // The video object answers with the settings, and frames go on into the
  // record.
  bool serves() override {
    const frame_index_t before = readRecord(VIDEO_SHM_KEY);
    return call("stream.video").find("\"width\":320") != std::string::npos && testkit::eventually([&] {
             frame_index_t now = readRecord(VIDEO_SHM_KEY);
             return now.circle != before.circle || now.index != before.index;
           });
  }

  // procd restarts the bus daemon: the objects come back with the settings
  // of the moment (a rate set over the bus before), capture never stops, and
  // it works more than once.
  void restartBus(const Row &row) override {
    ASSERT_EQ(bus_->client({"call", "stream.audio", "param", R"({"rate":44100})"}).status, 0);
    ASSERT_TRUE(sc_->waitOut("rate = 44100"));
    std::string audio, video;
    ASSERT_TRUE(testkit::eventually([&] {
      audio = call("stream.audio");
      video = call("stream.video");
      return audio.find("\"rate\":44100") != std::string::npos && video.find("\"width\":320") != std::string::npos;
    })) << audio << video;
    const int segment = segmentId(VIDEO_SHM_KEY);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("bus daemon restart " + std::to_string(round));
      bus_->process().signal(SIGKILL);
      EXPECT_EQ(bus_->process().wait(), 128 + SIGKILL);
      EXPECT_TRUE(sc_->waitErr(row.prints.at(0).text));
      EXPECT_NE(bus_->client({"call", "stream.video", "param"}).status, 0) << "no bus, no object";
      bus_ = std::make_unique<testkit::Ubusd>(dir_);
      ASSERT_TRUE(bus_->ready());
      expectServingWithin(row, Clock::now(), [&] { return call("stream.video") == video; });
      EXPECT_EQ(call("stream.audio"), audio);
      EXPECT_TRUE(testkit::eventually([&] { return countOf(sc_->err(), row.prints.at(1).text) == size_t(round); }));
      EXPECT_EQ(countOf(sc_->err(), row.prints.at(0).text), size_t(round));
    }
    expectPrinted(*sc_, row.prints, sc_->pid(), binary());
    EXPECT_EQ(bus_->client({"list"}).out, "stream.audio\nstream.video\n");
    EXPECT_EQ(segmentId(VIDEO_SHM_KEY), segment) << "capture stopped: a new instance made a new record";
    EXPECT_EQ(sc_->out().find("video capture restarted"), std::string::npos);
    ASSERT_EQ(bus_->client({"call", "stream.video", "param", R"({"framerate":60})"}).status, 0);
    EXPECT_TRUE(sc_->waitOut("video capture restarted, encode = h264, width = 320, height = 240, bitrate = 1000000, "
                             "frame rate = 60"));
  }

  // The second asks for audio too, which nobody captures, and video, which
  // the first one does: it ends before it makes anything for either.
  std::unique_ptr<testkit::Process> startSecond() override {
    segment_ = segmentId(VIDEO_SHM_KEY);
    semaphore_ = semaphoreId(VIDEO_SEM_KEY);
    return startStreamcap(*bus_, dir_, {"all", "-P", dir_ / "v2", "-p", dir_ / "a2"}, {});
  }

  void secondLeftNothing(testkit::Process &second) override {
    EXPECT_EQ(second.out(), "");
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(segment_, IPC_STAT, &ds), 0);
    EXPECT_EQ(segmentId(VIDEO_SHM_KEY), segment_);
    EXPECT_FALSE(ds.shm_perm.mode & SHM_DEST) << "the first one's segment is marked for removal";
    EXPECT_EQ(ds.shm_nattch, 1u);
    EXPECT_EQ(semaphoreId(VIDEO_SEM_KEY), semaphore_);
    EXPECT_EQ(segmentId(AUDIO_SHM_KEY), -1) << "a segment made for the audio the second one asked for";
    EXPECT_NE(access((dir_ / "v2").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ / "a2").c_str(), F_OK), 0);
    // Readers of the first one's ring go on as before.
    testkit::Process reader({testkit::bin("streamread"), "video", "-d", dir_ / "v", "-c", "10", "-o", dir_ / "out.h264"});
    EXPECT_EQ(reader.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(reader.err(), "streamread: 10 frames, 0 lost\n");
  }

  void stopped(int) override {
    EXPECT_EQ(sc_->err().find("segment fault"), std::string::npos) << sc_->err();
    EXPECT_EQ(segmentId(VIDEO_SHM_KEY), -1);
    EXPECT_EQ(segmentId(AUDIO_SHM_KEY), -1);
    EXPECT_TRUE(testkit::eventually([&] { return bus_->client({"list"}).out.empty(); })) << "objects left on the bus";
  }

 private:
  std::string call(const std::string &object) { return bus_->client({"-S", "call", object, "param"}).out; }
  static size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  const testkit::TempDir &dir_;
  std::string word_;
  std::unique_ptr<testkit::Ubusd> bus_;
  std::unique_ptr<testkit::Process> sc_;
  int segment_ = -1, semaphore_ = -1;
};

}  // namespace

std::unique_ptr<Subject> streamcapSubject(const testkit::TempDir &dir) { return std::make_unique<StreamcapLife>(dir); }

}  // namespace lifecycle
