// A lighter form of the board's coherence check for the host tests. The firmware runs
// natively here, so its loads and stores are not seen; what is seen are the cache
// operations that the CPU facade records and every DMA transfer. Each 32-byte line a DMA
// reads must have been cleaned since the line's last DMA (or since the start), and each
// line a DMA writes must be invalidated between its DMA before and its DMA after (or the
// end of the test). A violation is reported to the error log as a protocol error of the
// device "cache".
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim/core.h"
#include "sim/cpu_model.h"

class DmaCacheCheck : public sim::MemObserver {
 public:
  DmaCacheCheck(const sim::CpuModel &cpu, sim::ErrorLog &errors) : cpu_(cpu), errors_(errors) {}

  void dma_read(uint32_t addr, uint32_t len) override {
    catch_up();
    seq_++;
    for_lines(addr, len, [&](uint32_t at, Line &l) {
      check_pending(at, l);
      if (std::max(l.clean, clean_all_) <= l.dma) {
        report(at, "a DMA read a line that was not cleaned from the data cache before it");
      }
      l.dma = seq_;
    });
  }
  void dma_write(uint32_t addr, uint32_t len) override {
    catch_up();
    seq_++;
    for_lines(addr, len, [&](uint32_t at, Line &l) {
      check_pending(at, l);
      l.pending = std::max(l.inval, inval_all_) <= l.dma;  // not invalidated before: must be after
      l.dma = seq_;
    });
  }
  // The lines a DMA wrote that no invalidate followed.
  void finish() {
    catch_up();
    for (auto &e : lines_) check_pending(e.first * LINE, e.second);
  }

 private:
  static constexpr uint32_t LINE = 32;
  struct Line {
    uint64_t clean = 0, inval = 0, dma = 0;  // sequence numbers of the last such event
    bool pending = false;                    // a DMA wrote it without an invalidate before
  };

  template <typename F>
  void for_lines(uint32_t addr, uint32_t len, F f) {
    if (len == 0) return;
    for (uint64_t a = addr & ~(LINE - 1); a < uint64_t{addr} + len; a += LINE) {
      f(uint32_t(a), lines_[uint32_t(a / LINE)]);
    }
  }
  void check_pending(uint32_t at, Line &l) {
    if (l.pending && std::max(l.inval, inval_all_) <= l.dma) {
      report(at, "a DMA wrote a line that was not invalidated in the data cache before or after it");
    }
    l.pending = false;
  }
  // The facade's records since the last look, each one event.
  void catch_up() {
    using Op = sim::CpuModel::Op;
    if (cpu_.log.size() < seen_) seen_ = 0;  // a test cleared the log
    for (; seen_ < cpu_.log.size(); seen_++) {
      const sim::CpuModel::Record &r = cpu_.log[seen_];
      seq_++;
      Line *l = nullptr;
      if (r.op == Op::DCacheCleanLine || r.op == Op::DCacheInvalidateLine || r.op == Op::DCacheCleanInvalidateLine) {
        l = &lines_[r.value / LINE];
      }
      switch (r.op) {
        case Op::DCacheCleanLine: l->clean = seq_; break;
        case Op::DCacheInvalidateLine: l->inval = seq_; break;
        case Op::DCacheCleanInvalidateLine: l->clean = l->inval = seq_; break;
        case Op::DCacheCleanAll: clean_all_ = seq_; break;
        case Op::DCacheInvalidateAll: inval_all_ = seq_; break;
        case Op::DCacheCleanInvalidateAll: clean_all_ = inval_all_ = seq_; break;
        default: break;
      }
    }
  }
  void report(uint32_t at, const std::string &what) { errors_.report("cache", at, 0, what); }

  const sim::CpuModel &cpu_;
  sim::ErrorLog &errors_;
  size_t seen_ = 0;
  uint64_t seq_ = 0, clean_all_ = 0, inval_all_ = 0;
  std::unordered_map<uint32_t, Line> lines_;  // by line number
};
