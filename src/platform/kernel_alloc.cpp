// kernel_alloc.cpp - tagged allocation, the object tracker and the live counters.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel_internal.h"

namespace qz {
namespace kernel {
namespace {

// Each block starts with this header; the payload follows it, aligned like malloc's.
struct alignas(16) BlockHeader {
  uint64_t size;
  uint32_t kind;
  uint16_t check;   // low half of ~kind, so a stray pointer is unlikely to pass
  uint8_t tracked;  // caller blocks: still counted as the library's (kind 1)
  uint8_t mapped;   // the block is a mapping of its own (see kMapFrom): kMapped or kMappedKept
};
static_assert(sizeof(BlockHeader) == 16, "header keeps the payload 16-byte aligned");

// No block may exceed 1 TiB: no image of this library needs more, and larger requests
// only come from damaged sizes.
constexpr uint64_t kMaxBlock = (uint64_t(1) << 40) - 4096;

constexpr uint32_t kPlain = 0x51504c4eu;   // plain library block
constexpr uint32_t kCaller = 0x5143414cu;  // block handed to a caller
constexpr uint32_t kDead = 0x51444544u;    // freed

// Blocks from this size on are mappings of their own: their pages come zeroed from the
// system and are touched only as they are used, so a large buffer of which little is used
// costs little, where calloc would clear reused heap memory in full. Sanitizer builds keep
// the heap so that every block stays checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_KERNEL_MAP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QZ_KERNEL_MAP_BLOCKS 0
#endif
#endif
#ifndef QZ_KERNEL_MAP_BLOCKS
#define QZ_KERNEL_MAP_BLOCKS 1
#endif
constexpr size_t kMapFrom = size_t(1) << 20;
constexpr uint8_t kMapped = 1;
// A mapping allocated uncleared, for pixels its owner writes in full before anything reads
// them: its pages are kept at the free (see kKeepUpTo).
constexpr uint8_t kMappedKept = 2;

size_t MappedLength(uint64_t bytes) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t total = sizeof(BlockHeader) + size_t(bytes);
  return (total + page - 1) / page * page;
}

// The last large block a thread freed, its pages given back (they read as zero again):
// an operation that opens a file a thread at a time gets the same 16 MiB buffer each time
// without mapping and unmapping it.
struct SpareMapping {
  void* base = nullptr;
  size_t length = 0;
  size_t resident = 0;  // bytes of its pages still held
  void* Take() {
    void* m = base;
    base = nullptr;
    length = resident = 0;
    return m;
  }
  void Put(void* m, size_t n, size_t held) {
    Drop();
    base = m;
    length = n;
    resident = held;
  }
  // Unmaps the mapping held; answers the bytes of its pages that were held.
  size_t Drop() {
    const size_t held = base ? resident : 0;
    if (base) munmap(base, length);
    base = nullptr;
    length = resident = 0;
    return held;
  }
  ~SpareMapping() { Drop(); }
};
thread_local SpareMapping t_spare;
// The last uncleared block a thread freed, its pages kept as they were: only an uncleared
// block takes them as they stand; a cleared one has them given back first. Apart from the
// spare, so that the blocks a read allocates and frees before its image do not push out
// the last image's pages.
thread_local SpareMapping t_kept;

// Bytes of freed memory a thread may keep for its next blocks (see kKeepUpTo); a process
// setting, read at each free.
std::atomic<uint64_t> g_keepLimit{uint64_t(256) << 20};

BlockHeader* MapBlock(size_t bytes, bool cleared) {
  const size_t length = MappedLength(bytes);
  if (t_spare.base && t_spare.length == length) return static_cast<BlockHeader*>(t_spare.Take());
  if (t_kept.base && t_kept.length == length &&
      (!cleared || madvise(t_kept.base, length, MADV_DONTNEED) == 0))
    return static_cast<BlockHeader*>(t_kept.Take());
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<BlockHeader*>(m);
}

// Bytes of a freed mapping whose writer names them that are cleared by hand rather than
// given back: clearing a few pages costs less than the call that gives them back and the
// faults that bring them in again, and the spare then holds at most this much.
constexpr size_t kClearUpTo = size_t(256) << 10;

// Uncleared blocks up to the keep limit (256 MiB unless set) keep their pages at the free:
// an image read is mostly followed by another of its size, whose pixels then take them
// without faulting them in again (as a heap keeps its memory for the next allocation).
// Larger ones go back. The pages a thread keeps, the spare's included, stay within the
// limit; at 0 it keeps no mapping at all.
//
// `written`: the payload bytes that may be non-zero, or SIZE_MAX when unknown.
void UnmapBlock(BlockHeader* h, size_t written) {
  const size_t length = MappedLength(h->size);
  const uint64_t limit = g_keepLimit.load(std::memory_order_relaxed);
  if (h->mapped == kMappedKept && length <= limit) {
    t_kept.Put(h, length, length);
    if (t_spare.resident > limit - length) t_spare.Drop();
    return;
  }
  t_spare.Drop();
  if (limit == 0) {
    munmap(h, length);
    return;
  }
  const uint64_t room = limit - std::min<uint64_t>(limit, t_kept.resident);
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // The pages a clear by hand leaves held: the written ones and the last.
  const size_t cleared = sizeof(BlockHeader) + std::min<size_t>(written, h->size);
  const size_t held = std::min(length, (cleared + page - 1) / page * page + page);
  if (written <= kClearUpTo && held <= room) {
    // The last page past the size too: a block shrunk before may have left bytes there.
    uint8_t* base = reinterpret_cast<uint8_t*>(h);
    const size_t end = sizeof(BlockHeader) + size_t(h->size);
    std::memset(base, 0, cleared);
    std::memset(base + end, 0, length - end);
    t_spare.Put(h, length, held);
  } else if (madvise(h, length, MADV_DONTNEED) == 0) {
    t_spare.Put(h, length, 0);
  } else {
    munmap(h, length);
  }
}

struct Counters {
  std::atomic<int64_t> liveBlocks{0};
  std::atomic<int64_t> liveBytes{0};
  std::atomic<int64_t> peakBytes{0};
  std::atomic<int64_t> liveCallerBlocks{0};
  std::atomic<int64_t> liveTracked[8]{};
  std::atomic<int64_t> liveBitmaps{0};
  std::atomic<int64_t> liveLists{0};
};
Counters g_counters;

thread_local long t_failCountdown = 0;

// True when the allocation hook says this allocation must fail.
bool InjectFailure() {
  if (t_failCountdown <= 0) return false;
  if (--t_failCountdown == 0) return true;
  return false;
}

void AddBytes(int64_t delta) {
  int64_t now = g_counters.liveBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_counters.peakBytes.load(std::memory_order_relaxed);
  while (now > peak &&
         !g_counters.peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CountKind(uint32_t kind, int delta) {
  if (kind == kPlain)
    g_counters.liveBlocks.fetch_add(delta, std::memory_order_relaxed);
  else
    g_counters.liveCallerBlocks.fetch_add(delta, std::memory_order_relaxed);
}

void CountTracked(int kind, int delta) {
  g_counters.liveTracked[kind].fetch_add(delta, std::memory_order_relaxed);
}

#ifndef NDEBUG
[[noreturn]] void BadBlock(const char* what, const void* block, int line, const char* file) {
  std::fprintf(stderr, "qzkernel: %s %p at %s:%d\n", what, block, file ? file : "?", line);
  std::abort();
}
#endif

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// Checks a block handed back for the kind expected. A block of the other kind is a
// caller's mistake that debug builds stop on; release builds free it by its real kind so
// the counters stay true. Anything else is not ours and is left alone.
BlockHeader* CheckBlock(void* block, uint32_t expected, [[maybe_unused]] int line, [[maybe_unused]] const char* file) {
  BlockHeader* h = HeaderOf(block);
  bool known = (h->kind == kPlain || h->kind == kCaller) && h->check == uint16_t(~h->kind);
  if (!known) {
#ifndef NDEBUG
    BadBlock(h->kind == kDead ? "block freed twice" : "not a kernel block", block, line, file);
#else
    return nullptr;
#endif
  }
  if (h->kind != expected) {
#ifndef NDEBUG
    BadBlock(expected == kPlain ? "caller block freed as a plain block"
                                : "plain block freed as a caller block",
             block, line, file);
#endif
  }
  return h;
}

// `cleared`: the block reads as zero (a large block's fresh pages always do).
void* Allocate(size_t count, size_t size, uint32_t kind, bool cleared = true) {
  if (size != 0 && count > (SIZE_MAX - sizeof(BlockHeader)) / size) return nullptr;
  size_t bytes = count * size;
  if (bytes > kMaxBlock) return nullptr;
  if (InjectFailure()) return nullptr;
  const bool map = QZ_KERNEL_MAP_BLOCKS && bytes >= kMapFrom;
  void* heap = map ? nullptr
                   : cleared ? std::calloc(1, sizeof(BlockHeader) + bytes)
                             : std::malloc(sizeof(BlockHeader) + bytes);
  BlockHeader* h = map ? MapBlock(bytes, cleared) : static_cast<BlockHeader*>(heap);
  if (!h) return nullptr;
  h->mapped = !map ? 0 : cleared ? kMapped : kMappedKept;
  h->size = bytes;
  h->kind = kind;
  h->check = uint16_t(~kind);
  h->tracked = kind == kCaller;
  CountKind(kind, 1);
  if (h->tracked) CountTracked(QZK_TRACK_CALLERBLOCK, 1);
  AddBytes(int64_t(bytes));
  return h + 1;
}

// `clear`: the bytes gained read as zero.
void* Resize(void* block, size_t newSize, uint32_t kind, int line, const char* file,
             bool clear = true) {
  if (!block) return Allocate(1, newSize, kind, clear);
  BlockHeader* h = CheckBlock(block, kind, line, file);
  if (!h) return nullptr;
  if (newSize > kMaxBlock) return nullptr;
  if (InjectFailure()) return nullptr;
  uint64_t oldSize = h->size;
  BlockHeader* n;
  if (h->mapped) {
    // Pages a mapping gains are zero already, and a shrunk one gives its pages back; but
    // the bytes of its last page past the old size may be left from before a shrink.
    const size_t oldLength = MappedLength(oldSize);
    void* m = mremap(h, oldLength, MappedLength(newSize), MREMAP_MAYMOVE);
    if (m == MAP_FAILED) return nullptr;
    n = static_cast<BlockHeader*>(m);
    if (clear && newSize > oldSize) {
      const size_t stale = std::min<size_t>(newSize, oldLength - sizeof(BlockHeader)) - oldSize;
      std::memset(reinterpret_cast<uint8_t*>(n + 1) + oldSize, 0, stale);
    }
  } else {
    n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + newSize));
    if (!n) return nullptr;  // the old block stays valid
    if (clear && newSize > oldSize)
      std::memset(reinterpret_cast<uint8_t*>(n + 1) + oldSize, 0, newSize - oldSize);
  }
  n->size = newSize;
  AddBytes(int64_t(newSize) - int64_t(oldSize));
  return n + 1;
}

void Release(void* block, uint32_t kind, int line, const char* file, size_t written = SIZE_MAX) {
  if (!block) return;
  BlockHeader* h = CheckBlock(block, kind, line, file);
  if (!h) return;
  CountKind(h->kind, -1);
  if (h->tracked) CountTracked(QZK_TRACK_CALLERBLOCK, -1);
  AddBytes(-int64_t(h->size));
  h->kind = kDead;
  h->check = 0;
  if (h->mapped)
    UnmapBlock(h, written);
  else
    std::free(h);
}

// A caller block carries its tracked state, so untracking one to hand it to a caller and
// the caller's later free count it once.
void SetCallerTracked(const void* address, bool on, int line, const char* file) {
  if (!address) return;
  BlockHeader* h = CheckBlock(const_cast<void*>(address), kCaller, line, file);
  if (!h || h->kind != kCaller || bool(h->tracked) == on) return;
  h->tracked = on;
  CountTracked(QZK_TRACK_CALLERBLOCK, on ? 1 : -1);
}

}  // namespace

void* AllocateUncleared(size_t bytes) { return Allocate(1, bytes, kPlain, false); }

void CountBitmap(int delta) { g_counters.liveBitmaps.fetch_add(delta, std::memory_order_relaxed); }
void CountList(int delta) { g_counters.liveLists.fetch_add(delta, std::memory_order_relaxed); }

}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

