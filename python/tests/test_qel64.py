"""Tests of the Python module qel64 over the shared library.

Environment: QEL64_COMPILER (qelasm_compiler) and QEL64_DATABASE (the
shipped table compiled); QEL64_LIBRARY when the library is not found beside
the module or by the loader."""

import gc
import os
import subprocess
import sys
import threading

import pytest

import qel64

COMPILER = os.environ["QEL64_COMPILER"]
SHIPPED = os.environ["QEL64_DATABASE"]

# Two push forms and a nop; the r/m form has the higher priority, so it heads
# the chain. Columns as the compiler reads them (see the README).
TABLE = (
    "# push twice, nop once\n"
    "0,0,0,1,50,0,0,-1,-1,-1,0,0,PUSH,0,1,rax,-,-,-,-,-,+,5,d64,x\n"
    "1,0,0,1,90,0,0,-1,-1,-1,0,0,NOP,0,0,-,-,-,-,-,-,+,10,-,x\n"
    "2,0,0,1,ff,0,0,-1,6,-1,0,0,PUSH,0,1,E,v,-,-,-,-,+,20,d64,x\n"
)


@pytest.fixture
def small(tmp_path):
    source = tmp_path / "small.csv"
    source.write_text(TABLE)
    output = tmp_path / "small.bin"
    subprocess.run([COMPILER, str(source), str(output)], check=True, stdout=subprocess.DEVNULL)
    return output


def test_lookup_gives_forms_in_chain_order_with_every_field(small):
    with qel64.Database(small) as db:
        assert len(db) == 3
        forms = db.lookup("push")
    assert [f.num for f in forms] == [2, 0]
    head, last = forms
    assert isinstance(head, qel64.Form)
    # Record 2 as the table line gives it: opcode ff /6, E,v, priority 20, d64.
    assert head.instruction == "push"
    assert (head.prefix, head.rex, head.opcodes, head.opcode) == (0, 0, 1, (0xFF, 0, 0))
    assert (head.mod, head.reg, head.rm) == (-1, 6, -1)
    assert head.operands == 1
    # the operand keywords as the table and qelasm_dbtool write them
    assert (head.desttype, head.destsize, head.srctype, head.srcsize) == ("E", "v", "-", "-")
    assert head.priority == 20 and head.restrict == 1  # QEL64_INTEL64DB_RESTRICT_D64
    assert head.link == 0 and head.search == -3  # next form 0; last head of its bucket
    assert head.hash == (sum(b"push") * 137) % 69
    assert (last.opcode[0], last.priority, last.link, last.search) == (0x50, 5, -1, -1)


def test_lookup_ignores_case_and_reports_an_absent_mnemonic(small):
    with qel64.Database(small) as db:
        assert [f.num for f in db.lookup("PuSh")] == [2, 0]
        assert [f.num for f in db.lookup("nop")] == [1]
        for absent in ["pop", "", "x" * 21]:
            with pytest.raises(qel64.NotFoundError) as failure:
                db.lookup(absent)
            assert failure.value.code == 40
            assert isinstance(failure.value, LookupError)


def test_memory_and_file_give_the_same_records(small):
    data = small.read_bytes()
    with qel64.Database(small) as from_file, qel64.Database(data=data) as from_memory:
        assert [from_file.record(i) for i in range(3)] == [from_memory.record(i) for i in range(3)]
    assert from_memory.name == "<memory>"


@pytest.mark.parametrize(
    "damage, code",
    [
        (lambda data: data[:100], 4),  # QEL64_DBREADER_ERR_TRUNCATED
        (lambda data: data + b"\0", 5),  # QEL64_DBREADER_ERR_SIZE
        (lambda data: b"X" + data[1:], 7),  # QEL64_DBREADER_ERR_FILE_HEADER
        # i_priority of record 0 (offset 39 + 56) raised above its head's: the
        # chain order breaks, which only the full check finds.
        (lambda data: data[:95] + (99).to_bytes(4, "little") + data[99:], 34),
    ],
)
def test_a_damaged_database_raises_with_the_library_code(small, damage, code):
    data = damage(small.read_bytes())
    with pytest.raises(qel64.Error) as failure:
        qel64.Database(data=data)
    assert failure.value.code == code
    assert failure.value.message and str(failure.value).startswith("<memory>: ")


