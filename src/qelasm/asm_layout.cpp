/* asm_layout.cpp - addresses for every fragment, relaxation, and the
 * values of the fixups.
 *
 * The flat image holds the sections in the order they were first named
 * (.text first), each at its alignment, the ones with no file bytes
 * (@nobits, .bss) after the others. The passes are GNU as's: a first
 * estimate places everything with short branches and empty .org and
 * .space; then each pass walks the fragments in order, placing each after
 * the sizes the ones before it got in this same pass, sizing alignments,
 * .org and .space there and lengthening a short branch whose target is out
 * of rel8 reach (a target not reached yet in the pass is assumed moved as
 * the branch moved). The same decisions give the same bytes as GNU as.
 * Branches only grow, and the passes end when no size changes; each pass
 * is linear in the fragments. The passes are quiet: the last one, on the
 * settled layout, reports. */
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <functional>
#include <vector>

#include "asm_impl.h"

namespace qelasm {

namespace {

/* A fragment's offset in its section: a data fragment's follows its
 * anchor's end, so that it moves with the variable fragments before it. */
uint64_t frag_offset(const Assembler *p_asm, const Frag &s_frag) {
    if (s_frag.b_kind != FR_DATA)
        return s_frag.u_address;
    if (s_frag.u_anchor == UINT32_MAX)
        return s_frag.u_run;
    const Frag &s_anchor = p_asm->frags[s_frag.u_anchor];
    return s_anchor.u_address + s_anchor.u_size + s_frag.u_run;
}

int64_t frag_address(const Assembler *p_asm, const Frag &s_frag) {
    return p_asm->i_base +
           static_cast<int64_t>(p_asm->sections[s_frag.u_section].u_address + frag_offset(p_asm, s_frag));
}

/* The size of a variable fragment at its offset; 0 while a value is not
 * known yet (a quiet pass) or wrong (reported in the last pass). */
uint64_t variable_size(Assembler *p_asm, const Frag &s_frag, uint64_t u_offset, int64_t *pi_value = nullptr,
                       bool *pb_known = nullptr) {
    switch (s_frag.b_kind) {
    case FR_ALIGN: {
        uint64_t u_align = 1ull << s_frag.b_align;
        uint64_t u_pad = (u_align - (u_offset & (u_align - 1))) & (u_align - 1);
        return (s_frag.u_max != 0 && u_pad > s_frag.u_max) ? 0 : u_pad;
    }
    case FR_ORG: {
        int64_t i_target = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_target))
            return 0;
        if (!s_frag.b_const)
            i_target -= p_asm->i_base + static_cast<int64_t>(p_asm->sections[s_frag.u_section].u_address);
        if (i_target < static_cast<int64_t>(u_offset)) {
            Error(p_asm, s_frag.s_place, "attempt to move .org backwards");
            return 0;
        }
        return static_cast<uint64_t>(i_target) - u_offset;
    }
    case FR_SPACE: {
        int64_t i_count = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_count))
            return 0;
        if (i_count < 0) {
            Warning(p_asm, s_frag.s_place, ".space with a negative count: ignored");
            return 0;
        }
        return static_cast<uint64_t>(i_count);
    }
    case FR_CFA: {
        int64_t i_delta = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_delta))
            return 1;
        if (pi_value != nullptr) {
            *pi_value = i_delta;
            *pb_known = true;
        }
        return CfaAdvanceSize(static_cast<uint64_t>(i_delta));
    }
    case FR_LEB: {
        int64_t i_value = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_value))
            return 1;
        if (pi_value != nullptr) {
            *pi_value = i_value;
            *pb_known = true;
        }
        return LebSize(i_value, s_frag.b_fill != 0);
    }
    case FR_LINE: {
        int64_t i_delta = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_delta))
            return 1;
        if (pi_value != nullptr) {
            *pi_value = i_delta;
            *pb_known = true;
        }
        return LineAdvance(static_cast<int64_t>(s_frag.u_pattern), static_cast<uint64_t>(i_delta), nullptr);
    }
    case FR_BRANCH:
        return p_asm->branches[s_frag.u_index].b_is_long ? p_asm->branches[s_frag.u_index].b_long_length
                                                         : p_asm->branches[s_frag.u_index].b_short_length;
    default:
        return s_frag.u_size;
    }
}

/* The order of the sections in the image: the allocated ones with file
 * bytes, then the @nobits ones, then those not allocated (no "a" flag:
 * .comment, .debug_*, a new name without flags), which lie outside the
 * image at address 0 as a linker leaves them. */
int image_class(const Section &s_section) {
    if ((s_section.u_flags & SECF_ALLOC) == 0)
        return 2;
    return s_section.u_type == SECT_NOBITS ? 1 : 0;
}

std::vector<uint32_t> image_order(const Assembler *p_asm) {
    std::vector<uint32_t> s_order;
    for (int i_class = 0; i_class < 3; i_class++)
        for (uint32_t u = 0; u < p_asm->sections.size(); u++)
            if (image_class(p_asm->sections[u]) == i_class)
                s_order.push_back(u);
    return s_order;
}

/* The fragments of a section in order (its parts by subsection). */
std::vector<uint32_t> section_frags(const Assembler *p_asm, const Section &s_section) {
    std::vector<uint32_t> s_frags;
    for (uint32_t u_part : s_section.s_parts)
        s_frags.insert(s_frags.end(), p_asm->parts[u_part].s_frags.begin(),
                       p_asm->parts[u_part].s_frags.end());
    return s_frags;
}

uint32_t clamp_size(const Assembler *p_asm, uint64_t u_size) {
    return static_cast<uint32_t>(u_size > p_asm->s_limits.u_max_output ? p_asm->s_limits.u_max_output + 1
                                                                       : u_size);
}

/* The address a short branch aims at in a pass, as GNU as estimates it: a
 * label of a fragment already visited in this pass has its new address,
 * one not visited yet its old one, moved by the pass's stretch when no
 * alignment or .org lies between (which could absorb it); a forward target
 * that the stretch would put behind the branch counts as in reach. Returns
 * false when the target cannot be estimated (it is left to later passes). */
