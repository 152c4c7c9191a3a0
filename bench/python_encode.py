#!/usr/bin/env python3
"""qel64.encode against the C entry it calls, Qel64_Intel64_Encoder_EncodeLine,
on the same lines in one run.

    bench/python_encode.py [ROUNDS [PASSES]]     defaults 15 and 20000
    QEL64_BENCH_BIN=DIR                          the build folder (build-bench)

Needs the bench build (bench/run.sh, or cmake --preset bench && cmake --build
--preset bench). Rounds alternate: one of bench_encodeline (the C entry over
the lines, PASSES times), then one of qel64.encode over the same lines in this
interpreter, so that a slow spell of the machine falls on both alike. Prints
the median and the fastest round of each in nanoseconds per call, and their
ratio. A line that either entry refuses ends the run."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("QEL64_BENCH_BIN", os.path.join(ROOT, "build-bench"))
os.environ.setdefault("QEL64_LIBRARY", os.path.join(BIN, "libintel64asm.so.1"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import qel64  # noqa: E402

# A mix of ordinary lines: registers, memory with and without SIB, rip,
# immediates of each width, a relative branch, SSE, push and pop.
LINES = [
    "mov rax, qword ptr [rbx + rcx*8 + 16]",
    "add eax, 1",
    "lea rdi, [rsp + 0x20]",
    "push r12",
    "pop rbx",
    "call 0x402000",
    "jne 0x401010",
    "mov dword ptr [rip + 0x100], 0x12345678",
    "movaps xmm1, xmmword ptr [rax]",
    "imul ecx, edx, 100",
    "test al, al",
    "movzx eax, byte ptr [rsi]",
    "shl rdx, 3",
    "cmp qword ptr [rbp - 8], 0",
    "xor eax, eax",
    "ret",
]
ADDRESS = 0x401000  # as bench_encodeline encodes


def python_round(passes):
    encode = qel64.encode
    start = time.perf_counter_ns()
    for _ in range(passes):
        for line in LINES:
            encode(line, ADDRESS)
    return (time.perf_counter_ns() - start) / (passes * len(LINES))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    c_entry = os.path.join(BIN, "bench", "bench_encodeline")
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as listing:
        listing.write("\n".join(LINES) + "\n")
    try:
        python_round(passes // 10)  # warm-up: the default assembler is opened here
        c_ns, py_ns = [], []
        for _ in range(rounds):
            out = subprocess.run([c_entry, listing.name, "1", str(passes)], check=True, capture_output=True, text=True)
            c_ns.append(float(out.stdout.split()[0]))
            py_ns.append(python_round(passes))
    finally:
        os.unlink(listing.name)
    print(f"{len(LINES)} lines, {rounds} alternating rounds of {passes} passes, python {sys.version.split()[0]}")
    for name, figures in (("EncodeLine (C)", c_ns), ("qel64.encode", py_ns)):
        print(f"  {name:16} median {statistics.median(figures):7.1f} ns a call, fastest {min(figures):7.1f}")
    print(f"  ratio            median {statistics.median(py_ns) / statistics.median(c_ns):7.1f}x")


if __name__ == "__main__":
    main()