def test_an_unreadable_path_raises(tmp_path):
    with pytest.raises(qel64.Error) as failure:
        qel64.Database(tmp_path / "absent.bin")
    assert failure.value.code == 1  # QEL64_DBREADER_ERR_OPEN
    assert str(tmp_path / "absent.bin") in str(failure.value)


def test_a_record_out_of_range_and_a_closed_database_raise(small):
    db = qel64.Database(small)
    with pytest.raises(qel64.Error) as failure:
        db.record(3)
    assert failure.value.code == 14  # QEL64_DBREADER_ERR_LINK_RANGE
    db.close()
    db.close()
    assert len(db) == 0
    with pytest.raises(qel64.Error) as failure:
        db.record(0)
    assert failure.value.code == 18  # QEL64_DBREADER_ERR_NOT_OPEN


def test_open_takes_a_path_or_data_not_both(small):
    with pytest.raises(TypeError):
        qel64.Database(small, data=b"")
    with pytest.raises(TypeError):
        qel64.Assembler(small, data=b"")


def test_the_shipped_database(small):
    with qel64.Database(SHIPPED) as db:
        assert len(db) == (os.path.getsize(SHIPPED) - 315) // 71
        ret = db.lookup("ret")
        # ret, then ret imm16 (c3, c2 iw): both near returns, f64.
        assert [f.opcode[0] for f in ret] == [0xC3, 0xC2]
        assert all(f.restrict == 2 for f in ret)  # QEL64_INTEL64DB_RESTRICT_F64
        for form in db.lookup("mov"):
            assert form.instruction == "mov"


def test_the_default_database_is_the_shipped_table():
    with qel64.Database() as default, qel64.Database(SHIPPED) as shipped:
        assert default.name == "<default>"
        assert len(default) == len(shipped)
        assert all(default.record(i) == shipped.record(i) for i in range(len(shipped)))


REX_W = 0x48


def modrm(mod, reg, rm):
    return bytes([(mod << 6) | (reg << 3) | rm])


@pytest.mark.parametrize(
    "line, address, expected",
    [
        # 8b /r with REX.W; ModRM mod 01 (disp8), reg rax 0, rm 100 (a SIB
        # follows); SIB scale 8 (11), index rcx 1, base rbx 3; disp8 16.
        ("mov rax, qword ptr [rbx + rcx*8 + 16]", 0, bytes([REX_W, 0x8B]) + modrm(1, 0, 4) + modrm(3, 1, 3) + b"\x10"),
        # push r12: 50+r with REX.B for register 12.
        ("push r12", 0, bytes([0x41, 0x50 + (12 & 7)])),
        # A rel8 jump is measured from the end of its 2 bytes.
        ("jmp 0x10", 0, bytes([0xEB, 0x10 - 2])),
        # call rel32 from 0x1000: the target minus the end of the 5 bytes.
        ("call 0x2000", 0x1000, b"\xe8" + (0x2000 - 0x1005).to_bytes(4, "little", signed=True)),
        # shlx, a VEX form of the encoder's own table: c4; R X B inverted
        # (none extended) and the map 0f 38 (2); W (64-bit operands), vvvv
        # the count register rcx (1) inverted, pp 66 (1); f7 /r.
        ("shlx rax, rbx, rcx", 0, bytes([0xC4, 0b111 << 5 | 2, 1 << 7 | (~1 & 15) << 3 | 1, 0xF7]) + modrm(3, 0, 3)),
    ],
)
def test_encode_gives_the_instruction_bytes(line, address, expected):
    assert qel64.encode(line, address) == expected
    with qel64.Assembler() as assembler:
        assert assembler.encode(line, address) == expected