bool branch_aim(Assembler *p_asm, const Frag &s_frag, const Branch &s_branch, int64_t i_stretch,
                int64_t *pi_target, bool *pb_in_reach) {
    *pb_in_reach = false;
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(s_branch.i_expr)];
    if (s_expr.b_op == X_SYM) {
        const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_expr.i_value)];
        if (s_sym.b_kind == SYM_LABEL) {
            const Frag &s_target = p_asm->frags[s_sym.u_frag];
            int64_t i_target = static_cast<int64_t>(frag_offset(p_asm, s_target)) + s_sym.i_value;
            /* visited in this pass: its anchor (or itself) stands before the branch */
            bool b_visited = s_target.b_kind == FR_DATA
                                 ? s_target.u_anchor == UINT32_MAX ||
                                       p_asm->frags[s_target.u_anchor].u_order < s_frag.u_order
                                 : s_target.u_order < s_frag.u_order;
            /* a data fragment right after the branch moved with it already:
               its offset is its old one plus the stretch */
            bool b_moved = s_target.b_kind == FR_DATA && s_target.u_anchor != UINT32_MAX &&
                           &p_asm->frags[s_target.u_anchor] == &s_frag;
            if (i_stretch != 0 && !b_visited && !b_moved && s_target.u_section == s_frag.u_section) {
                if (i_stretch < 0 || s_target.u_region == s_frag.u_region)
                    i_target += i_stretch;
                else if (i_target < static_cast<int64_t>(s_frag.u_address))
                    *pb_in_reach = true;
            }
            *pi_target = i_target;
            return true;
        }
    }
    return EvalFinal(p_asm, s_branch.i_expr, s_branch.s_place, pi_target);
}

/* A variable fragment as a relaxation pass reads it. A branch to a label
 * of a data fragment holds the label as the order of the fragment's
 * anchor (k_target_prefix: the data before every variable fragment) and
 * the offset after the anchor's end; any other target is k_target_unknown
 * and evaluated in full. */
constexpr int32_t k_target_unknown = INT32_MIN;
constexpr int32_t k_target_prefix = -1;

struct RelaxItem {
    int64_t i_address = 0;
    /* a branch: its target's offset after the anchor's end; an alignment:
       its largest padding, 0 no limit */
    int64_t i_param = 0;
    uint32_t u_size = 0;
    int32_t i_target_order = k_target_unknown;
    /* what a pass over the list alone reads (compact_pass): an alignment's
       power, a branch's two lengths and whether it is long, and whether
       its target lies in its region (no alignment or .org between) */
    uint8_t b_kind = FR_DATA;
    uint8_t b_align = 0;
    uint8_t b_short = 0;
    uint8_t b_long = 0;
    uint8_t b_is_long = 0;
    uint8_t b_same_region = 0;
};

static_assert(sizeof(RelaxItem) == 32, "a pass walks two items a cache line");

/* An alignment item's padding at an address: to the next multiple of its
 * alignment, none when that is more than its limit (.p2align 4,,7). */
uint32_t align_size(const Assembler *p_asm, const RelaxItem &s_item, int64_t i_address) {
    uint64_t u_align = 1ull << s_item.b_align;
    uint64_t u_offset = static_cast<uint64_t>(i_address);
    uint64_t u_pad = (u_align - (u_offset & (u_align - 1))) & (u_align - 1);
    uint64_t u_max = static_cast<uint64_t>(s_item.i_param);
    return clamp_size(p_asm, (u_max != 0 && u_pad > u_max) ? 0 : u_pad);
}

RelaxItem relax_item(const Assembler *p_asm, uint32_t u_frag) {
    const Frag &s_frag = p_asm->frags[u_frag];
    RelaxItem s_item;
    s_item.i_address = static_cast<int64_t>(s_frag.u_address);
    s_item.u_size = s_frag.u_size;
    s_item.b_kind = s_frag.b_kind;
    s_item.b_align = s_frag.b_align;
    if (s_frag.b_kind == FR_ALIGN)
        s_item.i_param = s_frag.u_max;
    if (s_frag.b_kind != FR_BRANCH)
        return s_item;
    const Branch &s_branch = p_asm->branches[s_frag.u_index];
    s_item.b_short = s_branch.b_short_length;
    s_item.b_long = s_branch.b_long_length;
    s_item.b_is_long = s_branch.b_is_long;
    const Expr &s_expr = p_asm->exprs[static_cast<size_t>(p_asm->branches[s_frag.u_index].i_expr)];
    if (s_expr.b_op != X_SYM)
        return s_item;
    const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_expr.i_value)];
    if (s_sym.b_kind != SYM_LABEL)
        return s_item;
    const Frag &s_target = p_asm->frags[s_sym.u_frag];
    if (s_target.b_kind != FR_DATA || s_target.u_section != s_frag.u_section)
        return s_item;
    s_item.i_target_order = s_target.u_anchor == UINT32_MAX
                                ? k_target_prefix
                                : static_cast<int32_t>(p_asm->frags[s_target.u_anchor].u_order);
    s_item.i_param = static_cast<int64_t>(s_target.u_run) + s_sym.i_value;
    s_item.b_same_region = s_target.u_region == s_frag.u_region;
    return s_item;
}

/* branch_aim for a branch whose target is held in the list: the same rule. */
int64_t item_aim(const std::vector<RelaxItem> &s_items, const RelaxItem &s_item, size_t i_order,
                 int64_t i_stretch, bool *pb_in_reach) {
    *pb_in_reach = false;
    if (s_item.i_target_order == k_target_prefix)
        return s_item.i_param; /* before every variable fragment: never moves */
    size_t i_anchor = static_cast<size_t>(s_item.i_target_order);
    const RelaxItem &s_anchor = s_items[i_anchor];
    int64_t i_target = s_anchor.i_address + s_anchor.u_size + s_item.i_param;
    /* visited: anchored before the branch; moved: anchored to the branch itself */
    if (i_stretch != 0 && i_anchor > i_order) {
        if (i_stretch < 0 || s_item.b_same_region)
            i_target += i_stretch;
        else if (i_target < s_item.i_address)
            *pb_in_reach = true;
    }
    return i_target;
}

/* Where the next pass can start without changing its outcome. A pass
 * walks with no stretch up to the first fragment that grows in it, so
 * every fragment before the first one that grew in the last pass
 * (i_first_growth) has the same address and size as then, and decides as
 * then unless it reads a place at or after that fragment: a short branch
 * to a label anchored there (a forward target whose address moved in the
 * last pass), or a fragment whose size comes from an expression, which may
 * read any label. s_reach[k] is the latest anchor order that an item up to
 * k reads (INT32_MAX: any), so the pass can start at the first item whose
 * prefix reaches i_first_growth; the items before it keep their sizes. */
