// Warpgroup matrix multiply-accumulate (wgmma): the issue, commit and wait
// protocol of a warpgroup, and the hazards it exposes (quill_emu/gmma.h).
//
// The k-th wgmma of every thread of a warpgroup is one instruction: the
// first thread to issue it records the form and descriptors, which the
// others must repeat; each thread adds the registers of its fragment. The
// thread's commits cut its instructions into groups, which must cut alike
// in all 128 threads. A wait needs the groups it covers committed by all
// 128; the first thread to wait on a group then computes its instructions,
// in issue order, reading shared memory and every thread's A registers at
// that moment; each thread takes its own results into its registers at its
// own wait.
//
// Kernel accesses to registers where the hardware requires a wgmma.fence
// are detected when a thread's first wgmma has no fence before it, and when
// registers the unit wrote (accumulators) or a delivered wgmma read (A) at
// a wait hold other bits at the thread's next wgmma on them with no fence
// since. Reads leave no trace, nor do writes between a fence and the wgmma:
// those go undetected. Writes to accumulators while they are pending are
// seen at the wait, which finds them no longer NaN.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "block_state.h"
#include "emulator_work.h"
#include "quill_emu/gmma.h"
#include "quill_emu/gmma_descriptor.h"
#include "quill_emu/gmma_fragment.h"
#include "quill_emu/gmma_product.h"
#include "quill_emu/gmma_registers.h"
#include "race_detector.h"
#include "thread_stack.h"

