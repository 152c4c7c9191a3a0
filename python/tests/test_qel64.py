"""Tests of the Python module qel64 over the shared library.

Environment: QEL64_COMPILER (qelasm_compiler) and QEL64_DATABASE (the
shipped table compiled); QEL64_LIBRARY when the library is not found beside
the module or by the loader."""

import os
import subprocess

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
    assert head.desttype == 0xFCFE  # method E (the format's method table)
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


def test_open_needs_exactly_one_source(small):
    with pytest.raises(TypeError):
        qel64.Database()
    with pytest.raises(TypeError):
        qel64.Database(small, data=b"")


def test_the_shipped_database(small):
    with qel64.Database(SHIPPED) as db:
        assert len(db) == (os.path.getsize(SHIPPED) - 315) // 71
        ret = db.lookup("ret")
        # ret, then ret imm16 (c3, c2 iw): both near returns, f64.
        assert [f.opcode[0] for f in ret] == [0xC3, 0xC2]
        assert all(f.restrict == 2 for f in ret)  # QEL64_INTEL64DB_RESTRICT_F64
        for form in db.lookup("mov"):
            assert form.instruction == "mov"