std::vector<int32_t> reach_prefix(const Assembler *p_asm, const std::vector<RelaxItem> &s_items,
                                  const std::vector<uint32_t> &s_vars) {
    std::vector<int32_t> s_reach(s_items.size());
    int32_t i_reach = -1;
    for (size_t k = 0; k < s_items.size(); k++) {
        const RelaxItem &s_item = s_items[k];
        const Frag &s_frag = p_asm->frags[s_vars[k]];
        int32_t i_reads = INT32_MAX;
        if (s_frag.b_kind == FR_ALIGN)
            i_reads = -1; /* its own address alone */
        else if (s_frag.b_kind == FR_BRANCH)
            i_reads = p_asm->branches[s_frag.u_index].b_is_long   ? -1 /* never changes again */
                      : s_item.i_target_order == k_target_unknown ? INT32_MAX
                                                                  : s_item.i_target_order;
        i_reach = std::max(i_reach, i_reads);
        s_reach[k] = i_reach;
    }
    return s_reach;
}

size_t restart_point(const std::vector<int32_t> &s_reach, size_t i_first_growth) {
    auto it = std::lower_bound(s_reach.begin(), s_reach.begin() + static_cast<std::ptrdiff_t>(i_first_growth),
                               static_cast<int32_t>(i_first_growth));
    return static_cast<size_t>(it - s_reach.begin());
}

/* One pass over the list alone (see relax_section): the same steps as
 * frag_pass for alignments and branches with their targets in the list. */
bool compact_pass(const Assembler *p_asm, std::vector<RelaxItem> *p_items, size_t i_start,
                  size_t *pi_first_growth, std::vector<uint32_t> *p_grown) {
    std::vector<RelaxItem> &s_items = *p_items;
    int64_t i_stretch = 0;
    bool b_changed = false;
    for (size_t k = i_start; k < s_items.size(); k++) {
        RelaxItem &s_item = s_items[k];
        int64_t i_address = s_item.i_address + i_stretch;
        s_item.i_address = i_address;
        int64_t i_growth = 0;
        if (s_item.b_kind == FR_ALIGN) {
            uint32_t u_size = align_size(p_asm, s_item, i_address);
            i_growth = static_cast<int64_t>(u_size) - static_cast<int64_t>(s_item.u_size);
            s_item.u_size = u_size;
        } else if (!s_item.b_is_long) {
            bool b_in_reach = false;
            int64_t i_target = item_aim(s_items, s_item, k, i_stretch, &b_in_reach);
            if (!b_in_reach) {
                int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) -
                                                        static_cast<uint64_t>(i_address) - s_item.b_short);
                if (i_offset < -128 || i_offset > 127) {
                    s_item.b_is_long = 1;
                    i_growth = s_item.b_long - s_item.b_short;
                    s_item.u_size = s_item.b_long;
                }
            }
        }
        if (i_growth != 0) {
            i_stretch += i_growth;
            if (!b_changed)
                *pi_first_growth = k;
            b_changed = true;
            p_grown->push_back(static_cast<uint32_t>(k));
        }
    }
    return b_changed;
}

/* The later passes over a compact section, visiting only the items whose
 * decision can change; the outcome of each pass is compact_pass's. Call
 * P(k) the growth a pass gave the items before k (its stretch at k). An
 * item's address moved by P(k) since the pass before, so an alignment
 * keeps its padding unless P(k) is not a multiple of its alignment. A
 * short branch aimed behind it (or at the data before every variable item)
 * reads its target's new place: its distance moves only when an item
 * between the target's anchor and the branch grew in this pass. One aimed
 * ahead reads its target's old place moved by the stretch, which is the
 * distance the pass before left between them; past an alignment (another
 * region) a positive stretch is not added, which shortens the distance by
 * P(k), so such a branch stays short for every stretch of at least its
 * distance less 127 (its need; 0 when it fits without one). So a pass
 * visits the alignments where the stretch is not a multiple of theirs,
 * the backward branches over an item grown in this pass, the forward ones
 * over an item grown in the pass before, and the branches whose need is
 * above the stretch; every other item would decide as it did. Addresses
 * are those of the pass before the first of these plus the growth since,
 * summed by a Fenwick tree. */
class SparseRelax {
  public:
    /* false when the spans are too many to list (zero-sized alignments by
       the thousand under short branches): full passes then */
    bool Prepare(const std::vector<RelaxItem> &s_items) {
        const size_t n = s_items.size();
        size_t i_total = 0;
        for (size_t m = 0; m < n; m++) {
            size_t i_from = 0, i_to = 0;
            if (span(s_items, m, &i_from, &i_to))
                i_total += i_to - i_from;
        }
        if (i_total > 16 * n + 4096)
            return false;
        s_fwd_first.assign(n + 1, 0);
        s_back_first.assign(n + 1, 0);
        for (size_t m = 0; m < n; m++) {
            size_t i_from = 0, i_to = 0;
            if (span(s_items, m, &i_from, &i_to)) {
                std::vector<uint32_t> &s_first = forward(s_items, m) ? s_fwd_first : s_back_first;
                for (size_t i = i_from; i < i_to; i++)
                    s_first[i + 1]++;
            }
        }
        for (size_t i = 1; i <= n; i++) {
            s_fwd_first[i] += s_fwd_first[i - 1];
            s_back_first[i] += s_back_first[i - 1];
        }
        s_fwd.resize(s_fwd_first[n]);
        s_back.resize(s_back_first[n]);
        std::vector<uint32_t> s_fwd_fill(s_fwd_first.begin(), s_fwd_first.end() - 1);
        std::vector<uint32_t> s_back_fill(s_back_first.begin(), s_back_first.end() - 1);
        for (size_t m = 0; m < n; m++) {
            size_t i_from = 0, i_to = 0;
            if (!span(s_items, m, &i_from, &i_to))
                continue;
            const bool b_forward = forward(s_items, m);
            std::vector<uint32_t> &s_list = b_forward ? s_fwd : s_back;
            std::vector<uint32_t> &s_fill = b_forward ? s_fwd_fill : s_back_fill;
            for (size_t i = i_from; i < i_to; i++)
                s_list[s_fill[i]++] = static_cast<uint32_t>(m);
        }
        for (size_t k = 0; k < n; k++)
            if (s_items[k].b_kind == FR_ALIGN) {
                size_t p = s_items[k].b_align;
                if (p >= s_aligns.size())
                    s_aligns.resize(p + 1);
                s_aligns[p].push_back(static_cast<uint32_t>(k));
            }
        s_cursor.assign(s_aligns.size(), 0);
        s_stamp.assign(n, 0);
        for (i_leaves = 1; i_leaves < n; i_leaves *= 2) {
        }
        s_need.assign(2 * i_leaves, 0);
        s_tree.assign(n + 1, 0);
        s_delta.assign(n, 0);
        return true;
    }

