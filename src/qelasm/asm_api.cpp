/* asm_api.cpp - the library's whole-program entry points: a source text
 * into an image with its symbols and diagnostics (Program), and a code
 * buffer with labels for callers that emit structured instructions (Code).
 * Both run the assembler's own model: a Code buffer's instructions and
 * labels become fragments and symbols exactly as parsed statements do. */
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "asm_impl.h"
#include "qel64_intel64_assembler.h"
#include "qel64_intel64_encoder_impl.h"

// Holds the result of one Assemble call. The accessors hand out pointers into this object's own
// storage, so they last until Program_Free. The bytes and symbols are filled only when the source
// had no errors; the diagnostics are filled either way.
struct Qel64_Intel64_Program {
    std::vector<uint8_t> s_bytes;
    // Stores positions rather than pointers, because s_symbols may reallocate while it grows.
    std::unordered_map<std::string, size_t> s_symbol_index; /* name -> its entry in s_symbols */
    std::vector<std::pair<std::string, int64_t>> s_symbols;
    // Owns the file names and texts that s_diagnostics points to, so it must not change once
    // expose_diagnostics has run.
    std::vector<qelasm::CapturedDiagnostic> s_captured;
    std::vector<Qel64_Intel64_Diagnostic> s_diagnostics;
};

// Collects code between Open and Finish. s_asm.p_captured points at the s_captured beside it, so
// the object stays on the heap and must not be copied or moved. b_finished turns true once, after
// a complete image is written; from then on Bind, Emit and Bytes return an error.
struct Qel64_Intel64_Code {
    qelasm::Assembler s_asm;
    std::vector<qelasm::CapturedDiagnostic> s_captured;
    std::vector<int32_t> s_labels; /* label number -> its symbol */
    // The image that Finish hands out by pointer; it lives until Close.
    std::vector<uint8_t> s_bytes;
    bool b_finished = false;
};

namespace {

// Builds the public records with borrowed c_str pointers instead of copies. Run it once, after the
// last diagnostic is captured: growth of s_captured would move its strings, and a short string
// usually keeps its text inside the moved object.
void expose_diagnostics(Qel64_Intel64_Program *p_program) {
    for (const qelasm::CapturedDiagnostic &s_diag : p_program->s_captured) {
        Qel64_Intel64_Diagnostic s_out;
        s_out.i_severity = s_diag.i_severity;
        s_out.u_line = s_diag.s_place.u_line;
        s_out.u_column = s_diag.s_place.u_column;
        s_out.pstr_file = s_diag.str_file.c_str();
        s_out.pstr_text = s_diag.str_text.c_str();
        p_program->s_diagnostics.push_back(s_out);
    }
}

/* Every named symbol that the program defines, with its value. */
void collect_symbols(qelasm::Assembler *p_asm, Qel64_Intel64_Program *p_program) {
    size_t i_count = p_asm->symbols.size();
    for (size_t i = 0; i < i_count; i++) {
        const qelasm::Symbol &s_sym = p_asm->symbols[i];
        if (s_sym.s_name.empty() || s_sym.s_name.find('\x02') != std::string_view::npos ||
            s_sym.b_kind == qelasm::SYM_UNDEFINED)
            continue;
        int64_t i_value = 0;
        // A symbol whose value cannot be computed is left out without an error, so SymbolCount can
        // be lower than the number of symbols defined.
        if (!qelasm::SymbolValue(p_asm, static_cast<int32_t>(i), &i_value))
            continue;
        // The index entry goes in first, while size() is still the position the new pair will
        // take: the first symbol gets 0, the next 1. emplace keeps an existing key, so if a name
        // came twice, lookup by name would give the first while SymbolAt would list both. The
        // names are copied because the assembler is destroyed before the caller reads them.
        p_program->s_symbol_index.emplace(std::string(s_sym.s_name), p_program->s_symbols.size());
        p_program->s_symbols.emplace_back(std::string(s_sym.s_name), i_value);
    }
}

} // namespace

