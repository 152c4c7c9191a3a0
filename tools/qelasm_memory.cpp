/* qelasm_memory.cpp - qelasm's operator new: on a large source, memory on
 * transparent huge pages where the kernel offers them on request (madvise
 * mode). Each 4 KiB page costs a page fault at its first write; on a large
 * file those were a fifth to a third of the run, and one 2 MiB page takes
 * 512 of them.
 *
 * A block of 1 MiB or more (the source text, the fragment arrays, the
 * section bytes of a large file) has its whole 2 MiB pages advised. The
 * first such block marks a large run: from then on the heap, where the
 * many smaller records live, grows by 32 MiB at a time and each stretch it
 * grows by is advised too. A small file asks for no such block and runs
 * as before. The larger steps take address space ahead of use, so they are
 * not taken under a limit on it (ulimit -v or -d), and when one cannot be
 * had the heap grows as malloc grows it and the allocation is tried again:
 * no source that fits without them fails for them.
 *
 * The memory is malloc's, so the default operator delete frees it; a page
 * is backed when first written, so what is never used costs nothing.
 * qelasm allocates on one thread: the state below is not shared. */
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr uintptr_t k_huge_page = uintptr_t{2} << 20;
constexpr size_t k_huge_from = size_t{1} << 20;
constexpr int k_heap_step = 32 << 20;
constexpr int k_default_top_pad = 128 << 10; /* malloc's own */

bool s_large_run = false;
bool s_heap_steps = false;    /* the heap grows by k_heap_step */
uintptr_t u_heap_advised = 0; /* the heap's end when last advised */

void advise_huge(uintptr_t u_start, uintptr_t u_stop) {
    uintptr_t u_begin = (u_start + k_huge_page - 1) & ~(k_huge_page - 1);
    uintptr_t u_end = u_stop & ~(k_huge_page - 1);
    /* a kernel without transparent huge pages refuses the advice: the
       memory stays as malloc gave it */
    if (u_end > u_begin)
        (void)madvise(reinterpret_cast<void *>(u_begin), u_end - u_begin, MADV_HUGEPAGE);
}

/* the stretch the heap grew by since it was last advised (sbrk(0) reads
   the current end without a system call) */
void advise_heap() {
    uintptr_t u_end = reinterpret_cast<uintptr_t>(sbrk(0));
    if (u_end > u_heap_advised) {
        advise_huge(u_heap_advised, u_end);
        u_heap_advised = u_end & ~(k_huge_page - 1);
    }
}

bool unlimited(int i_resource) {
    struct rlimit s_limit;
    return getrlimit(i_resource, &s_limit) == 0 && s_limit.rlim_cur == RLIM_INFINITY;
}

void *allocate(size_t i_size) {
    void *p = std::malloc(i_size > 0 ? i_size : 1);
    if (p == nullptr && s_heap_steps) {
        s_heap_steps = false;
        (void)mallopt(M_TOP_PAD, k_default_top_pad);
        p = std::malloc(i_size > 0 ? i_size : 1);
    }
    if (p == nullptr)
        return nullptr;
    if (i_size >= k_huge_from) {
        advise_huge(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + i_size);
        if (!s_large_run) {
            s_large_run = true;
            u_heap_advised = reinterpret_cast<uintptr_t>(sbrk(0));
            if (unlimited(RLIMIT_AS) && unlimited(RLIMIT_DATA) && mallopt(M_TOP_PAD, k_heap_step) == 1)
                s_heap_steps = true;
        }
    } else if (s_large_run) {
        advise_heap();
    }
    return p;
}

} // namespace

void *operator new(size_t i_size) {
    for (;;) {
        void *p = allocate(i_size);
        if (p != nullptr)
            return p;
        std::new_handler fp_handler = std::get_new_handler();
        if (fp_handler == nullptr)
            throw std::bad_alloc();
        fp_handler();
    }
}