    /* after the last full pass: its addresses are the base, its growth
       the pass before's */
    void Start(const std::vector<RelaxItem> &s_items, std::vector<uint32_t> s_last_grown) {
        s_base.resize(s_items.size());
        for (size_t k = 0; k < s_items.size(); k++)
            s_base[k] = s_items[k].i_address;
        s_prev = std::move(s_last_grown);
        /* a full pass saw every forward branch past an alignment at its
           stretch: its need is found when it is next visited */
        for (size_t k = 0; k < s_items.size(); k++)
            if (forward(s_items, k) && !s_items[k].b_is_long && !s_items[k].b_same_region)
                set_need(k, INT64_MAX);
    }

    bool Pass(const Assembler *p_asm, std::vector<RelaxItem> *p_items) {
        std::vector<RelaxItem> &s_items = *p_items;
        u_pass++;
        s_heap.clear();
        s_grown.clear();
        for (uint32_t u_grown : s_prev)
            for (uint32_t u = s_fwd_first[u_grown]; u < s_fwd_first[u_grown + 1]; u++)
                if (!s_items[s_fwd[u]].b_is_long)
                    due(s_fwd[u]);
        std::fill(s_cursor.begin(), s_cursor.end(), 0);
        int64_t i_stretch = 0, i_floor = 0;
        size_t i_need_at = first_need(0, 0), i_align_at = SIZE_MAX;
        for (size_t x = 0;;) {
            while (!s_heap.empty() && s_heap.front() < x) {
                std::pop_heap(s_heap.begin(), s_heap.end(), std::greater<uint32_t>());
                s_heap.pop_back();
            }
            if (i_need_at < x)
                i_need_at = first_need(x, i_floor);
            if (i_align_at < x)
                i_align_at = next_align(x, i_stretch);
            size_t y = std::min(i_need_at, i_align_at);
            if (!s_heap.empty())
                y = std::min<size_t>(y, s_heap.front());
            if (y == SIZE_MAX)
                break;
            int64_t i_growth = visit(p_asm, &s_items, y, i_stretch);
            x = y + 1;
            if (i_growth == 0)
                continue;
            add(y, i_growth);
            i_stretch += i_growth;
            s_grown.push_back(static_cast<uint32_t>(y));
            for (uint32_t u = s_back_first[y]; u < s_back_first[y + 1]; u++)
                if (!s_items[s_back[u]].b_is_long)
                    due(s_back[u]);
            if (std::max<int64_t>(i_stretch, 0) != i_floor) {
                i_floor = std::max<int64_t>(i_stretch, 0);
                i_need_at = first_need(x, i_floor);
            }
            i_align_at = next_align(x, i_stretch);
        }
        s_prev.swap(s_grown);
        return !s_prev.empty();
    }

    /* every item's address from the sizes as they are */
    void Finish(std::vector<RelaxItem> *p_items) const {
        int64_t i_sum = 0;
        std::vector<RelaxItem> &s_items = *p_items;
        for (size_t k = 0; k < s_items.size(); k++) {
            s_items[k].i_address = s_base[k] + i_sum;
            i_sum += s_delta[k];
        }
    }

  private:
    static bool forward(const std::vector<RelaxItem> &s_items, size_t m) {
        return s_items[m].i_target_order != k_target_prefix &&
               s_items[m].i_target_order > static_cast<int32_t>(m);
    }
    /* the items whose growth moves short branch m's distance: [from, to) */
    static bool span(const std::vector<RelaxItem> &s_items, size_t m, size_t *pi_from, size_t *pi_to) {
        const RelaxItem &s_item = s_items[m];
        if (s_item.b_kind != FR_BRANCH || s_item.b_is_long || s_item.i_target_order == k_target_unknown)
            return false;
        if (s_item.i_target_order == k_target_prefix) {
            *pi_from = 0;
            *pi_to = m;
        } else if (static_cast<size_t>(s_item.i_target_order) < m) {
            *pi_from = static_cast<size_t>(s_item.i_target_order) + 1;
            *pi_to = m;
        } else {
            *pi_from = m + 1;
            *pi_to = static_cast<size_t>(s_item.i_target_order) + 1;
        }
        return *pi_to > *pi_from;
    }
    void due(uint32_t u_item) {
        if (s_stamp[u_item] == u_pass)
            return;
        s_stamp[u_item] = u_pass;
        s_heap.push_back(u_item);
        std::push_heap(s_heap.begin(), s_heap.end(), std::greater<uint32_t>());
    }
    /* the first alignment from x on whose padding a stretch moves (one it
       is not a multiple of), SIZE_MAX none; x only grows within a pass */
    size_t next_align(size_t x, int64_t i_stretch) {
        if (i_stretch == 0)
            return SIZE_MAX;
        size_t i_first = SIZE_MAX;
        unsigned u_free = static_cast<unsigned>(__builtin_ctzll(static_cast<uint64_t>(i_stretch)));
        for (size_t p = u_free + 1; p < s_aligns.size(); p++) {
            const std::vector<uint32_t> &s_list = s_aligns[p];
            auto it = std::lower_bound(s_list.begin() + static_cast<std::ptrdiff_t>(s_cursor[p]),
                                       s_list.end(), static_cast<uint32_t>(x));
            s_cursor[p] = static_cast<size_t>(it - s_list.begin());
            if (it != s_list.end())
                i_first = std::min<size_t>(i_first, *it);
        }
        return i_first;
    }
    /* s_need: a forward branch's need (see the class) at its leaf, each
       node the largest below it */
    void set_need(size_t k, int64_t i_need) {
        size_t i = i_leaves + k;
        int64_t i_value = i_need > 0 ? i_need : 0;
        if (s_need[i] == i_value)
            return;
        s_need[i] = i_value;
        for (i /= 2; i > 0; i /= 2)
            s_need[i] = std::max(s_need[2 * i], s_need[2 * i + 1]);
    }
    /* the first item from x on whose need is above i_floor, SIZE_MAX none */
    size_t first_need(size_t x, int64_t i_floor) const {
        if (x >= i_leaves)
            return SIZE_MAX;
        size_t i = i_leaves + x;
        while (s_need[i] <= i_floor) {
            while (i % 2 == 1)
                i /= 2;
            if (i == 0)
                return SIZE_MAX;
            i++;
        }
        while (i < i_leaves)
            i = s_need[2 * i] > i_floor ? 2 * i : 2 * i + 1;
        return i - i_leaves;
    }
    void add(size_t k, int64_t i_delta) {
        s_delta[k] += i_delta;
        for (size_t i = k + 1; i < s_tree.size(); i += i & (~i + 1))
            s_tree[i] += i_delta;
    }
    /* the growth since the first pass of the items before k */
    int64_t before(size_t k) const {
        int64_t i_sum = 0;
        for (size_t i = k; i > 0; i -= i & (~i + 1))
            i_sum += s_tree[i];
        return i_sum;
    }
    int64_t address(size_t k) const { return s_base[k] + before(k); }

