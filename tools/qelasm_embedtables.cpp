/* qelasm_embedtables - writes the built-in table's tables as C++ source
 * (see Qel64EncBuiltIn in qel64_intel64_encoder_impl.h): the table is
 * opened as any file is opened, every chain is built, and what the open
 * made and what the builds decided is written out, so that a process that
 * opens the built-in table neither indexes it nor builds a chain it uses.
 *
 *   qelasm_embedtables DATABASE OUTPUT.cpp
 *
 * Build-time only; never installed. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "qel64_intel64_nameindex.h"

namespace {

/* The chains' blocks and where each stands. */
struct Images {
    std::vector<uint8_t> s_chains;
    std::vector<Qel64EncChainImage> s_images;
    std::vector<int> s_image_at;
};

template <typename T> void append(std::vector<uint8_t> *p_bytes, const T *p_first, size_t i_count) {
    const uint8_t *pb = reinterpret_cast<const uint8_t *>(p_first);
    p_bytes->insert(p_bytes->end(), pb, pb + i_count * sizeof(T));
}

/* The entries of a run table: every run of a key with its end entry. */
size_t run_entries(const Qel64EncChain &s_chain) {
    size_t i_keys = 0;
    for (size_t i = 0; i <= s_chain.u_run_mask; i++)
        i_keys += s_chain.p_run_slots[i].u_key != 0 ? 1 : 0;
    size_t i_at = 0;
    for (size_t k = 0; k < i_keys; k++) {
        while (s_chain.p_runs[i_at].i_form >= 0)
            i_at++;
        i_at++;
    }
    /* the end entry after the last run (the only one when there are no keys) */
    return i_keys == 0 ? 1 : i_at;
}

template <typename T> void put(std::vector<uint8_t> *p_bytes, T value) {
    append(p_bytes, &value, 1);
}

/* The block of the chain of i_head, in the order Qel64EncChainImage gives. */
void add_chain(const Qel64_Intel64_Encoder *p_enc, int i_head, Images *p_out) {
    const Qel64EncChain &s_chain = *Qel64_Intel64_Encoder_PrepareChain(p_enc, i_head);
    std::vector<uint8_t> &s_bytes = p_out->s_chains;
    Qel64EncChainImage s_image{};
    s_image.u_at = static_cast<uint32_t>(s_bytes.size());
    Qel64EncChain s_bare;
    std::memcpy(static_cast<void *>(&s_bare), &s_chain, sizeof s_bare);
    s_bare.u_state = ENC_CHAIN_NEW;
    s_bare.p_choices = nullptr;
    s_bare.p_run_slots = nullptr;
    s_bare.p_runs = nullptr;
    s_bare.p_distinct = nullptr;
    append(&s_bytes, &s_bare, 1);
    const Qel64EncCandidate *p_own = &p_enc->p_candidates[p_enc->p_candidate_at[i_head]];
    for (; p_own[s_image.u_forms].i_form >= 0; s_image.u_forms++)
        put<int32_t>(&s_bytes, p_own[s_image.u_forms].i_same);
    /* a built table has 8 slots at least: mask 0 is the one-slot empty table */
    if (s_chain.u_choice_mask != 0) {
        s_image.u_choice_slots = s_chain.u_choice_mask + 1;
        for (uint32_t u = 0; u < s_image.u_choice_slots; u++) {
            const Qel64EncChoice &s_slot = s_chain.p_choices[u];
            if (s_slot.u_key == 0)
                continue;
            put<uint32_t>(&s_bytes, u);
            put<uint32_t>(&s_bytes, s_slot.p_fast != nullptr
                                        ? static_cast<uint32_t>(s_slot.p_fast - p_enc->p_fast) + 1
                                        : 0);
            put<uint64_t>(&s_bytes, s_slot.u_key);
            s_image.u_choices_used++;
        }
    }
    if (s_chain.p_runs != nullptr && s_chain.p_run_slots != nullptr) {
        s_image.u_run_entries = static_cast<uint32_t>(run_entries(s_chain));
        for (uint32_t u = 0; u < s_image.u_run_entries; u++)
            put<int32_t>(&s_bytes, s_chain.p_runs[u].i_form);
        s_image.u_run_slots = s_chain.u_run_mask + 1;
        for (uint32_t u = 0; u < s_image.u_run_slots; u++) {
            const Qel64EncRunSlot &s_slot = s_chain.p_run_slots[u];
            if (s_slot.u_key == 0)
                continue;
            put<uint32_t>(&s_bytes, u);
            put<int32_t>(&s_bytes, s_slot.i_run);
            put<uint64_t>(&s_bytes, s_slot.u_key);
            s_image.u_run_slots_used++;
        }
    }
    if (s_chain.p_distinct != p_own) {
        do
            put<int32_t>(&s_bytes, s_chain.p_distinct[s_image.u_distinct].i_form);
        while (s_chain.p_distinct[s_image.u_distinct++].i_form >= 0);
    }
    p_out->s_image_at[static_cast<size_t>(i_head)] = static_cast<int>(p_out->s_images.size());
    p_out->s_images.push_back(s_image);
}

void put_ints(FILE *fp, const char *pstr_name, const int *pi_values, size_t i_count) {
    std::fprintf(fp, "const int %s[] = {", pstr_name);
    for (size_t i = 0; i < i_count; i++)
        std::fprintf(fp, "%s%d,", i % 24 == 0 ? "\n" : "", pi_values[i]);
    std::fprintf(fp, "};\n");
}

