// The shared-memory race detector (race_detector.h).
//
// Clocks: agent a's vector clock is clocks[a * width + b], b over the
// block's threads and then its warpgroups' wgmma units. A release ticks the
// releasing agent's own entry. Clocks run on from block to block on the same
// OS thread: a block starts every entry at `base`, above any epoch the
// shadow holds from earlier blocks, so that those count as ordered before
// everything (and pending copies of an ended block as gone) without
// clearing the shadow.
//
// Granules are 2 bytes: every element type the kernels keep in shared memory
// is 16 bits or wider, and the shadow of a 16-byte copy is then 8 entries.
// Single bytes of one granule written by two threads are taken as one
// location (no kernel here stores single bytes to shared memory).

#include "race_detector.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "block_state.h"
#include "emulator_work.h"
#include "quill_emu/device_properties.h"
#include "quill_emu/race_checks.h"

namespace quill_emu::detail {
namespace {

constexpr std::uint32_t kGranuleBytes = 2;
constexpr std::size_t kGranules = kMaxSharedBytesPerBlock / kGranuleBytes;
constexpr int kWarpgroupThreads = 128;
constexpr int kBulkCopyAgents = 8;
// Before the clocks could wrap, the shadow is cleared and they restart.
constexpr std::uint32_t kClockLimit = 0xF0000000u;

struct Epoch {
  std::uint32_t clock = 0;
  std::uint16_t agent = 0;
  Access_kind kind = Access_kind::none;
};

struct Granule {
  Epoch write;
  Epoch read;
};
static_assert(sizeof(Granule) == 16, "four granules to a cache line");

// A granule read by several agents not ordered with one another keeps their
// clocks in `read_sets`: its read epoch then names the set (1 + index).
bool shared_reads(const Granule& g) { return g.read.kind == Access_kind::shared_reads; }

std::size_t read_set_of(const Granule& g) { return g.read.clock - 1; }

// The code addresses of the latest recorded write and read of each 16-byte
// chunk, apart from the granules so that the checks touch less memory, with
// the agent that made them: a report names a site only when its agent is the
// access's (wgmma reads have none).
constexpr std::uint32_t kGranulesPerSite = 16 / kGranuleBytes;

struct Sites {
  const void* write = nullptr;
  const void* read = nullptr;
  std::uint16_t write_agent = 0;
  std::uint16_t read_agent = 0;
};

std::atomic<bool> checks_enabled{true};

}  // namespace

struct Race_detector {
  bool enabled = false;  // for the running block
  std::unique_ptr<Granule[]> shadow;
  std::unique_ptr<Sites[]> sites;
  const Block_state* block = nullptr;
  int threads = 0;
  int width = 0;  // threads + wgmma units
  std::uint32_t base = 0;
  std::uint32_t top = 0;  // the highest clock handed out
  std::vector<std::uint32_t> clocks;
  std::vector<std::uint32_t> barriers;   // per barrier, the join of its phase's releases
  std::vector<std::uint32_t> read_sets;  // `width` clocks each
  std::vector<std::uint32_t> shared_granules;
  std::vector<std::vector<std::uint32_t>> fences;  // per thread, own clock at each proxy fence
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint32_t> acquisitions;  // per agent
  int units = 0;                            // wgmma units, after the threads
  // Per transaction barrier slot: what this phase's arrivals released, and
  // what the last completed phase had released.
  std::vector<std::vector<std::uint32_t>> phase_releases;
  std::vector<std::vector<std::uint32_t>> completed_releases;

  std::uint32_t* clock(int agent) { return &clocks[static_cast<std::size_t>(agent) * width]; }

  void tick(int agent) {
    const std::uint32_t c = ++clock(agent)[agent];
    if (c > top) top = c;
  }

