/* test_encpath.cpp - the encoder's straight-line path against its full
 * match: for every mnemonic of the shipped table and a pool of operands of
 * every kind its forms take (registers of each class with low, high and
 * REX-only numbers, memory of each size and addressing case, without a size,
 * with segment overrides and rip targets, immediates at the edges of each
 * width), Qel64_Intel64_Encoder_EncodeForm gives the same result, form,
 * bytes and error as the full match alone. */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qel64_intel64_encoder.h"
#include "qel64_intel64_encoder_impl.h"
#include "test_gnuas.h"
#include "test_support.h"

using namespace qel64test;

namespace {

/* Operand kind codes of the candidate masks: 0 absent, 1-12 a register
 * class, then memory, immediate, relative (16 bits per operand). */
constexpr unsigned kKindMem = 13, kKindImm = 14, kKindRel = 15, kKindBits = 16;

Qel64_Intel64_Operand ValueOp(uint8_t kind, int64_t value) {
    Qel64_Intel64_Operand op{};
    op.b_kind = kind;
    op.i_value = value;
    return op;
}

/* The pool, each operand with its kind code. */
std::vector<std::pair<unsigned, Qel64_Intel64_Operand>> OperandPool() {
    std::vector<std::pair<unsigned, Qel64_Intel64_Operand>> pool;
    const struct {
        unsigned reg_class;
        std::vector<unsigned> numbers;
    } regs[] = {
        {QEL64_RC_GPR8, {0, 1, 4, 7, 8, 12}},
        {QEL64_RC_GPR8H, {4, 7}},
        {QEL64_RC_GPR16, {0, 2, 5, 9}},
        {QEL64_RC_GPR32, {0, 1, 4, 13}},
        {QEL64_RC_GPR64, {0, 1, 2, 4, 5, 12, 13, 15}},
        {QEL64_RC_SEG, {0, 1, 4, 5}},
        {QEL64_RC_ST, {0, 3}},
        {QEL64_RC_MMX, {0, 7}},
        {QEL64_RC_XMM, {0, 9}},
        {QEL64_RC_CR, {0, 8}},
        {QEL64_RC_DR, {1, 7}},
    };
    for (const auto &r : regs)
        for (unsigned number : r.numbers)
            pool.push_back({r.reg_class, Reg(r.reg_class, number)});
    const uint16_t rax = QEL64_REG(QEL64_RC_GPR64, 0), rcx = QEL64_REG(QEL64_RC_GPR64, 1),
                   rsp = QEL64_REG(QEL64_RC_GPR64, 4), rbp = QEL64_REG(QEL64_RC_GPR64, 5),
                   rsi = QEL64_REG(QEL64_RC_GPR64, 6), rdi = QEL64_REG(QEL64_RC_GPR64, 7),
                   r12 = QEL64_REG(QEL64_RC_GPR64, 12), r13 = QEL64_REG(QEL64_RC_GPR64, 13),
                   r9d = QEL64_REG(QEL64_RC_GPR32, 9), rip = QEL64_REG(QEL64_RC_RIP, 0),
                   fs = QEL64_REG(QEL64_RC_SEG, 4), ss = QEL64_REG(QEL64_RC_SEG, 2);
    const std::vector<Qel64_Intel64_Operand> addresses = {
        Mem(0, rax, 0, 0, 0),        Mem(0, rsp, 0, 0, 8),       Mem(0, rbp, 0, 0, 0),
        Mem(0, r13, r12, 4, 0x100),  Mem(0, r12, rcx, 8, -0x80), Mem(0, rip, 0, 0, 0x20),
        Mem(0, 0, 0, 0, 0x12345678), Mem(0, 0, rcx, 2, 5),       Mem(0, rsi, 0, 0, 0),
        Mem(0, rdi, 0, 0, 0),        Mem(0, rax, 0, 0, 0, fs),   Mem(0, rbp, 0, 0, 0, ss),
        Mem(0, r9d, 0, 0, 4),        Mem(0, rax, rcx, 3, 0),     Mem(0, rax, 0, 0, 0x80000000),
    };
    for (unsigned size : {0u, 1u, 2u, 4u, 6u, 8u, 10u, 16u}) {
        for (Qel64_Intel64_Operand mem : addresses) {
            mem.b_size = static_cast<uint8_t>(size);
            pool.push_back({kKindMem, mem});
        }
    }
    /* rip targets (the requests are encoded at 0x1000): near, at the ends
       of the 32-bit displacement measured from an instruction's end, and
       past them; segment overrides beside each default segment */
    const uint16_t gs = QEL64_REG(QEL64_RC_SEG, 5), ds = QEL64_REG(QEL64_RC_SEG, 3),
                   cs = QEL64_REG(QEL64_RC_SEG, 1), es = QEL64_REG(QEL64_RC_SEG, 0);
    std::vector<Qel64_Intel64_Operand> targets_and_segments = {
        Mem(0, rsp, 0, 0, 0, gs),  Mem(0, rax, 0, 0, 8, ds), Mem(0, r12, rcx, 2, 0, ss),
        Mem(0, 0, 0, 0, 0x28, fs), Mem(0, rip, 0, 0, 4, cs), Mem(0, rbp, rcx, 1, 0, es),
    };
    for (int64_t target :
         {0x2345LL, 0x1000 + 0x7ffffff0LL, 0x1000 + 0x80000010LL, 0x1000 - 0x80000000LL + 4}) {
        Qel64_Intel64_Operand mem = Mem(0, rip, 0, 0, target, target == 0x2345 ? fs : QEL64_REG_NONE);
        mem.b_flags = QEL64_MEMF_RIP_TARGET;
        targets_and_segments.push_back(mem);
    }
    for (unsigned size : {0u, 4u, 8u}) {
        for (Qel64_Intel64_Operand mem : targets_and_segments) {
            mem.b_size = static_cast<uint8_t>(size);
            pool.push_back({kKindMem, mem});
        }
    }
    for (int64_t value :
         {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{3}, int64_t{0x7f}, int64_t{0x80}, int64_t{-0x80},
          int64_t{-0x81}, int64_t{0xff}, int64_t{0x100}, int64_t{0x7fff}, int64_t{0x8000}, int64_t{0xffff},
          int64_t{0x10000}, int64_t{0x7fffffff}, int64_t{0x80000000}, int64_t{-0x80000000LL},
          int64_t{0xffffffff}, int64_t{0x100000000}, INT64_MIN,
          /* either side of each bound of the straight-line
             path's value classes: 2 after the constant 1,
             then the values that read at 16 or 32 bits are
             a negative number an imm8 or imm16 holds */
          int64_t{2}, int64_t{-0x8000}, int64_t{-0x8001}, int64_t{-0x80000001LL}, int64_t{0xff7f},
          int64_t{0xff80}, int64_t{0xffff7fff}, int64_t{0xffff8000}, int64_t{0xffffff7f}, int64_t{0xffffff80},
          INT64_MAX})
        pool.push_back({kKindImm, ValueOp(QEL64_OPERAND_IMM, value)});
    pool.push_back({kKindRel, ValueOp(QEL64_OPERAND_REL, 0x40)});
    return pool;
}

struct Outcome {
    int result = -1;
    int length = -1;
    int form = -1;
    std::string bytes;
    Qel64_Intel64_EncodeError error{};
};

bool Same(const Outcome &a, const Outcome &b) {
    return a.result == b.result && a.length == b.length && a.form == b.form && a.bytes == b.bytes &&
           a.error.i_code == b.error.i_code && a.error.i_operand == b.error.i_operand &&
           std::strcmp(a.error.str_text, b.error.str_text) == 0;
}

/* One request through the straight-line path (EncodeForm) and through the
 * full match (EncodeFull): the two outcomes, to be the same. */
std::pair<Outcome, Outcome> EncodeBothWays(const Qel64_Intel64_Encoder *p_enc, int head, int prefixes,
                                           const Qel64_Intel64_Operand *ops, int count, int64_t address) {
    Outcome fast, full;
    uint8_t fast_bytes[QEL64_ENC_MAX_BYTES], full_bytes[QEL64_ENC_MAX_BYTES];
    fast.result = Qel64_Intel64_Encoder_EncodeForm(p_enc, head, prefixes, ops, count, address, 0, fast_bytes,
                                                   &fast.length, &fast.form, &fast.error);
    full.result = Qel64_Intel64_Encoder_EncodeFull(p_enc, head, prefixes, ops, count, address, 0, full_bytes,
                                                   &full.length, &full.form, &full.error);
    fast.bytes.assign(reinterpret_cast<const char *>(fast_bytes),
                      static_cast<size_t>(fast.result == 0 ? fast.length : 0));
    full.bytes.assign(reinterpret_cast<const char *>(full_bytes),
                      static_cast<size_t>(full.result == 0 ? full.length : 0));
    return {fast, full};
}

std::string Describe(const Outcome &o) {
    return "result " + std::to_string(o.result) + " form " + std::to_string(o.form) + " bytes " +
           Hex(o.bytes) + " error '" + o.error.str_text + "'";
}

} // namespace