// Runs a temporary assembler over the text and moves what must outlive it into the program. The
// caller receives a program, and must free it, for QEL64_PROGRAM_ERR_SOURCE as well as for
// success, since the diagnostics are read from it. Only QEL64_PROGRAM_ERR_NOMEM leaves *pp_program
// null.
int Qel64_Intel64_Program_Assemble(const Qel64_Intel64_Encoder *p_enc, const char *pstr_text, size_t i_length,
                                   const char *pstr_name, int64_t i_address,
                                   Qel64_Intel64_Program **pp_program) {
    *pp_program = nullptr;
    // This allocation stands outside the try block, so it uses nothrow and a null test to report
    // failure as a code.
    Qel64_Intel64_Program *p_program = new (std::nothrow) Qel64_Intel64_Program;
    if (p_program == nullptr)
        return QEL64_PROGRAM_ERR_NOMEM;
    try {
        qelasm::Assembler s_asm;
        s_asm.p_enc = p_enc;
        s_asm.i_base = i_address;
        // Diagnostics go straight into the program, because s_asm ends with this block.
        s_asm.p_captured = &p_program->s_captured;
        uint8_t *pb_image = nullptr;
        size_t i_image = 0;
        long i_errors =
            qelasm::AssembleSource(&s_asm, pstr_text, i_length, pstr_name != nullptr ? pstr_name : "<input>",
                                   nullptr, &pb_image, &i_image);
        // A negative count is not a number of errors; it is reported as lack of memory, and the
        // program is discarded.
        if (i_errors < 0) {
            delete p_program;
            return QEL64_PROGRAM_ERR_NOMEM;
        }
        if (i_errors == 0) {
            p_program->s_bytes.assign(pb_image, pb_image + i_image);
            collect_symbols(&s_asm, p_program);
        }
        std::free(pb_image);
        // Runs on success too, so that whatever was captured without counting as an error can be
        // read. It is also the last step that allocates: *pp_program is set after it, so the catch
        // below can delete the program without leaving the caller a stale pointer.
        expose_diagnostics(p_program);
        *pp_program = p_program;
        return i_errors == 0 ? QEL64_PROGRAM_OK : QEL64_PROGRAM_ERR_SOURCE;
    } catch (const std::bad_alloc &) {
        delete p_program;
        return QEL64_PROGRAM_ERR_NOMEM;
    }
}

// An empty image gives null with size 0. That is also the answer after source errors, so the
// result of Assemble is what tells the two apart.
const uint8_t *Qel64_Intel64_Program_Bytes(const Qel64_Intel64_Program *p_program, size_t *pi_size) {
    *pi_size = p_program->s_bytes.size();
    return p_program->s_bytes.empty() ? nullptr : p_program->s_bytes.data();
}

// Looks the name up in the hash index, then reads the value at that position in s_symbols.
// *pi_value is left untouched when the name is not found.
int Qel64_Intel64_Program_Symbol(const Qel64_Intel64_Program *p_program, const char *pstr_name,
                                 int64_t *pi_value) {
    auto it = p_program->s_symbol_index.find(pstr_name);
    if (it == p_program->s_symbol_index.end())
        return QEL64_PROGRAM_ERR_NOT_FOUND;
    *pi_value = p_program->s_symbols[it->second].second;
    return QEL64_PROGRAM_OK;
}

size_t Qel64_Intel64_Program_SymbolCount(const Qel64_Intel64_Program *p_program) {
    return p_program->s_symbols.size();
}

// Walks the symbols in the order collect_symbols stored them, with indices from 0 to SymbolCount -
// 1. The name belongs to the program and must not be freed.
int Qel64_Intel64_Program_SymbolAt(const Qel64_Intel64_Program *p_program, size_t i_index,
                                   const char **ppstr_name, int64_t *pi_value) {
    if (i_index >= p_program->s_symbols.size())
        return QEL64_PROGRAM_ERR_NOT_FOUND;
    *ppstr_name = p_program->s_symbols[i_index].first.c_str();
    *pi_value = p_program->s_symbols[i_index].second;
    return QEL64_PROGRAM_OK;
}

size_t Qel64_Intel64_Program_DiagnosticCount(const Qel64_Intel64_Program *p_program) {
    return p_program->s_diagnostics.size();
}

