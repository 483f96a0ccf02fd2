// Cache maintenance, checked against the operations the CPU model records.
#include <gtest/gtest.h>

#include <vector>

#include "soc_fixture.h"

#include "bld/cache.h"
#include "bld/cpu.h"

namespace {

using Op = sim::CpuModel::Op;
using Rec = sim::CpuModel::Record;
using Log = std::vector<Rec>;

// One operation per line, in the order recorded. The tests append this to a failure message so
// that a missing or swapped operation can be read off.
std::string dump(const Log &log) {
  std::string s;
  for (const auto &r : log) s += sim::to_string(r) + "\n";
  return s;
}

// log() refers to the CPU model's live record, which keeps growing from call to call, so a test
// that compares one call's operations clears it first. count() looks at one kind of operation and
// ignores the order.
class CacheTest : public SocTest {
 protected:
  const Log &log() const { return soc->cpu.log; }
  size_t count(Op op) const { return soc->cpu.only({op}).size(); }
};

using RangeFn = void (*)(uintptr_t, uint32_t);

struct StrictCase {
  const char *name;
  RangeFn fn;
};
// These routines invalidate without cleaning. Rounding a data range outwards would throw away
// neighbouring bytes that share a line and are not yet written back, so they accept whole 32-byte
// lines only.
const StrictCase kStrict[] = {
    {"flush_i_cache_region", flush_i_cache_region},
    {"flush_d_cache_region", flush_d_cache_region},
    {"flush_d_cache", flush_d_cache},
    {"flush_all_cache_region", flush_all_cache_region},
};

TEST_F(CacheTest, StrictRoutinesHangOnPartialLinesBeforeTouchingTheCache) {
  // 0x1004+0x20 is off at both ends, 0x1000+0x21 only at its end, and 0x1001+0x1f ends on 0x1020
  // but starts in mid-line. The last row has nothing to invalidate, yet its start alone must stop
  // it.
  const struct {
    uint32_t start, len;
  } bad[] = {{0x1004, 0x20}, {0x1000, 0x21}, {0x1001, 0x1f}, {0x1010, 0}};
  for (const auto &c : kStrict) {
    for (const auto &b : bad) {
      soc->cpu.clear_log();
      EXPECT_THROW(c.fn(b.start, b.len), sim::Hang) << c.name << " " << b.start << "+" << b.len;
      EXPECT_TRUE(log().empty()) << c.name;
    }
  }
}

TEST_F(CacheTest, StrictRoutinesWithZeroLengthDoNothing) {
  for (const auto &c : kStrict) {
    // The log is not cleared between calls: it starts empty on the fresh SoC and must stay empty
    // through the whole table.
    c.fn(0x1000, 0);
    EXPECT_TRUE(log().empty()) << c.name;
  }
}

TEST_F(CacheTest, StrictRoutinesWalkEveryLineInOrder) {
  const struct {
    const char *name;
    RangeFn fn;
    Log expect;
  } cases[] = {
      {"flush_i_cache_region", flush_i_cache_region,
       {{Op::ICacheInvalidateLine, 0x2000}, {Op::ICacheInvalidateLine, 0x2020}}},
      {"flush_d_cache", flush_d_cache, {{Op::DCacheInvalidateLine, 0x2000}, {Op::DCacheInvalidateLine, 0x2020}}},
      {"flush_d_cache_region", flush_d_cache_region,
       {{Op::DCacheInvalidateLine, 0x2000}, {Op::DCacheInvalidateLine, 0x2020}}},
      {"flush_all_cache_region", flush_all_cache_region,
       {{Op::ICacheInvalidateLine, 0x2000},
        {Op::DCacheInvalidateLine, 0x2000},
        {Op::ICacheInvalidateLine, 0x2020},
        {Op::DCacheInvalidateLine, 0x2020}}},
  };
  for (const auto &c : cases) {
    soc->cpu.clear_log();
    c.fn(0x2000, 0x40);
    EXPECT_EQ(log(), c.expect) << c.name << "\n" << dump(log());
  }
}

TEST_F(CacheTest, RoundingRoutinesCoverPartialLinesAndAtLeastOne) {
  const struct {
    const char *name;
    RangeFn fn;
    uint32_t start, len;
    Log expect;
  } cases[] = {
      {"clean_d_cache zero length", clean_d_cache, 0x1000, 0,
       {{Op::DCacheCleanLine, 0x1000}, {Op::DrainWriteBuffer, 0}}},
      {"clean_d_cache straddling", clean_d_cache, 0x1010, 0x20,
       {{Op::DCacheCleanLine, 0x1000}, {Op::DCacheCleanLine, 0x1020}, {Op::DrainWriteBuffer, 0}}},
      {"clean_flush_d_cache one byte", clean_flush_d_cache, 0x103f, 1,
       {{Op::DCacheCleanInvalidateLine, 0x1020}, {Op::DrainWriteBuffer, 0}}},
      {"clean_d_cache_region, no drain", clean_d_cache_region, 0x1000, 0x21,
       {{Op::DCacheCleanLine, 0x1000}, {Op::DCacheCleanLine, 0x1020}}},
      {"clean_flush_d_cache_region", clean_flush_d_cache_region, 0x1004, 0x1c,
       {{Op::DCacheCleanInvalidateLine, 0x1000}}},
      {"clean_flush_all_cache_region: data line, then instruction line", clean_flush_all_cache_region, 0x1000,
       0x40,
       {{Op::DCacheCleanInvalidateLine, 0x1000},
        {Op::ICacheInvalidateLine, 0x1000},
        {Op::DCacheCleanInvalidateLine, 0x1020},
        {Op::ICacheInvalidateLine, 0x1020}}},
      {"clean_d_cache at the top of the address space", clean_d_cache, 0xffffffe8, 0x18,
       {{Op::DCacheCleanLine, 0xffffffe0}, {Op::DrainWriteBuffer, 0}}},
  };
  for (const auto &c : cases) {
    soc->cpu.clear_log();
    c.fn(c.start, c.len);
    EXPECT_EQ(log(), c.expect) << c.name << "\n" << dump(log());
  }
}

TEST_F(CacheTest, LargeRangesSwitchToTheWholeCacheAt64KiB) {
  // The length decides, not the number of lines: 0xffff bytes from 0x1010 run to 0x1100f and touch
  // 2049 lines, yet still go line by line, while 0x10000 bytes take one whole-cache operation.
  const struct {
    RangeFn fn;
    Op line, whole;
    uint32_t start, len;
    size_t lines;  // 0: the whole-cache operation
  } cases[] = {
      {clean_d_cache, Op::DCacheCleanLine, Op::DCacheCleanAll, 0x1000, 0xffff, 2048},
      {clean_d_cache, Op::DCacheCleanLine, Op::DCacheCleanAll, 0x1010, 0xffff, 2049},
      {clean_d_cache, Op::DCacheCleanLine, Op::DCacheCleanAll, 0x1010, 0x10000, 0},
      {clean_d_cache, Op::DCacheCleanLine, Op::DCacheCleanAll, 0x1000, 0x800000, 0},
      {clean_flush_d_cache, Op::DCacheCleanInvalidateLine, Op::DCacheCleanInvalidateAll, 0x1000, 0xffff, 2048},
      {clean_flush_d_cache, Op::DCacheCleanInvalidateLine, Op::DCacheCleanInvalidateAll, 0x1010, 0xffff, 2049},
      {clean_flush_d_cache, Op::DCacheCleanInvalidateLine, Op::DCacheCleanInvalidateAll, 0x1000, 0x10000, 0},
  };
  for (const auto &c : cases) {
    soc->cpu.clear_log();
    c.fn(c.start, c.len);
    SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.len);
    ASSERT_FALSE(log().empty());
    // On both paths the drain comes once and last; an earlier one could leave the final cleaned
    // lines waiting in the write buffer.
    EXPECT_EQ(log().back().op, Op::DrainWriteBuffer);
    EXPECT_EQ(count(Op::DrainWriteBuffer), 1u);
    if (c.lines) {
      EXPECT_EQ(count(c.line), c.lines);
      EXPECT_EQ(count(c.whole), 0u);
      // The walk starts at the line that holds the first byte, so 0x1010 gives 0x1000.
      EXPECT_EQ(log().front(), (Rec{c.line, c.start & ~31u}));
    } else {
      EXPECT_EQ(log(), (Log{{c.whole, 0}, {Op::DrainWriteBuffer, 0}}));
    }
  }
}