namespace quill_emu::detail {
namespace {

using gmma::Instruction;

constexpr int kThreads = 128;  // a warpgroup
constexpr int kRows = 64;      // M of every instruction
constexpr int kDepth = 16;     // K of every instruction
constexpr int kARegisters = 4;
constexpr int kMaxN = 256;
// What pending accumulators hold: a quiet NaN the kernel has no reason to
// produce, so that a register written while pending can be told.
constexpr std::uint32_t kPendingBits = 0x7fc0a5a5u;
// Registers up to a stack's size below the waiting call are in frames that
// have returned.
constexpr std::ptrdiff_t kStackBytes = kThreadStackBytes;

// Everything of one thread in one op. A thread's parts of successive ops
// sit side by side (Thread_state::parts): the threads of a warpgroup run
// one after another, each through all its instructions.
struct Thread_part {
  gmma::Register_list accumulators;
  gmma::Register_list a;
  long chained_from = -1;   // the op whose result is the thread's C, or -1
  bool superseded = false;  // a later op of the thread continues on its registers
};

constexpr long kMixedLinks = -2;

struct Op {
  Instruction instruction;
  std::uint64_t descriptor_a = 0;
  std::uint64_t descriptor_b = 0;
  bool accumulate = false;
  int values = 0;  // accumulator registers per thread
  int issuers = 0;
  int first_issuer = 0;
  long sequence = 0;
  long common_link = -1;       // every thread's chained_from when they agree, else kMixedLinks
  std::vector<float> initial;  // [thread][value], C of threads that do not chain
  std::vector<float> result;   // kRows x n, row-major
  bool computed = false;
  int delivered = 0;   // threads that have taken their results (or passed them on)
  int successors = 0;  // links from later, uncomputed ops that start from the result
  // The race detector's view: the join of the issuers' clocks, and the
  // clock of the shared-operand read that a wait acquires.
  std::vector<std::uint32_t> issue_clock;
  std::uint32_t read_clock = 0;
  bool inherits = false;  // some issuer added only its own clock entry
};

struct Group {
  long first;  // op sequence numbers [first, end)
  long end;
  int commits;
  int creator;  // the thread whose commit opened it
};

// The accumulators of a thread's ops that have not reached it yet, one per
// chain (the latest op on those registers), with their address range.
struct Live_accumulators {
  long sequence;
  const char* low;
  const char* high;
};

struct Thread_state {
  long issued = 0;
  long commits = 0;
  long group_start = 0;  // first op not in one of its committed groups
  long delivered_groups = 0;
  bool fenced = false;
  std::vector<Live_accumulators> live;
  gmma::Unfenced_registers unfenced;
  // The race detector's view of the thread's clock at its latest issue.
  long joined_sequence = -1;
  std::uint32_t joined_acquisitions = 0;
  std::vector<Thread_part> parts;  // ring over the warpgroup's live ops, by sequence number
};

struct Warpgroup {
  long first_sequence = 0;  // of ops.front()
  long ring = 0;            // size of the threads' part rings, a power of two
  std::deque<std::unique_ptr<Op>> ops;
  std::vector<Group> groups;
  long computed_groups = 0;
  std::vector<int> waiters;
  Wait_reason reason;  // of the latest wait: the threads waiting on one group share it
  int reason_pending = -1;
  long reason_group = -1;
  Thread_state threads[kThreads];
  std::vector<std::uint32_t> last_issue_clock;  // of the newest wgmma all 128 have issued
};

// One block runs at a time on an OS thread, all its device threads on that
// thread's fibers: the unit's state is the OS thread's.
struct Unit {
  std::vector<std::unique_ptr<Warpgroup>> warpgroups;
  std::vector<std::unique_ptr<Op>> spare;
  float a[kRows * kDepth];
  float b[kDepth * kMaxN];
};

thread_local Unit tls_unit;

using gmma::load_register;
using gmma::store_register;

float float_of(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::string where() {
  const Emulator_work emulator_work;
  const Block_state& block = current_block();
  const int id = current_thread().context.linear_id;
  char text[96];
  std::snprintf(text, sizeof text, "block (%u, %u, %u) thread %d (warpgroup %d)",
                block.context.block_idx.x, block.context.block_idx.y, block.context.block_idx.z, id,
                id / kThreads);
  return text;
}

const char* form_name(const Instruction& i) {
  return i.register_a ? "register-A (RS)" : "shared-A (SS)";
}

bool same_instruction(const Instruction& x, const Instruction& y) {
  return x.n == y.n && x.type == y.type && x.register_a == y.register_a && x.major_a == y.major_a &&
         x.major_b == y.major_b && x.negate_a == y.negate_a && x.negate_b == y.negate_b;
}

Warpgroup& warpgroup_of(int linear_id) {
  Block_state& block = current_block();
  const int index = linear_id / kThreads;
  if ((index + 1) * kThreads > block.context.thread_count) {
    device_fault(
        cudaErrorLaunchFailure,
        "%s: wgmma is executed by the 128 threads of a warpgroup, and the block has %d threads, "
        "so warpgroup %d is not whole",
        where().c_str(), block.context.thread_count, index);
  }
  Unit& unit = tls_unit;
  if (unit.warpgroups.size() <= static_cast<std::size_t>(index)) unit.warpgroups.resize(index + 1);
  if (!unit.warpgroups[index]) unit.warpgroups[index] = std::make_unique<Warpgroup>();
  return *unit.warpgroups[index];
}

Op& op_at(Warpgroup& wg, long sequence) { return *wg.ops[sequence - wg.first_sequence]; }

Thread_part& part_of(Warpgroup& wg, int t, long sequence) {
  return wg.threads[t].parts[sequence & (wg.ring - 1)];
}

// Makes room in the rings for one more live op.
void grow_rings(Warpgroup& wg) {
  const long live = static_cast<long>(wg.ops.size()) + 1;
  if (live <= wg.ring) return;
  const long ring = std::max(64L, 2 * wg.ring);
  for (Thread_state& ts : wg.threads) {
    std::vector<Thread_part> parts(ring);
    for (long s = wg.first_sequence; s < wg.first_sequence + live - 1; ++s) {
      parts[s & (ring - 1)] = ts.parts[s & (wg.ring - 1)];
    }
    ts.parts = std::move(parts);
  }
  wg.ring = ring;
}

Op& new_op(Warpgroup& wg, const Instruction& instruction, std::uint64_t descriptor_a,
           std::uint64_t descriptor_b, bool accumulate, int issuer) {
  Unit& unit = tls_unit;
  grow_rings(wg);
  std::unique_ptr<Op> op;
  if (unit.spare.empty()) {
    op = std::make_unique<Op>();
  } else {
    op = std::move(unit.spare.back());
    unit.spare.pop_back();
  }
  op->instruction = instruction;
  op->descriptor_a = descriptor_a;
  op->descriptor_b = descriptor_b;
  op->accumulate = accumulate;
  op->values = instruction.n / 2;
  op->issuers = 0;
  op->first_issuer = issuer;
  op->sequence = wg.first_sequence + static_cast<long>(wg.ops.size());
  op->common_link = -1;
  op->computed = false;
  op->delivered = 0;
  op->successors = 0;
  op->issue_clock.assign(wgmma_clock_size(), 0);
  op->read_clock = 0;
  op->inherits = false;
  wg.ops.push_back(std::move(op));
  return *wg.ops.back();
}

// Ties the thread's part of `op` to the pending op whose result its
// accumulators will hold, if any (returns true); otherwise takes C from the
// registers.
bool link_accumulators(Warpgroup& wg, Thread_state& ts, Op& op, long sequence, int t) {
  Thread_part& part = part_of(wg, t, sequence);
  part.chained_from = -1;
  part.superseded = false;
  const char* low = part.accumulators.low();
  const char* high = part.accumulators.high();
  for (Live_accumulators& live : ts.live) {
    if (high <= live.low || live.high <= low) continue;
    Op& earlier = op_at(wg, live.sequence);
    Thread_part& theirs = part_of(wg, t, live.sequence);
    if (earlier.values == op.values && part.accumulators.same_as(theirs.accumulators)) {
      part.chained_from = live.sequence;
      theirs.superseded = true;
      ++earlier.successors;
      live.sequence = sequence;
      return true;
    }
    if (part.accumulators.shares_with(theirs.accumulators)) {
      device_fault(
          cudaErrorLaunchFailure,
          "%s: the accumulators of its wgmma %ld share registers with those of its pending wgmma "
          "%ld but are not the same fragment of the same shape, so neither result is defined",
          where().c_str(), sequence, live.sequence);
    }
  }
  if (op.accumulate) {
    if (op.initial.size() < static_cast<std::size_t>(kThreads * op.values)) {
      op.initial.resize(kThreads * op.values);
    }
    float* initial = &op.initial[t * op.values];
    part.accumulators.for_each(
        [&](int v, const char* reg) { initial[v] = float_of(load_register(reg)); });
  }
  ts.live.push_back(Live_accumulators{sequence, low, high});
  return false;
}

// Registers that the unit delivered or read at a wait, touched since with
// no fence before this wgmma.
void check_unfenced(const Thread_state& ts, const gmma::Register_list& registers,
                    const char* kind) {
  if (const char* reg = ts.unfenced.changed(registers)) {
    device_fault(
        cudaErrorLaunchFailure,
        "%s: %s register %p was written after warpgroup_wait and is used by the next wgmma with "
        "no warpgroup_arrive (wgmma.fence) between them",
        where().c_str(), kind, static_cast<const void*>(reg));
  }
}

// Calls f(value, index) for thread t's accumulator values in fragment
// order, index being the element's place in the row-major 64 x n result:
// accumulator_element, walked by column group.
template <class F>
void for_each_accumulator(int t, int n, F&& f) {
  const gmma::Element first = gmma::accumulator_element(t, 0);
  const int top = first.row * n + first.column;  // rows of a = 0
  const int bottom = top + 8 * n;                // a = 1
  for (int j = 0; j < n / 8; ++j) {
    f(4 * j, top + 8 * j);
    f(4 * j + 1, top + 8 * j + 1);
    f(4 * j + 2, bottom + 8 * j);
    f(4 * j + 3, bottom + 8 * j + 1);
  }
}

void compute(Block_state& block, Warpgroup& wg, Op& op) {
  const Instruction& ins = op.instruction;
  const int n = ins.n;
  const int values = op.values;
  Unit& unit = tls_unit;

  // C: zero, the result of the pending op the registers belong to, or what
  // the registers held at issue.
  if (op.common_link >= 0) {
    // Every thread's registers continue the same op, whose own result then
    // reaches no thread: continue in its buffer.
    Op& earlier = op_at(wg, op.common_link);
    std::swap(op.result, earlier.result);
    earlier.successors -= kThreads;
    if (!op.accumulate) std::fill(op.result.begin(), op.result.end(), 0.0f);
  } else {
    op.result.assign(kRows * n, 0.0f);
    float* result = op.result.data();
    for (int t = 0; t < kThreads; ++t) {
      const long link = part_of(wg, t, op.sequence).chained_from;
      Op* earlier = link >= 0 ? &op_at(wg, link) : nullptr;
      if (earlier != nullptr) --earlier->successors;
      if (!op.accumulate) continue;
      if (earlier != nullptr) {
        const float* from = earlier->result.data();
        for_each_accumulator(t, n, [&](int, int index) { result[index] = from[index]; });
      } else {
        const float* initial = &op.initial[t * values];
        for_each_accumulator(t, n, [&](int v, int index) { result[index] = initial[v]; });
      }
    }
  }

  if (ins.register_a) {
    for (int t = 0; t < kThreads; ++t) {
      part_of(wg, t, op.sequence).a.for_each([&](int r, const char* reg) {
        const std::uint32_t bits = load_register(reg);
        for (int half = 0; half < 2; ++half) {
          const gmma::Element e = gmma::register_a_element(t, 2 * r + half);
          const float value =
              gmma::to_float(ins.type, static_cast<std::uint16_t>(bits >> (16 * half)));
          unit.a[e.row * kDepth + e.column] = ins.negate_a ? -value : value;
        }
      });
    }
  } else {
    gmma::read_operand(op.descriptor_a, ins.major_a, ins.type, ins.negate_a, kRows,
                       block.shared_window, static_cast<std::uint32_t>(block.static_top), unit.a,
                       kDepth, 1);
  }
  gmma::read_operand(op.descriptor_b, ins.major_b, ins.type, ins.negate_b, n, block.shared_window,
                     static_cast<std::uint32_t>(block.static_top), unit.b, 1, n);
  gmma::multiply_accumulate(n, op.result.data(), unit.a, unit.b);
  op.computed = true;
}

// The thread's results of `op` into its registers, unless a later pending
// op continues on them.
void deliver(Warpgroup& wg, Op& op, long sequence, int t, const char* caller_frame) {
  Thread_state& ts = wg.threads[t];
  const Thread_part& part = part_of(wg, t, sequence);
  if (!part.superseded) {
    char* registers[kMaxN / 2];
    part.accumulators.for_each([&](int v, char* reg) {
      if (reg < caller_frame && caller_frame - reg < kStackBytes) {
        device_fault(
            cudaErrorLaunchFailure,
            "%s: the accumulator registers of its wgmma %ld are in a stack frame that returned "
            "before warpgroup_wait: the fragment went out of scope while the wgmma was pending",
            where().c_str(), sequence);
      }
      if (load_register(reg) != kPendingBits) {
        device_fault(cudaErrorLaunchFailure,
                     "%s: accumulator register %d of its wgmma %ld was written while the wgmma was "
                     "pending (between issue and warpgroup_wait)",
                     where().c_str(), v, sequence);
      }
      registers[v] = reg;
    });
    const float* result = op.result.data();
    for_each_accumulator(t, op.instruction.n, [&](int v, int index) {
      store_register(registers[v], bits_of(result[index]));
    });
    ts.unfenced.record(part.accumulators);
    auto live = std::find_if(ts.live.begin(), ts.live.end(),
                             [&](const Live_accumulators& l) { return l.sequence == sequence; });
    if (live != ts.live.end()) ts.live.erase(live);
  }
  ts.unfenced.record(part.a);
  ++op.delivered;
}

// Once all 128 threads have issued `op`, the unit may read its shared
// operands at any moment up to the wait: the detector takes the read then.
std::uint32_t read_shared_operands(int warpgroup, Warpgroup& wg, Op& op) {
  std::uint32_t chunks[2 * kRows + 2 * kMaxN];
  int count = 0;
  const Instruction& ins = op.instruction;
  if (!ins.register_a) count += gmma::operand_chunks(op.descriptor_a, ins.major_a, kRows, chunks);
  count += gmma::operand_chunks(op.descriptor_b, ins.major_b, ins.n, chunks + count);
  // Wgmmas complete their issue in order: the previous one's clock is final.
  const std::uint32_t clock = wgmma_read(
      warpgroup, op.issue_clock, op.inherits ? &wg.last_issue_clock : nullptr, chunks, count);
  wg.last_issue_clock = op.issue_clock;
  return clock;
}

void release_finished(Warpgroup& wg) {
  Unit& unit = tls_unit;
  while (!wg.ops.empty()) {
    const Op& front = *wg.ops.front();
    if (!front.computed || front.delivered < kThreads || front.successors > 0) break;
    unit.spare.push_back(std::move(wg.ops.front()));
    wg.ops.pop_front();
    ++wg.first_sequence;
  }
}

// A group that a thread which has exited never committed can never complete.
void check_partners(const Block_state& block, int warpgroup, const Warpgroup& wg, long group,
                    int pending) {
  const int first_warp = warpgroup * kThreads / kWarpSize;
  unsigned int live = ~0u;
  for (int w = first_warp; w < first_warp + kThreads / kWarpSize; ++w) live &= block.live_lanes[w];
  if (live == ~0u) return;
  for (int u = 0; u < kThreads; ++u) {
    const int id = warpgroup * kThreads + u;
    if (wg.threads[u].commits <= group && block.threads[id].status == Thread_status::exited) {
      device_fault(
          cudaErrorLaunchFailure,
          "%s: wgmma wait_group %d for commit group %ld, which thread %d of its warpgroup exited "
          "without committing: every wgmma needs all 128 threads of the warpgroup",
          where().c_str(), pending, group, id);
    }
  }
}

// The 127 threads that wait for the last one to commit share one text.
const Wait_reason& wait_reason(Warpgroup& wg, int warpgroup, int pending, long group) {
  if (wg.reason_pending != pending || wg.reason_group != group) {
    wg.reason = Wait_reason{};
    wg.reason.kind = Wait_reason::other;
    std::snprintf(wg.reason.detail, sizeof wg.reason.detail,
                  "warpgroup %d wgmma wait_group %d, for commit group %ld", warpgroup, pending,
                  group);
    wg.reason_pending = pending;
    wg.reason_group = group;
  }
  return wg.reason;
}

void reset(Warpgroup& wg) {
  Unit& unit = tls_unit;
  for (auto& op : wg.ops) unit.spare.push_back(std::move(op));
  wg.ops.clear();
  wg.first_sequence = 0;
  wg.groups.clear();
  wg.computed_groups = 0;
  wg.waiters.clear();
  wg.reason_pending = -1;
  wg.reason_group = -1;
  wg.last_issue_clock.clear();
  for (Thread_state& ts : wg.threads) {
    ts.issued = ts.commits = ts.group_start = ts.delivered_groups = 0;
    ts.fenced = false;
    ts.joined_sequence = -1;
    ts.joined_acquisitions = 0;
    ts.live.clear();
    ts.unfenced.clear();
  }
}

}  // namespace

void start_warpgroup_mma_unit(Block_state&) {
  for (auto& wg : tls_unit.warpgroups) {
    if (wg) reset(*wg);
  }
}

void finish_warpgroup_mma_unit(Block_state& block) {
  Unit& unit = tls_unit;
  for (std::size_t w = 0; w < unit.warpgroups.size(); ++w) {
    if (!unit.warpgroups[w]) continue;
    Warpgroup& wg = *unit.warpgroups[w];
    for (std::size_t i = 0; i < wg.ops.size(); ++i) {
      const Op& op = *wg.ops[i];
      if (op.issuers == kThreads) continue;
      const dim3 b = block.context.block_idx;
      device_fault(
          cudaErrorLaunchFailure,
          "block (%u, %u, %u) warpgroup %zu: wgmma %ld was issued by only %d of the warpgroup's "
          "128 threads (first by thread %d) when the block ended",
          b.x, b.y, b.z, w, wg.first_sequence + static_cast<long>(i), op.issuers,
          static_cast<int>(w) * kThreads + op.first_issuer);
    }
    reset(wg);
  }
}

}  // namespace quill_emu::detail

namespace quill_emu::gmma {

using namespace detail;

void issue(const Instruction& instruction, std::uint64_t descriptor_a,
           Registers<const std::uint32_t> a, std::uint64_t descriptor_b,
           Registers<float> accumulators, bool accumulate) {
  const int id = current_thread().context.linear_id;
  const int t = id % kThreads;
  Warpgroup& wg = warpgroup_of(id);
  Thread_state& ts = wg.threads[t];
  if (!ts.fenced) {
    device_fault(
        cudaErrorLaunchFailure,
        "%s: wgmma with no warpgroup_arrive (wgmma.fence) before it: the hardware requires one "
        "before the first wgmma",
        where().c_str());
  }
  if (a.count != (instruction.register_a ? kARegisters : 0) ||
      accumulators.count != instruction.n / 2 || instruction.n % 8 != 0 || instruction.n < 8 ||
      instruction.n > kMaxN) {
    device_fault(cudaErrorLaunchFailure, "%s: malformed wgmma instruction (n = %d, %s)",
                 where().c_str(), instruction.n, form_name(instruction));
  }
  const long sequence = ts.issued++;
  const bool first = sequence == wg.first_sequence + static_cast<long>(wg.ops.size());
  Op& op = first ? new_op(wg, instruction, descriptor_a, descriptor_b, accumulate, t)
                 : op_at(wg, sequence);
  if (!same_instruction(op.instruction, instruction) || op.accumulate != accumulate ||
      op.descriptor_b != descriptor_b ||
      (!instruction.register_a && op.descriptor_a != descriptor_a)) {
    const int other = id / kThreads * kThreads + op.first_issuer;
    device_fault(
        cudaErrorLaunchFailure,
        "%s: its wgmma %ld differs from thread %d's (%s m64n%dk16, descriptors A 0x%016llx B "
        "0x%016llx, scale-d %d; thread %d: %s m64n%dk16, A 0x%016llx B 0x%016llx, scale-d %d): "
        "the threads of a warpgroup execute one instruction together",
        where().c_str(), sequence, other, form_name(instruction), instruction.n,
        static_cast<unsigned long long>(descriptor_a),
        static_cast<unsigned long long>(descriptor_b), accumulate ? 1 : 0, other,
        form_name(op.instruction), op.instruction.n,
        static_cast<unsigned long long>(op.descriptor_a),
        static_cast<unsigned long long>(op.descriptor_b), op.accumulate ? 1 : 0);
  }
  Thread_part& part = part_of(wg, t, sequence);
  part.accumulators = gmma::Register_list(accumulators);
  part.a = gmma::Register_list(a);
  if (!ts.unfenced.empty()) {
    check_unfenced(ts, part.accumulators, "accumulator");
    check_unfenced(ts, part.a, "A");
  }
  // Registers that continue a pending op already read as pending.
  if (!link_accumulators(wg, ts, op, sequence, t)) {
    part.accumulators.for_each([](int, char* reg) { store_register(reg, kPendingBits); });
  }
  if (op.issuers == 0) {
    op.common_link = part.chained_from;
  } else if (op.common_link != part.chained_from) {
    op.common_link = kMixedLinks;
  }
  ++op.issuers;
  // Between two wgmmas of a batch a thread's clock moves only in its own
  // entry: the join of the previous wgmma's issuers covers the rest.
  const std::uint32_t acquisitions = clock_acquisitions(id);
  const bool own_entry_only =
      sequence > 0 && ts.joined_sequence == sequence - 1 && ts.joined_acquisitions == acquisitions;
  wgmma_join_issuer(op.issue_clock, id, own_entry_only);
  op.inherits = op.inherits || own_entry_only;
  ts.joined_sequence = sequence;
  ts.joined_acquisitions = acquisitions;
  if (op.issuers == kThreads) op.read_clock = read_shared_operands(id / kThreads, wg, op);
}

void fence() {
  const int id = current_thread().context.linear_id;
  Thread_state& ts = warpgroup_of(id).threads[id % kThreads];
  ts.fenced = true;
  ts.unfenced.clear();
}

void commit_group() {
  Block_state& block = current_block();
  const int id = current_thread().context.linear_id;
  Warpgroup& wg = warpgroup_of(id);
  Thread_state& ts = wg.threads[id % kThreads];
  const long index = ts.commits++;
  const long first = ts.group_start;
  const long end = ts.issued;
  ts.group_start = end;
  if (index == static_cast<long>(wg.groups.size())) {
    wg.groups.push_back(Group{first, end, 0, id});
  }
  Group& group = wg.groups[index];
  if (group.first != first || group.end != end) {
    device_fault(
        cudaErrorLaunchFailure,
        "%s: its commit group %ld holds wgmma %ld..%ld, thread %d's holds wgmma %ld..%ld: the "
        "threads of a warpgroup commit together",
        where().c_str(), index, first, end - 1, group.creator, group.first, group.end - 1);
  }
  if (++group.commits == kThreads) {
    for (int waiter : wg.waiters) make_runnable(block, waiter);
    wg.waiters.clear();
  }
}

void wait_group(int pending) {
  // Registers of the calling kernel frame lie above this frame.
  const char* caller_frame =
      static_cast<const char*>(__builtin_frame_address(0)) + 2 * sizeof(void*);
  Block_state& block = current_block();
  const int id = current_thread().context.linear_id;
  const int t = id % kThreads;
  Warpgroup& wg = warpgroup_of(id);
  Thread_state& ts = wg.threads[t];
  const long needed = ts.commits - pending;
  if (needed <= ts.delivered_groups) return;
  for (;;) {
    long missing = -1;
    for (long g = wg.computed_groups; g < needed && missing < 0; ++g) {
      if (wg.groups[g].commits < kThreads) missing = g;
    }
    if (missing < 0) break;
    check_partners(block, id / kThreads, wg, missing, pending);
    wg.waiters.push_back(id);
    wait_current(wait_reason(wg, id / kThreads, pending, missing));
  }
  for (; wg.computed_groups < needed; ++wg.computed_groups) {
    const Group& group = wg.groups[wg.computed_groups];
    for (long s = group.first; s < group.end; ++s) compute(block, wg, op_at(wg, s));
  }
  const long first = wg.groups[ts.delivered_groups].first;
  const long end = wg.groups[needed - 1].end;
  for (long s = first; s < end; ++s) deliver(wg, op_at(wg, s), s, t, caller_frame);
  // The unit's reads of shared memory are complete for the waiting thread.
  if (end > first) wgmma_acquire(id, id / kThreads, op_at(wg, end - 1).read_clock);
  ts.delivered_groups = needed;
  release_finished(wg);
}

}  // namespace quill_emu::gmma
