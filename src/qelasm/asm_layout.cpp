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
#include <cinttypes>
#include <vector>

#include "asm_impl.h"

namespace qelasm {

namespace {

int64_t frag_address(const Assembler *p_asm, const Frag &s_frag) {
    return p_asm->i_base +
           static_cast<int64_t>(p_asm->sections[s_frag.u_section].u_address + s_frag.u_address);
}

/* The size of a variable fragment at its offset; 0 while a value is not
 * known yet (a quiet pass) or wrong (reported in the last pass). */
uint64_t variable_size(Assembler *p_asm, const Frag &s_frag, uint64_t u_offset) {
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

/* What the passes know of the fragments, by fragment index: the pass
 * that last placed each one, and its region (the count of alignments and
 * .org before it in its section). */
struct Passes {
    std::vector<uint32_t> s_visited;
    std::vector<uint32_t> s_region;
    std::vector<uint32_t> s_target; /* by branch: the fragment of its target, UINT32_MAX unknown */
    uint32_t u_pass = 0;
    bool b_relax = false; /* false: the first estimate (branches short, .org and .space empty) */
};

/* Whether a short branch must lengthen, as GNU as's relax_frag decides in
 * the pass that has placed everything before it: a target not placed yet
 * in this pass is assumed to move by the stretch (how far this branch has
 * moved since the last pass), unless an alignment or .org lies between,
 * which may absorb it; then a forward target that the stretch would put
 * behind the branch does not lengthen it in this pass. */
bool branch_too_far(Assembler *p_asm, const Passes &s_passes, const Frag &s_frag, int64_t i_stretch) {
    const Branch &s_branch = p_asm->branches[s_frag.u_index];
    int64_t i_target = 0;
    if (!EvalFinal(p_asm, s_branch.i_expr, s_branch.s_place, &i_target))
        return false;
    int64_t i_end = frag_address(p_asm, s_frag) + s_branch.b_short_length;
    uint32_t u_target = s_passes.s_target[s_frag.u_index];
    uint32_t u_self = static_cast<uint32_t>(&s_frag - p_asm->frags.data());
    if (i_stretch != 0 && u_target != UINT32_MAX && s_passes.s_visited[u_target] != s_passes.u_pass &&
        p_asm->frags[u_target].u_section == s_frag.u_section) {
        if (i_stretch < 0 || s_passes.s_region[u_target] == s_passes.s_region[u_self])
            i_target += i_stretch;
        else if (i_target < i_end - 1)
            return false;
    }
    int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) - static_cast<uint64_t>(i_end));
    return i_offset < -128 || i_offset > 127;
}

/* One pass over every fragment in image order: each one placed after the
 * sizes of the ones before it in this pass, variable sizes worked out at
 * their new place, short branches lengthened there; true when a size
 * changed. */
bool lay_out_pass(Assembler *p_asm, const std::vector<uint32_t> &s_order, Passes *p_passes) {
    bool b_changed = false;
    uint64_t u_image = 0;
    p_passes->u_pass++;
    for (uint32_t u_section : s_order) {
        Section &s_section = p_asm->sections[u_section];
        uint64_t u_align = 1ull << s_section.b_align;
        bool b_in_image = (s_section.u_flags & SECF_ALLOC) != 0;
        if (b_in_image)
            u_image = (u_image + u_align - 1) & ~(u_align - 1);
        s_section.u_address = b_in_image ? u_image : 0 - static_cast<uint64_t>(p_asm->i_base);
        uint64_t u_offset = 0;
        for (uint32_t u_part : s_section.s_parts) {
            for (uint32_t u_frag : p_asm->parts[u_part].s_frags) {
                Frag &s_frag = p_asm->frags[u_frag];
                int64_t i_stretch = static_cast<int64_t>(u_offset - s_frag.u_address);
                s_frag.u_address = u_offset;
                if (s_frag.b_kind != FR_DATA) {
                    uint64_t u_size = 0;
                    if (s_frag.b_kind == FR_BRANCH && p_passes->b_relax &&
                        !p_asm->branches[s_frag.u_index].b_is_long &&
                        branch_too_far(p_asm, *p_passes, s_frag, i_stretch))
                        p_asm->branches[s_frag.u_index].b_is_long = 1;
                    if (p_passes->b_relax || (s_frag.b_kind != FR_ORG && s_frag.b_kind != FR_SPACE))
                        u_size = variable_size(p_asm, s_frag, u_offset);
                    if (u_size > p_asm->s_limits.u_max_output)
                        u_size = p_asm->s_limits.u_max_output + 1;
                    if (u_size != s_frag.u_size)
                        b_changed = true;
                    s_frag.u_size = static_cast<uint32_t>(u_size);
                }
                p_passes->s_visited[u_frag] = p_passes->u_pass;
                u_offset += s_frag.u_size;
            }
        }
        s_section.u_size = u_offset;
        if (b_in_image)
            u_image += u_offset;
    }
    return b_changed;
}

/* The regions of the fragments and the fragments of the branches' targets. */
void start_passes(Assembler *p_asm, Passes *p_passes) {
    p_passes->s_visited.assign(p_asm->frags.size(), 0);
    p_passes->s_region.assign(p_asm->frags.size(), 0);
    for (const Section &s_section : p_asm->sections) {
        uint32_t u_region = 0;
        for (uint32_t u_part : s_section.s_parts)
            for (uint32_t u_frag : p_asm->parts[u_part].s_frags) {
                p_passes->s_region[u_frag] = u_region;
                uint8_t b_kind = p_asm->frags[u_frag].b_kind;
                if (b_kind == FR_ALIGN || b_kind == FR_ORG)
                    u_region++;
            }
    }
    p_passes->s_target.assign(p_asm->branches.size(), UINT32_MAX);
    for (const Frag &s_frag : p_asm->frags) {
        if (s_frag.b_kind != FR_BRANCH)
            continue;
        Branch &s_branch = p_asm->branches[s_frag.u_index];
        Value s_value = EvalNow(p_asm, s_branch.i_expr);
        if (s_value.b_kind == V_LABEL)
            p_passes->s_target[s_frag.u_index] = s_value.u_frag;
        /* GNU as leaves a branch to another section or to a weak symbol to
         * the linker, in its long form */
        const Expr &s_target = p_asm->exprs[static_cast<size_t>(s_branch.i_expr)];
        bool b_weak = s_target.b_op == X_SYM && p_asm->symbols[static_cast<size_t>(s_target.i_value)].b_weak;
        if (b_weak ||
            (s_value.b_kind == V_LABEL && p_asm->frags[s_value.u_frag].u_section != s_frag.u_section))
            s_branch.b_is_long = 1;
    }
}

} // namespace

