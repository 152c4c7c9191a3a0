"""qel64 - the Intel 64 instruction database from Python.

A thin layer over the shared library libintel64asm.so.1 through ctypes; no
compiled extension. Open a database written by qelasm_compiler (or the
shipped one built into the library), look up the forms of a mnemonic in chain
order (highest priority first) as named tuples, encode one instruction of
Intel syntax, and get every failure as a qel64.Error with the library's result
code and text.

    import qel64
    with qel64.Database() as db:  # the shipped table; Database(path) for a file
        for form in db.lookup("push"):
            print(form.num, form.priority, bytes(form.opcode[:form.opcodes]).hex())
    qel64.encode("mov rax, qword ptr [rbx + rcx*8 + 16]")  # b'H\x8bD\xcb\x10'

The library is found through the environment variable QEL64_LIBRARY (a path),
else beside the installed module (PREFIX/LIBDIR/libintel64asm.so.1 for a module
in PREFIX/LIBDIR/python3/dist-packages), else by the dynamic loader's search.
"""

import collections
import ctypes
import operator
import os
import threading

__all__ = [
    "AssembleError",
    "Assembler",
    "Database",
    "Diagnostic",
    "EncodeError",
    "Error",
    "NotFoundError",
    "Form",
    "Program",
    "assemble",
    "assemble_program",
    "encode",
    "library_path",
]

_SONAME = "libintel64asm.so.1"

# Sizes of the file format (qel64_intel64_dbfile.h), checked against the
# ctypes structures below when the module is loaded.
_HASH_SIZE = 69
_NAME_SIZE = 20
_RECORD_SIZE = 71

_RESULT_NOT_FOUND = 40  # QEL64_DBREADER_NOT_FOUND
_ENC_MAX_BYTES = 15  # QEL64_ENC_MAX_BYTES
_ENC_ERROR_TEXT_MAX = 160  # QEL64_ENC_ERROR_TEXT_MAX
_MAX_FORMS = 1024  # forms asked for in one call; a longer chain is fetched again
_RESULT_LINK_RANGE = 14  # QEL64_DBREADER_ERR_LINK_RANGE: no record of that index
_INT64_MAX = 2**63 - 1
_PROGRAM_ERR_SOURCE = 1  # QEL64_PROGRAM_ERR_SOURCE
_PROGRAM_ERR_NOMEM = 2  # QEL64_PROGRAM_ERR_NOMEM
_KEYWORD_FIELDS = {  # Form fields given as the table's keywords, and the lookup of each
    "desttype": "Qel64_Intel64_DBReader_MethodKeyword",
    "srctype": "Qel64_Intel64_DBReader_MethodKeyword",
    "optiontype": "Qel64_Intel64_DBReader_MethodKeyword",
    "destsize": "Qel64_Intel64_DBReader_SizeKeyword",
    "srcsize": "Qel64_Intel64_DBReader_SizeKeyword",
    "optionsize": "Qel64_Intel64_DBReader_SizeKeyword",
}
_UINT64_LIMIT = 2**64


class Error(Exception):
    """A library call failed: code is its QEL64_DBREADER_ result, message its text."""

    def __init__(self, code, message, where=None):
        self.code = code
        self.message = message
        self.where = where
        super().__init__(f"{where}: {message}" if where else message)


class NotFoundError(Error, LookupError):
    """The mnemonic has no form in the database."""


class _IndexRangeError(Error, ValueError):
    """record(index) with no record of that index: a qel64.Error with the
    reader's code, and a ValueError as any argument out of range is."""


class EncodeError(Error):
    """An instruction cannot be encoded: code is its QEL64_ENC_ERR_ result,
    column the 1-based column in line where it was found (0 when none)."""

    def __init__(self, code, message, column, line):
        self.column = column
        self.line = line
        super().__init__(code, message, f"column {column}" if column else None)


