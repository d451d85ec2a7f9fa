/*
 * Checks how tolvadPackTime and tolvadAttrOf turn times, modes and sizes into the values sent to
 * VelmoOs. Packing uses the process's local zone, so each time test sets TZ and calls tzset()
 * before it packs anything. The zone is shared by the whole process, and the test that changes it
 * puts UTC back at the end.
 */
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tolvad.h"

namespace {

// timegm ignores TZ, so the inputs stay the same whatever zone a test sets.
time_t utc(int y, int mon, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(PackTime, FatDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t t;
    uint32_t packed;
  } cases[] = {
      {utc(1980, 1, 1, 0, 0, 0), 0x00210000},
      {utc(1970, 1, 1, 0, 0, 0), 0x00210000},
      {utc(2024, 2, 29, 13, 45, 30), 0x585d6daf},
      {utc(2024, 2, 29, 13, 45, 31), 0x585d6daf},
  };
  // Years up to 1980 pack as year 0, so 1970 gives the same word as 1980: 1 << 21 | 1 << 16.
  for (const Case &k : cases) EXPECT_EQ(tolvadPackTime(k.t), k.packed) << k.t;
}

TEST(PackTime, FollowsTheZoneSetSinceTheLastCall) {
  const time_t t = utc(2024, 2, 29, 13, 45, 30);
  struct Zone {
    const char *tz;
    uint32_t packed;
  } zones[] = {{"UTC0", 0x585d6daf}, {"EST5", 0x585d45af}, {"UTC0", 0x585d6daf}};
  for (const Zone &z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(tolvadPackTime(t), z.packed) << z.tz;
    // The repeat can be answered from the remembered entry, which must not outlive a zone change:
    // EST5 turns hour 13 into 8, so 0x6daf becomes 0x45af.
    EXPECT_EQ(tolvadPackTime(t), z.packed) << z.tz << ", asked again";
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(PackTime, YearsPast2038) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "needs 64-bit time_t: the times lie past 2038";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2107 is year 127, the largest that fits in 7 bits.
  EXPECT_EQ(tolvadPackTime(utc(2107, 12, 31, 23, 59, 58)), 0xff9fbf7du);
  EXPECT_EQ(tolvadPackTime(utc(2108, 1, 1, 0, 0, 0)), 0x00210000u);  // the year keeps its low 7 bits
}

TEST(AttrOf, KindAndOwnerBits) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0600;
  st.st_size = 12345;
  EXPECT_EQ(tolvadAttrOf(st).attr, 2u | 4u | 8u);
  EXPECT_EQ(tolvadAttrOf(st).size, 12345);
  st.st_mode = S_IFDIR | 0400;
  EXPECT_EQ(tolvadAttrOf(st).attr, 1u | 4u);
  // Whatever isn't a regular file gets kind 1, a fifo too.
  st.st_mode = S_IFIFO | 0200;
  EXPECT_EQ(tolvadAttrOf(st).attr, 1u | 8u);
}

TEST(AttrOf, SizesPast4GiB) {
  if (sizeof(off_t) < 8) GTEST_SKIP() << "needs 64-bit off_t: the size is over 4 GiB";
  struct stat st = {};
  st.st_mode = S_IFREG | 0600;
  st.st_size = static_cast<off_t>(0x100000002LL);
  EXPECT_EQ(tolvadAttrOf(st).size, 0x100000002LL);
}

}  // namespace