  bool ordered(const Epoch& e, int agent) {
    return e.clock <= base || e.agent == agent || e.clock <= clock(agent)[e.agent];
  }
};

namespace {

using Detector = Race_detector;

thread_local Detector tls_detector;

void record_read_site(Detector& d, std::uint32_t granule, int agent, const void* site) {
  if (site == nullptr) return;
  Sites& s = d.sites[granule / kGranulesPerSite];
  s.read = site;
  s.read_agent = static_cast<std::uint16_t>(agent);
}

void record_write_site(Detector& d, std::uint32_t granule, int agent, const void* site) {
  Sites& s = d.sites[granule / kGranulesPerSite];
  s.write = site;
  s.write_agent = static_cast<std::uint16_t>(agent);
}

const void* write_site(const Detector& d, std::uint32_t granule, const Epoch& e) {
  const Sites& s = d.sites[granule / kGranulesPerSite];
  return s.write_agent == e.agent ? s.write : nullptr;
}

const void* read_site(const Detector& d, std::uint32_t granule, const Epoch& e) {
  const Sites& s = d.sites[granule / kGranulesPerSite];
  return s.read_agent == e.agent ? s.read : nullptr;
}

void join_into(std::uint32_t* into, const std::uint32_t* from, int width) {
  for (int i = 0; i < width; ++i) into[i] = std::max(into[i], from[i]);
}

std::string site_name(const void* site) {
  const Emulator_work emulator_work;
  if (site == nullptr) return "";
  Dl_info info;
  char text[256];
  if (dladdr(site, &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(text, sizeof text, " at pc %p", site);
    return text;
  }
  const char* file = std::strrchr(info.dli_fname, '/');
  file = file == nullptr ? info.dli_fname : file + 1;
  const auto offset =
      reinterpret_cast<std::uintptr_t>(site) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  std::snprintf(text, sizeof text, " at %s+0x%zx", file, static_cast<std::size_t>(offset));
  return text;
}

std::string agent_name(const Detector& d, int agent) {
  const Emulator_work emulator_work;
  char text[96];
  if (agent < d.threads) {
    std::snprintf(text, sizeof text, "thread %d (warp %d, lane %d)", agent, agent / kWarpSize,
                  agent % kWarpSize);
  } else if (agent >= d.threads + d.units) {
    std::snprintf(text, sizeof text, "bulk copy agent %d", agent - d.threads - d.units);
  } else {
    const int g = agent - d.threads;
    std::snprintf(text, sizeof text, "the wgmma of warpgroup %d (threads %d-%d)", g,
                  g * kWarpgroupThreads, g * kWarpgroupThreads + kWarpgroupThreads - 1);
  }
  return text;
}

const char* kind_name(Access_kind kind) {
  switch (kind) {
    case Access_kind::load:
      return "generic load";
    case Access_kind::store:
      return "generic store";
    case Access_kind::cp_async_pending:
      return "cp.async write, issued and not yet waited for";
    case Access_kind::cp_async_landing:
      return "cp.async write, landed at the issuing thread's wait";
    case Access_kind::wgmma_read:
      return "wgmma shared-operand read, at any time from issue to wait";
    case Access_kind::stmatrix_store:
      return "stmatrix store";
    case Access_kind::bulk_copy_pending:
      return "bulk copy write, issued and not landed (its barrier's phase has not completed)";
    case Access_kind::bulk_copy_landed:
      return "bulk copy write, landed";
    case Access_kind::mbarrier_init:
      return "transaction barrier initialisation or invalidation";
    case Access_kind::mbarrier_use:
      return "transaction barrier operation";
    case Access_kind::shared_reads:
    case Access_kind::none:
      break;
  }
  return "access";
}

std::string side(const Detector& d, int agent, Access_kind kind, const void* site) {
  const Emulator_work emulator_work;
  return agent_name(d, agent) + ": " + kind_name(kind) + site_name(site);
}

[[noreturn]] void report_race(Detector& d, std::uint32_t offset, int agent, Access_kind kind,
                              const void* site, const Epoch& other, const void* other_site) {
  const dim3 b = d.block->context.block_idx;
  const std::string now = side(d, agent, kind, site);
  const std::string before = side(d, other.agent, other.kind,
                                  other.kind == Access_kind::wgmma_read ? nullptr : other_site);
  device_fault(
      cudaErrorLaunchFailure,
      "race on shared memory in block (%u, %u, %u) at offset 0x%x of the shared window:\n"
      "  %s\n  %s\nno barrier, __syncwarp or wait orders these accesses, and one of them writes",
      b.x, b.y, b.z, offset, now.c_str(), before.c_str());
}

void reset_shadow(Detector& d) {
  if (!d.shadow) {
    d.shadow = std::make_unique<Granule[]>(kGranules);
    d.sites = std::make_unique<Sites[]>(kGranules / kGranulesPerSite);
  }
  std::fill(d.shadow.get(), d.shadow.get() + kGranules, Granule{});
  d.top = 0;
}

// A copy's write that has not landed: any other access of its bytes races
// with it, whatever orders the two.
bool pending(const Epoch& write) {
  return write.kind == Access_kind::cp_async_pending ||
         write.kind == Access_kind::bulk_copy_pending;
}

// The readers of a granule after a read by `agent` that is concurrent with
// the recorded one.
void share_read(Detector& d, Granule& g, std::uint32_t granule, int agent, const void* site) {
  if (!shared_reads(g)) {
    const std::size_t index = d.read_sets.size() / d.width;
    d.read_sets.resize(d.read_sets.size() + d.width, 0);
    d.read_sets[index * d.width + g.read.agent] = g.read.clock;
    g.read = Epoch{static_cast<std::uint32_t>(index + 1), 0, Access_kind::shared_reads};
    d.shared_granules.push_back(granule);
  }
  d.read_sets[read_set_of(g) * d.width + agent] = d.clock(agent)[agent];
  record_read_site(d, granule, agent, site);
}

inline void read_granule(Detector& d, std::uint32_t granule, int agent, Access_kind kind,
                         const void* site) {
  Granule& g = d.shadow[granule];
  const std::uint32_t offset = granule * kGranuleBytes;
  if (g.write.clock > d.base) {
    if (pending(g.write) || !d.ordered(g.write, agent)) {
      report_race(d, offset, agent, kind, site, g.write, write_site(d, granule, g.write));
    }
  }
  const std::uint32_t now = d.clock(agent)[agent];
  if (shared_reads(g) || !d.ordered(g.read, agent)) {
    share_read(d, g, granule, agent, site);
    return;
  }
  g.read = Epoch{now, static_cast<std::uint16_t>(agent), kind};
  record_read_site(d, granule, agent, site);
}

inline void write_granule(Detector& d, std::uint32_t granule, int agent, Access_kind kind,
                          const void* site) {
  Granule& g = d.shadow[granule];
  const std::uint32_t offset = granule * kGranuleBytes;
  if (g.write.clock > d.base) {
    const bool landing_own = kind == Access_kind::cp_async_landing && g.write.agent == agent;
    if (!landing_own && (pending(g.write) || !d.ordered(g.write, agent))) {
      report_race(d, offset, agent, kind, site, g.write, write_site(d, granule, g.write));
    }
  }
  if (shared_reads(g)) {
    const std::uint32_t* readers = &d.read_sets[read_set_of(g) * d.width];
    const std::uint32_t* mine = d.clock(agent);
    for (int u = 0; u < d.width; ++u) {
      if (u != agent && readers[u] > d.base && readers[u] > mine[u]) {
        const Epoch reader{readers[u], static_cast<std::uint16_t>(u),
                           u < d.threads ? Access_kind::load : Access_kind::wgmma_read};
        report_race(d, offset, agent, kind, site, reader, nullptr);
      }
    }
  } else if (g.read.clock > d.base && !d.ordered(g.read, agent)) {
    report_race(d, offset, agent, kind, site, g.read, read_site(d, granule, g.read));
  }
  g.write = Epoch{d.clock(agent)[agent], static_cast<std::uint16_t>(agent), kind};
  record_write_site(d, granule, agent, site);
  g.read = Epoch{};
}

std::uint32_t first_granule(std::uint32_t offset) { return offset / kGranuleBytes; }

std::uint32_t end_granule(std::uint32_t offset, std::size_t bytes) {
  return static_cast<std::uint32_t>((offset + bytes + kGranuleBytes - 1) / kGranuleBytes);
}

bool same_state(const Granule& a, const Granule& b) {
  return a.write.clock == b.write.clock && a.write.agent == b.write.agent &&
         a.write.kind == b.write.kind && a.read.clock == b.read.clock &&
         a.read.agent == b.read.agent && a.read.kind == b.read.kind;
}

// The granules [first, end) of one access. Those of a 16-byte copy or store
// mostly share one history: the first is checked and updated, and the others
// take its new state, as checking each would give the same.
template <bool write>
void access_span(Detector& d, std::uint32_t first, std::uint32_t end, int agent, Access_kind kind,
                 const void* site) {
  std::uint32_t g = first;
  Granule& lead = d.shadow[first];
  bool uniform = !shared_reads(lead);
  for (std::uint32_t h = first + 1; uniform && h < end; ++h)
    uniform = same_state(lead, d.shadow[h]);
  if (uniform) {
    if constexpr (write) {
      write_granule(d, first, agent, kind, site);
    } else {
      read_granule(d, first, agent, kind, site);
    }
    if (!shared_reads(lead)) {
      Granule* shadow = d.shadow.get();
      for (std::uint32_t h = first + 1; h < end; ++h) shadow[h] = lead;
      return;
    }
    g = first + 1;
  }
  for (; g < end; ++g) {
    if constexpr (write) {
      write_granule(d, g, agent, kind, site);
    } else {
      read_granule(d, g, agent, kind, site);
    }
  }
}

// Whether a generic-proxy write (agent `writer`, clock `written`) is fenced
// for the async-proxy reads of wgmma unit `reader`: a fence of the writer's
// after the write whose release the reader has acquired.
// `access` says what the async proxy does with the bytes and `consumer` who
// it is, for the report.
struct Async_access {
  const char* access;
  const char* consumer;
};
constexpr Async_access kWgmmaRead{"wgmma shared-operand read", "the wgmma"};
constexpr Async_access kBulkCopyWrite{"bulk copy write over them", "the copy"};
constexpr Async_access kBulkCopyBarrier{"bulk copy completing on the barrier they initialise",
                                        "the copy"};

[[noreturn]] void report_unfenced(Detector& d, std::uint32_t offset, int reader, const Granule& g,
                                  bool fenced_late, const Async_access& what) {
  const dim3 b = d.block->context.block_idx;
  const std::string write =
      side(d, g.write.agent, g.write.kind, write_site(d, offset / kGranuleBytes, g.write));
  const std::string read = agent_name(d, reader);
  device_fault(cudaErrorLaunchFailure,
               "missing proxy fence in block (%u, %u, %u) at offset 0x%x of the shared window:\n"
               "  %s (generic proxy)\n  %s: %s (async proxy)\n"
               "the writer executes no fence.proxy.async between the write and the barrier that "
               "publishes it to %s%s",
               b.x, b.y, b.z, offset, write.c_str(), read.c_str(), what.access, what.consumer,
               fenced_late ? " (its fence comes after that barrier)" : "");
}

void check_fenced(Detector& d, std::uint32_t granule, int reader,
                  const Async_access& what = kWgmmaRead) {
  const Granule& g = d.shadow[granule];
  if (g.write.clock <= d.base || g.write.agent >= d.threads) return;
  const std::vector<std::uint32_t>& fences = d.fences[g.write.agent];
  const auto fence = std::lower_bound(fences.begin(), fences.end(), g.write.clock);
  if (fence == fences.end()) report_unfenced(d, granule * kGranuleBytes, reader, g, false, what);
  if (d.clock(reader)[g.write.agent] <= *fence) {
    report_unfenced(d, granule * kGranuleBytes, reader, g, true, what);
  }
}

}  // namespace

void start_race_detector(const Block_state& block) {
  Detector& d = tls_detector;
  // A block that ended in a fault may have left its readers' sets behind.
  finish_race_detector();
  d.block = &block;
  d.enabled = checks_enabled.load();
  d.threads = block.context.thread_count;
  d.units = (d.threads + kWarpgroupThreads - 1) / kWarpgroupThreads;
  d.width = d.threads + d.units + kBulkCopyAgents;
  if (!d.shadow || d.top >= kClockLimit) reset_shadow(d);
  d.base = d.top + 1;
  d.clocks.assign(static_cast<std::size_t>(d.width) * d.width, d.base);
  for (int a = 0; a < d.width; ++a) d.clock(a)[a] = d.base + 1;
  d.top = d.base + 1;
  d.barriers.assign(static_cast<std::size_t>(kNamedBarrierCount) * d.width, 0);
  d.read_sets.clear();
  d.acquisitions.assign(d.width, 0);
  d.fences.resize(d.threads);
  for (auto& f : d.fences) f.clear();
  d.phase_releases.clear();
  d.completed_releases.clear();
}

void finish_race_detector() {
  Detector& d = tls_detector;
  for (std::uint32_t granule : d.shared_granules) {
    if (shared_reads(d.shadow[granule])) d.shadow[granule].read = Epoch{};
  }
  d.shared_granules.clear();
  d.read_sets.clear();
  d.block = nullptr;
}

Race_detector& this_worker_race_detector() { return tls_detector; }

void shared_load(int thread, std::uint32_t offset, std::size_t bytes, const void* site) {
  shared_load(tls_detector, thread, offset, bytes, site);
}

void shared_store(int thread, std::uint32_t offset, std::size_t bytes, Access_kind kind,
                  const void* site) {
  shared_store(tls_detector, thread, offset, bytes, kind, site);
}

void shared_load(Race_detector& d, int thread, std::uint32_t offset, std::size_t bytes,
                 const void* site) {
  if (!d.enabled) return;
  access_span<false>(d, first_granule(offset), end_granule(offset, bytes), thread,
                     Access_kind::load, site);
}

void shared_store(Race_detector& d, int thread, std::uint32_t offset, std::size_t bytes,
                  Access_kind kind, const void* site) {
  if (!d.enabled) return;
  access_span<true>(d, first_granule(offset), end_granule(offset, bytes), thread, kind, site);
}

void barrier_release(int id, int thread) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  join_into(&d.barriers[static_cast<std::size_t>(id) * d.width], d.clock(thread), d.width);
  d.tick(thread);
}

void barrier_acquire(int id, int thread) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  join_into(d.clock(thread), &d.barriers[static_cast<std::size_t>(id) * d.width], d.width);
  ++d.acquisitions[thread];
}