    /* compact_pass's steps for one item; returns its growth */
    int64_t visit(const Assembler *p_asm, std::vector<RelaxItem> *p_items, size_t k, int64_t i_stretch) {
        std::vector<RelaxItem> &s_items = *p_items;
        RelaxItem &s_item = s_items[k];
        int64_t i_address = address(k);
        if (s_item.b_kind == FR_ALIGN) {
            uint32_t u_size = align_size(p_asm, s_item, i_address);
            int64_t i_growth = static_cast<int64_t>(u_size) - static_cast<int64_t>(s_item.u_size);
            s_item.u_size = u_size;
            return i_growth;
        }
        if (s_item.b_is_long)
            return 0;
        int64_t i_target = s_item.i_param;
        bool b_in_reach = false;
        if (s_item.i_target_order != k_target_prefix) {
            size_t i_anchor = static_cast<size_t>(s_item.i_target_order);
            /* ahead: the items between are not moved yet in this pass, so
               the tree gives the old place plus the stretch */
            i_target = address(i_anchor) + s_items[i_anchor].u_size + s_item.i_param;
            if (i_anchor > k && !s_item.b_same_region) {
                /* the distance between the old places, whatever the stretch */
                set_need(k, i_target - i_address - s_item.b_short - 127);
                if (i_stretch > 0) {
                    i_target -= i_stretch;
                    b_in_reach = i_target < i_address;
                }
            }
        }
        if (b_in_reach)
            return 0;
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) -
                                                static_cast<uint64_t>(i_address) - s_item.b_short);
        if (i_offset >= -128 && i_offset <= 127)
            return 0;
        set_need(k, 0);
        s_item.b_is_long = 1;
        s_item.u_size = s_item.b_long;
        return s_item.b_long - s_item.b_short;
    }

    /* the short branches whose span holds each item, by item: forward ones
       (read the pass before's sizes) and backward ones (this pass's) */
    std::vector<uint32_t> s_fwd_first, s_fwd, s_back_first, s_back;
    std::vector<std::vector<uint32_t>> s_aligns; /* alignment items by power, in order */
    std::vector<size_t> s_cursor;                /* next_align's place in each */
    std::vector<int64_t> s_base, s_tree, s_delta, s_need;
    std::vector<uint32_t> s_stamp, s_heap, s_prev, s_grown;
    size_t i_leaves = 0;
    uint32_t u_pass = 0;
};

/* One pass over the fragments themselves: each one's place and size kept
 * current as it is visited, for the expressions that read them. */
bool frag_pass(Assembler *p_asm, std::vector<RelaxItem> *p_items, const std::vector<uint32_t> &s_vars,
               size_t i_start, size_t *pi_first_growth, bool b_keep_values) {
    std::vector<RelaxItem> &s_items = *p_items;
    {
        int64_t i_stretch = 0;
        bool b_changed = false;
        size_t &i_first_growth = *pi_first_growth;
        for (size_t k = i_start; k < s_items.size(); k++) {
            RelaxItem &s_item = s_items[k];
            Frag &s_frag = p_asm->frags[s_vars[k]];
            uint64_t u_moved = static_cast<uint64_t>(static_cast<int64_t>(s_frag.u_address) + i_stretch);
            int64_t i_growth = 0;
            if (s_frag.b_kind != FR_BRANCH) {
                /* as in GNU as, a label just after this fragment still
                   reads its old place while this fragment is sized: there
                   it sits on the next fragment, not moved yet this pass */
                int64_t i_value = 0;
                bool b_known = false;
                uint32_t u_size =
                    clamp_size(p_asm, variable_size(p_asm, s_frag, u_moved, &i_value, &b_known));
                if (b_keep_values) {
                    s_frag.b_valued = b_known;
                    s_frag.u_run = static_cast<uint64_t>(i_value);
                }
                i_growth = static_cast<int64_t>(u_size) - static_cast<int64_t>(s_frag.u_size);
                s_frag.u_size = u_size;
            }
            s_frag.u_address = u_moved;
            s_item.i_address = static_cast<int64_t>(u_moved);
            if (s_frag.b_kind == FR_BRANCH) {
                Branch &s_branch = p_asm->branches[s_frag.u_index];
                if (!s_branch.b_is_long) {
                    int64_t i_target = 0;
                    bool b_in_reach = false, b_known = true;
                    if (s_item.i_target_order == k_target_unknown)
                        b_known = branch_aim(p_asm, s_frag, s_branch, i_stretch, &i_target, &b_in_reach);
                    else
                        i_target = item_aim(s_items, s_item, k, i_stretch, &b_in_reach);
                    if (b_known && !b_in_reach) {
                        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) -
                                                                s_frag.u_address - s_branch.b_short_length);
                        if (i_offset < -128 || i_offset > 127) {
                            s_branch.b_is_long = 1;
                            i_growth = s_branch.b_long_length - s_branch.b_short_length;
                            s_frag.u_size = s_branch.b_long_length;
                        }
                    }
                }
            }
            s_item.u_size = s_frag.u_size;
            if (i_growth != 0) {
                i_stretch += i_growth;
                if (!b_changed)
                    i_first_growth = k;
                b_changed = true;
            }
        }
        return b_changed;
    }
}

/* What a section's sizes read, found once before the rounds, and when it
 * was last laid out and last moved (stamps of one counter, one step per
 * section laid out). A compact section (alignments, branches to its own
 * labels) reads nothing outside itself; a straight one has no branches
 * and no size that reads its own labels (debug information: differences
 * of code labels, view numbers), so one pass settles it and it reads only
 * s_reads. A section whose reads did not move since it was laid out is
 * settled, and a compact or straight one would be laid out again exactly
 * as it is. */
