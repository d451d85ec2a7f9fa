/*
 * Runs the recycle lists and the directory handle table against the shared context, with real
 * descriptors and streams where closing matters and bare numbers where only slot bookkeeping does.
 * Each test calls make first, since it resets the context and allocates the lists. TearDown closes
 * what is still noted before freeing the arrays, because they are the only record of it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testkit.h"
#include "tolvad.h"

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class ListsTest : public ::testing::Test {
 protected:
  void make(int capacity) {
    tolvadContextReset();
    TolvadContext &c = tolvadCtx();
    c.listCapacity = capacity;
    // The allocation leaves both high marks alone and adding only raises them, so the empty state,
    // -1, is set here.
    c.fdHigh = -1;
    c.dirHigh = -1;
    tolvadRecycleListAlloc();
  }
  void TearDown() override {
    tolvadRecycleListDeInit();
    tolvadRecycleListFree();
    tolvadContextReset();
  }
  int openNull() { return open("/dev/null", O_RDONLY); }
};

TEST_F(ListsTest, FullListStillAnswersButDeInitClosesOnlyNoted) {
  make(2);
  int a = openNull(), b = openNull(), d = openNull();
  tolvadFdAddToRecycleList(a);
  tolvadFdAddToRecycleList(b);
  testing::internal::CaptureStderr();
  tolvadFdAddToRecycleList(d);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fd recycle list is full"), std::string::npos);
  tolvadRecycleListDeInit();
  EXPECT_FALSE(isOpen(a));
  EXPECT_FALSE(isOpen(b));
  EXPECT_TRUE(isOpen(d));
  EXPECT_EQ(tolvadCtx().fdHigh, -1);
  close(d);
}

TEST_F(ListsTest, HighMarkFollowsRemovals) {
  make(8);
  TolvadContext &c = tolvadCtx();
  tolvadFdAddToRecycleList(10);
  tolvadFdAddToRecycleList(11);
  tolvadFdAddToRecycleList(12);
  EXPECT_EQ(c.fdHigh, 2);
  tolvadFdDelFromRecycleList(12);
  EXPECT_EQ(c.fdHigh, 1);
  tolvadFdAddToRecycleList(12);
  tolvadFdDelFromRecycleList(10);
  // Slot 0 is emptied below the mark, so the mark stays on slot 2.
  EXPECT_EQ(c.fdHigh, 2);
  tolvadFdAddToRecycleList(13);
  EXPECT_EQ(c.fdList[0], 13);  // the lowest empty slot is reused
  tolvadFdDelFromRecycleList(13);
  tolvadFdDelFromRecycleList(11);
  // Slots 0 and 1 are already empty, so the mark walks from 2 down to -1.
  tolvadFdDelFromRecycleList(12);
  EXPECT_EQ(c.fdHigh, -1);
  // A number noted twice leaves the lower slot first.
  tolvadFdAddToRecycleList(20);
  tolvadFdAddToRecycleList(20);
  tolvadFdDelFromRecycleList(20);
  EXPECT_EQ(c.fdList[0], 0);
  EXPECT_EQ(c.fdList[1], 20);
  EXPECT_EQ(c.fdHigh, 1);
  // Nothing opened 20, so it is cleared by hand to keep TearDown from closing that number.
  c.fdList[1] = 0;
  c.fdHigh = -1;
}

TEST_F(ListsTest, BadCapacitiesLeaveBothListsAbsent) {
  // The last capacity is positive, but even at 4 bytes an entry it needs 8589934588 bytes, more
  // than 32 bits hold.
  for (int cap : {0, -1, 0x7fffffff}) {
    make(cap);
    EXPECT_EQ(tolvadCtx().fdList, nullptr) << cap;
    EXPECT_EQ(tolvadCtx().dirList, nullptr) << cap;
    tolvadFdAddToRecycleList(5);  // nothing noted, nothing reported
    EXPECT_EQ(tolvadRecycleListDeInit(), 0);
  }
}

TEST_F(ListsTest, DirectoryHandlesDieWithTheirStream) {
  make(4);
  testkit::TempDir dir;
  testing::internal::CaptureStdout();
  tolvadCtx().optDebug = 1;
  uint32_t h1 = tolvadDirHandleNew(UniqueDir(opendir(dir.path().c_str())));
  uint32_t h2 = tolvadDirHandleNew(UniqueDir(opendir(dir.path().c_str())));
  ASSERT_GE(h1, kDirHandleBase);
  ASSERT_GE(h2, kDirHandleBase);
  EXPECT_NE(tolvadDirHandleFind(h1), nullptr);
  EXPECT_EQ(tolvadDirHandleFind(0x10000 + 4095), nullptr);  // never issued
  EXPECT_EQ(tolvadDirHandleFind(5), nullptr);
  tolvadDirAddRecycleList(h2);
  // h1 lands in list slot 1, so removing h2 leaves a gap at 0 below the mark.
  tolvadDirAddRecycleList(h1);
  tolvadDirDelFromRecycleList(h2);
  EXPECT_EQ(tolvadDirHandleClose(h2), 0);
  EXPECT_EQ(tolvadDirHandleFind(h2), nullptr);
  // In a fresh table h2 is 0x10001 and this one 0x11001: same index, next generation.
  uint32_t h3 = tolvadDirHandleNew(UniqueDir(opendir(dir.path().c_str())));  // reuses h2's slot
  EXPECT_NE(h3, h2);
  EXPECT_EQ(tolvadDirHandleFind(h2), nullptr);
  tolvadRecycleListDeInit();  // closes h1 only; slot 0 is printed although empty
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tolvadDirHandleFind(h1), nullptr);
  EXPECT_NE(tolvadDirHandleFind(h3), nullptr);
  EXPECT_NE(out.find("closedir [0]=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("closedir [1]=" ), std::string::npos) << out;
  EXPECT_EQ(tolvadDirHandleClose(h3), 0);
  EXPECT_EQ(tolvadDirHandleClose(h3), -EBADF);
}

}  // namespace