class AssembleError(Error):
    """A program with errors: the first one's text, line and column, and
    every diagnostic (warnings too) in `diagnostics`."""

    def __init__(self, diagnostics):
        errors = [d for d in diagnostics if d.severity == "error"] or list(diagnostics)
        first = errors[0] if errors else Diagnostic("error", "<input>", 0, 0, "the program has errors")
        super().__init__(_PROGRAM_ERR_SOURCE, first.text, f"{first.file}:{first.line}:{first.column}")
        self.line = first.line
        self.column = first.column
        self.diagnostics = list(diagnostics)


# One message of an assembled program.
Diagnostic = collections.namedtuple("Diagnostic", ["severity", "file", "line", "column", "text"])

# An assembled program: its bytes, its symbols (name -> value, in the order
# of their definition) and its warnings (Diagnostic).
Program = collections.namedtuple("Program", ["bytes", "symbols", "warnings"])


class _DiagnosticStruct(ctypes.Structure):
    """Qel64_Intel64_Diagnostic."""

    _fields_ = [
        ("i_severity", ctypes.c_int),
        ("u_line", ctypes.c_uint32),
        ("u_column", ctypes.c_uint32),
        ("pstr_file", ctypes.c_char_p),
        ("pstr_text", ctypes.c_char_p),
    ]


class _EncodeErrorStruct(ctypes.Structure):
    """Qel64_Intel64_EncodeError."""

    _pack_ = 1
    _fields_ = [
        ("i_code", ctypes.c_int),
        ("i_column", ctypes.c_int),
        ("i_operand", ctypes.c_int),
        ("str_text", ctypes.c_char * _ENC_ERROR_TEXT_MAX),
    ]


class _FileRecord(ctypes.Structure):
    """Qel64_Intel64db_FileRecord: one 71-byte packed record."""

    _pack_ = 1
    _fields_ = [
        ("i_num", ctypes.c_int32),
        ("b_prefix", ctypes.c_uint8),
        ("b_rex", ctypes.c_uint8),
        ("i_opcodes", ctypes.c_int32),
        ("b_opcode", ctypes.c_uint8 * 3),
        ("b_mod", ctypes.c_int8),  # read signed: -1 is "any", as in the table
        ("b_reg", ctypes.c_int8),
        ("b_rm", ctypes.c_int8),
        ("b_fpu", ctypes.c_uint8),
        ("b_bits", ctypes.c_uint8),
        ("str_instruction", ctypes.c_char * _NAME_SIZE),
        ("b_option", ctypes.c_uint8),
        ("i_operands", ctypes.c_int32),
        ("w_desttype", ctypes.c_uint16),
        ("w_destsize", ctypes.c_uint16),
        ("w_srctype", ctypes.c_uint16),
        ("w_srcsize", ctypes.c_uint16),
        ("w_optiontype", ctypes.c_uint16),
        ("w_optionsize", ctypes.c_uint16),
        ("b_duplicationflag", ctypes.c_uint8),
        ("i_priority", ctypes.c_int32),
        ("w_restrict", ctypes.c_uint16),
        ("i_link", ctypes.c_int32),
        ("i_search", ctypes.c_int32),
        ("b_hash", ctypes.c_uint8),
    ]


class _Reader(ctypes.Structure):
    """Qel64_Intel64db_Reader: held by Python, filled and freed by the library."""

    _fields_ = [
        ("pb_data", ctypes.c_void_p),
        ("i_size", ctypes.c_size_t),
        ("i_records", ctypes.c_int),
        ("i_table", ctypes.c_size_t),
        ("i_hash_start", ctypes.c_int * _HASH_SIZE),
        ("p_index", ctypes.c_void_p),
        ("u_index_mask", ctypes.c_uint),
    ]


assert ctypes.sizeof(_FileRecord) == _RECORD_SIZE

# A form as the reader gives it: the record's fields without their type
# prefixes. opcode is the three opcode bytes (the first `opcodes` count),
# instruction the mnemonic as text, mod/reg/rm -1 for "any".
Form = collections.namedtuple("Form", [name.split("_", 1)[1] for name, _ in _FileRecord._fields_])


def _keyword(lookup, code):
    """A method or size code as qelasm_dbtool prints it: its keyword, or
    ?XXXX for a code that no keyword table holds."""
    text = getattr(_lib, lookup)(code)
    return text.decode("ascii") if text is not None else f"?{code:04X}"