struct SectionPlan {
    bool b_compact = false;
    bool b_straight = false;
    bool b_unknown = false;        /* reads what the scan does not follow: checked each round */
    bool b_moved = false;          /* a size changed when it was last laid out */
    bool b_quiet = false;          /* its sizes' values are sums of numbers and symbols: no message */
    std::vector<uint32_t> s_reads; /* other sections whose labels its sizes read */
    uint64_t u_laid = 0;
    uint64_t u_changed = 0;
};

/* The sections whose labels an expression reads, as EvalFinal follows
 * it: labels, equates; a symbol that is or becomes a constant may be a
 * view number, which the rows' sections decide (b_views). */
struct ReadScan {
    const Assembler *p_asm;
    uint32_t u_self;
    std::vector<uint32_t> *p_mark; /* per section: u_self + 1 once listed */
    std::vector<uint32_t> *p_reads;
    bool b_self = false;
    bool b_views = false;
    bool b_unknown = false;
    bool b_noisy = false; /* an operator, register or equate whose evaluation may report */

    void Section(uint32_t u_section) {
        if (u_section == u_self) {
            b_self = true;
            return;
        }
        if ((*p_mark)[u_section] != u_self + 1) {
            (*p_mark)[u_section] = u_self + 1;
            p_reads->push_back(u_section);
        }
    }
    void Expr(int32_t i_expr, int i_depth) {
        if (i_expr < 0)
            return;
        if (i_depth > 100) {
            b_unknown = true;
            return;
        }
        const qelasm::Expr &s_expr = p_asm->exprs[static_cast<size_t>(i_expr)];
        if (s_expr.b_op == X_NUM)
            return;
        if (s_expr.b_op == X_REG) {
            b_noisy = true;
            return;
        }
        if (s_expr.b_op != X_SYM) {
            b_noisy = b_noisy || (s_expr.b_op != X_ADD && s_expr.b_op != X_SUB);
            Expr(s_expr.i_a, i_depth + 1);
            Expr(s_expr.i_b, i_depth + 1);
            return;
        }
        const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_expr.i_value)];
        if (s_sym.b_kind == SYM_LABEL)
            Section(p_asm->frags[s_sym.u_frag].u_section);
        else if (s_sym.b_kind == SYM_EQUATE) {
            b_noisy = true;
            Expr(s_sym.i_expr, i_depth + 1);
        } else if (s_sym.b_kind == SYM_CONSTANT || s_sym.b_assigned)
            b_views = true;
    }
};

std::vector<SectionPlan> plan_sections(const Assembler *p_asm) {
    std::vector<SectionPlan> s_plans(p_asm->sections.size());
    std::vector<uint32_t> s_mark(p_asm->sections.size(), 0);
    /* the sections of the rows whose addresses number the views */
    std::vector<uint32_t> s_row_sections, s_row_mark(p_asm->sections.size(), 0);
    for (const LineSequence &s_sequence : p_asm->s_lines.sequences)
        for (const auto &s_entry : s_sequence.s_rows) {
            const Symbol &s_sym = p_asm->symbols[static_cast<size_t>(s_entry.second.i_where)];
            uint32_t u_section = p_asm->frags[s_sym.u_frag].u_section;
            if (s_row_mark[u_section] == 0) {
                s_row_mark[u_section] = 1;
                s_row_sections.push_back(u_section);
            }
        }
    for (uint32_t u = 0; u < p_asm->sections.size(); u++) {
        const Section &s_section = p_asm->sections[u];
        SectionPlan &s_plan = s_plans[u];
        ReadScan s_scan{p_asm, u, &s_mark, &s_plan.s_reads};
        bool b_branches = false;
        for (uint32_t u_part : s_section.s_parts)
            for (uint32_t u_frag : p_asm->parts[u_part].s_frags) {
                const Frag &s_frag = p_asm->frags[u_frag];
                if (s_frag.b_kind == FR_BRANCH) {
                    b_branches = true;
                    s_scan.Expr(p_asm->branches[s_frag.u_index].i_expr, 0);
                } else if (s_frag.b_kind != FR_DATA && s_frag.b_kind != FR_ALIGN) {
                    s_scan.Expr(s_frag.i_expr, 0);
                }
            }
        if (s_scan.b_views) {
            /* views are numbered before the sections not allocated are laid
               out in a round: they read the rows' sections then */
            if ((s_section.u_flags & SECF_ALLOC) != 0)
                s_scan.b_unknown = true;
            for (uint32_t u_row : s_row_sections)
                s_scan.Section(u_row);
        }
        s_plan.b_unknown = s_scan.b_unknown;
        s_plan.b_quiet = !s_scan.b_noisy;
        s_plan.b_straight = !b_branches && !s_scan.b_self && !s_scan.b_unknown;
    }
    return s_plans;
}

/* Whether nothing a section reads moved since it was laid out. */
bool reads_unmoved(const std::vector<SectionPlan> &s_plans, const SectionPlan &s_plan) {
    if (s_plan.b_unknown)
        return false;
    for (uint32_t u_read : s_plan.s_reads)
        if (s_plans[u_read].u_changed >= s_plan.u_laid)
            return false;
    return true;
}

/* Relaxes one section as GNU as's relax_segment does: every fragment
 * visited in order per pass, each pass's growth so far (the stretch) moving
 * the fragments after it; branches only grow; the passes end when one
 * changes nothing. Offsets are the section's own (it starts at 0). */
