/* asm_layout.cpp - addresses for every fragment, relaxation, and the
 * values of the fixups.
 *
 * The flat image holds the sections in the order they were first named
 * (.text first), each at its alignment, the ones with no file bytes
 * (@nobits, .bss) after the others. A pass gives every fragment its offset
 * in its section from the sizes of the pass before, then sizes alignments,
 * .org and .space from those offsets and lengthens every short branch whose
 * target is out of rel8 reach. Branches only grow, as in GNU as, and the
 * passes end when no size changes; each pass is linear in the fragments.
 * The passes are quiet: the last one, on the settled layout, reports. */
#include <cinttypes>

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
    case FR_CFA: {
        int64_t i_delta = 0;
        if (!EvalFinal(p_asm, s_frag.i_expr, s_frag.s_place, &i_delta))
            return 1;
        return CfaAdvanceSize(static_cast<uint64_t>(i_delta));
    }
    case FR_BRANCH:
        return p_asm->branches[s_frag.u_index].b_is_long ? p_asm->branches[s_frag.u_index].b_long_length
                                                         : p_asm->branches[s_frag.u_index].b_short_length;
    default:
        return s_frag.u_size;
    }
}

/* The order of the sections in the image. */
std::vector<uint32_t> image_order(const Assembler *p_asm) {
    std::vector<uint32_t> s_order;
    for (int i_nobits = 0; i_nobits < 2; i_nobits++)
        for (uint32_t u = 0; u < p_asm->sections.size(); u++)
            if ((p_asm->sections[u].u_type == SECT_NOBITS) == (i_nobits == 1))
                s_order.push_back(u);
    return s_order;
}

/* One pass: offsets from the sizes so far; true when a size changed. */
bool assign_addresses(Assembler *p_asm, const std::vector<uint32_t> &s_order) {
    bool b_changed = false;
    uint64_t u_image = 0;
    for (uint32_t u_section : s_order) {
        Section &s_section = p_asm->sections[u_section];
        uint64_t u_align = 1ull << s_section.b_align;
        u_image = (u_image + u_align - 1) & ~(u_align - 1);
        /* in an object every section starts at 0: its offsets are its own */
        s_section.u_address = p_asm->b_object ? 0 : u_image;
        uint64_t u_offset = 0;
        for (uint32_t u_part : s_section.s_parts) {
            for (uint32_t u_frag : p_asm->parts[u_part].s_frags) {
                Frag &s_frag = p_asm->frags[u_frag];
                s_frag.u_address = u_offset;
                if (s_frag.b_kind != FR_DATA) {
                    uint64_t u_size = variable_size(p_asm, s_frag, u_offset);
                    if (u_size > p_asm->s_limits.u_max_output)
                        u_size = p_asm->s_limits.u_max_output + 1;
                    if (u_size != s_frag.u_size)
                        b_changed = true;
                    s_frag.u_size = static_cast<uint32_t>(u_size);
                }
                u_offset += s_frag.u_size;
            }
        }
        s_section.u_size = u_offset;
        u_image += u_offset;
    }
    return b_changed;
}

/* Lengthens the short branches whose target is out of rel8 reach. */
bool relax(Assembler *p_asm) {
    bool b_changed = false;
    for (Frag &s_frag : p_asm->frags) {
        if (s_frag.b_kind != FR_BRANCH)
            continue;
        Branch &s_branch = p_asm->branches[s_frag.u_index];
        if (s_branch.b_is_long)
            continue;
        int64_t i_target = 0;
        if (!EvalFinal(p_asm, s_branch.i_expr, s_branch.s_place, &i_target))
            continue;
        int64_t i_offset = static_cast<int64_t>(static_cast<uint64_t>(i_target) -
                                                static_cast<uint64_t>(frag_address(p_asm, s_frag)) -
                                                s_branch.b_short_length);
        if (i_offset >= -128 && i_offset <= 127)
            continue;
        s_branch.b_is_long = 1;
        b_changed = true;
    }
    return b_changed;
}

} // namespace

int64_t LabelAddress(const Assembler *p_asm, const Symbol &s_sym) {
    return static_cast<int64_t>(static_cast<uint64_t>(frag_address(p_asm, p_asm->frags[s_sym.u_frag])) +
                                static_cast<uint64_t>(s_sym.i_value));
}

bool LayOut(Assembler *p_asm) {
    std::vector<uint32_t> s_order = image_order(p_asm);
    long i_errors = p_asm->i_errors;
    if (p_asm->b_object)
        PrepareObjectBranches(p_asm);
    p_asm->b_quiet = true;
    uint32_t u_pass = 0;
    for (;;) {
        bool b_changed = assign_addresses(p_asm, s_order);
        b_changed = relax(p_asm) || b_changed;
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
    assign_addresses(p_asm, s_order); /* the same sizes, now with messages */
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