@pytest.mark.parametrize(
    "line, code, column",
    [
        ("frob rax", 1, 1),  # QEL64_ENC_ERR_UNKNOWN_MNEMONIC
        ("add rax, byte ptr [rbx]", 2, 1),  # QEL64_ENC_ERR_NO_FORM
        ("shlx rax, ebx, ecx", 2, 1),  # QEL64_ENC_ERR_NO_FORM: the widths differ
        ("mov rax, qword ptr [rbx + rcx*3]", 4, None),  # QEL64_ENC_ERR_SCALE
    ],
)
def test_encode_errors_raise_with_code_and_column(line, code, column):
    with pytest.raises(qel64.EncodeError) as failure:
        qel64.encode(line)
    assert failure.value.code == code
    assert failure.value.line == line
    assert failure.value.message
    if column is not None:
        assert failure.value.column == column
    assert failure.value.column >= 1


@pytest.mark.parametrize(
    "line, column",
    [
        ("push rax\npop rbx", 9),  # the second instruction is not dropped
        ("nop\rnop", 4),  # nor is text after a lone CR
        ("nop ; comment\nret", 14),
    ],
)
def test_a_line_end_inside_the_text_is_an_error_at_its_column(line, column):
    with pytest.raises(qel64.EncodeError) as failure:
        qel64.encode(line)
    assert failure.value.code == 8  # QEL64_ENC_ERR_SYNTAX
    assert failure.value.column == column
    assert qel64.encode("push rax\n") == b"P"


def test_an_assembler_over_another_database_uses_its_forms(small):
    with qel64.Assembler(small) as assembler:
        assert assembler.encode("push rax") == b"\x50"
        assert assembler.encode("nop") == b"\x90"
        with pytest.raises(qel64.EncodeError) as failure:
            assembler.encode("mov rax, rbx")
        assert failure.value.code == 1  # the small table has no mov
    with qel64.Assembler(data=small.read_bytes()) as assembler:
        assert assembler.encode("push rax") == b"\x50"
    with pytest.raises(qel64.Error) as failure:
        qel64.Assembler(data=b"not a database")
    assert failure.value.code != 0 and failure.value.message
    closed = qel64.Assembler()
    closed.close()
    closed.close()
    with pytest.raises(ValueError):
        closed.encode("nop")


def test_a_library_that_cannot_be_loaded_is_an_import_error_naming_the_variable(tmp_path):
    missing = tmp_path / "libintel64asm.so.1"
    env = dict(os.environ, QEL64_LIBRARY=str(missing))
    result = subprocess.run(
        [sys.executable, "-c", "import qel64"], env=env, capture_output=True, text=True, check=False
    )
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: qel64: cannot load the shared library {missing}: ")
    assert last.endswith(
        "; set QEL64_LIBRARY to the path of libintel64asm.so.1 (in a build tree: build/libintel64asm.so.1)"
    )


