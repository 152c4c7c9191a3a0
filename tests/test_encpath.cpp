/* test_encpath.cpp - the encoder's straight-line path against its full
 * match: for every mnemonic of the shipped table and a pool of operands of
 * every kind its forms take (registers of each class with low, high and
 * REX-only numbers, memory of each size and addressing case, immediates at
 * the edges of each width), Qel64_Intel64_Encoder_EncodeForm gives the same
 * result, form, bytes and error as the full match alone. */
#include <gtest/gtest.h>

#include <cstdint>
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
    for (int64_t value : {int64_t{0},
                          int64_t{1},
                          int64_t{-1},
                          int64_t{3},
                          int64_t{0x7f},
                          int64_t{0x80},
                          int64_t{-0x80},
                          int64_t{-0x81},
                          int64_t{0xff},
                          int64_t{0x100},
                          int64_t{0x7fff},
                          int64_t{0x8000},
                          int64_t{0xffff},
                          int64_t{0x10000},
                          int64_t{0x7fffffff},
                          int64_t{0x80000000},
                          int64_t{-0x80000000LL},
                          int64_t{0xffffffff},
                          int64_t{0x100000000},
                          INT64_MIN,
                          /* either side of each bound of the straight-line
                             path's value classes: 2 after the constant 1,
                             then the values that read at 16 or 32 bits are
                             a negative number an imm8 or imm16 holds */
                          int64_t{2},
                          int64_t{-0x8000},
                          int64_t{-0x8001},
                          int64_t{-0x80000001LL},
                          int64_t{0xff7f},
                          int64_t{0xff80},
                          int64_t{0xffff7fff},
                          int64_t{0xffff8000},
                          int64_t{0xffffff7f},
                          int64_t{0xffffff80},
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
        if (!p_enc->pb_head[head])
            continue;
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
                Outcome fast, full;
                uint8_t fast_bytes[QEL64_ENC_MAX_BYTES], full_bytes[QEL64_ENC_MAX_BYTES];
                const int count = static_cast<int>(ops.size());
                fast.result =
                    Qel64_Intel64_Encoder_EncodeForm(p_enc, head, prefixes, ops.data(), count, 0x1000, 0,
                                                     fast_bytes, &fast.length, &fast.form, &fast.error);
                full.result =
                    Qel64_Intel64_Encoder_EncodeFull(p_enc, head, prefixes, ops.data(), count, 0x1000, 0,
                                                     full_bytes, &full.length, &full.form, &full.error);
                fast.bytes.assign(reinterpret_cast<const char *>(fast_bytes),
                                  static_cast<size_t>(fast.result == 0 ? fast.length : 0));
                full.bytes.assign(reinterpret_cast<const char *>(full_bytes),
                                  static_cast<size_t>(full.result == 0 ? full.length : 0));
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
