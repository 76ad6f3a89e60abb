// A thread's fragment registers as the wgmma unit tracks them
// (quill_emu/gmma_registers.h).

#include <algorithm>
#include <functional>
#include <iterator>

#include "quill_emu/gmma_registers.h"

namespace quill_emu::gmma {

// Compares lists of registers by address and detects registers whose bits differ from an earlier
// snapshot. Recording copies each run's 32-bit words into one flat array, and a later query
// compares live registers with that copy until it is cleared. The snapshot's three vectors must
// change together: run i's words start at bits_[offsets_[i]].
bool Register_list::same_as(const Register_list& other) const {
  auto same = [](const Register_run& a, const Register_run& b) {
    return a.begin == b.begin && a.count == b.count;
  };
  return same(head_, other.head_) &&
         std::equal(more_.begin(), more_.end(), other.more_.begin(), other.more_.end(), same);
}

// Compares individual register addresses, so lists split into different runs can still match; both
// are sorted because std::set_intersection requires it.
bool Register_list::shares_with(const Register_list& other) const {
  std::vector<const char*> mine, theirs, common;
  for_each([&](int, const char* reg) { mine.push_back(reg); });
  other.for_each([&](int, const char* reg) { theirs.push_back(reg); });
  std::sort(mine.begin(), mine.end(), std::less<const char*>());
  std::sort(theirs.begin(), theirs.end(), std::less<const char*>());
  std::set_intersection(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(common), std::less<const char*>());
  return !common.empty();
}

const char* Register_list::low() const {
  const char* low = head_.begin;
  for (const Register_run& run : more_) {
    // std::less gives a total order even for pointers into different arrays, where the built-in <
    // does not.
    low = std::min<const char*>(low, run.begin, std::less<const char*>());
  }
  return low;
}

const char* Register_list::high() const {
  const char* high = head_.end();
  for (const Register_run& run : more_) {
    high = std::max<const char*>(high, run.end(), std::less<const char*>());
  }
  return high;
}

void Unfenced_registers::record(const Register_list& registers) {
  registers.for_each_run([&](const Register_run& run) {
    std::size_t slot = runs_.size();
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      // A run with the same begin and count reuses its slot, so recording it again overwrites the
      // old bits.
      if (runs_[i].begin == run.begin && runs_[i].count == run.count) slot = i;
    }
    if (slot == runs_.size()) {
      runs_.push_back(run);
      // Taken before the resize, so it is the index of the new run's first word.
      offsets_.push_back(bits_.size());
      bits_.resize(bits_.size() + run.count);
    }
    std::memcpy(&bits_[offsets_[slot]], run.begin, run.count * sizeof(std::uint32_t));
  });
}

void Unfenced_registers::clear() {
  runs_.clear();
  offsets_.clear();
  bits_.clear();
}

const char* Unfenced_registers::changed(const Register_list& registers) const {
  const char* found = nullptr;
  registers.for_each([&](int, const char* reg) {
    for (std::size_t i = 0; i < runs_.size() && found == nullptr; ++i) {
      const Register_run& run = runs_[i];
      if (reg < run.begin || reg >= run.end()) continue;
      // Byte distance to word index: a register 8 bytes into a run with offset 10 is compared with
      // bits_[12].
      if (load_register(reg) != bits_[offsets_[i] + (reg - run.begin) / 4]) found = reg;
    }
  });
  return found;
}

}  // namespace quill_emu::gmma