# Arguments: a wrong type is a TypeError and a value out of range or with a
# NUL a ValueError, each naming the argument; none reaches the library cut
# short or wrapped around.
@pytest.mark.parametrize(
    "call, error, argument",
    [
        (lambda db: db.lookup("push\0xyz"), ValueError, "mnemonic"),
        (lambda db: db.lookup(b"push\0"), ValueError, "mnemonic"),
        (lambda db: db.lookup(None), TypeError, "mnemonic"),
        (lambda db: db.lookup(5), TypeError, "mnemonic"),
        (lambda db: db.lookup("push\u0101"), ValueError, "mnemonic"),
        (lambda db: db.record(2**32 + 1), ValueError, "index"),
        (lambda db: db.record(-1), ValueError, "index"),
        (lambda db: db.record(3), ValueError, "index"),
        (lambda db: db.record(None), TypeError, "index"),
        (lambda db: db.record("1"), TypeError, "index"),
        (lambda db: db.record(1.0), TypeError, "index"),
        (lambda db: qel64.Database("a\0b"), ValueError, "path"),
        (lambda db: qel64.Database(5), TypeError, "path"),
        (lambda db: qel64.Assembler(b"a\0b"), ValueError, "path"),
        (lambda db: qel64.encode("nop\0nop"), ValueError, "line"),
        (lambda db: qel64.encode(None), TypeError, "line"),
        (lambda db: qel64.encode("nop", 2**64 + 0x1000), ValueError, "address"),
        (lambda db: qel64.encode("nop", -(2**63) - 1), ValueError, "address"),
        (lambda db: qel64.encode("nop", None), TypeError, "address"),
        (lambda db: qel64.encode("nop", 1.5), TypeError, "address"),
    ],
)
def test_arguments_of_a_wrong_type_or_out_of_range_raise_naming_the_argument(small, call, error, argument):
    with qel64.Database(small) as db:
        with pytest.raises(error) as failure:
            call(db)
    assert str(failure.value).startswith(argument), str(failure.value)