TEST(EncoderPaths, StraightLinePathGivesTheFullMatchResult) {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK);
    const auto pool = OperandPool();
    long compared = 0, encoded = 0, differing = 0;
    for (int head = 0; head < p_enc->i_forms; head++) {
        if (p_enc->pi_head_of[head] != head)
            continue;
        ASSERT_NE(Qel64_Intel64_Encoder_PrepareChain(p_enc, head), nullptr);
        /* no chain of the shipped table passes the cap on its choice entries */
        EXPECT_GT(p_enc->p_chains[head].u_choice_mask, 0u) << "head " << head;
        /* the kinds the mnemonic's forms take at each operand position */
        unsigned kinds[QEL64_ENC_MAX_OPERANDS] = {};
        for (const Qel64EncCandidate *p_cand = &p_enc->p_candidates[p_enc->p_candidate_at[head]];
             p_cand->i_form >= 0; ++p_cand)
            for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++)
                kinds[i] |= static_cast<unsigned>(p_cand->u_kinds >> (kKindBits * i)) & 0xffffu;
        std::vector<Qel64_Intel64_Operand> choices[QEL64_ENC_MAX_OPERANDS];
        for (int i = 0; i < QEL64_ENC_MAX_OPERANDS; i++)
            for (const auto &entry : pool)
                if ((kinds[i] >> entry.first) & 1u)
                    choices[i].push_back(entry.second);
        std::vector<Qel64_Intel64_Operand> ops;
        auto compare = [&]() {
            {
                const int prefixes = 0; /* a written prefix always takes the full match */
                const int count = static_cast<int>(ops.size());
                auto [fast, full] = EncodeBothWays(p_enc, head, prefixes, ops.data(), count, 0x1000);
                compared++;
                encoded += full.result == QEL64_ENC_OK ? 1 : 0;
                if (!Same(fast, full) && differing++ < 20)
                    ADD_FAILURE() << "head " << head << " with " << count << " operands, prefixes "
                                  << prefixes << ": straight-line " << Describe(fast) << "; full "
                                  << Describe(full);
            }
        };
        compare();
        for (const auto &a : choices[0]) {
            ops = {a};
            compare();
            for (const auto &b : choices[1]) {
                ops = {a, b};
                compare();
                for (const auto &c : choices[2]) {
                    ops = {a, b, c};
                    compare();
                }
            }
        }
    }
    Qel64_Intel64_Encoder_Close(p_enc);
    EXPECT_EQ(differing, 0);
    /* the pool reaches the forms: of some 1.6 million requests about 150
       thousand encode (most pair operands of sizes no form takes) */
    EXPECT_GT(encoded, 100000) << encoded << " of " << compared;
}

