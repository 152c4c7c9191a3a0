/* bench_encoders.cpp - one instruction mix (encoder_mix.h) encoded by the
 * project's structured entry point, by asmjit's x86::Assembler and by
 * Zydis's ZydisEncoderEncodeInstruction. Every encoder gets its operands
 * built once, outside the timed loop, as a code generator holding them
 * would; each timed pass encodes the mix kPasses times into one buffer.
 * Before the first timing each encoder's bytes are compared with GNU as's. */
#include <benchmark/benchmark.h>

#include <asmjit/x86.h>

#include <Zydis/Zydis.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "encoder_mix.h"
#include "qel64_intel64_encoder.h"

namespace {

constexpr int kPasses = 64; /* mix repetitions per timed iteration */
// Both the output buffers and the reported rates use this number, so it must match the loops
// below: kPasses runs over the whole mix in each iteration.
constexpr int kInstructionsPerIteration = kPasses * kQel64MixCount;

// Called after the timed loop by each benchmark here, so that all encoders are reported in the
// same units.
void SetCounters(benchmark::State &state) {
    state.SetItemsProcessed(state.iterations() * kInstructionsPerIteration);
    // The rate flag multiplies the value by the iterations and divides by the time; kInvert turns
    // that into time per instruction. If an iteration encoded 640 instructions in 6.4
    // microseconds, the rate would be 100 million per second and the counter 10 ns.
    state.counters["per_insn"] =
        benchmark::Counter(static_cast<double>(kInstructionsPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Ends the program with status 1. Being noreturn, it can close a function that must return a
// value, as in ZydisMnemonicOf.
[[noreturn]] void Fail(const char *pstr_encoder, const char *pstr_text) {
    std::fprintf(stderr, "%s cannot encode: %s\n", pstr_encoder, pstr_text);
    std::exit(1);
}

/* ---- the project's structured entry point ---- */

uint16_t QelGp(int i_size, int i_reg) {
    // kMixRip and kMixNoReg are markers and not register numbers, so they are sorted out before a
    // number is packed into QEL64_REG.
    if (i_reg == kMixRip)
        return QEL64_REG(QEL64_RC_RIP, 0);
    if (i_reg == kMixNoReg)
        return QEL64_REG_NONE;
    // Sizes 1, 2 and 4 pick their own class; every other size, not just 8, falls through to the
    // 64-bit registers.
    int i_class = i_size == 1   ? QEL64_RC_GPR8
                  : i_size == 2 ? QEL64_RC_GPR16
                  : i_size == 4 ? QEL64_RC_GPR32
                                : QEL64_RC_GPR64;
    return QEL64_REG(i_class, i_reg);
}

// Translates one operand of the mix into the project's form. The structure is cleared first
// because each kind fills in only some of its fields.
Qel64_Intel64_Operand QelOperand(const Qel64_MixOperand &s_op) {
    Qel64_Intel64_Operand s_out;
    std::memset(&s_out, 0, sizeof(s_out));
    switch (s_op.i_kind) {
    case QEL64_MIX_REG:
        s_out.b_kind = QEL64_OPERAND_REG;
        s_out.w_reg = QelGp(s_op.i_size, s_op.i_reg);
        break;
    case QEL64_MIX_XMM:
        s_out.b_kind = QEL64_OPERAND_REG;
        s_out.w_reg = QEL64_REG(QEL64_RC_XMM, s_op.i_reg);
        break;
    case QEL64_MIX_MEM:
        s_out.b_kind = QEL64_OPERAND_MEM;
        s_out.b_size = static_cast<uint8_t>(s_op.i_size);
        // Address registers are asked for with size 8 whatever the operand size: a 4-byte access
        // still has a 64-bit base. A missing base or index becomes QEL64_REG_NONE explicitly and
        // is not left at the zero of the memset.
        s_out.w_base = QelGp(8, s_op.i_reg);
        s_out.w_index = QelGp(8, s_op.i_index);
        s_out.b_scale = static_cast<uint8_t>(s_op.i_scale);
        s_out.i_value = s_op.i_value; /* a rip target as the target */
        // The flag says that i_value is the address aimed at and not a displacement. The asmjit
        // and Zydis builders below go through Qel64_MixDisplacement instead.
        s_out.b_flags = s_op.b_target ? QEL64_MEMF_RIP_TARGET : 0;
        s_out.w_seg = s_op.i_seg == kMixNoSeg ? QEL64_REG_NONE : QEL64_REG(QEL64_RC_SEG, s_op.i_seg);
        break;
    default:
        // Whatever is not a register or memory is taken as an immediate.
        s_out.b_kind = QEL64_OPERAND_IMM;
        s_out.i_value = s_op.i_value;
        break;
    }
    return s_out;
}

// Entry i of both arrays belongs to kQel64Mix[i]. Operand slots beyond an instruction's count are
// never filled, so the count has to travel with them into the encoder.
struct QelMix {
    Qel64_Intel64_Encoder *p_encoder;
    int i_mnemonic[kQel64MixCount];
    Qel64_Intel64_Operand s_ops[kQel64MixCount][QEL64_ENC_MAX_OPERANDS];
};

/* The encoder opened on the built-in table, the mnemonics looked up once. */
const QelMix &TheQelMix() {
    // Built on the first call, which main makes through CheckQel, and then shared by both
    // benchmarks of this encoder. Opening the table and looking up names therefore never falls
    // into a timed loop.
    static QelMix s_mix = [] {
        QelMix s_built;
        if (Qel64_Intel64_Encoder_OpenDefault(&s_built.p_encoder) != QEL64_ENC_OK)
            Fail("qelasm", "the built-in table");
        for (int i = 0; i < kQel64MixCount; ++i) {
            const Qel64_MixInstruction &s_insn = kQel64Mix[i];
            // Stores the mnemonic's number, so that the structured benchmark passes an integer and
            // does no name lookup while timed.
            if (Qel64_Intel64_Encoder_FindMnemonic(s_built.p_encoder, s_insn.pstr_mnemonic,
                                                   &s_built.i_mnemonic[i]) != QEL64_ENC_OK)
                Fail("qelasm", s_insn.pstr_text);
            for (int k = 0; k < s_insn.i_operands; ++k)
                s_built.s_ops[i][k] = QelOperand(s_insn.s_operand[k]);
        }
        return s_built;
    }();
    return s_mix;
}

// The one call used by both CheckQel and BM_Qelasm, so the bytes checked come from the same
// arguments as the bytes timed.
int QelEncode(const QelMix &s_mix, int i, uint8_t *pb_out, int *pi_length) {
    return Qel64_Intel64_Encoder_Encode(s_mix.p_encoder, s_mix.i_mnemonic[i], 0, s_mix.s_ops[i],
                                        kQel64Mix[i].i_operands, 0, 0, pb_out, pi_length, nullptr);
}

void CheckQel() {
    const QelMix &s_mix = TheQelMix();
    for (int i = 0; i < kQel64MixCount; ++i) {
        uint8_t b_bytes[QEL64_ENC_MAX_BYTES];
        int i_length = 0;
        if (QelEncode(s_mix, i, b_bytes, &i_length) != QEL64_ENC_OK)
            Fail("qelasm", kQel64Mix[i].pstr_text);
        // Each instruction is encoded into its own small buffer, so i_length is exactly the length
        // handed over for comparison.
        Qel64_MixCheck("qelasm", i, b_bytes, static_cast<size_t>(i_length));
    }
}

void BM_Qelasm(benchmark::State &state) {
    const QelMix &s_mix = TheQelMix();
    // Room for the longest possible encoding of every instruction, so the loop needs no bounds
    // test.
    std::vector<uint8_t> s_buffer(kInstructionsPerIteration * QEL64_ENC_MAX_BYTES);
    for (auto _ : state) {
        uint8_t *pb_out = s_buffer.data();
        for (int i_pass = 0; i_pass < kPasses; ++i_pass)
            for (int i = 0; i < kQel64MixCount; ++i) {
                int i_length = 0;
                // The status is not looked at in the timed loop; main has already run the same
                // instructions through CheckQel.
                QelEncode(s_mix, i, pb_out, &i_length);
                // Moves on by the real length, so the code is packed without gaps as a generator
                // would emit it.
                pb_out += i_length;
            }
        benchmark::DoNotOptimize(s_buffer.data());
    }
    SetCounters(state);
}
BENCHMARK(BM_Qelasm);

/* The text entry point on the mix's lines (the rip target written as its
 * displacement, which a line without labels gives). */
void BM_QelasmLine(benchmark::State &state) {
    const QelMix &s_mix = TheQelMix();
    std::vector<std::string> s_lines;
    for (int i = 0; i < kQel64MixCount; ++i) {
        std::string s_text = kQel64Mix[i].pstr_text;
        // Cuts a remark in parentheses off the text: "mov eax, [rip+16] (target)" would become
        // "mov eax, [rip+16]". Without " (" find gives npos, and substr then keeps the whole text.
        s_lines.push_back(s_text.substr(0, s_text.find(" (")));
    }
    std::vector<uint8_t> s_buffer(kInstructionsPerIteration * QEL64_ENC_MAX_BYTES);
    // CheckQel covers only the structured entry, so the text entry is checked here, before its
    // timed loop. Google Benchmark can call this function more than once while settling the
    // iteration count, and then this preparation is repeated.
    for (int i = 0; i < kQel64MixCount; ++i) {
        int i_length = 0;
        if (Qel64_Intel64_Encoder_EncodeLine(s_mix.p_encoder, s_lines[static_cast<size_t>(i)].data(),
                                             s_lines[static_cast<size_t>(i)].size(), 0, s_buffer.data(),
                                             &i_length, nullptr) != QEL64_ENC_OK)
            Fail("qelasm's line entry", s_lines[static_cast<size_t>(i)].c_str());
        Qel64_MixCheck("qelasm's line entry", i, s_buffer.data(), static_cast<size_t>(i_length));
    }
    for (auto _ : state) {
        uint8_t *pb_out = s_buffer.data();
        for (int i_pass = 0; i_pass < kPasses; ++i_pass)
            for (const std::string &s_line : s_lines) {
                int i_length = 0;
                // Parsing the line and looking up its mnemonic are part of this figure, unlike in
                // BM_Qelasm, where both are done beforehand.
                Qel64_Intel64_Encoder_EncodeLine(s_mix.p_encoder, s_line.data(), s_line.size(), 0, pb_out,
                                                 &i_length, nullptr);
                pb_out += i_length;
            }
        benchmark::DoNotOptimize(s_buffer.data());
    }
    SetCounters(state);
}
BENCHMARK(BM_QelasmLine);

/* ---- asmjit ---- */

asmjit::x86::Gp AsmjitGp(int i_size, int i_reg) {
    // Knows nothing of the kMixRip and kMixNoReg markers; AsmjitOperand must deal with them before
    // calling gpq or this function.
    switch (i_size) {
    case 1:
        return asmjit::x86::gpb(i_reg);
    case 2:
        return asmjit::x86::gpw(i_reg);
    case 4:
        return asmjit::x86::gpd(i_reg);
    default:
        return asmjit::x86::gpq(i_reg);
    }
}

/* A segment override on an asmjit memory operand. */
asmjit::x86::Mem AsmjitSegment(asmjit::x86::Mem s_mem, int i_seg) {
    // The segment number is added to asmjit's es, so the mix must count from es = 0 in asmjit's
    // order: es, cs, ss, ds, fs, gs. Number 4 gives fs. The operand is a copy, and the changed
    // copy is returned.
    if (i_seg != kMixNoSeg)
        s_mem.setSegment(asmjit::x86::SReg(asmjit::x86::SReg::kIdEs + static_cast<uint32_t>(i_seg)));
    return s_mem;
}

asmjit::Operand AsmjitOperand(const Qel64_MixOperand &s_op, const char *pstr_as_bytes) {
    using namespace asmjit;
    switch (s_op.i_kind) {
    case QEL64_MIX_REG:
        return AsmjitGp(s_op.i_size, s_op.i_reg);
    case QEL64_MIX_XMM:
        return x86::xmm(static_cast<uint32_t>(s_op.i_reg));
    case QEL64_MIX_MEM: {
        // asmjit gets a displacement here, also for a rip operand. It is narrowed to 32 bits, the
        // widest displacement these address forms hold.
        int32_t i_disp = static_cast<int32_t>(Qel64_MixDisplacement(s_op, pstr_as_bytes));
        uint32_t u_size = static_cast<uint32_t>(s_op.i_size);
        // The rip and no-base cases must come before the general ones, because their markers are
        // not numbers that gpq can take.
        if (s_op.i_reg == kMixRip)
            return x86::ptr(x86::rip, i_disp, u_size);
        if (s_op.i_reg == kMixNoReg) /* [disp32] through SIB, as GNU as writes it */
            return AsmjitSegment(x86::ptr(static_cast<uint64_t>(i_disp), u_size), s_op.i_seg);
        if (s_op.i_index == kMixNoReg)
            return AsmjitSegment(x86::ptr(x86::gpq(s_op.i_reg), i_disp, u_size), s_op.i_seg);
        // asmjit wants the scale as a shift count while the mix holds the factor: 8 becomes 3, 4
        // becomes 2, 2 becomes 1, and the rest 0.
        uint32_t i_shift = s_op.i_scale == 8 ? 3 : s_op.i_scale == 4 ? 2 : s_op.i_scale == 2 ? 1 : 0;
        return AsmjitSegment(x86::ptr(x86::gpq(s_op.i_reg), x86::gpq(s_op.i_index), i_shift, i_disp, u_size),
                             s_op.i_seg);
    }
    case QEL64_MIX_IMM:
        return imm(s_op.i_value);
    default:
        return Operand();
    }
}

// Has three operand slots per instruction, the number that each emit call below passes.
struct AsmjitMix {
    asmjit::InstId i_id[kQel64MixCount];
    asmjit::Operand s_ops[kQel64MixCount][3];
};

AsmjitMix BuildAsmjitMix() {
    AsmjitMix s_mix;
    for (int i = 0; i < kQel64MixCount; ++i) {
        const Qel64_MixInstruction &s_insn = kQel64Mix[i];
        s_mix.i_id[i] = asmjit::InstAPI::stringToInstId(asmjit::Arch::kX64, s_insn.pstr_mnemonic,
                                                        std::strlen(s_insn.pstr_mnemonic));
        // Slots past the operand count get an empty operand, which asmjit reads as absent. An
        // entry with more than three operands would lose the rest, so a longer instruction needs a
        // wider array and wider emit calls.
        for (int k = 0; k < 3; ++k)
            s_mix.s_ops[i][k] = k < s_insn.i_operands
                                    ? AsmjitOperand(s_insn.s_operand[k], s_insn.pstr_as_bytes)
                                    : asmjit::Operand();
    }
    return s_mix;
}

void CheckAsmjit(const AsmjitMix &s_mix) {
    for (int i = 0; i < kQel64MixCount; ++i) {
        // A new code holder for each instruction leaves only that instruction in the section, so
        // the buffer size is its length. The holder must be initialised for x64 before the
        // assembler is attached.
        asmjit::CodeHolder s_code;
        s_code.init(asmjit::Environment(asmjit::Arch::kX64));
        asmjit::x86::Assembler s_asm(&s_code);
        // asmjit reports success as 0.
        if (s_asm.emit(s_mix.i_id[i], s_mix.s_ops[i][0], s_mix.s_ops[i][1], s_mix.s_ops[i][2]) != 0)
            Fail("asmjit", kQel64Mix[i].pstr_text);
        const asmjit::CodeBuffer &s_buffer = s_code.textSection()->buffer();
        Qel64_MixCheck("asmjit", i, s_buffer.data(), s_buffer.size());
    }
}

void BM_Asmjit(benchmark::State &state) {
    AsmjitMix s_mix = BuildAsmjitMix();
    asmjit::CodeHolder s_code;
    s_code.init(asmjit::Environment(asmjit::Arch::kX64));
    asmjit::x86::Assembler s_asm(&s_code);
    for (auto _ : state) {
        // Returns to the start of the section, so each iteration overwrites the same code. Without
        // it the section would grow with every iteration, and the figure would include enlarging
        // the buffer.
        s_asm.setOffset(0);
        for (int i_pass = 0; i_pass < kPasses; ++i_pass)
            for (int i = 0; i < kQel64MixCount; ++i)
                s_asm.emit(s_mix.i_id[i], s_mix.s_ops[i][0], s_mix.s_ops[i][1], s_mix.s_ops[i][2]);
        // The address is fetched anew because asmjit owns this buffer and can move it when it
        // grows.
        benchmark::DoNotOptimize(s_code.textSection()->buffer().data());
    }
    SetCounters(state);
}
BENCHMARK(BM_Asmjit);

/* ---- Zydis ---- */

ZydisRegister ZydisGp(int i_size, int i_reg) {
    if (i_reg == kMixRip)
        return ZYDIS_REGISTER_RIP;
    if (i_reg == kMixNoReg)
        return ZYDIS_REGISTER_NONE;
    // Zydis lists ah, ch, dh and bh between bl and spl, so numbers from 4 up skip four places: 3
    // gives AL + 3, bl; 4 gives AL + 8, spl; 8 gives AL + 12, r8b.
    if (i_size == 1) /* al cl dl bl, then spl bpl sil dil past the high bytes */
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_AL + (i_reg < 4 ? i_reg : i_reg + 4));
    // From here on the registers follow each other in encoding order, so the number is simply
    // added to the first of its width.
    if (i_size == 2)
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_AX + i_reg);
    if (i_size == 4)
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_EAX + i_reg);
    return static_cast<ZydisRegister>(ZYDIS_REGISTER_RAX + i_reg);
}

// Maps the mix's spellings to Zydis's constants. Zydis names these conditions after the zero flag,
// so sete becomes SETZ and cmovne becomes CMOVNZ. A mnemonic added to the mix needs a row here, or
// the program stops in Fail.
ZydisMnemonic ZydisMnemonicOf(const char *pstr_mnemonic) {
    static const struct {
        const char *pstr_name;
        ZydisMnemonic i_mnemonic;
    } s_names[] = {
        {"mov", ZYDIS_MNEMONIC_MOV},     {"add", ZYDIS_MNEMONIC_ADD},       {"sub", ZYDIS_MNEMONIC_SUB},
        {"push", ZYDIS_MNEMONIC_PUSH},   {"lea", ZYDIS_MNEMONIC_LEA},       {"cmp", ZYDIS_MNEMONIC_CMP},
        {"xor", ZYDIS_MNEMONIC_XOR},     {"imul", ZYDIS_MNEMONIC_IMUL},     {"and", ZYDIS_MNEMONIC_AND},
        {"test", ZYDIS_MNEMONIC_TEST},   {"pop", ZYDIS_MNEMONIC_POP},       {"movaps", ZYDIS_MNEMONIC_MOVAPS},
        {"movsd", ZYDIS_MNEMONIC_MOVSD}, {"movups", ZYDIS_MNEMONIC_MOVUPS}, {"shl", ZYDIS_MNEMONIC_SHL},
        {"sar", ZYDIS_MNEMONIC_SAR},     {"movzx", ZYDIS_MNEMONIC_MOVZX},   {"movsx", ZYDIS_MNEMONIC_MOVSX},
        {"sete", ZYDIS_MNEMONIC_SETZ},   {"cmovne", ZYDIS_MNEMONIC_CMOVNZ}, {"xchg", ZYDIS_MNEMONIC_XCHG},
    };
    for (const auto &s_name : s_names)
        if (std::strcmp(s_name.pstr_name, pstr_mnemonic) == 0)
            return s_name.i_mnemonic;
    Fail("Zydis", pstr_mnemonic);
}

ZydisEncoderRequest ZydisRequest(const Qel64_MixInstruction &s_insn) {
    ZydisEncoderRequest s_request;
    // Clearing the whole request leaves every field not set below at zero, including the prefixes
    // that the segment code adds to.
    std::memset(&s_request, 0, sizeof(s_request));
    s_request.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    s_request.mnemonic = ZydisMnemonicOf(s_insn.pstr_mnemonic);
    s_request.operand_count = static_cast<ZyanU8>(s_insn.i_operands);
    for (int k = 0; k < s_insn.i_operands; ++k) {
        const Qel64_MixOperand &s_op = s_insn.s_operand[k];
        ZydisEncoderOperand &s_out = s_request.operands[k];
        switch (s_op.i_kind) {
        case QEL64_MIX_REG:
            s_out.type = ZYDIS_OPERAND_TYPE_REGISTER;
            s_out.reg.value = ZydisGp(s_op.i_size, s_op.i_reg);
            break;
        case QEL64_MIX_XMM:
            s_out.type = ZYDIS_OPERAND_TYPE_REGISTER;
            s_out.reg.value = static_cast<ZydisRegister>(ZYDIS_REGISTER_XMM0 + s_op.i_reg);
            break;
        case QEL64_MIX_MEM:
            s_out.type = ZYDIS_OPERAND_TYPE_MEMORY;
            // ZydisGp turns the markers into RIP or NONE, so one line covers a base register, rip
            // and no base.
            s_out.mem.base = ZydisGp(8, s_op.i_reg);
            s_out.mem.index = s_op.i_index == kMixNoReg ? ZYDIS_REGISTER_NONE : ZydisGp(8, s_op.i_index);
            // Without an index the scale is set to 0, whatever the mix entry says.
            s_out.mem.scale = static_cast<ZyanU8>(s_op.i_index == kMixNoReg ? 0 : s_op.i_scale);
            // ZydisEncoderEncodeInstruction takes a rip operand's displacement as it stands and
            // does not work it out from a target address.
            s_out.mem.displacement = Qel64_MixDisplacement(s_op, s_insn.pstr_as_bytes);
            /* Zydis wants lea's memory sized as its register */
            s_out.mem.size = static_cast<ZyanU16>(s_op.i_size != 0 ? s_op.i_size : 8);
            // Zydis takes a segment override as a prefix of the whole request and not as part of
            // the operand. Only fs and gs are passed on; an entry with another segment gets no
            // prefix here.
            if (s_op.i_seg == kMixFs)
                s_request.prefixes |= ZYDIS_ATTRIB_HAS_SEGMENT_FS;
            else if (s_op.i_seg == kMixGs)
                s_request.prefixes |= ZYDIS_ATTRIB_HAS_SEGMENT_GS;
            break;
        default:
            s_out.type = ZYDIS_OPERAND_TYPE_IMMEDIATE;
            s_out.imm.s = s_op.i_value;
            break;
        }
    }
    return s_request;
}

void CheckZydis() {
    for (int i = 0; i < kQel64MixCount; ++i) {
        ZydisEncoderRequest s_request = ZydisRequest(kQel64Mix[i]);
        uint8_t b_bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
        // Goes in as the room available and comes back as the length written, which is then
        // compared.
        ZyanUSize i_length = sizeof(b_bytes);
        if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstruction(&s_request, b_bytes, &i_length)))
            Fail("Zydis", kQel64Mix[i].pstr_text);
        Qel64_MixCheck("Zydis", i, b_bytes, i_length);
    }
}