def test_an_object_that_failed_to_open_is_collected_without_an_error(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    for fails in [
        lambda: qel64.Database(data=b"not a database"),
        lambda: qel64.Database("a\0b"),
        lambda: qel64.Assembler(data=b"not a database"),
        lambda: qel64.Assembler(5),
    ]:
        with pytest.raises((qel64.Error, ValueError, TypeError)):
            fails()
    gc.collect()
    assert unraisable == []


def test_a_record_index_out_of_range_is_also_the_readers_error(small):
    with qel64.Database(small) as db:
        with pytest.raises(qel64.Error) as failure:
            db.record(-1)
        assert failure.value.code == 14  # QEL64_DBREADER_ERR_LINK_RANGE
        assert str(failure.value) == "index: -1 is no record index: the database has 3 records"


def test_bytes_are_taken_where_a_name_is(small):
    with qel64.Database(os.fsencode(small)) as db:
        assert db.lookup(b"PUSH") == db.lookup("push")
        assert db.record(True) == db.record(1)  # an int in all but name
    assert qel64.encode(b"nop") == b"\x90"
    assert qel64.encode("nop ; " + "x" * 300) == b"\x90"  # a line longer than the lengths kept
    # An address is 64 bits, either half read as the same bits: 2**64 - 2 is -2.
    assert qel64.encode("jmp 0x10", 2**64 - 2) == qel64.encode("jmp 0x10", -2) == b"\xeb\x10"


# close() under a call in flight: ctypes lets go of the GIL during a library
# call, so another thread could free the encoder (or the reader) under it.
# The library call is held up inside; close() must wait for it to end.
def _held_call(monkeypatch, owner, name):
    """Replaces owner.name (a library function) with one that waits for
    release before calling it; returns (entered, release) events."""
    real = getattr(owner, name)
    entered, release = threading.Event(), threading.Event()

    def held(*args):
        entered.set()
        assert release.wait(10)
        return real(*args)

    monkeypatch.setattr(owner, name, held)
    return entered, release


def test_close_waits_for_an_encode_in_flight(monkeypatch):
    assembler = qel64.Assembler()
    entered, release = _held_call(monkeypatch, qel64, "_encode_line")
    closes = []
    real_close = qel64._lib.Qel64_Intel64_Encoder_Close
    monkeypatch.setattr(qel64._lib, "Qel64_Intel64_Encoder_Close", lambda h: closes.append(h) or real_close(h))
    results = []
    caller = threading.Thread(target=lambda: results.append(assembler.encode("push r12")))
    caller.start()
    assert entered.wait(10)
    closer = threading.Thread(target=assembler.close)
    closer.start()
    closer.join(0.2)
    assert closes == [] and closer.is_alive()  # not freed under the call
    release.set()
    caller.join(10)
    closer.join(10)
    assert results == [b"\x41\x54"]
    assert len(closes) == 1
    with pytest.raises(ValueError):
        assembler.encode("nop")


def test_close_waits_for_a_lookup_in_flight(monkeypatch, small):
    db = qel64.Database(small)
    entered, release = _held_call(monkeypatch, qel64._lib, "Qel64_Intel64_DBReader_Lookup")
    closes = []
    real_close = qel64._lib.Qel64_Intel64_DBReader_Close
    monkeypatch.setattr(qel64._lib, "Qel64_Intel64_DBReader_Close", lambda r: closes.append(1) or real_close(r))
    results = []
    caller = threading.Thread(target=lambda: results.append([f.num for f in db.lookup("push")]))
    caller.start()
    assert entered.wait(10)
    closer = threading.Thread(target=db.close)
    closer.start()
    closer.join(0.2)
    assert closes == [] and closer.is_alive()
    release.set()
    caller.join(10)
    closer.join(10)
    assert results == [[2, 0]]  # the forms read before the reader went
    assert len(closes) == 1 and len(db) == 0


def test_threads_encoding_while_another_closes_get_bytes_until_a_value_error():
    for _ in range(20):
        assembler = qel64.Assembler()
        start = threading.Barrier(5)
        ends = []

        def work():
            start.wait()
            for _ in range(10**6):
                try:
                    assert assembler.encode("add rax, qword ptr [rbx + 8]") == b"\x48\x03\x43\x08"
                except ValueError as closed:
                    ends.append(str(closed))
                    return

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        start.wait()
        assembler.close()
        for thread in threads:
            thread.join()
        assert ends == ["the assembler is closed"] * 4


HELLO = """.intel_syntax noprefix
.equ SYS_write, 1
_start: mov eax, SYS_write ; mov edi, 1
  lea rsi, msg[rip]
  mov edx, offset msg_len
  syscall
  jmp _start
msg: .ascii "hi\\n"
msg_end:
msg_len = msg_end - msg
"""


def test_assemble_gives_the_bytes_and_the_symbols_of_a_program():
    program = qel64.assemble_program(HELLO, address=0x401000)
    # mov eax, 1; mov edi, 1; lea rsi, [rip + 9]; mov edx, 3; syscall; jmp _start; "hi\n"
    assert program.bytes.hex() == "b801000000bf01000000488d3509000000ba030000000f05ebe668690a"
    assert program.symbols["_start"] == 0x401000
    assert program.symbols["msg"] == 0x401000 + 26
    assert program.symbols["msg_len"] == 3 and program.symbols["SYS_write"] == 1
    assert list(program.symbols)[:2] == ["SYS_write", "_start"]
    assert program.warnings == []
    assert qel64.assemble(HELLO, 0x401000) == program.bytes
    assert qel64.assemble(b"nop\nret\n") == b"\x90\xc3"


def test_assemble_errors_raise_with_line_column_and_every_diagnostic():
    with pytest.raises(qel64.AssembleError) as caught:
        qel64.assemble(".byte 300\n  frob eax\n  jmp nowhere\n")
    error = caught.value
    assert isinstance(error, qel64.Error)
    assert (error.line, error.column, error.message) == (2, 3, "unknown mnemonic 'frob'")
    assert [(d.severity, d.line, d.column) for d in error.diagnostics] == [
        ("warning", 1, 7),
        ("error", 2, 3),
        ("error", 3, 7),
    ]
    assert error.diagnostics[2].text == "undefined symbol 'nowhere'"
    warned = qel64.assemble_program(".byte 256\n")
    assert warned.bytes == b"\x00" and warned.warnings[0].text == "value 0x100 truncated to 0x0"
    with pytest.raises(TypeError):
        qel64.assemble(12)