void barrier_phase_end(int id) {
  Detector& d = tls_detector;
  std::fill_n(&d.barriers[static_cast<std::size_t>(id) * d.width], d.width, 0u);
}

void warp_synchronise(int warp, unsigned int lanes) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  d.scratch.assign(d.width, 0);
  for (unsigned int rest = lanes; rest != 0; rest &= rest - 1) {
    join_into(d.scratch.data(), d.clock(warp * kWarpSize + __builtin_ctz(rest)), d.width);
  }
  for (unsigned int rest = lanes; rest != 0; rest &= rest - 1) {
    const int thread = warp * kWarpSize + __builtin_ctz(rest);
    std::copy(d.scratch.begin(), d.scratch.end(), d.clock(thread));
    ++d.acquisitions[thread];
    d.clock(thread)[thread] = d.scratch[thread];
    d.tick(thread);
  }
}

void proxy_fence(int thread) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  d.fences[thread].push_back(d.clock(thread)[thread]);
  d.tick(thread);
}

void cp_async_issue(int thread, std::uint32_t offset, const void* site) {
  shared_store(thread, offset, 16, Access_kind::cp_async_pending, site);
}

void cp_async_land(int thread, std::uint32_t offset) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  for (std::uint32_t g = first_granule(offset), e = end_granule(offset, 16); g < e; ++g) {
    Granule& granule = d.shadow[g];
    // Only bytes still pending from this thread: anything else touched them
    // in between and has been reported.
    if (granule.write.kind != Access_kind::cp_async_pending || granule.write.agent != thread) {
      continue;
    }
    granule.write.clock = d.clock(thread)[thread];
    granule.write.kind = Access_kind::cp_async_landing;
  }
}

