#!/usr/bin/env python3
"""Writes a whole program in qelasm's language (GNU as's Intel syntax) for
bench/programs.sh, the same text for qelasm and GNU as.

  gen_program.py distinct LINES [SEED]   every line a distinct instruction
  gen_program.py branches SCALE [SEED]   200k*SCALE labels, 500k*SCALE branches

"distinct": ALU, moves, lea, shifts, imul, movzx/movsx, SSE, cmov and setcc
with registers, immediates and memory operands of every addressing shape;
no text repeats, so that the statement cache finds nothing.

"branches": labels .L0 .. .L(N-1), each followed by a few branches (jmp and
jcc, forward and backward) to labels at mixed distances (most near enough
for the short form, some at the edge, some far) between ordinary
instructions, and a .p2align every 64 labels or so."""
import random
import sys

R64 = "rax rcx rdx rbx rsp rbp rsi rdi r8 r9 r10 r11 r12 r13 r14 r15".split()
R32 = "eax ecx edx ebx esp ebp esi edi r8d r9d r10d r11d r12d r13d r14d r15d".split()
R8 = "al cl dl bl sil dil r8b r9b r10b r11b r12b r13b r14b r15b".split()
XMM = ["xmm%d" % i for i in range(16)]
ALU = "add or adc sbb and sub xor cmp".split()
SHIFT = "shl shr sar rol ror".split()
CC = "o no b ae e ne be a s ns p np l ge le g".split()
SSE = "addps mulps subps xorps andps minps maxpd paddd psubq pxor pand".split()


def number(rng):
    """An immediate or displacement: a byte's range half the time."""
    if rng.random() < 0.5:
        return rng.randint(-128, 127)
    return rng.randint(-(1 << 31), (1 << 31) - 1)


def memory(rng):
    base = rng.choice(R64)
    disp = number(rng)
    shape = rng.random()
    if shape < 0.3:
        text = base
    else:
        index = rng.choice([r for r in R64 if r != "rsp"])
        text = "%s + %s*%d" % (base, index, rng.choice((1, 2, 4, 8)))
    if shape < 0.15:
        return "[%s]" % text
    return "[%s %s %d]" % (text, "-" if disp < 0 else "+", abs(disp))


def instruction(rng):
    k = rng.randrange(14)
    if k == 0:
        return "%s %s, %s" % (rng.choice(ALU), rng.choice(R64), memory(rng))
    if k == 1:
        return "%s %s, %d" % (rng.choice(ALU), rng.choice(R32 + R64), number(rng))
    if k == 2:
        return "%s dword ptr %s, %d" % (rng.choice(ALU), memory(rng), number(rng))
    if k == 3:
        return "%s %s, %s" % (rng.choice(ALU), memory(rng), rng.choice(R32 + R64))
    if k == 4:
        return "mov %s, qword ptr %s" % (rng.choice(R64), memory(rng))
    if k == 5:
        return "mov dword ptr %s, %s" % (memory(rng), rng.choice(R32))
    if k == 6:
        return "lea %s, %s" % (rng.choice(R64 + R32), memory(rng))
    if k == 7:
        return "imul %s, %s, %d" % (rng.choice(R32), rng.choice(R32), number(rng))
    if k == 8:
        return "%s %s, %d" % (rng.choice(SHIFT), rng.choice(R64), rng.randint(2, 63))
    if k == 9:
        return "%s %s, %s ptr %s" % (rng.choice(("movzx", "movsx")), rng.choice(R32 + R64),
                                     rng.choice(("byte", "word")), memory(rng))
    if k == 10:
        return "%s %s, xmmword ptr %s" % (rng.choice(SSE), rng.choice(XMM), memory(rng))
    if k == 11:
        return "cmov%s %s, qword ptr %s" % (rng.choice(CC), rng.choice(R64), memory(rng))
    if k == 12:
        return "mov %s, %d" % (rng.choice(R32), number(rng))
    return "test byte ptr %s, %d" % (memory(rng), rng.randint(0, 255))


def distinct(lines, rng, out):
    seen = set()
    while len(seen) < lines:
        text = instruction(rng)
        if text not in seen:
            seen.add(text)
            out.append("\t" + text)


FILLER = ("add eax, 1", "mov rcx, qword ptr [rdx + 8]", "xor r8d, r8d", "lea rax, [rbx + rcx*4 + 16]",
          "cmp qword ptr [rsp + 40], 0", "mov dword ptr [rbp - 12], esi", "test al, al", "nop")


def distance(rng):
    """A label distance: near (short form), at the edge, or far (long)."""
    p = rng.random()
    if p < 0.6:
        d = rng.randint(1, 3)
    elif p < 0.85:
        d = rng.randint(4, 40)
    else:
        d = rng.randint(41, 5000)
    return d if rng.random() < 0.6 else -d


def branches(scale, rng, out):
    labels = int(200000 * scale)
    count = int(500000 * scale)
    # branches per label: count spread over the labels, some with none
    per = [0] * labels
    for _ in range(count):
        per[rng.randrange(labels)] += 1
    for k in range(labels):
        if rng.random() < 1 / 64:
            out.append("\t.p2align %d" % rng.choice((3, 4, 5)))
        out.append(".L%d:" % k)
        for _ in range(per[k]):
            if rng.random() < 0.7:
                out.append("\t" + rng.choice(FILLER))
            target = min(max(k + distance(rng), 0), labels - 1)
            jump = "jmp" if rng.random() < 0.3 else "j" + rng.choice(CC)
            out.append("\t%s .L%d" % (jump, target))
    out.append("\tret")


def main():
    mode = sys.argv[1]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 19)
    out = [".intel_syntax noprefix", ".text"]
    if mode == "distinct":
        distinct(int(sys.argv[2]), rng, out)
    elif mode == "branches":
        branches(float(sys.argv[2]), rng, out)
    else:
        sys.exit("gen_program.py: unknown mode " + mode)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