TEST_F(CacheTest, WholeCacheOperations) {
  // _clean_flush_all_cache does the data cache first, so that freshly written code is in memory
  // before the instruction cache can fetch it again. drain_write_buffer takes an argument, which
  // leaves no trace in the record; the lambda fits it to the table's signature.
  const struct {
    const char *name;
    void (*fn)();
    Log expect;
  } cases[] = {
      {"_flush_i_cache", _flush_i_cache, {{Op::ICacheInvalidateAll, 0}}},
      {"_flush_d_cache", _flush_d_cache, {{Op::DCacheInvalidateAll, 0}}},
      {"_clean_d_cache", _clean_d_cache, {{Op::DCacheCleanAll, 0}}},
      {"_clean_flush_d_cache", _clean_flush_d_cache, {{Op::DCacheCleanInvalidateAll, 0}}},
      {"_clean_flush_all_cache", _clean_flush_all_cache,
       {{Op::DCacheCleanInvalidateAll, 0}, {Op::ICacheInvalidateAll, 0}}},
      {"_drain_write_buffer", _drain_write_buffer, {{Op::DrainWriteBuffer, 0}}},
      {"drain_write_buffer", [] { drain_write_buffer(0x1234); }, {{Op::DrainWriteBuffer, 0}}},
  };
  for (const auto &c : cases) {
    soc->cpu.clear_log();
    c.fn();
    EXPECT_EQ(log(), c.expect) << c.name << "\n" << dump(log());
  }
}