/* Every address the straight-line path lays out from its tables: each base
 * (the 16 general registers, none, rip) with each index (the 16 and none),
 * scale and displacement size, and the operands it must leave to the full
 * match (a 32-bit base, rsp as index, rip with an index, a scale of 3 or
 * 16, a size past xmmword, a flag other than the rip target's), in the
 * places of mov, lea, add with an immediate and movsd: the same result,
 * form, bytes and error as the full match alone. */
TEST(EncoderPaths, EveryAddressGivesTheFullMatchResult) {
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK);
    std::vector<uint16_t> bases = {QEL64_REG_NONE, QEL64_RIP, QEL64_REG(QEL64_RC_GPR32, 3)};
    std::vector<uint16_t> indexes = {QEL64_REG_NONE};
    for (unsigned number = 0; number < 16; number++) {
        bases.push_back(QEL64_REG(QEL64_RC_GPR64, number));
        indexes.push_back(QEL64_REG(QEL64_RC_GPR64, number));
    }
    std::vector<Qel64_Intel64_Operand> addresses;
    for (uint16_t base : bases)
        for (uint16_t index : indexes)
            for (unsigned scale : {0u, 1u, 2u, 3u, 4u, 8u, 16u})
                for (int64_t disp : {int64_t{0}, int64_t{-0x80}, int64_t{0x7f}, int64_t{0x80}, int64_t{-0x81},
                                     int64_t{0x7fffffff}, int64_t{0x80000000}})
                    addresses.push_back(Mem(8, base, index, scale, disp));
    for (Qel64_Intel64_Operand odd : {Mem(32, QEL64_RAX, 0, 0, 0), Mem(64, QEL64_RAX, 0, 0, 0),
                                      Mem(8, QEL64_RAX, 0, 0, 0), Mem(8, QEL64_RAX, 0, 0, 0)})
        addresses.push_back(odd);
    addresses[addresses.size() - 2].b_flags = 0x02;
    addresses[addresses.size() - 1].b_flags = QEL64_MEMF_RIP_TARGET; /* not at rip: refused */
    struct Place {
        const char *mnemonic;
        int at; /* the memory operand's place */
        Qel64_Intel64_Operand other;
    };
    const Place places[] = {
        {"mov", 1, Reg(QEL64_RC_GPR64, 9)},  {"mov", 0, Reg(QEL64_RC_GPR64, 2)},
        {"lea", 1, Reg(QEL64_RC_GPR32, 12)}, {"add", 0, ValueOp(QEL64_OPERAND_IMM, 0x12345)},
        {"movsd", 1, Reg(QEL64_RC_XMM, 11)},
    };
    long compared = 0, encoded = 0;
    for (const Place &place : places) {
        int mnemonic = -1;
        ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(p_enc, place.mnemonic, &mnemonic), QEL64_ENC_OK);
        for (Qel64_Intel64_Operand mem : addresses) {
            if (place.mnemonic[0] == 'l')
                mem.b_size = 0; /* lea's memory as it is written, without a size */
            Qel64_Intel64_Operand ops[2] = {place.other, place.other};
            ops[place.at] = mem;
            auto [fast, full] = EncodeBothWays(p_enc, mnemonic, 0, ops, 2, 0x1000);
            compared++;
            encoded += full.result == QEL64_ENC_OK ? 1 : 0;
            EXPECT_TRUE(Same(fast, full))
                << place.mnemonic << " base " << mem.w_base << " index " << mem.w_index << " scale "
                << unsigned{mem.b_scale} << " disp " << mem.i_value << ": straight-line " << Describe(fast)
                << "; full " << Describe(full);
        }
    }
    Qel64_Intel64_Encoder_Close(p_enc);
    /* most addresses encode: those the full match refuses are the odd ones */
    EXPECT_GT(encoded, compared / 2) << encoded << " of " << compared;
}