std::size_t wgmma_clock_size() { return static_cast<std::size_t>(tls_detector.width); }

std::uint32_t clock_acquisitions(int thread) {
  const Detector& d = tls_detector;
  return d.enabled ? d.acquisitions[thread] : 0;
}

void wgmma_join_issuer(std::vector<std::uint32_t>& issue_clock, int thread, bool own_entry_only) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  issue_clock.resize(d.width, 0);
  if (own_entry_only) {
    issue_clock[thread] = std::max(issue_clock[thread], d.clock(thread)[thread]);
  } else {
    join_into(issue_clock.data(), d.clock(thread), d.width);
  }
  // The thread's accesses after the issue are not ordered before the read.
  d.tick(thread);
}

std::uint32_t wgmma_read(int warpgroup, std::vector<std::uint32_t>& issue_clock,
                         const std::vector<std::uint32_t>* previous, const std::uint32_t* chunks,
                         int count) {
  Detector& d = tls_detector;
  if (!d.enabled) return 0;
  if (previous != nullptr && previous->size() == issue_clock.size()) {
    join_into(issue_clock.data(), previous->data(), d.width);
  }
  const int agent = d.threads + warpgroup;
  std::uint32_t* mine = d.clock(agent);
  const std::uint32_t read_clock = mine[agent] + 1;
  std::copy(issue_clock.begin(), issue_clock.end(), mine);
  mine[agent] = read_clock;
  d.top = std::max(d.top, read_clock);
  // A chunk's bytes mostly come from one write (a copy's landing, a 16-byte
  // store): its fence is looked up once.
  Epoch fenced{};
  for (int c = 0; c < count; ++c) {
    const std::uint32_t first = first_granule(chunks[c]);
    const std::uint32_t end = end_granule(chunks[c], 16);
    access_span<false>(d, first, end, agent, Access_kind::wgmma_read, nullptr);
    for (std::uint32_t g = first; g < end; ++g) {
      const Epoch& w = d.shadow[g].write;
      if (w.clock == fenced.clock && w.agent == fenced.agent) continue;
      check_fenced(d, g, agent);
      fenced = w;
    }
  }
  return read_clock;
}

