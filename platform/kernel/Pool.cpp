// Pool allocations with tags and per-tag accounting, so tests can prove that
// nothing leaks and that streaming paths do not allocate.
#include "kernel/KernelSim.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

namespace ksim {
namespace {
struct Block {
    ULONG tag;
    size_t size;
    int sectionFd;  // blocks of a page or more: the memfd behind them, else -1
};
std::mutex g_poolMutex;
std::unordered_map<void*, Block>& Blocks() {
    static auto* blocks = new std::unordered_map<void*, Block>();
    return *blocks;
}
std::map<ULONG, PoolTagStats>& Stats() {
    static auto* stats = new std::map<ULONG, PoolTagStats>();
    return *stats;
}
std::atomic<uint64_t> g_dispatchAllocations{0};
std::atomic<int> g_failNext{0};
std::atomic<int> g_skipBeforeFail{0};
std::atomic<ULONG> g_failTag{0};  // 0: none asked for
}  // namespace

std::string PoolTagName(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

std::map<ULONG, PoolTagStats> PoolStats() {
    std::lock_guard<std::mutex> g(g_poolMutex);
    return Stats();
}

uint64_t PoolOutstanding() {
    std::lock_guard<std::mutex> g(g_poolMutex);
    return Blocks().size();
}

uint64_t PoolOutstanding(ULONG tag) {
    std::lock_guard<std::mutex> g(g_poolMutex);
    auto it = Stats().find(tag);
    return it == Stats().end() ? 0 : it->second.outstanding;
}

uint64_t PoolAllocationsAtDispatch() { return g_dispatchAllocations.load(); }

void PoolFailNext(int count) { PoolFailAfter(0, count); }

void PoolFailAfter(int skip, int count) {
    g_skipBeforeFail.store(skip);
    g_failNext.store(count);
}

void PoolFailNextWithTag(ULONG tag) { g_failTag.store(tag); }

int PoolFailuresPending() { return g_failNext.load() + (g_failTag.load() != 0 ? 1 : 0); }

std::string PoolReport() {
    std::lock_guard<std::mutex> g(g_poolMutex);
    std::string r;
    for (const auto& [tag, st] : Stats()) {
        if (st.outstanding == 0) continue;
        r += "tag '" + PoolTagName(tag) + "': " + std::to_string(st.outstanding) + " blocks, " +
             std::to_string(st.outstandingBytes) + " bytes outstanding\n";
    }
    return r;
}

void CheckNoPoolLeaks() {
    std::string report = PoolReport();
    if (!report.empty()) ReportViolation("pool-leak", report);
}

// Drops a block from the accounting without releasing its memory (freed
// requests stay readable in quarantine so later touches can be caught).
void PoolForget(void* p) {
    std::lock_guard<std::mutex> g(g_poolMutex);
    auto it = Blocks().find(p);
    if (it == Blocks().end()) return;
    auto& st = Stats()[it->second.tag];
    st.outstanding--;
    st.outstandingBytes -= it->second.size;
    Blocks().erase(it);
}

namespace {
constexpr size_t kPage = 4096;
size_t WholePages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }
std::atomic<bool> g_sections{false};
}  // namespace

void SetPoolSections(bool on) { g_sections.store(on); }

bool FindSection(const void* address, size_t length, SectionView* view) {
    std::lock_guard<std::mutex> g(g_poolMutex);
    auto it = Blocks().find(const_cast<void*>(address));
    if (it == Blocks().end() || it->second.sectionFd < 0) return false;
    const size_t sectionLength = WholePages(it->second.size);
    // The whole block in pages, or nothing: there is no descriptor for part
    // of a section, and the client could map the rest with this one.
    if (WholePages(length) != sectionLength) return false;
    view->fd = it->second.sectionFd;
    view->offset = 0;
    view->sectionLength = sectionLength;
    return true;
}

namespace {
// A sealed memfd mapped here: a process it is given to can map it but can
// neither shrink it under the machine nor grow it. One page after it is
// reserved inaccessible, so that a walk off its end faults at once.
void* AllocateSection(size_t length, int* fd) {
    void* reserved = ::mmap(nullptr, length + kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    *fd = ::memfd_create("koralin-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* p = MAP_FAILED;
    if (*fd >= 0 && ::ftruncate(*fd, static_cast<off_t>(length)) == 0 &&
        ::fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = ::mmap(reserved, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, *fd, 0);
    if (p == MAP_FAILED) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
        ::munmap(reserved, length + kPage);
        return nullptr;
    }
    return p;
}

void ReleaseBlock(void* p, const Block& b) {
    if (b.sectionFd < 0) {
        std::free(p);
        return;
    }
    ::munmap(p, WholePages(b.size) + kPage);  // the guard page with it
    ::close(b.sectionFd);
}
}  // namespace

}  // namespace ksim

using namespace ksim;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    if (type == PagedPool && irql >= DISPATCH_LEVEL) {
        ReportViolation("paged-pool-at-dispatch", "paged pool allocation with tag '" + PoolTagName(tag) +
                                                      "' at IRQL " + std::to_string(irql));
    }
    if (irql >= DISPATCH_LEVEL) g_dispatchAllocations.fetch_add(1);
    ULONG failTag = tag;
    if (tag != 0 && g_failTag.compare_exchange_strong(failTag, 0)) return nullptr;
    int skip = g_skipBeforeFail.load();
    bool skipped = false;
    while (skip > 0 && !skipped) skipped = g_skipBeforeFail.compare_exchange_weak(skip, skip - 1);
    int fail = skipped ? 0 : g_failNext.load();
    while (fail > 0) {
        if (g_failNext.compare_exchange_weak(fail, fail - 1)) return nullptr;
    }
    if (bytes == 0) bytes = 1;
    // As on Windows, a block of a page or more starts on a page boundary and
    // owns its pages whole: memory mapped into a process shows no neighbour.
    // In machine mode such blocks are sections (shared memory), so that a
    // driver can map them into a client in another process; freed, their
    // pages go with their last mapping and are never handed out again.
    int sectionFd = -1;
    void* p = bytes < kPage            ? std::malloc(bytes)
              : g_sections.load()      ? AllocateSection(WholePages(bytes), &sectionFd)
                                       : std::aligned_alloc(kPage, WholePages(bytes));
    if (!p) return nullptr;
    // Pool memory is not zeroed; a fill pattern exposes code that assumes it is.
    std::memset(p, 0xCD, bytes);
    std::lock_guard<std::mutex> g(g_poolMutex);
    Blocks()[p] = Block{tag, bytes, sectionFd};
    auto& st = Stats()[tag];
    st.allocations++;
    st.outstanding++;
    st.outstandingBytes += bytes;
    return p;
}

namespace ksim {
void CheckFreedPoolNotMapped(const void* block, size_t length);
}

static void FreeBlock(PVOID p, const ULONG* expectedTag) {
    if (!p) {
        ReportViolation("pool-free-null", "freeing a null pool pointer");
        return;
    }
    size_t size = 0;
    {
        std::lock_guard<std::mutex> g(g_poolMutex);
        auto it = Blocks().find(p);
        if (it != Blocks().end()) size = it->second.size;
    }
    if (size) CheckFreedPoolNotMapped(p, size);
    bool found = false;
    ULONG actualTag = 0;
    {
        std::lock_guard<std::mutex> g(g_poolMutex);
        auto it = Blocks().find(p);
        if (it != Blocks().end()) {
            found = true;
            actualTag = it->second.tag;
            auto& st = Stats()[actualTag];
            st.outstanding--;
            st.outstandingBytes -= it->second.size;
            ReleaseBlock(p, it->second);
            Blocks().erase(it);
        }
    }
    if (!found) {
        ReportViolation("pool-bad-free", "freeing memory that is not an outstanding pool block");
    } else if (expectedTag && *expectedTag != actualTag) {
        ReportViolation("pool-tag-mismatch", "block of tag '" + PoolTagName(actualTag) + "' freed with tag '" +
                                                 PoolTagName(*expectedTag) + "'");
    }
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { FreeBlock(p, &tag); }
void ExFreePool(PVOID p) { FreeBlock(p, nullptr); }