TEST_F(CacheTest, SwitchesChangeOnlyTheirControlBits) {
  const uint32_t kDW = CP15_CTRL_DCACHE | CP15_CTRL_WBUF;
  // Enabling starts with the wanted bits clear and disabling starts from all ones, so a routine
  // that overwrote the register instead of changing its own bits would fail. The instruction cache
  // is bit 12: 0x00050079 becomes 0x00051079. The data cache and the write buffer switch together.
  const struct {
    const char *name;
    void (*fn)();
    uint32_t before, after;
  } cases[] = {
      {"_enable_icache", _enable_icache, 0x00050079, 0x00051079},
      {"_disable_icache", _disable_icache, 0xffffffff, 0xffffefff},
      {"_enable_dcache", _enable_dcache, 0x00051071, 0x00051071 | kDW},
      {"_disable_dcache", _disable_dcache, 0xffffffff, ~kDW},
  };
  for (const auto &c : cases) {
    soc->cpu.control = c.before;
    soc->cpu.clear_log();
    c.fn();
    EXPECT_EQ(soc->cpu.control, c.after) << c.name;
    EXPECT_EQ(log().size(), 1u) << c.name;
  }
}

// Bit n in the low four bits of the lockdown word stands for way n, and a set bit keeps new lines
// out of that way. lock_writes() leaves out the prefetches, so that the register values can be
// compared as a sequence.
class ICacheLockTest : public CacheTest {
 protected:
  Log lock_writes() const { return soc->cpu.only({Op::WriteICacheLockdown}); }
};