/* A byte image, one byte more than it holds so that none is empty. */
void put_bytes(FILE *fp, const char *pstr_name, const uint8_t *pb, size_t i_count) {
    std::fprintf(fp, "alignas(64) const uint8_t %s[] = {", pstr_name);
    for (size_t i = 0; i < i_count; i++)
        std::fprintf(fp, "%s%u,", i % 32 == 0 ? "\n" : "", pb[i]);
    std::fprintf(fp, "0};\n");
}

void put_source(FILE *fp, const char *pstr_database, const Qel64_Intel64_Encoder *p_enc,
                const Images &s_img) {
    const Qel64_Intel64db_Reader &s_db = p_enc->s_db;
    size_t i_records = static_cast<size_t>(s_db.i_records);
    size_t i_slots = static_cast<size_t>(s_db.u_index_mask) + 1;
    std::fprintf(fp, "/* Generated by qelasm_embedtables from %s; do not edit. */\n", pstr_database);
    std::fprintf(fp, "#include <cstdint>\n\n#include \"qel64_intel64_encoder_impl.h\"\n"
                     "#include \"qel64_intel64_nameindex.h\"\n\nnamespace {\n\n");
    /* the index as the reader lays it out: its slots, then the form list */
    std::fprintf(
        fp, "struct DefaultIndex {\n    Qel64_Intel64db_IndexSlot s_slot[%zu];\n    int i_form[%zu];\n};\n",
        i_slots, i_records);
    std::fprintf(fp, "static_assert(offsetof(DefaultIndex, i_form) == sizeof(DefaultIndex::s_slot), "
                     "\"the form list follows the slots\");\n");
    std::fprintf(fp, "alignas(64) const DefaultIndex kIndex = {{");
    for (size_t i = 0; i < i_slots; i++) {
        const Qel64_Intel64db_IndexSlot &s_slot = s_db.p_index[i];
        std::fprintf(fp, "\n{{");
        for (int k = 0; k < QEL64_INTEL64DB_NAME_SIZE; k++)
            std::fprintf(fp, "%d,", s_slot.i_head >= 0 ? s_slot.str_name[k] : 0);
        if (s_slot.i_head >= 0)
            std::fprintf(fp, "}, %d, %d, %d},", s_slot.i_head, s_slot.i_first, s_slot.i_count);
        else
            std::fprintf(fp, "}, -1, 0, 0},");
    }
    const int *pi_forms = reinterpret_cast<const int *>(s_db.p_index + i_slots);
    std::fprintf(fp, "},\n{");
    for (size_t i = 0; i < i_records; i++)
        std::fprintf(fp, "%s%d,", i % 24 == 0 ? "\n" : "", pi_forms[i]);
    std::fprintf(fp, "}};\n");
    put_ints(fp, "kHeadOf", p_enc->pi_head_of, i_records);
    put_ints(fp, "kCandidateAt", p_enc->p_candidate_at, i_records);
    put_ints(fp, "kImageAt", s_img.s_image_at.data(), i_records);
    std::fprintf(fp, "const Qel64EncChainImage kImages[] = {");
    for (const Qel64EncChainImage &s : s_img.s_images)
        std::fprintf(fp, "\n{%u, %u, %u, %u, %u, %u, %u, %u},", s.u_at, s.u_forms, s.u_choice_slots,
                     s.u_choices_used, s.u_run_entries, s.u_run_slots, s.u_run_slots_used, s.u_distinct);
    std::fprintf(fp, "};\n");
    put_bytes(fp, "kChains", s_img.s_chains.data(), s_img.s_chains.size());
    std::fprintf(fp, "\n} // namespace\n\nextern const Qel64EncBuiltIn qel64_intel64_default_tables;\n");
    std::fprintf(
        fp,
        "const Qel64EncBuiltIn qel64_intel64_default_tables = {%d, %uu, kIndex.s_slot, %uu, kHeadOf, "
        "kCandidateAt, kImageAt, kImages, kChains};\n",
        s_db.i_records, p_enc->u_choice_entries_max, s_db.u_index_mask);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qelasm_embedtables DATABASE OUTPUT.cpp\n");
        return 2;
    }
    Qel64_Intel64_Encoder *p_enc = nullptr;
    int i_result = Qel64_Intel64_Encoder_OpenFile(&p_enc, argv[1]);
    if (i_result != QEL64_ENC_OK) {
        std::fprintf(stderr, "qelasm_embedtables: %s: %s\n", argv[1],
                     Qel64_Intel64_Encoder_ResultText(i_result));
        return 1;
    }
    /* made once, here: every chain's choice table searches all the multipliers */
    p_enc->u_choice_trial_keys = ENC_CHOICE_TRIAL_KEYS_BUILD;
    Images s_img;
    s_img.s_image_at.assign(static_cast<size_t>(p_enc->i_forms), -1);
    for (int i = 0; i < p_enc->i_forms; i++)
        if (p_enc->pi_head_of[i] == i)
            add_chain(p_enc, i, &s_img);
    std::string str_tmp = std::string(argv[2]) + ".tmp";
    FILE *fp = std::fopen(str_tmp.c_str(), "w");
    if (fp == nullptr) {
        std::perror(str_tmp.c_str());
        Qel64_Intel64_Encoder_Close(p_enc);
        return 1;
    }
    put_source(fp, argv[1], p_enc, s_img);
    bool b_written = std::ferror(fp) == 0;
    b_written = std::fclose(fp) == 0 && b_written;
    Qel64_Intel64_Encoder_Close(p_enc);
    if (!b_written || std::rename(str_tmp.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        std::remove(str_tmp.c_str());
        return 1;
    }
    return 0;
}