void wgmma_acquire(int thread, int warpgroup, std::uint32_t read_clock) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  std::uint32_t& entry = d.clock(thread)[d.threads + warpgroup];
  entry = std::max(entry, read_clock);
  ++d.acquisitions[thread];
}

void transaction_barrier_reset(int slot) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  const auto count = static_cast<std::size_t>(slot) + 1;
  if (d.phase_releases.size() < count) {
    d.phase_releases.resize(count);
    d.completed_releases.resize(count);
  }
  d.phase_releases[slot].assign(d.width, 0);
  d.completed_releases[slot].assign(d.width, 0);
}

void transaction_barrier_release(int slot, int agent) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  join_into(d.phase_releases[slot].data(), d.clock(agent), d.width);
  d.tick(agent);
}

void transaction_barrier_phase_end(int slot) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  std::swap(d.completed_releases[slot], d.phase_releases[slot]);
  std::fill(d.phase_releases[slot].begin(), d.phase_releases[slot].end(), 0u);
}

void transaction_barrier_acquire(int slot, int thread) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  join_into(d.clock(thread), d.completed_releases[slot].data(), d.width);
  ++d.acquisitions[thread];
}

void transaction_barrier_access(int thread, std::uint32_t offset, bool write, const void* site) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  if (write) {
    access_span<true>(d, first_granule(offset), end_granule(offset, 8), thread,
                      Access_kind::mbarrier_init, site);
  } else {
    access_span<false>(d, first_granule(offset), end_granule(offset, 8), thread,
                       Access_kind::mbarrier_use, site);
  }
}