const Qel64_Intel64_Diagnostic *Qel64_Intel64_Program_Diagnostic(const Qel64_Intel64_Program *p_program,
                                                                 size_t i_index) {
    return i_index < p_program->s_diagnostics.size() ? &p_program->s_diagnostics[i_index] : nullptr;
}

void Qel64_Intel64_Program_Free(Qel64_Intel64_Program *p_program) {
    delete p_program;
}

/* ---- Code ----------------------------------------------------------------------------- */

namespace {

// Returns i_code even when p_error is null, so a caller can fill the error and return in one
// statement. Column 0 and operand -1 are set because these errors are not tied to a place in a
// text or to one operand. A text too long for str_text is cut.
int set_error(Qel64_Intel64_EncodeError *p_error, int i_code, const char *pstr_text) {
    if (p_error != nullptr) {
        p_error->i_code = i_code;
        p_error->i_column = 0;
        p_error->i_operand = -1;
        std::snprintf(p_error->str_text, sizeof p_error->str_text, "%s", pstr_text);
    }
    return i_code;
}

// Takes 64 bits so that Emit can test an operand's i_value before narrowing it to an index.
bool valid_label(const Qel64_Intel64_Code *p_code, int64_t i_label) {
    return i_label >= 0 && static_cast<uint64_t>(i_label) < p_code->s_labels.size();
}

} // namespace

int Qel64_Intel64_Code_Open(const Qel64_Intel64_Encoder *p_enc, int64_t i_address,
                            Qel64_Intel64_Code **pp_code) {
    *pp_code = nullptr;
    try {
        auto *p_code = new Qel64_Intel64_Code;
        p_code->s_asm.p_enc = p_enc;
        p_code->s_asm.i_base = i_address;
        p_code->s_asm.p_captured = &p_code->s_captured;
        // There is no source text, so one named entry takes its place in the file table.
        qelasm::SourceFile s_file;
        s_file.str_name = "<code>";
        p_code->s_asm.files.push_back(std::move(s_file));
        bool b_new = false;
        qelasm::SwitchTo(&p_code->s_asm, qelasm::FindSection(&p_code->s_asm, ".text", &b_new), 0);
        *pp_code = p_code;
        return QEL64_PROGRAM_OK;
    } catch (const std::bad_alloc &) {
        return QEL64_PROGRAM_ERR_NOMEM;
    }
}

// Makes an unnamed symbol that stays undefined until Bind, so instructions may refer to a label
// ahead of its position. The caller gets the index into s_labels, not the symbol's own index: the
// first label is 0 wherever its symbol lies in the table.
int Qel64_Intel64_Code_NewLabel(Qel64_Intel64_Code *p_code, int *pi_label) {
    try {
        qelasm::Symbol s_sym;
        p_code->s_asm.symbols.push_back(s_sym);
        p_code->s_labels.push_back(static_cast<int32_t>(p_code->s_asm.symbols.size() - 1));
        *pi_label = static_cast<int>(p_code->s_labels.size() - 1);
        return QEL64_PROGRAM_OK;
    } catch (const std::bad_alloc &) {
        return QEL64_PROGRAM_ERR_NOMEM;
    }
}

// Ties the label to the current position. A label can be bound once: a second call finds the
// symbol no longer undefined and returns QEL64_PROGRAM_ERR_LABEL.
int Qel64_Intel64_Code_Bind(Qel64_Intel64_Code *p_code, int i_label) {
    if (p_code->b_finished)
        return QEL64_PROGRAM_ERR_STATE;
    if (!valid_label(p_code, i_label))
        return QEL64_PROGRAM_ERR_LABEL;
    qelasm::Assembler *p_asm = &p_code->s_asm;
    qelasm::Value s_here = qelasm::HereValue(p_asm);
    qelasm::Symbol &s_sym =
        p_asm->symbols[static_cast<size_t>(p_code->s_labels[static_cast<size_t>(i_label)])];
    if (s_sym.b_kind != qelasm::SYM_UNDEFINED)
        return QEL64_PROGRAM_ERR_LABEL;
    s_sym.b_kind = qelasm::SYM_LABEL;
    // The position is kept as a fragment and a value within it, not as an address, because
    // addresses are settled only when Finish lays the code out.
    s_sym.u_frag = s_here.u_frag;
    s_sym.i_value = s_here.i_value;
    return QEL64_PROGRAM_OK;
}