int64_t LabelAddress(const Assembler *p_asm, const Symbol &s_sym) {
    return static_cast<int64_t>(static_cast<uint64_t>(frag_address(p_asm, p_asm->frags[s_sym.u_frag])) +
                                static_cast<uint64_t>(s_sym.i_value));
}

bool LayOut(Assembler *p_asm) {
    std::vector<uint32_t> s_order = image_order(p_asm);
    long i_errors = p_asm->i_errors;
    p_asm->b_quiet = true;
    Passes s_passes;
    start_passes(p_asm, &s_passes);
    lay_out_pass(p_asm, s_order, &s_passes); /* the first estimate */
    s_passes.b_relax = true;
    uint32_t u_pass = 1;
    for (;;) {
        bool b_changed = lay_out_pass(p_asm, s_order, &s_passes);
        p_asm->u_layout_passes = ++u_pass;
        if (!b_changed)
            break;
        if (u_pass >= p_asm->s_limits.u_max_layout_passes) {
            p_asm->b_quiet = false;
            Error(p_asm, p_asm->frags.empty() ? Place() : p_asm->frags[0].s_place,
                  "the layout does not settle after %u passes", u_pass);
            return false;
        }
    }
    p_asm->b_quiet = false;
    lay_out_pass(p_asm, s_order, &s_passes); /* the same sizes, now with messages */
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