def _form(record):
    values = []
    for name, _ in _FileRecord._fields_:
        value = getattr(record, name)
        field = name.split("_", 1)[1]
        if name == "b_opcode":
            value = tuple(value)
        elif name == "str_instruction":
            value = value.decode("latin-1")
        elif field in _KEYWORD_FIELDS:
            value = _keyword(_KEYWORD_FIELDS[field], value)
        values.append(value)
    return Form(*values)


def library_path():
    """The shared library's path or name as the module loads it."""
    override = os.environ.get("QEL64_LIBRARY")
    if override:
        return override
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", _SONAME)
    return os.path.normpath(beside) if os.path.exists(beside) else _SONAME


def _load(path):
    try:
        lib = ctypes.CDLL(path)
    except OSError as failure:
        raise ImportError(
            f"qel64: cannot load the shared library {path}: {failure}; set QEL64_LIBRARY to the path "
            f"of {_SONAME} (in a build tree: build/{_SONAME})"
        ) from failure
    reader = ctypes.POINTER(_Reader)
    signatures = {
        "Qel64_Intel64_DBReader_ResultText": (ctypes.c_char_p, [ctypes.c_int]),
        "Qel64_Intel64_DBReader_OpenFile": (ctypes.c_int, [reader, ctypes.c_char_p]),
        "Qel64_Intel64_DBReader_OpenMemory": (ctypes.c_int, [reader, ctypes.c_char_p, ctypes.c_size_t]),
        "Qel64_Intel64_DBReader_Close": (ctypes.c_int, [reader]),
        "Qel64_Intel64_DBReader_BuildIndex": (ctypes.c_int, [reader]),
        "Qel64_Intel64_DBReader_GetRecord": (ctypes.c_int, [reader, ctypes.c_int, ctypes.POINTER(_FileRecord)]),
        "Qel64_Intel64_DBReader_Lookup": (
            ctypes.c_int,
            [reader, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.POINTER(ctypes.c_int)],
        ),
        "Qel64_Intel64_DefaultDatabase": (ctypes.c_void_p, [ctypes.POINTER(ctypes.c_size_t)]),
        "Qel64_Intel64_Encoder_OpenDefault": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p)]),
        "Qel64_Intel64_Encoder_OpenFile": (ctypes.c_int, [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]),
        "Qel64_Intel64_Encoder_OpenMemory": (
            ctypes.c_int,
            [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_size_t],
        ),
        "Qel64_Intel64_Encoder_Close": (None, [ctypes.c_void_p]),
        "Qel64_Intel64_Encoder_EncodeLine": (
            ctypes.c_int,
            [
                ctypes.c_void_p,
                ctypes.c_char_p,
                ctypes.c_size_t,
                ctypes.c_int64,
                ctypes.POINTER(ctypes.c_uint8),
                ctypes.POINTER(ctypes.c_int),
                ctypes.POINTER(_EncodeErrorStruct),
            ],
        ),
        "Qel64_Intel64_Encoder_ResultText": (ctypes.c_char_p, [ctypes.c_int]),
        "Qel64_Intel64_DBReader_MethodKeyword": (ctypes.c_char_p, [ctypes.c_uint]),
        "Qel64_Intel64_DBReader_SizeKeyword": (ctypes.c_char_p, [ctypes.c_uint]),
        "Qel64_Intel64_Program_Assemble": (
            ctypes.c_int,
            [
                ctypes.c_void_p,
                ctypes.c_char_p,
                ctypes.c_size_t,
                ctypes.c_char_p,
                ctypes.c_int64,
                ctypes.POINTER(ctypes.c_void_p),
            ],
        ),
        "Qel64_Intel64_Program_Bytes": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]),
        "Qel64_Intel64_Program_SymbolCount": (ctypes.c_size_t, [ctypes.c_void_p]),
        "Qel64_Intel64_Program_SymbolAt": (
            ctypes.c_int,
            [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_int64)],
        ),
        "Qel64_Intel64_Program_DiagnosticCount": (ctypes.c_size_t, [ctypes.c_void_p]),
        "Qel64_Intel64_Program_Diagnostic": (ctypes.POINTER(_DiagnosticStruct), [ctypes.c_void_p, ctypes.c_size_t]),
        "Qel64_Intel64_Program_Free": (None, [ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    # encode() calls EncodeLine under the assembler's lock, holding the GIL
    # (the call takes some 60 ns, less than releasing and taking it back),
    # with ctypes objects kept for every argument but the
    # text: without argtypes to convert through, ctypes passes them as they
    # are, which saves a third of the call.
    encode_line = ctypes.PyDLL(path).Qel64_Intel64_Encoder_EncodeLine
    encode_line.restype = ctypes.c_int
    return lib, encode_line


_lib, _encode_line = _load(library_path())

# The lengths of the lines most calls give, as the size_t objects the call
# takes; never changed, so every thread may pass them.
_SIZES_KEPT = 256
_SIZES = tuple(ctypes.c_size_t(size) for size in range(_SIZES_KEPT))


def _text(code):
    return _lib.Qel64_Intel64_DBReader_ResultText(code).decode("ascii", "replace")


def _default_database():
    size = ctypes.c_size_t(0)
    address = _lib.Qel64_Intel64_DefaultDatabase(ctypes.byref(size))
    return ctypes.string_at(address, size.value)


def _name_bytes(value, argument, encoding):
    """A text argument (a mnemonic, a line) as bytes: str, in the given
    encoding, or bytes; without a NUL character, which would end it early."""
    if isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"{argument}: embedded null character")
        try:
            return value.encode(encoding)
        except UnicodeEncodeError as failure:
            raise ValueError(f"{argument}: {failure.reason} at {failure.start}: not {encoding}") from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if b"\0" in data:
            raise ValueError(f"{argument}: embedded null byte")
        return data
    raise TypeError(f"{argument} must be str or bytes, not {type(value).__name__}")


def _path_bytes(path):
    """A path argument (str, bytes or os.PathLike) as the bytes the system takes."""
    try:
        data = os.fsencode(path)
    except TypeError:
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    if b"\0" in data:
        raise ValueError("path: embedded null byte")
    return data


def _integer(value, argument):
    """An integer argument: an int or an object with __index__ (not a float, str or None)."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{argument} must be an int, not {type(value).__name__}") from None


def _address(value):
    """An address as the library's int64: -2**63 to 2**64 - 1, the upper half
    read as the negative addresses of the same 64 bits."""
    value = _integer(value, "address")
    if not -(2**63) <= value < _UINT64_LIMIT:
        raise ValueError(f"address {value:#x} does not fit 64 bits")
    return value - _UINT64_LIMIT if value > _INT64_MAX else value


def _check(code, where=None):
    if code == _RESULT_NOT_FOUND:
        raise NotFoundError(code, _text(code), where)
    if code != 0:
        raise Error(code, _text(code), where)


class _Closing:
    """A `with` block, and the garbage collector, end in close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class Database(_Closing):
    """An open, fully checked database. Database() is the shipped table built
    into the library; Database(path) reads a file; Database(data=b"...") takes
    the bytes of one. Opening validates the file and runs the full invariant
    check; any failure raises Error. One database may be used from many
    threads: its calls, close() among them, take turns."""

    def __init__(self, path=None, *, data=None):
        if path is not None and data is not None:
            raise TypeError("Database() takes a path or data=, not both")
        self._lock = threading.Lock()
        self._open = False
        self._reader = _Reader()
        if path is not None:
            encoded = _path_bytes(path)
            where = os.fsdecode(encoded)
            code = _lib.Qel64_Intel64_DBReader_OpenFile(ctypes.byref(self._reader), encoded)
        else:
            where = "<default>" if data is None else "<memory>"
            data = _default_database() if data is None else bytes(data)
            code = _lib.Qel64_Intel64_DBReader_OpenMemory(ctypes.byref(self._reader), data, len(data))
        _check(code, where)
        self.name = where
        self._open = True
        try:
            _check(_lib.Qel64_Intel64_DBReader_BuildIndex(ctypes.byref(self._reader)), where)
        except Error:
            self.close()
            raise

    def close(self):
        """Frees the library's copy of the file, once no call on it is under
        way; later calls raise Error."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            if self._open:
                _lib.Qel64_Intel64_DBReader_Close(ctypes.byref(self._reader))
                self._open = False

    def __len__(self):
        return self._reader.i_records if self._open else 0

    def record(self, index):
        """Record `index` (0 to len - 1) as a Form."""
        index = _integer(index, "index")
        with self._lock:
            return self._record(index)

    def _record(self, index):
        if self._open and not 0 <= index < self._reader.i_records:
            raise _IndexRangeError(
                _RESULT_LINK_RANGE,
                f"{index} is no record index: the database has {self._reader.i_records} records",
                "index",
            )
        record = _FileRecord()
        # A closed database: the reader says so.
        _check(
            _lib.Qel64_Intel64_DBReader_GetRecord(
                ctypes.byref(self._reader), index if self._open else 0, ctypes.byref(record)
            )
        )
        return _form(record)

    def lookup(self, mnemonic):
        """The forms of `mnemonic` (str or bytes, any case) in chain order;
        NotFoundError when it has none."""
        name = _name_bytes(mnemonic, "mnemonic", "latin-1")
        size = _MAX_FORMS
        with self._lock:
            while True:
                forms = (ctypes.c_int * size)()
                count = ctypes.c_int(0)
                _check(
                    _lib.Qel64_Intel64_DBReader_Lookup(
                        ctypes.byref(self._reader), name, forms, size, ctypes.byref(count)
                    ),
                    name.decode("latin-1"),
                )
                if count.value <= size:
                    return [self._record(index) for index in forms[: count.value]]
                size = count.value


class Assembler(_Closing):
    """The encoder over one database: Assembler() the shipped table built into
    the library, Assembler(path) a database file, Assembler(data=b"...") the
    bytes of one. encode() turns one line of Intel syntax (as GNU as reads it
    after .intel_syntax noprefix) into its bytes. One assembler may be used
    from many threads: its calls, close() among them, take turns."""

    def __init__(self, path=None, *, data=None):
        if path is not None and data is not None:
            raise TypeError("Assembler() takes a path or data=, not both")
        self._lock = threading.Lock()
        self._encoder = None
        handle = ctypes.c_void_p()
        if path is not None:
            encoded = _path_bytes(path)
            where = os.fsdecode(encoded)
            code = _lib.Qel64_Intel64_Encoder_OpenFile(ctypes.byref(handle), encoded)
        elif data is not None:
            where = "<memory>"
            data = bytes(data)
            code = _lib.Qel64_Intel64_Encoder_OpenMemory(ctypes.byref(handle), data, len(data))
        else:
            where = "<default>"
            code = _lib.Qel64_Intel64_Encoder_OpenDefault(ctypes.byref(handle))
        if code != 0:
            raise Error(code, _lib.Qel64_Intel64_Encoder_ResultText(code).decode("ascii", "replace"), where)
        # Every argument of EncodeLine but the text, as the C types it takes
        # (see _load), kept for every call and used under the lock.
        self._handle = handle
        self._address = ctypes.c_int64(0)
        self._out = ctypes.create_string_buffer(_ENC_MAX_BYTES)
        self._length = ctypes.c_int(0)
        self._error = _EncodeErrorStruct()
        self._pointers = (ctypes.byref(self._out), ctypes.byref(self._length), ctypes.byref(self._error))
        self._encoder = handle.value

    def close(self):
        """Frees the encoder, once no encode() on it is under way; a later
        encode() raises ValueError."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            if self._encoder is not None:
                _lib.Qel64_Intel64_Encoder_Close(self._encoder)
                self._encoder = None

    def encode(self, line, address=0):
        """The bytes of one instruction (`line`, str or bytes) at `address`
        (relative operands and rip targets are measured from it; 0 to 2**64 - 1,
        or a negative int64); EncodeError when the line is no instruction the
        database can encode."""
        # The common case, a str and an address from 0 to 2**63 - 1, is
        # checked inline: the call costs less than a function call more.
        if line.__class__ is str and "\0" not in line:
            text = line.encode()
        else:
            text = _name_bytes(line, "line", "utf-8")
        if address.__class__ is not int or not 0 <= address <= 0x7FFFFFFFFFFFFFFF:
            address = _address(address)
        size = len(text)
        size = _SIZES[size] if size < _SIZES_KEPT else ctypes.c_size_t(size)
        # acquire and release cost less than a with block here.
        lock = self._lock
        lock.acquire()
        try:
            if self._encoder is None:
                raise ValueError("the assembler is closed")
            self._address.value = address
            out, length, error = self._pointers
            code = _encode_line(self._handle, text, size, self._address, out, length, error)
            if code != 0:
                error = self._error
                raise EncodeError(code, error.str_text.decode("utf-8", "replace"), error.i_column, line)
            return self._out.raw[: self._length.value]
        finally:
            lock.release()


    def assemble_program(self, text, address=0, name="<input>"):
        """A whole source (`text`, str or bytes) in GNU as's Intel syntax
        assembled with its first byte at `address`: a Program of its bytes,
        its symbols and its warnings; AssembleError when it has errors."""
        source = _source_bytes(text)
        address = _address(address)
        encoded_name = _name_bytes(name, "name", "utf-8")
        program = ctypes.c_void_p()
        with self._lock:
            if self._encoder is None:
                raise ValueError("the assembler is closed")
            code = _lib.Qel64_Intel64_Program_Assemble(
                self._encoder, source, len(source), encoded_name, address, ctypes.byref(program)
            )
        if code == _PROGRAM_ERR_NOMEM or not program.value:
            raise MemoryError("qel64: out of memory while assembling")
        try:
            diagnostics = _diagnostics(program)
            if code != 0:
                raise AssembleError(diagnostics)
            size = ctypes.c_size_t()
            pointer = _lib.Qel64_Intel64_Program_Bytes(program, ctypes.byref(size))
            data = ctypes.string_at(pointer, size.value) if pointer else b""
            symbols = {}
            symbol_name, value = ctypes.c_char_p(), ctypes.c_int64()
            for index in range(_lib.Qel64_Intel64_Program_SymbolCount(program)):
                _lib.Qel64_Intel64_Program_SymbolAt(program, index, ctypes.byref(symbol_name), ctypes.byref(value))
                symbols[symbol_name.value.decode("utf-8", "replace")] = value.value
            return Program(data, symbols, [d for d in diagnostics if d.severity == "warning"])
        finally:
            _lib.Qel64_Intel64_Program_Free(program)

    def assemble(self, text, address=0):
        """The bytes of a whole source assembled at `address` (see
        assemble_program)."""
        return self.assemble_program(text, address).bytes


def _source_bytes(text):
    """A source's bytes: str as UTF-8, bytes as they are (NUL allowed: the
    assembler reports it in its place)."""
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"text: a str or bytes is expected, not {type(text).__name__}")


def _diagnostics(program):
    found = []
    for index in range(_lib.Qel64_Intel64_Program_DiagnosticCount(program)):
        d = _lib.Qel64_Intel64_Program_Diagnostic(program, index).contents
        found.append(
            Diagnostic(
                "error" if d.i_severity == 0 else "warning",
                (d.pstr_file or b"").decode("utf-8", "replace"),
                d.u_line,
                d.u_column,
                (d.pstr_text or b"").decode("utf-8", "replace"),
            )
        )
    return found


_default_assembler = None


def _default():
    global _default_assembler
    if _default_assembler is None:
        _default_assembler = Assembler()
    return _default_assembler


def encode(line, address=0):
    """Assembler().encode(line, address) with one shared default assembler."""
    return _default().encode(line, address)


def assemble(text, address=0):
    """Assembler().assemble(text, address) with the shared default assembler:
    the bytes of a whole program."""
    return _default().assemble(text, address)


def assemble_program(text, address=0, name="<input>"):
    """Assembler().assemble_program(text, address, name) with the shared
    default assembler: bytes, symbols and warnings."""
    return _default().assemble_program(text, address, name)