/* A chain that multiplies shapes: 48 forms with a fixed register (each of
 * the 16 numbers at each of the three operands) ahead of 16,000 forms
 * E,q E,q E,q whose opcodes and option column differ. Built from every form
 * times every shape it takes, its choice table took seconds and gigabytes;
 * it is built from the distinct shapes the forms take, at once and in little
 * memory, and both paths still agree on every request. */
TEST(EncoderPaths, ChainOfManyLikeFormsBuildsInBoundedTimeAndMemory) {
    static const char *const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                          "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    constexpr int kLike = 16000;
    std::string csv;
    int id = 0;
    char line[160];
    for (int at = 0; at < 3; at++) {
        for (int number = 0; number < 16; number++) {
            std::string ops[3] = {"E,q", "E,q", "E,q"};
            ops[at] = std::string(names[number]) + ",q";
            id++;
            std::snprintf(line, sizeof line,
                          "%d,0,48,1,%02x,0,0,-1,-1,-1,0,0,wide,0,3,%s,%s,%s,+,40,-,fixed\n", id, id % 256,
                          ops[0].c_str(), ops[1].c_str(), ops[2].c_str());
            csv += line;
        }
    }
    for (int i = 0; i < kLike; i++) {
        std::snprintf(line, sizeof line,
                      "%d,0,48,1,%02x,0,0,-1,-1,-1,0,0,wide,%d,3,E,q,E,q,E,q,+,20,-,like\n", ++id, i % 256,
                      i % 16);
        csv += line;
    }
    TempDir dir;
    WriteFile(dir.Path("t.csv"), csv);
    RunResult run = RunCompiler({dir.Path("t.csv"), dir.Path("t.db")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    Qel64_Intel64_Encoder *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenFile(&p_enc, dir.Path("t.db").c_str()), QEL64_ENC_OK);
    int head = -1;
    ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(p_enc, "wide", &head), QEL64_ENC_OK);
    ASSERT_NE(Qel64_Intel64_Encoder_PrepareChain(p_enc, head), nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(seconds, 1.0);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 300L * 1024) << "kB more at peak";
    /* the straight-line path has the chain's table, and it agrees with the full match */
    EXPECT_GT(p_enc->p_chains[head].u_choice_mask, 0u);
    const uint16_t rax = QEL64_REG(QEL64_RC_GPR64, 0);
    std::vector<Qel64_Intel64_Operand> pool = {
        Reg(QEL64_RC_GPR64, 0), Reg(QEL64_RC_GPR64, 5), Reg(QEL64_RC_GPR64, 13), Reg(QEL64_RC_GPR32, 1),
        Mem(8, rax, 0, 0, 8),   Mem(4, rax, 0, 0, 0),   Mem(0, rax, 0, 0, 0),    Imm(1)};
    int fast_taken = 0;
    for (const auto &a : pool)
        for (const auto &b : pool)
            for (const auto &c : pool) {
                Qel64_Intel64_Operand ops[3] = {a, b, c};
                auto [fast, full] = EncodeBothWays(p_enc, head, 0, ops, 3, 0);
                EXPECT_TRUE(Same(fast, full)) << "fast " << Describe(fast) << "; full " << Describe(full);
                fast_taken += fast.result == QEL64_ENC_OK ? 1 : 0;
            }
    EXPECT_GT(fast_taken, 100);
    Qel64_Intel64_Encoder_Close(p_enc);
}