// Checks the call, turns label operands into symbol expressions and passes the rest to
// EmitInstruction, whose code it returns. Results here are QEL64_ENC codes, unlike the
// QEL64_PROGRAM codes of the other Code functions.
int Qel64_Intel64_Code_Emit(Qel64_Intel64_Code *p_code, int i_mnemonic, int i_prefixes,
                            const Qel64_Intel64_Operand *p_operands, int i_operands,
                            Qel64_Intel64_EncodeError *p_error) {
    if (p_code->b_finished)
        return set_error(p_error, QEL64_ENC_ERR_OPERAND, "the code is finished: nothing more can be emitted");
    /* (four only for a VEX form: the encoder refuses them to another) */
    if (i_operands < 0 || i_operands > QEL64_ENC_MAX_VEX_OPERANDS ||
        (i_operands > 0 && p_operands == nullptr))
        return set_error(p_error, QEL64_ENC_ERR_OPERAND, "0 to 4 operands");
    // Handles below i_forms pass this test directly; from i_forms upward, only those the encoder
    // knows as VEX mnemonics do.
    if (i_mnemonic < 0 || (i_mnemonic >= p_code->s_asm.p_enc->i_forms &&
                           !Qel64_Intel64_Encoder_IsVexMnemonic(p_code->s_asm.p_enc, i_mnemonic)))
        return set_error(p_error, QEL64_ENC_ERR_UNKNOWN_MNEMONIC, "no such mnemonic handle");
    qelasm::Assembler *p_asm = &p_code->s_asm;
    try {
        qelasm::AsmOperand s_ops[QEL64_ENC_MAX_VEX_OPERANDS];
        for (int i = 0; i < i_operands; i++) {
            // Works on a copy, so the caller's operands keep their label flags and numbers and can
            // be used again.
            s_ops[i].s_op = p_operands[i];
            if ((p_operands[i].b_flags & QEL64_OPF_LABEL) == 0)
                continue;
            bool b_rip = p_operands[i].b_kind == QEL64_OPERAND_MEM &&
                         QEL64_REG_CLASS(p_operands[i].w_base) == QEL64_RC_RIP;
            if (p_operands[i].b_kind != QEL64_OPERAND_REL && !b_rip)
                return set_error(p_error, QEL64_ENC_ERR_LABEL,
                                 "a label stands only in a relative operand or a rip-relative address");
            if (!valid_label(p_code, p_operands[i].i_value))
                return set_error(p_error, QEL64_ENC_ERR_LABEL, "no such label");
            int32_t i_sym = p_code->s_labels[static_cast<size_t>(p_operands[i].i_value)];
            // From here on Finish requires the label to be bound, even if this instruction is
            // refused afterwards.
            p_asm->symbols[static_cast<size_t>(i_sym)].b_used = 1;
            // With the flag set, i_value held the label number. Both are cleared so that the
            // number is not taken for an offset: label 3 must not become a displacement of 3. The
            // expression on the next lines names the target instead.
            s_ops[i].s_op.b_flags = static_cast<uint8_t>(s_ops[i].s_op.b_flags & ~QEL64_OPF_LABEL);
            s_ops[i].s_op.i_value = 0;
            s_ops[i].i_expr = qelasm::NewExpr(p_asm, qelasm::X_SYM, -1, -1, i_sym);
        }
        qelasm::EmitResult s_result;
        qelasm::Place s_place;
        return qelasm::EmitInstruction(p_asm, i_mnemonic, i_prefixes, s_ops, i_operands, s_place, p_error,
                                       &s_result);
    } catch (const std::bad_alloc &) {
        return set_error(p_error, QEL64_ENC_ERR_NOMEM, "out of memory");
    }
}

int Qel64_Intel64_Code_Bytes(Qel64_Intel64_Code *p_code, const void *p_bytes, size_t i_size) {
    if (p_code->b_finished)
        return QEL64_PROGRAM_ERR_STATE;
    try {
        qelasm::EmitBytes(&p_code->s_asm, static_cast<const uint8_t *>(p_bytes), i_size);
        // Running out of output room is signalled by a flag, not an exception, so it is tested
        // after the call.
        return p_code->s_asm.b_output_full ? QEL64_PROGRAM_ERR_NOMEM : QEL64_PROGRAM_OK;
    } catch (const std::bad_alloc &) {
        return QEL64_PROGRAM_ERR_NOMEM;
    }
}