int bulk_copy_agent(int slot) {
  const Detector& d = tls_detector;
  return d.threads + d.units + slot % kBulkCopyAgents;
}

void bulk_copy_issue(int issuer, int agent, std::uint32_t barrier_offset) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  join_into(d.clock(agent), d.clock(issuer), d.width);
  d.tick(agent);
  ++d.acquisitions[agent];
  // The issuer's later accesses are not ordered before the copy's writes.
  d.tick(issuer);
  for (std::uint32_t g = first_granule(barrier_offset), e = end_granule(barrier_offset, 8); g < e;
       ++g) {
    check_fenced(d, g, agent, kBulkCopyBarrier);
  }
}

void bulk_copy_write(int agent, std::uint32_t offset, std::uint32_t bytes, const void* site) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  const std::uint32_t first = first_granule(offset);
  const std::uint32_t end = end_granule(offset, bytes);
  // Generic writes the copy overwrites must have been fenced for the async
  // proxy: the copy's bytes may otherwise land beneath them.
  Epoch fenced{};
  for (std::uint32_t g = first; g < end; ++g) {
    const Epoch& w = d.shadow[g].write;
    if (w.clock == fenced.clock && w.agent == fenced.agent) continue;
    check_fenced(d, g, agent, kBulkCopyWrite);
    fenced = w;
  }
  access_span<true>(d, first, end, agent, Access_kind::bulk_copy_pending, site);
}

void bulk_copy_land(int agent, std::uint32_t offset, std::uint32_t bytes) {
  Detector& d = tls_detector;
  if (!d.enabled) return;
  const std::uint32_t clock = d.clock(agent)[agent];
  for (std::uint32_t g = first_granule(offset), e = end_granule(offset, bytes); g < e; ++g) {
    Granule& granule = d.shadow[g];
    if (granule.write.kind != Access_kind::bulk_copy_pending || granule.write.agent != agent) {
      continue;
    }
    granule.write.clock = clock;
    granule.write.kind = Access_kind::bulk_copy_landed;
  }
}

}  // namespace quill_emu::detail

namespace quill_emu {

void set_race_checks(bool enabled) { detail::checks_enabled.store(enabled); }
bool race_checks() { return detail::checks_enabled.load(); }

void fence_proxy_async() { detail::proxy_fence(detail::current_thread().context.linear_id); }

}  // namespace quill_emu
