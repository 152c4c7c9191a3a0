/* qelasm_memory.cpp - qelasm's operator new: a block of 4 MiB or more (the
 * source text, the fragment and symbol arrays and the section bytes of a
 * large file) is asked to be backed by transparent huge pages where the
 * kernel offers them on request (madvise mode). Each 4 KiB page of such a
 * block costs a page fault at its first write; on a large file those were
 * a fifth to a third of the run, and one 2 MiB page takes 512 of them.
 * The memory is malloc's, so the default operator delete frees it; only
 * whole 2 MiB pages past the block's first 2 MiB are advised, so a block
 * holds at most one partly used huge page, at the end of what it uses. */
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace {

constexpr uintptr_t k_huge_page = uintptr_t{2} << 20;
constexpr size_t k_huge_from = size_t{4} << 20;

void advise_huge(void *p, size_t i_size) {
    /* the first 2 MiB stay on small pages: a block reserved large but
       barely filled (a small file) takes no huge page */
    uintptr_t u_start = reinterpret_cast<uintptr_t>(p);
    uintptr_t u_begin = (u_start + k_huge_page - 1) & ~(k_huge_page - 1);
    uintptr_t u_end = (u_start + i_size) & ~(k_huge_page - 1);
    /* a kernel without transparent huge pages refuses the advice: the
       block stays as malloc gave it */
    if (u_end > u_begin)
        (void)madvise(reinterpret_cast<void *>(u_begin), u_end - u_begin, MADV_HUGEPAGE);
}

} // namespace

void *operator new(size_t i_size) {
    for (;;) {
        void *p = std::malloc(i_size > 0 ? i_size : 1);
        if (p != nullptr) {
            if (i_size >= k_huge_from)
                advise_huge(p, i_size);
            return p;
        }
        std::new_handler fp_handler = std::get_new_handler();
        if (fp_handler == nullptr)
            throw std::bad_alloc();
        fp_handler();
    }
}