void BM_Zydis(benchmark::State &state) {
    // Requests are complete before the loop, so the name search and operand translation are not
    // timed.
    ZydisEncoderRequest s_requests[kQel64MixCount];
    for (int i = 0; i < kQel64MixCount; ++i)
        s_requests[i] = ZydisRequest(kQel64Mix[i]);
    std::vector<uint8_t> s_buffer(kInstructionsPerIteration * ZYDIS_MAX_INSTRUCTION_LENGTH);
    for (auto _ : state) {
        uint8_t *pb_out = s_buffer.data();
        for (int i_pass = 0; i_pass < kPasses; ++i_pass)
            for (int i = 0; i < kQel64MixCount; ++i) {
                // Must be set again before each call, since the call replaces it with the length
                // written. Left at 3 after a three-byte instruction, it would offer the next one
                // only three bytes.
                ZyanUSize i_length = ZYDIS_MAX_INSTRUCTION_LENGTH;
                ZydisEncoderEncodeInstruction(&s_requests[i], pb_out, &i_length);
                pb_out += i_length;
            }
        benchmark::DoNotOptimize(s_buffer.data());
    }
    SetCounters(state);
}
BENCHMARK(BM_Zydis);

} // namespace

/* The bytes of every encoder are checked once, before any timing. */
int main(int argc, char **argv) {
    // Fail ends the program, so an encoder that refuses an instruction stops it before any timing
    // is printed. The asmjit mix built here is only for the check; BM_Asmjit builds its own.
    CheckQel();
    CheckAsmjit(BuildAsmjitMix());
    CheckZydis();
    // Takes the library's own options out of argv, so anything still there is unknown and ends the
    // program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