bool relax_section(Assembler *p_asm, const Section &s_section, SectionPlan *p_plan, uint32_t *pu_passes) {
    std::vector<uint32_t> s_frags = section_frags(p_asm, s_section);
    std::vector<uint32_t> s_before; /* the variable sizes of the round before */
    /* first guess: short branches, alignments from the addresses so far,
       .org and .space empty; alignments and .org start new regions; each
       data fragment anchored to the variable one before it */
    std::vector<uint32_t> s_vars;
    uint64_t u_address = 0, u_run = 0;
    uint32_t u_region = 0, u_anchor = UINT32_MAX;
    for (uint32_t u_frag : s_frags) {
        Frag &s_frag = p_asm->frags[u_frag];
        s_frag.u_address = u_address;
        s_frag.u_region = u_region;
        if (s_frag.b_kind == FR_DATA) {
            s_frag.u_anchor = u_anchor;
            s_frag.u_run = u_run;
            u_run += s_frag.u_size;
        } else {
            s_before.push_back(s_frag.u_size);
            s_frag.u_order = static_cast<uint32_t>(s_vars.size());
            s_vars.push_back(u_frag);
            u_anchor = u_frag;
            u_run = 0;
            if (s_frag.b_kind == FR_ORG || s_frag.b_kind == FR_SPACE)
                s_frag.u_size = 0;
            else if (s_frag.b_kind == FR_LEB)
                s_frag.u_size = 1; /* GNU as's first guess: a larger one may settle larger */
            else
                s_frag.u_size = clamp_size(p_asm, variable_size(p_asm, s_frag, u_address));
        }
        if (s_frag.b_kind == FR_ALIGN || s_frag.b_kind == FR_ORG)
            u_region++;
        u_address += s_frag.u_size;
    }
    /* the passes visit the variable fragments alone: the data between two
       keeps its size and moves with the one before it. A branch to a label
       keeps its target as (the target's anchor, the offset after it), so a
       pass reads the compact list alone (one cache line for several) */
    std::vector<RelaxItem> s_items(s_vars.size());
    for (size_t k = 0; k < s_vars.size(); k++)
        s_items[k] = relax_item(p_asm, s_vars[k]);
    std::vector<int32_t> s_reach = reach_prefix(p_asm, s_items, s_vars);
    /* a section of alignments and branches to its own labels alone (code,
       as compilers write it) relaxes on the list, and its fragments take
       the outcome at the end; any other fragment may read any label while
       it is sized, so the fragments follow each step */
    bool b_compact = true;
    for (const RelaxItem &s_item : s_items)
        b_compact =
            b_compact &&
            (s_item.b_kind == FR_ALIGN ||
             (s_item.b_kind == FR_BRANCH && (s_item.b_is_long || s_item.i_target_order != k_target_unknown)));
    p_plan->b_compact = b_compact;
    size_t i_start = 0;
    SparseRelax s_sparse;
    bool b_sparse = false;
    std::vector<uint32_t> s_grown;
    for (uint32_t u_pass = 1;; u_pass++) {
        size_t i_first_growth = s_items.size();
        bool b_changed = false;
        if (b_sparse) {
            b_changed = s_sparse.Pass(p_asm, &s_items);
        } else if (b_compact) {
            s_grown.clear();
            b_changed = compact_pass(p_asm, &s_items, i_start, &i_first_growth, &s_grown);
            /* a section still growing after four full passes (compiled
               code takes dozens) goes on with passes that visit only what
               can change; their lists cost more than a short relaxation's
               few full passes */
            if (u_pass == 4 && b_changed && s_sparse.Prepare(s_items)) {
                s_sparse.Start(s_items, std::move(s_grown));
                b_sparse = true;
            }
        } else {
            b_changed = frag_pass(p_asm, &s_items, s_vars, i_start, &i_first_growth,
                                  p_plan->b_straight && p_plan->b_quiet && p_asm->b_object);
        }
        *pu_passes = std::max(*pu_passes, u_pass);
        /* a straight section's first pass sizes every fragment at its
           final offset from values that do not move in this section: a
           second pass would change nothing */
        if (p_plan->b_straight)
            b_changed = false;
        if (!b_changed || u_pass >= p_asm->s_limits.u_max_layout_passes) {
            if (b_sparse)
                s_sparse.Finish(&s_items);
            if (b_compact)
                for (size_t k = 0; k < s_items.size(); k++) {
                    const RelaxItem &s_item = s_items[k];
                    Frag &s_frag = p_asm->frags[s_vars[k]];
                    s_frag.u_address = static_cast<uint64_t>(s_item.i_address);
                    s_frag.u_size = s_item.u_size;
                    if (s_frag.b_kind == FR_BRANCH)
                        p_asm->branches[s_frag.u_index].b_is_long = s_item.b_is_long;
                }
            p_plan->b_moved = false;
            for (size_t k = 0; k < s_items.size() && !p_plan->b_moved; k++)
                p_plan->b_moved = s_items[k].u_size != s_before[k];
            return !b_changed;
        }
        i_start = restart_point(s_reach, i_first_growth);
    }
}

/* Whether every variable size is what the offsets give now, each section
 * relaxed (a branch's size is its section's own business, settled by its
 * relaxation). */
bool sizes_settled(Assembler *p_asm, const std::vector<SectionPlan> &s_plans) {
    for (uint32_t u_section = 0; u_section < p_asm->sections.size(); u_section++) {
        const Section &s_section = p_asm->sections[u_section];
        /* laid out after all it reads: settled by its own relaxation */
        if (s_plans[u_section].b_compact || reads_unmoved(s_plans, s_plans[u_section]))
            continue;
        for (uint32_t u_part : s_section.s_parts)
            for (uint32_t u_frag : p_asm->parts[u_part].s_frags) {
                const Frag &s_frag = p_asm->frags[u_frag];
                if (s_frag.b_kind != FR_DATA && s_frag.b_kind != FR_BRANCH &&
                    clamp_size(p_asm, variable_size(p_asm, s_frag, s_frag.u_address)) != s_frag.u_size)
                    return false;
            }
    }
    return true;
}

/* The section offsets of every fragment from the sizes as they are, and
 * the sections' addresses in the image; true when a variable size is not
 * what its address gives (a last check, with messages). */
bool assign_addresses(Assembler *p_asm, const std::vector<uint32_t> &s_order) {
    bool b_changed = false;
    uint64_t u_image = 0;
    for (uint32_t u_section : s_order) {
        Section &s_section = p_asm->sections[u_section];
        uint64_t u_align = 1ull << s_section.b_align;
        if (image_class(s_section) != 2)
            u_image = (u_image + u_align - 1) & ~(u_align - 1);
        s_section.u_address = 0;
        uint64_t u_offset = 0;
        for (uint32_t u_frag : section_frags(p_asm, s_section)) {
            Frag &s_frag = p_asm->frags[u_frag];
            s_frag.u_address = u_offset;
            /* a kept value's size is settled, and its evaluation has no message */
            if (s_frag.b_kind != FR_DATA && !s_frag.b_valued) {
                uint32_t u_size = clamp_size(p_asm, variable_size(p_asm, s_frag, u_offset));
                b_changed = b_changed || u_size != s_frag.u_size;
                s_frag.u_size = u_size;
            }
            u_offset += s_frag.u_size;
        }
        s_section.u_size = u_offset;
        /* in an object every section starts at 0: its offsets are its own;
           a section not allocated lies outside the image, at 0 */
        bool b_outside = image_class(s_section) == 2;
        s_section.u_address = p_asm->b_object || b_outside ? 0 : u_image;
        if (!b_outside)
            u_image += u_offset;
    }
    return b_changed;
}

