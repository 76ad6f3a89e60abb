// A thread's fragment registers as the wgmma unit keeps track of them (the
// unit's own bookkeeping; kernel code uses quill_platform/gmma.h). The
// registers are float or uint32_t objects of the kernel: the unit reads and
// writes their bits through byte pointers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "quill_emu/gmma.h"

namespace quill_emu::gmma {

inline std::uint32_t load_register(const char* reg) {
  std::uint32_t bits;
  std::memcpy(&bits, reg, sizeof bits);
  return bits;
}

inline void store_register(char* reg, std::uint32_t bits) { std::memcpy(reg, &bits, sizeof bits); }

// Consecutive 32-bit registers.
struct Register_run {
  char* begin;
  int count;
  char* at(int i) const { return begin + 4 * i; }
  char* end() const { return at(count); }
};

// One thread's registers of one operand of one instruction, in fragment
// order: the slice of a CuTe fragment is a single run, anything else a list
// of runs.
class Register_list {
 public:
  Register_list() = default;

  template <class T>
  explicit Register_list(Registers<T> registers) {
    auto address = [&](int i) {
      return reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(registers.addresses[i]));
    };
    if (registers.count == 0) return;
    if (registers.consecutive) {
      head_ = Register_run{address(0), registers.count};
      return;
    }
    for (int i = 0; i < registers.count;) {
      char* begin = address(i);
      int length = 1;
      while (i + length < registers.count && address(i + length) == begin + 4 * length) ++length;
      (i == 0 ? head_ : more_.emplace_back()) = Register_run{begin, length};
      i += length;
    }
  }

  template <class F>
  void for_each_run(F&& f) const {
    if (head_.count > 0) f(head_);
    for (const Register_run& run : more_) f(run);
  }

  // f(index, register) for every register in fragment order.
  template <class F>
  void for_each(F&& f) const {
    int index = 0;
    for_each_run([&](const Register_run& run) {
      for (int i = 0; i < run.count; ++i) f(index++, run.at(i));
    });
  }

  // The same registers in the same order.
  bool same_as(const Register_list& other) const;
  // Some register in both.
  bool shares_with(const Register_list& other) const;
  // The address range the registers lie in.
  const char* low() const;
  const char* high() const;

 private:
  Register_run head_{nullptr, 0};
  std::vector<Register_run> more_;
};

// Registers the unit wrote (accumulators) or read (A) at a thread's waits
// since its last wgmma.fence, with the bits they had then: a later wgmma on
// them with other bits and no fence between means the kernel touched them
// where the hardware requires the fence.
class Unfenced_registers {
 public:
  void record(const Register_list& registers);
  void clear();
  bool empty() const { return runs_.empty(); }
  // The first of `registers` whose bits changed since recorded, or null.
  const char* changed(const Register_list& registers) const;

 private:
  std::vector<Register_run> runs_;
  std::vector<std::size_t> offsets_;  // of each run's bits
  std::vector<std::uint32_t> bits_;
};

}  // namespace quill_emu::gmma