TEST_F(ICacheLockTest, FillsWaysZeroToTwoThenReportsNoneFree) {
  soc->cpu.icache_lockdown = 0xfffffff0;
  // 0xfffffffe closes ways 1 to 3, which forces the loads into way 0; 0xfffffff1 then closes way 0
  // and reopens the others. The result is the bit of the way used, not its number.
  EXPECT_EQ(lock_i_cache_region(0x4000, 4096), 1);
  EXPECT_EQ(lock_writes(), (Log{{Op::WriteICacheLockdown, 0xfffffffe}, {Op::WriteICacheLockdown, 0xfffffff1}}));
  // The lines are loaded between the two writes, while only way 0 takes new lines.
  auto prefetches = soc->cpu.only({Op::ICachePrefetchLine});
  // 4096 bytes are 128 lines of 32 bytes, the most that one call accepts.
  ASSERT_EQ(prefetches.size(), 128u);
  for (size_t i = 0; i < prefetches.size(); i++) EXPECT_EQ(prefetches[i].value, 0x4000 + 32 * i);
  EXPECT_EQ(log().front().op, Op::WriteICacheLockdown);
  EXPECT_EQ(log().back().op, Op::WriteICacheLockdown);

  // Only the log is cleared. The register still holds way 0 locked, so this call takes way 1, and
  // its last write, 0xfffffff3, must keep way 0 closed too.
  soc->cpu.clear_log();
  EXPECT_EQ(lock_i_cache_region(0x5000, 64), 2);
  EXPECT_EQ(lock_writes(), (Log{{Op::WriteICacheLockdown, 0xfffffffd}, {Op::WriteICacheLockdown, 0xfffffff3}}));
  EXPECT_EQ(lock_i_cache_region(0x6000, 64), 4);
  EXPECT_EQ(soc->cpu.icache_lockdown, 0xfffffff7u);

  soc->cpu.clear_log();
  // With ways 0 to 2 taken the result is 8, although way 3 is still open. A caller must read 8 as
  // "nothing was locked", not as the bit of a locked way.
  EXPECT_EQ(lock_i_cache_region(0x7000, 64), 8);
  EXPECT_TRUE(lock_writes().empty());
  EXPECT_EQ(count(Op::ICachePrefetchLine), 0u);
}

TEST_F(ICacheLockTest, LineCountAndRefusals) {
  // The limit counts lines touched, not bytes: 4081 bytes from 0x4010 end at 0x5001 and need 129
  // lines, while 4064 bytes end at 0x4ff0 and need 128. In 0xfffffffb only way 2 is free, hence
  // the result 4. Too long a range gives -1, and no free way gives 8.
  const struct {
    uint32_t lockdown, start, len;
    int32_t result;
    size_t prefetches;
    uint32_t first_line;
  } cases[] = {
      {0xfffffff0, 0x4000, 4097, -1, 0, 0},     // 129 lines
      {0xfffffff0, 0x4010, 4081, -1, 0, 0},     // from mid-line: 129 lines
      {0xfffffff0, 0x4010, 4064, 1, 128, 0x4000},
      {0xfffffff0, 0x4010, 0x20, 1, 2, 0x4000},  // a range straddling a line boundary
      {0xfffffff0, 0x4000, 0, 1, 0, 0},          // nothing to load: the way is only named
      {0xfffffff8, 0x4000, 32, 1, 1, 0x4000},    // way 3 is not considered
      {0xfffffffb, 0x4000, 32, 4, 1, 0x4000},
      {0xffffffff, 0x4000, 32, 8, 0, 0},
  };
  for (const auto &c : cases) {
    soc->cpu.icache_lockdown = c.lockdown;
    soc->cpu.clear_log();
    SCOPED_TRACE(testing::Message() << std::hex << c.lockdown << " " << c.start << "+" << c.len);
    EXPECT_EQ(lock_i_cache_region(c.start, c.len), c.result);
    auto p = soc->cpu.only({Op::ICachePrefetchLine});
    EXPECT_EQ(p.size(), c.prefetches);
    if (!p.empty()) {
      EXPECT_EQ(p.front().value, c.first_line);
    }
    // This covers the refusals and the empty range alike. A result of 1 for length 0 therefore
    // does not mean that way 0 is locked.
    if (c.prefetches == 0) {
      EXPECT_TRUE(lock_writes().empty());
      EXPECT_EQ(soc->cpu.icache_lockdown, c.lockdown);
    }
  }
}

TEST_F(ICacheLockTest, UnlockWritesTheLowFourBitsOnly) {
  // The argument replaces the register and is not merged into it: from all ones, 0xfffffffa leaves
  // 0xa. Ways whose bits are set in the argument stay locked, and 0 opens them all.
  const struct {
    uint32_t ways, reg;
  } cases[] = {{0, 0}, {5, 5}, {0xfffffffa, 0xa}};
  for (const auto &c : cases) {
    soc->cpu.icache_lockdown = 0xffffffff;
    unlock_i_cache_ways(c.ways);
    EXPECT_EQ(soc->cpu.icache_lockdown, c.reg) << c.ways;
  }
}

}  // namespace