/* The bytes of a section as its fragments stand now. */
uint64_t section_length(const Assembler *p_asm, const Section &s_section) {
    for (size_t k = s_section.s_parts.size(); k-- > 0;) {
        const Part &s_part = p_asm->parts[s_section.s_parts[k]];
        if (!s_part.s_frags.empty()) {
            const Frag &s_last = p_asm->frags[s_part.s_frags.back()];
            return frag_offset(p_asm, s_last) + s_last.u_size;
        }
    }
    return 0;
}

} // namespace

int64_t LabelAddress(const Assembler *p_asm, const Symbol &s_sym) {
    return static_cast<int64_t>(static_cast<uint64_t>(frag_address(p_asm, p_asm->frags[s_sym.u_frag])) +
                                static_cast<uint64_t>(s_sym.i_value));
}

bool LayOut(Assembler *p_asm) {
    std::vector<uint32_t> s_order = image_order(p_asm);
    long i_errors = p_asm->i_errors;
    PrepareBranches(p_asm);
    p_asm->b_quiet = true;
    for (Section &s_section : p_asm->sections)
        s_section.u_address = 0; /* sections relax on their own offsets (a flat image's at its addresses) */
    /* GNU as relaxes every section in turn and starts again while a
       fragment's offset differs from the round before: a size measured
       across sections (a .uleb128 of a later section's labels) sees that
       section relaxed in the next round. A round that leaves every size
       what the final offsets give would be repeated exactly, so the
       rounds stop there without running it. The sections not allocated
       (debug information) come after the code they describe in each
       round: its addresses, and the line table's view numbers, are the
       round's when they are laid out. */
    std::vector<SectionPlan> s_plans = plan_sections(p_asm);
    uint64_t u_stamp = 0;
    for (uint32_t u_round = 0;; u_round++) {
        bool b_views = false;
        uint64_t u_image = 0; /* a flat image's sections at their addresses, as the last walk places them */
        for (uint32_t u_section : s_order) {
            Section &s_section = p_asm->sections[u_section];
            SectionPlan &s_plan = s_plans[u_section];
            if (!b_views && image_class(s_section) == 2) {
                ResolveViews(p_asm, false);
                b_views = true;
            }
            const bool b_in_image = !p_asm->b_object && image_class(s_section) != 2;
            if (b_in_image) {
                uint64_t u_align = 1ull << s_section.b_align;
                u_image = (u_image + u_align - 1) & ~(u_align - 1);
                if (s_section.u_address != u_image) {
                    s_section.u_address = u_image; /* what reads its labels from elsewhere sees it move */
                    s_plan.u_changed = ++u_stamp;
                }
            }
            /* relaxed again, a compact section or a straight one whose
               reads stayed would come out as it is */
            if (u_round > 0 && (s_plan.b_compact || (s_plan.b_straight && reads_unmoved(s_plans, s_plan)))) {
                if (b_in_image)
                    u_image += section_length(p_asm, s_section);
                continue;
            }
            bool b_settled = relax_section(p_asm, s_section, &s_plan, &p_asm->u_layout_passes);
            s_plan.u_laid = ++u_stamp;
            if (s_plan.b_moved || u_round == 0)
                s_plan.u_changed = u_stamp;
            if (b_in_image)
                u_image += section_length(p_asm, s_section);
            if (!b_settled) {
                p_asm->b_quiet = false;
                Error(p_asm, p_asm->frags.empty() ? Place() : p_asm->frags[0].s_place,
                      "the layout does not settle after %u passes", p_asm->u_layout_passes);
                return false;
            }
        }
        if (!b_views)
            ResolveViews(p_asm, false);
        if (sizes_settled(p_asm, s_plans))
            break;
        if (u_round >= p_asm->s_limits.u_max_layout_passes) {
            p_asm->b_quiet = false;
            Error(p_asm, p_asm->frags.empty() ? Place() : p_asm->frags[0].s_place,
                  "the layout does not settle after %u rounds", u_round);
            return false;
        }
    }
    /* a value kept when its section was laid out holds while nothing it
       reads moved since (the sizes may have settled with other values) */
    for (uint32_t u = 0; u < p_asm->sections.size(); u++)
        if (s_plans[u].b_straight && !reads_unmoved(s_plans, s_plans[u]))
            for (uint32_t u_part : p_asm->sections[u].s_parts)
                for (uint32_t u_frag : p_asm->parts[u_part].s_frags)
                    p_asm->frags[u_frag].b_valued = 0;
    ResolveViews(p_asm, true); /* the final numbers: a mismatch is reported once */
    p_asm->b_quiet = false;
    if (assign_addresses(p_asm, s_order) && p_asm->i_errors == i_errors)
        Error(p_asm, p_asm->frags.empty() ? Place() : p_asm->frags[0].s_place,
              "internal error: the layout changed after it settled");
    return p_asm->i_errors == i_errors;
}

bool ResolveFixups(Assembler *p_asm) {
    long i_errors = p_asm->i_errors;
    for (const Fixup &s_fixup : p_asm->fixups) {
        const Frag &s_frag = p_asm->frags[s_fixup.u_frag];
        int64_t i_value = 0;
        if (!EvalFinal(p_asm, s_fixup.i_expr, s_fixup.s_place, &i_value))
            continue;
        if (s_fixup.b_pcrel) {
            uint64_t u_end =
                static_cast<uint64_t>(frag_address(p_asm, s_frag)) + s_fixup.u_offset + s_fixup.b_to_end;
            i_value = static_cast<int64_t>(static_cast<uint64_t>(i_value) - u_end);
        }
        bool b_fits = s_fixup.b_size >= 8;
        if (!b_fits) {
            int64_t i_limit = static_cast<int64_t>(1) << (8 * s_fixup.b_size - 1);
            b_fits = s_fixup.b_signed || s_fixup.b_pcrel ? (i_value >= -i_limit && i_value < i_limit)
                                                         : FitsField(i_value, s_fixup.b_size);
        }
        if (!b_fits) {
            if (s_fixup.b_pcrel && s_fixup.b_size == 1)
                Error(p_asm, s_fixup.s_place, "branch target out of range for %s", s_fixup.pstr_what);
            else
                Error(p_asm, s_fixup.s_place, "value %" PRId64 " does not fit the %u-byte field of %s",
                      i_value, s_fixup.b_size, s_fixup.pstr_what);
            continue;
        }
        uint8_t *pb_at = p_asm->parts[s_frag.u_part].s_bytes.data() + s_frag.u_begin + s_fixup.u_offset;
        StoreLittle(pb_at, static_cast<uint64_t>(i_value), s_fixup.b_size);
    }
    return p_asm->i_errors == i_errors;
}

} // namespace qelasm
