// Core of the peripheral models: devices, the bus that maps addresses to them, the
// memory port through which DMA engines reach DRAM, the virtual clock and the
// protocol-error log. Plain C++17; no emulator code in here.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Thrown on the host where the target would spin for ever: a violated contract that
// ends in an endless loop, or a poll that never ends.
struct Hang : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown on the host when the firmware hands the hardware an address that the 32-bit
// modelled bus cannot reach.
struct BusFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One register-level device. Offsets are relative to the start of the range the device
// is mapped at; size is the access width in bytes (1, 2 or 4).
class Device {
 public:
  virtual ~Device() = default;
  virtual const char *name() const = 0;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
  // Asked right after a read of the register at `offset`: the virtual time (ps) before
  // which every further read of it returns what that read returned and changes nothing
  // in the model (UINT64_MAX: until a write), or 0 when the model cannot say. The board
  // fast-forwards a poll loop up to that time.
  virtual uint64_t quiet_until_ps(uint32_t /*offset*/) { return 0; }
};

// Picoseconds since power-on. Counters and busy times derive from it.
class VirtualClock {
 public:
  uint64_t now_ps() const { return ps_; }
  uint64_t now_ns() const { return ps_ / 1000; }
  void advance_ps(uint64_t d) { ps_ += d; }
  void advance_ns(uint64_t d) { ps_ += d * 1000; }

 private:
  uint64_t ps_ = 0;
};

struct ProtocolError {
  std::string device;
  uint32_t addr;   // the register's absolute address (or a device-defined locator)
  uint32_t value;  // the value written or the offending value
  uint32_t pc;     // the guest program counter, 0 on the host
  std::string what;
};

// Records what the firmware did that the device would not accept.
class ErrorLog {
 public:
  void report(const std::string &device, uint32_t addr, uint32_t value, const std::string &what);
  bool empty() const { return errors_.empty(); }
  const std::vector<ProtocolError> &list() const { return errors_; }
  std::string format() const;
  void clear() { errors_.clear(); }
  // Supplies the guest PC for a report (the board sets it).
  std::function<uint32_t()> pc_source;
  // Called after each report (the board stops the emulation).
  std::function<void(const ProtocolError &)> on_error;

 private:
  std::vector<ProtocolError> errors_;
};

// Sees every transfer that a DMA engine makes through a MemPort, whichever engine it is
// (the board's cache-coherence check). Addresses are bus addresses.
class MemObserver {
 public:
  virtual ~MemObserver() = default;
  virtual void dma_read(uint32_t addr, uint32_t len) = 0;
  virtual void dma_write(uint32_t addr, uint32_t len) = 0;
};

// DRAM as a DMA engine sees it: 32-bit bus addresses. The engines call read and write;
// a port supplies read_bytes and write_bytes.
class MemPort {
 public:
  virtual ~MemPort() = default;
  void read(uint32_t addr, void *dst, uint32_t len) {
    if (observer) observer->dma_read(addr, len);
    read_bytes(addr, dst, len);
  }
  void write(uint32_t addr, const void *src, uint32_t len) {
    write_bytes(addr, src, len);
    if (observer) observer->dma_write(addr, len);
  }
  uint32_t read32(uint32_t addr) {
    uint32_t v;
    read(addr, &v, 4);
    return v;
  }
  void write32(uint32_t addr, uint32_t v) { write(addr, &v, 4); }

  MemObserver *observer = nullptr;

 protected:
  virtual void read_bytes(uint32_t addr, void *dst, uint32_t len) = 0;
  virtual void write_bytes(uint32_t addr, const void *src, uint32_t len) = 0;
};

// The host build's port: a bus address is the host pointer itself (the host test
// program is linked non-PIE, so its static buffers lie below 4 GiB).
class HostMemPort : public MemPort {
 protected:
  void read_bytes(uint32_t addr, void *dst, uint32_t len) override;
  void write_bytes(uint32_t addr, const void *src, uint32_t len) override;
};

// What every model is built with.
struct Context {
  VirtualClock &clock;
  ErrorLog &errors;
  MemPort &mem;
};

// Address ranges to devices. An access that no range claims is a protocol error.
class Bus {
 public:
  explicit Bus(ErrorLog &errors) : errors_(errors) {}
  void map(uint32_t base, uint32_t size, Device &dev);
  uint32_t read(uint32_t addr, unsigned size);
  void write(uint32_t addr, uint32_t value, unsigned size);
  // The device's quiet_until_ps for the register at addr (0 where nothing is mapped).
  uint64_t quiet_until_ps(uint32_t addr);
  // Sees every write before the device does (tests that check register sequences).
  std::function<void(uint32_t addr, uint32_t value, unsigned size)> observe_write;

 private:
  struct Range {
    uint32_t base, size;
    Device *dev;
  };
  Range *find(uint32_t addr);
  std::vector<Range> ranges_;
  ErrorLog &errors_;
};

std::string hex32(uint32_t v);

}  // namespace sim