extern "C" {

void* QzK_Alloc(size_t count, size_t size, int, const char*) { return Allocate(count, size, kPlain); }

void* QzK_Realloc(void* block, size_t newSize, int line, const char* file) {
  return Resize(block, newSize, kPlain, line, file);
}

void QzK_Free(void* block, int line, const char* file) { Release(block, kPlain, line, file); }

void* QzK_Grow(void* block, size_t newSize, int line, const char* file) {
  return Resize(block, newSize, kPlain, line, file, false);
}

void QzK_FreeWritten(void* block, size_t written, int line, const char* file) {
  Release(block, kPlain, line, file, written);
}

void* QzK_CallerAlloc(size_t count, size_t size, int, const char*) {
  return Allocate(count, size, kCaller);
}

void* QzK_CallerRealloc(void* block, size_t newSize, int line, const char* file) {
  return Resize(block, newSize, kCaller, line, file);
}

void QzK_CallerFree(void* block, int line, const char* file) { Release(block, kCaller, line, file); }

int QzK_ReportOutOfMemory(int, size_t, int, int) { return QZ_ERR_OUT_OF_MEMORY; }

void QzK_Track(int kind, const void* address, int line, const char* file) {
  if (kind < 0 || kind >= 8) return;
  if (kind == QZK_TRACK_CALLERBLOCK) return SetCallerTracked(address, true, line, file);
  CountTracked(kind, 1);
}

void QzK_Untrack(int kind, const void* address, int line, const char* file) {
  if (kind < 0 || kind >= 8) return;
  if (kind == QZK_TRACK_CALLERBLOCK) return SetCallerTracked(address, false, line, file);
  CountTracked(kind, -1);
}

void QzK_GetStats(QZK_STATS* stats) {
  if (!stats) return;
  stats->liveBlocks = g_counters.liveBlocks.load();
  stats->liveBytes = g_counters.liveBytes.load();
  stats->peakBytes = g_counters.peakBytes.load();
  stats->liveCallerBlocks = g_counters.liveCallerBlocks.load();
  for (int k = 0; k < 8; ++k) stats->liveTracked[k] = g_counters.liveTracked[k].load();
  stats->liveBitmaps = g_counters.liveBitmaps.load();
  stats->liveLists = g_counters.liveLists.load();
}

void QzK_ResetPeak(void) { g_counters.peakBytes.store(g_counters.liveBytes.load()); }

void QzK_FailAllocationAfter(long n) { t_failCountdown = n > 0 ? n : 0; }

uint64_t QzK_ReleaseThreadMemory(void) { return uint64_t(t_kept.Drop()) + t_spare.Drop(); }

uint64_t QzK_SetKeptMemoryLimit(uint64_t bytes) {
  const uint64_t before = g_keepLimit.exchange(bytes);
  // The calling thread's kept pages follow the new limit at once; other threads' at their
  // next free.
  if (t_kept.resident > bytes) t_kept.Drop();
  if (bytes == 0 || t_spare.resident > bytes - t_kept.resident) t_spare.Drop();
  return before;
}

uint64_t QzK_GetKeptMemoryLimit(void) { return g_keepLimit.load(); }

}  // extern "C"