/* A chain whose shapes pass the cap on choice entries keeps no table and
 * takes the full match for every request, with the same result as a chain
 * that has one: the shipped table with the cap set low, mnemonics on both
 * sides of it, against an encoder with the cap as shipped. */
TEST(EncoderPaths, ChainPastTheChoiceCapTakesTheFullMatchWithTheSameResult) {
    Qel64_Intel64_Encoder *p_capped = nullptr, *p_enc = nullptr;
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_capped), QEL64_ENC_OK);
    ASSERT_EQ(Qel64_Intel64_Encoder_OpenDefault(&p_enc), QEL64_ENC_OK);
    p_capped->u_choice_entries_max = 64;
    const uint16_t rax = QEL64_REG(QEL64_RC_GPR64, 0), r13 = QEL64_REG(QEL64_RC_GPR64, 13),
                   rip = QEL64_REG(QEL64_RC_RIP, 0), fs = QEL64_REG(QEL64_RC_SEG, 4);
    Qel64_Intel64_Operand target = Mem(0, rip, 0, 0, 0x2000);
    target.b_flags = QEL64_MEMF_RIP_TARGET;
    const std::vector<Qel64_Intel64_Operand> pool = {Reg(QEL64_RC_GPR64, 0),
                                                     Reg(QEL64_RC_GPR64, 12),
                                                     Reg(QEL64_RC_GPR32, 1),
                                                     Reg(QEL64_RC_GPR8, 6),
                                                     Reg(QEL64_RC_XMM, 9),
                                                     Mem(8, rax, 0, 0, 8),
                                                     Mem(4, r13, rax, 4, -4),
                                                     Mem(0, rax, 0, 0, 0, fs),
                                                     target,
                                                     Imm(1),
                                                     Imm(0x1000),
                                                     Imm(-0x81)};
    int capped_chains = 0, tabled_chains = 0;
    for (const char *name : {"mov", "add", "lea", "push", "movsd", "imul", "shl", "nop", "sete", "movzx"}) {
        int head = -1;
        ASSERT_EQ(Qel64_Intel64_Encoder_FindMnemonic(p_capped, name, &head), QEL64_ENC_OK) << name;
        const Qel64EncChain *p_chain = Qel64_Intel64_Encoder_PrepareChain(p_capped, head);
        ASSERT_NE(p_chain, nullptr);
        ASSERT_NE(Qel64_Intel64_Encoder_PrepareChain(p_enc, head), nullptr);
        (p_chain->u_choice_mask == 0 ? capped_chains : tabled_chains)++;
        std::vector<std::vector<Qel64_Intel64_Operand>> requests = {{}};
        for (const auto &a : pool) {
            requests.push_back({a});
            for (const auto &b : pool) {
                requests.push_back({a, b});
                for (const auto &c : {Imm(3), Reg(QEL64_RC_GPR32, 2)})
                    requests.push_back({a, b, c});
            }
        }
        for (const auto &ops : requests) {
            Outcome capped, shipped;
            uint8_t capped_bytes[QEL64_ENC_MAX_BYTES], shipped_bytes[QEL64_ENC_MAX_BYTES];
            const int count = static_cast<int>(ops.size());
            capped.result =
                Qel64_Intel64_Encoder_EncodeForm(p_capped, head, 0, ops.data(), count, 0x1000, 0,
                                                 capped_bytes, &capped.length, &capped.form, &capped.error);
            shipped.result =
                Qel64_Intel64_Encoder_EncodeForm(p_enc, head, 0, ops.data(), count, 0x1000, 0, shipped_bytes,
                                                 &shipped.length, &shipped.form, &shipped.error);
            capped.bytes.assign(reinterpret_cast<const char *>(capped_bytes),
                                static_cast<size_t>(capped.result == 0 ? capped.length : 0));
            shipped.bytes.assign(reinterpret_cast<const char *>(shipped_bytes),
                                 static_cast<size_t>(shipped.result == 0 ? shipped.length : 0));
            ASSERT_TRUE(Same(capped, shipped)) << name << " with " << count << " operands: capped "
                                               << Describe(capped) << "; shipped " << Describe(shipped);
        }
    }
    EXPECT_GT(capped_chains, 0);
    EXPECT_GT(tabled_chains, 0);
    Qel64_Intel64_Encoder_Close(p_capped);
    Qel64_Intel64_Encoder_Close(p_enc);
}