// The first successful call lays out and writes the image; later calls return the same bytes. A
// failure leaves b_finished false and the outputs null and 0. p_error is filled for unbound labels
// and for layout or range failures, but not when memory runs out.
int Qel64_Intel64_Code_Finish(Qel64_Intel64_Code *p_code, const uint8_t **ppb_bytes, size_t *pi_size,
                              Qel64_Intel64_EncodeError *p_error) {
    *ppb_bytes = nullptr;
    *pi_size = 0;
    qelasm::Assembler *p_asm = &p_code->s_asm;
    if (!p_code->b_finished) {
        for (size_t i = 0; i < p_code->s_labels.size(); i++) {
            const qelasm::Symbol &s_sym = p_asm->symbols[static_cast<size_t>(p_code->s_labels[i])];
            // A label that no instruction uses may stay unbound. The index i is the number
            // NewLabel gave out, so the message names the label as the caller knows it.
            if (s_sym.b_used && s_sym.b_kind == qelasm::SYM_UNDEFINED) {
                char str_text[80];
                std::snprintf(str_text, sizeof str_text, "label %zu is used but never bound", i);
                return set_error(p_error, QEL64_ENC_ERR_LABEL, str_text) != 0 ? QEL64_PROGRAM_ERR_LABEL : 0;
            }
        }
        try {
            // Layout comes first, since fixups depend on where the fragments lie. On failure the
            // first captured diagnostic, if there is one, explains more than the general text.
            if (!qelasm::LayOut(p_asm) || !qelasm::ResolveFixups(p_asm)) {
                set_error(p_error, QEL64_ENC_ERR_REL_RANGE,
                          p_code->s_captured.empty() ? "the code cannot be laid out"
                                                     : p_code->s_captured.front().str_text.c_str());
                return QEL64_PROGRAM_ERR_SOURCE;
            }
            // The size is known only after layout. The buffer starts as zeros, so a byte that
            // WriteImage leaves alone reads as 0.
            p_code->s_bytes.assign(static_cast<size_t>(qelasm::ImageSize(p_asm)), 0);
            if (!qelasm::WriteImage(p_asm, p_code->s_bytes.data())) {
                set_error(p_error, QEL64_ENC_ERR_REL_RANGE,
                          p_code->s_captured.empty() ? "a branch target is out of reach"
                                                     : p_code->s_captured.front().str_text.c_str());
                return QEL64_PROGRAM_ERR_SOURCE;
            }
        } catch (const std::bad_alloc &) {
            return QEL64_PROGRAM_ERR_NOMEM;
        }
        // Set last, so a partly written image is never handed out by a later call.
        p_code->b_finished = true;
    }
    *ppb_bytes = p_code->s_bytes.data();
    *pi_size = p_code->s_bytes.size();
    return QEL64_PROGRAM_OK;
}

// Answers only after Finish, when the layout is final. A label that was neither used nor bound
// passes Finish, so the kind is tested here too.
int Qel64_Intel64_Code_LabelAddress(const Qel64_Intel64_Code *p_code, int i_label, int64_t *pi_address) {
    if (!p_code->b_finished)
        return QEL64_PROGRAM_ERR_STATE;
    if (!valid_label(p_code, i_label))
        return QEL64_PROGRAM_ERR_LABEL;
    const qelasm::Symbol &s_sym =
        p_code->s_asm.symbols[static_cast<size_t>(p_code->s_labels[static_cast<size_t>(i_label)])];
    if (s_sym.b_kind != qelasm::SYM_LABEL)
        return QEL64_PROGRAM_ERR_LABEL;
    *pi_address = qelasm::LabelAddress(&p_code->s_asm, s_sym);
    return QEL64_PROGRAM_OK;
}

// Also ends the life of the bytes that Finish returned; copy them first if they are still needed.
void Qel64_Intel64_Code_Close(Qel64_Intel64_Code *p_code) {
    delete p_code;
}
