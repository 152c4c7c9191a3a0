/* qel64_intel64_dbreader.cpp - opening, validating and searching the Intel 64
 * instruction database.
 *
 * Nothing in the buffer is trusted until Open has checked it: every field is
 * read with a bounds-checked little-endian getter at an offset computed from
 * a validated index, and every walk over i_link or i_search is bounded, so a
 * hostile file can neither make the reader read outside its buffer nor make
 * it loop. */
#include "qel64_intel64_dbreader.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qel64_intel64_csvcompiler.h"
#include "qel64_intel64_dbcommon.h"
#include "qel64_intel64_nameindex.h"

/* Field offsets inside a record and the header, taken from the packed
 * structs whose layout qel64_intel64_dbfile.h pins. */
#define REC_NUM offsetof(Qel64_Intel64db_FileRecord, i_num)
#define REC_INSTRUCTION offsetof(Qel64_Intel64db_FileRecord, str_instruction)
#define REC_DUPLICATION offsetof(Qel64_Intel64db_FileRecord, b_duplicationflag)
#define REC_PRIORITY offsetof(Qel64_Intel64db_FileRecord, i_priority)
#define REC_RESTRICT offsetof(Qel64_Intel64db_FileRecord, w_restrict)
#define REC_LINK offsetof(Qel64_Intel64db_FileRecord, i_link)
#define REC_SEARCH offsetof(Qel64_Intel64db_FileRecord, i_search)
#define REC_HASH offsetof(Qel64_Intel64db_FileRecord, b_hash)

#define HDR_FILE_VERSION offsetof(Qel64_Intel64db_FileHeader, b_qel64file_version)
#define HDR_FILE_ID offsetof(Qel64_Intel64db_FileHeader, w_qel64file_id)
#define HDR_DB_HEADER offsetof(Qel64_Intel64db_FileHeader, str_intel64db_header)
#define HDR_DB_VERSION offsetof(Qel64_Intel64db_FileHeader, w_intel64db_version)
#define HDR_LINES offsetof(Qel64_Intel64db_FileHeader, w_lines)

/* The largest file whose record count still fits an int. */
#define MAX_FILE_SIZE                                                                                        \
    (static_cast<size_t>(QEL64_INTEL64DB_FIXED_SIZE) +                                                       \
     static_cast<size_t>(INT_MAX) * static_cast<size_t>(QEL64_INTEL64DB_RECORD_SIZE))

#define READ_CHUNK (64 * 1024)

static unsigned get16(const Byte *pb_at) {
    return static_cast<unsigned>(pb_at[0]) | (static_cast<unsigned>(pb_at[1]) << 8);
}

static int get32(const Byte *pb_at) {
    unsigned u_value = static_cast<unsigned>(pb_at[0]) | (static_cast<unsigned>(pb_at[1]) << 8) |
                       (static_cast<unsigned>(pb_at[2]) << 16) | (static_cast<unsigned>(pb_at[3]) << 24);
    return static_cast<int>(u_value);
}

/* Start of record i_index; the caller has checked 0 <= i_index < i_records. */
static const Byte *rec(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return p_db->pb_data + QEL64_INTEL64DB_HEADER_SIZE +
           static_cast<size_t>(i_index) * QEL64_INTEL64DB_RECORD_SIZE;
}

static int rec_link(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return get32(rec(p_db, i_index) + REC_LINK);
}
static int rec_search(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return get32(rec(p_db, i_index) + REC_SEARCH);
}
static int rec_priority(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return get32(rec(p_db, i_index) + REC_PRIORITY);
}
static int rec_hash(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return rec(p_db, i_index)[REC_HASH];
}
static const char *rec_name(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return reinterpret_cast<const char *>(rec(p_db, i_index) + REC_INSTRUCTION);
}

/* Equal up to the first zero byte, as strncmp over 20 bytes compares; the
 * zero-padded names of a sound file are equal when all 20 bytes are, which
 * three word compares decide without a call. */
static int same_name(const char *pstr_a, const char *pstr_b) {
    std::uint64_t u_a[3] = {0, 0, 0}, u_b[3] = {0, 0, 0};
    std::memcpy(u_a, pstr_a, QEL64_INTEL64DB_NAME_SIZE);
    std::memcpy(u_b, pstr_b, QEL64_INTEL64DB_NAME_SIZE);
    if (((u_a[0] ^ u_b[0]) | (u_a[1] ^ u_b[1]) | (u_a[2] ^ u_b[2])) == 0)
        return 1;
    return std::strncmp(pstr_a, pstr_b, QEL64_INTEL64DB_NAME_SIZE) == 0;
}

const char *Qel64_Intel64_DBReader_ResultText(int i_result) {
    switch (i_result) {
    case QEL64_DBREADER_OK:
        return "no error";
    case QEL64_DBREADER_ERR_OPEN:
        return "cannot open the file";
    case QEL64_DBREADER_ERR_READ:
        return "cannot read the file";
    case QEL64_DBREADER_ERR_NOMEM:
        return "out of memory";
    case QEL64_DBREADER_ERR_TRUNCATED:
        return "file truncated: shorter than header and hash-start table (315 bytes)";
    case QEL64_DBREADER_ERR_SIZE:
        return "file size is not 315 + 71 * N bytes";
    case QEL64_DBREADER_ERR_TOO_LARGE:
        return "file too large: more records than the reader can index";
    case QEL64_DBREADER_ERR_FILE_HEADER:
        return "bad file header: bytes 0-15 are not \"QelOrbit64 BSD \" and a zero byte";
    case QEL64_DBREADER_ERR_FILE_VERSION:
        return "bad file version: byte 16 is not 0x10";
    case QEL64_DBREADER_ERR_FILE_ID:
        return "bad file id: bytes 17-18 are not 0x8664";
    case QEL64_DBREADER_ERR_DB_HEADER:
        return "bad database header: bytes 19-34 are not \"INTEL64 NIMONIC \"";
    case QEL64_DBREADER_ERR_DB_VERSION:
        return "bad database version: bytes 35-36 are not 0x0010";
    case QEL64_DBREADER_ERR_LINES:
        return "record count in the header (w_lines) disagrees with the file size";
    case QEL64_DBREADER_ERR_NUM:
        return "i_num differs from the record's position";
    case QEL64_DBREADER_ERR_LINK_RANGE:
        return "i_link is neither a record index nor -1";
    case QEL64_DBREADER_ERR_SEARCH_RANGE:
        return "i_search is neither a record index nor -1 or -3";
    case QEL64_DBREADER_ERR_START_RANGE:
        return "hash-start entry is neither a record index nor -1";
    case QEL64_DBREADER_ERR_HASH_RANGE:
        return "b_hash is 69 or more";
    case QEL64_DBREADER_ERR_NOT_OPEN:
        return "no database open";
    case QEL64_DBREADER_ERR_NO_WRITER:
        return "nothing to read: a FIFO or pipe that ended before its first byte";
    case QEL64_DBREADER_ERR_BAD_HASH:
        return "b_hash is not the hash of the mnemonic";
    case QEL64_DBREADER_ERR_NAME:
        return "mnemonic is empty, not lower-case ASCII, holds a comma or newline, or is not zero-padded";
    case QEL64_DBREADER_ERR_FIELD:
        return "duplication flag not 0 or 1, or restriction not 0, 1 or 2";
    case QEL64_DBREADER_ERR_START_NOT_HEAD:
        return "hash-start entry names a record that is no chain head";
    case QEL64_DBREADER_ERR_START_WRONG:
        return "hash-start entry is not the smallest chain head of its bucket";
    case QEL64_DBREADER_ERR_BUCKET_MEMBER:
        return "bucket leads to a record that is no chain head";
    case QEL64_DBREADER_ERR_BUCKET_HASH:
        return "chain head in the bucket of another hash";
    case QEL64_DBREADER_ERR_BUCKET_CYCLE:
        return "bucket cycle: a chain head is reached twice";
    case QEL64_DBREADER_ERR_BUCKET_ORDER:
        return "bucket heads not in rising index order";
    case QEL64_DBREADER_ERR_HEAD_UNREACHED:
        return "chain head not reached from the hash-start table";
    case QEL64_DBREADER_ERR_CHAIN_CYCLE:
        return "chain cycle: a form is reached twice";
    case QEL64_DBREADER_ERR_CHAIN_SHARED:
        return "form on the chains of two heads";
    case QEL64_DBREADER_ERR_CHAIN_HEAD:
        return "chain leads to another chain head";
    case QEL64_DBREADER_ERR_CHAIN_NAME:
        return "chain leads to a form of another mnemonic";
    case QEL64_DBREADER_ERR_CHAIN_ORDER:
        return "chain out of order: priorities must fall, equal priorities by rising index";
    case QEL64_DBREADER_ERR_UNREACHED:
        return "form on no chain";
    case QEL64_DBREADER_ERR_DUP_MNEMONIC:
        return "two chain heads for one mnemonic";
    case QEL64_DBREADER_NOT_FOUND:
        return "mnemonic not found";
    default:
        return "unknown result";
    }
}

static void reset(Qel64_Intel64db_Reader *p_db) {
    p_db->pb_data = nullptr;
    p_db->i_size = 0;
    p_db->i_records = 0;
    p_db->i_table = 0;
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++)
        p_db->i_hash_start[i_h] = QEL64_INTEL64DB_HASH_EMPTY;
    p_db->p_index = nullptr;
    p_db->u_index_mask = 0;
}

/* The header fields that do not depend on the file size, over the first
 * i_size bytes; TRUNCATED when fewer than 39 are there. */
static int check_header(const Byte *pb_data, size_t i_size) {
    if (i_size < QEL64_INTEL64DB_HEADER_SIZE)
        return QEL64_DBREADER_ERR_TRUNCATED;
    if (std::memcmp(pb_data, QEL64_INTEL64DB_FILE_HEADER, sizeof(QEL64_INTEL64DB_FILE_HEADER)) != 0)
        return QEL64_DBREADER_ERR_FILE_HEADER; /* the compare includes the zero byte at 15 */
    if (pb_data[HDR_FILE_VERSION] != QEL64_INTEL64DB_FILE_VERSION)
        return QEL64_DBREADER_ERR_FILE_VERSION;
    if (get16(pb_data + HDR_FILE_ID) != QEL64_INTEL64DB_FILE_ID)
        return QEL64_DBREADER_ERR_FILE_ID;
    if (std::memcmp(pb_data + HDR_DB_HEADER, QEL64_INTEL64DB_DB_HEADER,
                    sizeof(QEL64_INTEL64DB_DB_HEADER) - 1) != 0)
        return QEL64_DBREADER_ERR_DB_HEADER;
    if (get16(pb_data + HDR_DB_VERSION) != QEL64_INTEL64DB_DB_VERSION)
        return QEL64_DBREADER_ERR_DB_VERSION;
    return QEL64_DBREADER_OK;
}

/* Whether a file of i_size bytes, past a sound header, has the shape
 * 315 + 71 * N with N an int. */
static int check_size(size_t i_size) {
    if (i_size < QEL64_INTEL64DB_FIXED_SIZE)
        return QEL64_DBREADER_ERR_TRUNCATED;
    if ((i_size - QEL64_INTEL64DB_FIXED_SIZE) % QEL64_INTEL64DB_RECORD_SIZE != 0)
        return QEL64_DBREADER_ERR_SIZE;
    if (i_size > MAX_FILE_SIZE)
        return QEL64_DBREADER_ERR_TOO_LARGE;
    return QEL64_DBREADER_OK;
}

/* Validates p_db->pb_data[0 .. i_size-1]: header first, so that a file that
 * is no database at all is named as such, then size, then every record and
 * table entry. */
static int validate(Qel64_Intel64db_Reader *p_db) {
    const Byte *pb_data = p_db->pb_data;
    size_t i_size = p_db->i_size;
    int i_result = check_header(pb_data, i_size);
    if (i_result == QEL64_DBREADER_OK)
        i_result = check_size(i_size);
    if (i_result != QEL64_DBREADER_OK)
        return i_result;

    /* w_lines holds 16 bits only; the record count is the file size's. */
    int i_records = static_cast<int>((i_size - QEL64_INTEL64DB_FIXED_SIZE) / QEL64_INTEL64DB_RECORD_SIZE);
    if (get16(pb_data + HDR_LINES) != (static_cast<unsigned>(i_records) & 0xFFFFu))
        return QEL64_DBREADER_ERR_LINES;
    p_db->i_records = i_records;
    p_db->i_table =
        QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(i_records) * QEL64_INTEL64DB_RECORD_SIZE;

    for (int i_index = 0; i_index < i_records; i_index++) {
        const Byte *pb_rec = rec(p_db, i_index);
        if (get32(pb_rec + REC_NUM) != i_index)
            return QEL64_DBREADER_ERR_NUM;
        int i_link = get32(pb_rec + REC_LINK);
        if (i_link != QEL64_INTEL64DB_LINK_END && (i_link < 0 || i_link >= i_records))
            return QEL64_DBREADER_ERR_LINK_RANGE;
        int i_search = get32(pb_rec + REC_SEARCH);
        if (i_search != QEL64_INTEL64DB_SEARCH_MEMBER && i_search != QEL64_INTEL64DB_SEARCH_LAST_HEAD &&
            (i_search < 0 || i_search >= i_records))
            return QEL64_DBREADER_ERR_SEARCH_RANGE;
        if (pb_rec[REC_HASH] >= QEL64_INTEL64DB_HASH_SIZE)
            return QEL64_DBREADER_ERR_HASH_RANGE;
    }
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++) {
        int i_start = get32(pb_data + p_db->i_table + 4 * static_cast<size_t>(i_h));
        if (i_start != QEL64_INTEL64DB_HASH_EMPTY && (i_start < 0 || i_start >= i_records))
            return QEL64_DBREADER_ERR_START_RANGE;
        p_db->i_hash_start[i_h] = i_start;
    }
    return QEL64_DBREADER_OK;
}

static int take(Qel64_Intel64db_Reader *p_db, Byte *pb_data, size_t i_size) {
    p_db->pb_data = pb_data;
    p_db->i_size = i_size;
    int i_result = validate(p_db);
    if (i_result != QEL64_DBREADER_OK)
        Qel64_Intel64_DBReader_Close(p_db);
    return i_result;
}

/* The fields validate sets, from a header and size that have been checked,
 * without the pass over the records. */
static void set_table(Qel64_Intel64db_Reader *p_db) {
    p_db->i_records =
        static_cast<int>((p_db->i_size - QEL64_INTEL64DB_FIXED_SIZE) / QEL64_INTEL64DB_RECORD_SIZE);
    p_db->i_table =
        QEL64_INTEL64DB_HEADER_SIZE + static_cast<size_t>(p_db->i_records) * QEL64_INTEL64DB_RECORD_SIZE;
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++)
        p_db->i_hash_start[i_h] = get32(p_db->pb_data + p_db->i_table + 4 * static_cast<size_t>(i_h));
}

int Qel64_Intel64_DBReader_OpenBorrowed(Qel64_Intel64db_Reader *p_db, const void *p_bytes, size_t i_size) {
    reset(p_db);
    const Byte *pb_bytes = static_cast<const Byte *>(p_bytes);
    int i_result = check_header(pb_bytes, i_size);
    if (i_result == QEL64_DBREADER_OK)
        i_result = check_size(i_size);
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    /* The reader only ever reads through pb_data; the owner of the reader
     * clears it before Close, which would free it. */
    p_db->pb_data = const_cast<Byte *>(pb_bytes);
    p_db->i_size = i_size;
    set_table(p_db);
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_OpenMemory(Qel64_Intel64db_Reader *p_db, const void *p_bytes, size_t i_size) {
    reset(p_db);
    if (i_size > MAX_FILE_SIZE)
        return QEL64_DBREADER_ERR_TOO_LARGE;
    Byte *pb_data = static_cast<Byte *>(std::malloc(i_size > 0 ? i_size : 1));
    if (pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOMEM;
    if (i_size > 0)
        std::memcpy(pb_data, p_bytes, i_size);
    return take(p_db, pb_data, i_size);
}

/* Reads from i_fd into pb_at until i_want bytes are there or the file
 * ends; *pi_got gets the count. Returns 0, or -1 with errno set. */
static int read_some(int i_fd, Byte *pb_at, size_t i_want, size_t *pi_got) {
    size_t i_got = 0;
    while (i_got < i_want) {
        ssize_t i_now = read(i_fd, pb_at + i_got, i_want - i_got);
        if (i_now < 0 && errno == EINTR)
            continue;
        if (i_now < 0) {
            *pi_got = i_got;
            return -1;
        }
        if (i_now == 0)
            break;
        i_got += static_cast<size_t>(i_now);
    }
    *pi_got = i_got;
    return 0;
}

/* Reads the file behind i_fd whole into *ppb_data: the header first, which
 * is checked as soon as its 39 bytes are in, so that a device or a huge file
 * that is no database is refused after 39 bytes; then, for a regular file,
 * the size that fstat reports is checked before a buffer is allocated for
 * it; a stream is read in growing blocks and given up once it passes the
 * largest possible database. The bytes are validated by the caller. */
static int read_file(int i_fd, const struct stat *s_stat, Byte **ppb_data, size_t *pi_size) {
    Byte b_header[QEL64_INTEL64DB_HEADER_SIZE];
    size_t i_size = 0;
    if (read_some(i_fd, b_header, sizeof b_header, &i_size) != 0)
        return QEL64_DBREADER_ERR_READ;
    if (i_size == 0 && S_ISFIFO(s_stat->st_mode))
        return QEL64_DBREADER_ERR_NO_WRITER;
    /* A regular file whose size is below the bytes just read (as files of
     * /proc report 0) is read as a stream. */
    bool b_regular = S_ISREG(s_stat->st_mode) && s_stat->st_size >= static_cast<off_t>(i_size);
    int i_result = check_header(b_header, i_size);
    if (i_result == QEL64_DBREADER_OK && b_regular)
        i_result = check_size(static_cast<size_t>(s_stat->st_size));
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    /* A regular file is read into a buffer one byte larger than its size, so
     * that its end is met without a copy; a file that grows meanwhile is read
     * on as a stream is. */
    size_t i_capacity = b_regular ? static_cast<size_t>(s_stat->st_size) + 1 : READ_CHUNK;
    if (i_capacity < sizeof b_header)
        i_capacity = sizeof b_header;
    Byte *pb_data = static_cast<Byte *>(std::malloc(i_capacity));
    if (pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOMEM;
    std::memcpy(pb_data, b_header, i_size);
    for (bool b_end = false; !b_end && i_result == QEL64_DBREADER_OK;) {
        if (i_size == i_capacity) {
            if (i_capacity > MAX_FILE_SIZE) {
                i_result = QEL64_DBREADER_ERR_TOO_LARGE;
                break;
            }
            size_t i_more = i_capacity > MAX_FILE_SIZE / 2 ? MAX_FILE_SIZE + 1 : 2 * i_capacity;
            Byte *pb_more = static_cast<Byte *>(std::realloc(pb_data, i_more));
            if (pb_more == nullptr) {
                i_result = QEL64_DBREADER_ERR_NOMEM;
                break;
            }
            pb_data = pb_more;
            i_capacity = i_more;
        }
        size_t i_got = 0;
        if (read_some(i_fd, pb_data + i_size, i_capacity - i_size, &i_got) != 0)
            i_result = QEL64_DBREADER_ERR_READ;
        i_size += i_got;
        b_end = i_size < i_capacity;
    }
    if (i_result != QEL64_DBREADER_OK) {
        int i_errno = errno;
        std::free(pb_data);
        errno = i_errno;
        return i_result;
    }
    *ppb_data = pb_data;
    *pi_size = i_size;
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_OpenFile(Qel64_Intel64db_Reader *p_db, const char *pstr_filename) {
    reset(p_db);
    /* The open does not block, so a FIFO without a writer cannot hang it;
     * reads then block again, as they would on any stream. */
    int i_fd = open(pstr_filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (i_fd < 0)
        return QEL64_DBREADER_ERR_OPEN;
    struct stat s_stat;
    int i_result = QEL64_DBREADER_OK;
    if (fstat(i_fd, &s_stat) != 0 || fcntl(i_fd, F_SETFL, fcntl(i_fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        i_result = QEL64_DBREADER_ERR_READ;
    } else if (S_ISDIR(s_stat.st_mode)) {
        errno = EISDIR;
        i_result = QEL64_DBREADER_ERR_READ;
    }
    Byte *pb_data = nullptr;
    size_t i_size = 0;
    if (i_result == QEL64_DBREADER_OK)
        i_result = read_file(i_fd, &s_stat, &pb_data, &i_size);
    int i_errno = errno;
    close(i_fd);
    errno = i_errno;
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    return take(p_db, pb_data, i_size);
}

int Qel64_Intel64_DBReader_Close(Qel64_Intel64db_Reader *p_db) {
    std::free(p_db->pb_data);
    std::free(p_db->p_index);
    reset(p_db);
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_GetRecord(const Qel64_Intel64db_Reader *p_db, int i_index,
                                     Qel64_Intel64db_FileRecord *p_rec) {
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    if (i_index < 0 || i_index >= p_db->i_records)
        return QEL64_DBREADER_ERR_LINK_RANGE;
    /* The packed struct has the file's layout and the host is little-endian
     * (asserted in qel64_intel64_dbfile.h), so one copy fills every field. */
    std::memcpy(p_rec, rec(p_db, i_index), sizeof(*p_rec));
    return QEL64_DBREADER_OK;
}

/* The lookup key of a mnemonic: lower-cased and zero-padded to the 20 bytes
 * of str_instruction, held as three little-endian words that are built in
 * registers (byte stores read back as words would stall the lookup). */
struct Key {
    std::uint64_t u_word[3];
};

/* Packs up to i_max bytes of pstr_text, lower-cased, into one word; the
 * result is the number of bytes taken before a zero byte. */
static inline int pack_word(const char *pstr_text, int i_max, std::uint64_t *pu_word) {
    std::uint64_t u_word = 0;
    int i_pos = 0;
    for (; i_pos < i_max; i_pos++) {
        unsigned c = static_cast<unsigned char>(pstr_text[i_pos]);
        if (c == 0)
            break;
        c += (c - 'A' < 26u) ? 'a' - 'A' : 0u;
        u_word |= static_cast<std::uint64_t>(c) << (8 * i_pos);
    }
    *pu_word = u_word;
    return i_pos;
}

/* -1 for a text that is empty or longer than 20 bytes. */
static inline int make_key(const char *pstr_mnemonic, Key *s_key) {
    s_key->u_word[1] = s_key->u_word[2] = 0;
    int i_len = pack_word(pstr_mnemonic, 8, &s_key->u_word[0]);
    if (i_len == 8) {
        i_len += pack_word(pstr_mnemonic + 8, 8, &s_key->u_word[1]);
        if (i_len == 16)
            i_len += pack_word(pstr_mnemonic + 16, 4, &s_key->u_word[2]);
    }
    if (i_len == 0 || (i_len == QEL64_INTEL64DB_NAME_SIZE && pstr_mnemonic[i_len] != '\0'))
        return -1;
    return 0;
}

static int find_in_bucket(const Qel64_Intel64db_Reader *p_db, const Key *s_key, int *pi_head) {
    char str_key[QEL64_INTEL64DB_NAME_SIZE + 4];
    std::memcpy(str_key, s_key->u_word, sizeof(s_key->u_word));
    int i_hash = Qel64_Intel64_DBCommon_CalcHashValue(str_key);
    if (i_hash < 0 || i_hash >= QEL64_INTEL64DB_HASH_SIZE)
        return QEL64_DBREADER_NOT_FOUND; /* bytes from 0x80 up: no bucket */

    int i_now = p_db->i_hash_start[i_hash];
    for (int i_steps = 0; i_now >= 0; i_steps++) {
        /* A sound bucket holds at most every record once. */
        if (i_steps >= p_db->i_records)
            return QEL64_DBREADER_ERR_BUCKET_CYCLE;
        int i_search = rec_search(p_db, i_now);
        if (i_search == QEL64_INTEL64DB_SEARCH_MEMBER)
            return QEL64_DBREADER_ERR_BUCKET_MEMBER;
        if (same_name(rec_name(p_db, i_now), str_key)) {
            *pi_head = i_now;
            return QEL64_DBREADER_OK;
        }
        i_now = i_search; /* -3 ends the bucket */
    }
    return QEL64_DBREADER_NOT_FOUND;
}

static inline bool slot_holds(const Qel64_Intel64db_IndexSlot *s_slot, const Key *s_key) {
    std::uint64_t u_word[3] = {0, 0, 0};
    std::memcpy(u_word, s_slot->str_name, QEL64_INTEL64DB_NAME_SIZE);
    return ((u_word[0] ^ s_key->u_word[0]) | (u_word[1] ^ s_key->u_word[1]) |
            (u_word[2] ^ s_key->u_word[2])) == 0;
}

/* Probes the index: the slot sequence of a name is fixed by its hash, and
 * the index holds each head once, so the first free slot ends the search. */
static inline const Qel64_Intel64db_IndexSlot *find_slot(const Qel64_Intel64db_Reader *p_db,
                                                         const Key *s_key) {
    unsigned u_pos =
        Qel64_Intel64_DBCommon_NameWordsHash(s_key->u_word[0], s_key->u_word[1], s_key->u_word[2]) &
        p_db->u_index_mask;
    for (;; u_pos = (u_pos + 1) & p_db->u_index_mask) {
        const Qel64_Intel64db_IndexSlot *s_slot = &p_db->p_index[u_pos];
        if (s_slot->i_head < 0)
            return nullptr;
        if (slot_holds(s_slot, s_key))
            return s_slot;
    }
}

static inline int find_in_index(const Qel64_Intel64db_Reader *p_db, const Key *s_key, int *pi_head) {
    const Qel64_Intel64db_IndexSlot *s_slot = find_slot(p_db, s_key);
    if (s_slot == nullptr)
        return QEL64_DBREADER_NOT_FOUND;
    *pi_head = s_slot->i_head;
    return QEL64_DBREADER_OK;
}

/* The start every search shares: the reader is open and the text a key. */
static int start_search(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic, Key *s_key) {
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    if (make_key(pstr_mnemonic, s_key) != 0)
        return QEL64_DBREADER_NOT_FOUND;
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_FindHeadInBucket(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic,
                                            int *pi_head) {
    Key s_key;
    int i_result = start_search(p_db, pstr_mnemonic, &s_key);
    return i_result != QEL64_DBREADER_OK ? i_result : find_in_bucket(p_db, &s_key, pi_head);
}

static int find_head(const Qel64_Intel64db_Reader *p_db, const Key *s_key, int *pi_head) {
    if (p_db->p_index != nullptr)
        return find_in_index(p_db, s_key, pi_head);
    return find_in_bucket(p_db, s_key, pi_head);
}

int Qel64_Intel64_DBReader_FindHead(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic,
                                    int *pi_head) {
    Key s_key;
    int i_result = start_search(p_db, pstr_mnemonic, &s_key);
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    return find_head(p_db, &s_key, pi_head);
}

int Qel64_Intel64_DBReader_FindHeadByKey(const Qel64_Intel64db_Reader *p_db, const std::uint64_t u_key[3],
                                         int *pi_head) {
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    const Key s_key = {{u_key[0], u_key[1], u_key[2]}};
    return find_head(p_db, &s_key, pi_head);
}

int Qel64_Intel64_DBReader_BuildIndex(Qel64_Intel64db_Reader *p_db) {
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    Qel64_Intel64db_CheckReport s_report;
    int i_result = Qel64_Intel64_DBReader_Check(p_db, &s_report);
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    return Qel64_Intel64_DBReader_BuildCheckedIndex(p_db, s_report.i_heads);
}

/* The form list of an index: after its slots. */
static int *index_forms(Qel64_Intel64db_IndexSlot *p_index, unsigned u_mask) {
    return reinterpret_cast<int *>(p_index + static_cast<size_t>(u_mask) + 1);
}

static const int *index_forms(const Qel64_Intel64db_Reader *p_db) {
    return reinterpret_cast<const int *>(p_db->p_index + static_cast<size_t>(p_db->u_index_mask) + 1);
}

int Qel64_Intel64_DBReader_BuildCheckedIndex(Qel64_Intel64db_Reader *p_db, int i_heads) {
    /* At most half the slots in use keeps probe sequences short. In a sound
     * file every head carries a mnemonic of its own and a zero-padded name,
     * so the 20-byte compare of a probe is exact; every chain ends within
     * the record count and every record is on one chain, so the form list
     * holds each record once. */
    size_t i_slots = 8;
    while (i_slots < 2 * static_cast<size_t>(i_heads))
        i_slots *= 2;
    size_t i_records = static_cast<size_t>(p_db->i_records);
    size_t i_bytes = i_slots * sizeof(Qel64_Intel64db_IndexSlot) + i_records * sizeof(int);
    i_bytes = (i_bytes + 63) / 64 * 64;
    auto *p_index = static_cast<Qel64_Intel64db_IndexSlot *>(std::aligned_alloc(64, i_bytes));
    /* The links copied out of the records: the chain walks below then read
     * 4 bytes a form from a compact array instead of a record each. */
    int *pi_link = static_cast<int *>(std::malloc((i_records + 1) * sizeof(int)));
    if (p_index == nullptr || pi_link == nullptr) {
        std::free(p_index);
        std::free(pi_link);
        return QEL64_DBREADER_ERR_NOMEM;
    }
    for (size_t i_pos = 0; i_pos < i_slots; i_pos++)
        p_index[i_pos].i_head = -1;
    for (int i_index = 0; i_index < p_db->i_records; i_index++)
        pi_link[i_index] = rec_link(p_db, i_index);
    unsigned u_mask = static_cast<unsigned>(i_slots - 1);
    int *pi_forms = index_forms(p_index, u_mask);
    int i_used = 0;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        if (rec_search(p_db, i_index) == QEL64_INTEL64DB_SEARCH_MEMBER)
            continue;
        const char *pstr_name = rec_name(p_db, i_index);
        unsigned u_pos = Qel64_Intel64_DBCommon_NameKeyHash(pstr_name) & u_mask;
        while (p_index[u_pos].i_head >= 0)
            u_pos = (u_pos + 1) & u_mask;
        Qel64_Intel64db_IndexSlot *s_slot = &p_index[u_pos];
        std::memcpy(s_slot->str_name, pstr_name, QEL64_INTEL64DB_NAME_SIZE);
        s_slot->i_head = i_index;
        s_slot->i_first = i_used;
        /* The bound holds for a sound file anyway; it keeps a caller that
         * broke the precondition from writing past the list. */
        for (int i_now = i_index; i_now >= 0 && i_used < p_db->i_records; i_now = pi_link[i_now])
            pi_forms[i_used++] = i_now;
        s_slot->i_count = i_used - s_slot->i_first;
    }
    std::free(pi_link);
    std::free(p_db->p_index);
    p_db->p_index = p_index;
    p_db->u_index_mask = u_mask;
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_ChainForms(const Qel64_Intel64db_Reader *p_db, int i_head, int *pi_forms,
                                      int i_max, int *pi_count) {
    *pi_count = 0;
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    if (i_head < 0 || i_head >= p_db->i_records)
        return QEL64_DBREADER_ERR_LINK_RANGE;
    int i_count = 0;
    for (int i_now = i_head; i_now >= 0; i_now = rec_link(p_db, i_now)) {
        if (i_count >= p_db->i_records)
            return QEL64_DBREADER_ERR_CHAIN_CYCLE;
        if (i_count < i_max)
            pi_forms[i_count] = i_now;
        i_count++;
    }
    *pi_count = i_count;
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_Lookup(const Qel64_Intel64db_Reader *p_db, const char *pstr_mnemonic,
                                  int *pi_forms, int i_max, int *pi_count) {
    *pi_count = 0;
    if (p_db->p_index != nullptr) {
        /* The chain as the index keeps it: the forms the walk below would
         * give, in its order, copied in one go. */
        Key s_key;
        int i_result = start_search(p_db, pstr_mnemonic, &s_key);
        if (i_result != QEL64_DBREADER_OK)
            return i_result;
        const Qel64_Intel64db_IndexSlot *s_slot = find_slot(p_db, &s_key);
        if (s_slot == nullptr)
            return QEL64_DBREADER_NOT_FOUND;
        int i_copy = s_slot->i_count < i_max ? s_slot->i_count : i_max;
        if (i_copy > 0)
            std::memcpy(pi_forms, index_forms(p_db) + s_slot->i_first,
                        static_cast<size_t>(i_copy) * sizeof(int));
        *pi_count = s_slot->i_count;
        return QEL64_DBREADER_OK;
    }
    int i_head = -1;
    int i_result = Qel64_Intel64_DBReader_FindHead(p_db, pstr_mnemonic, &i_head);
    if (i_result != QEL64_DBREADER_OK)
        return i_result;
    return Qel64_Intel64_DBReader_ChainForms(p_db, i_head, pi_forms, i_max, pi_count);
}

/* ---- Full check -------------------------------------------------------------
 * Invariants of a compiled database, each with its own code:
 *  - every b_hash is the hash of its mnemonic; the mnemonic is 1 to 20 bytes
 *    of lower-case ASCII without upper-case letters, zero-padded (else a
 *    lookup, which lower-cases its text, could never find it), and holds no
 *    comma or newline (no column of a source line can); duplication
 *    flag 0 or 1, restriction 0 to 2;
 *  - each hash-start entry is -1 for an empty bucket, else the smallest head
 *    of its bucket;
 *  - following i_search from an entry visits heads only, of that bucket's
 *    hash, by rising index, each once, and ends at -3; every head is visited;
 *  - following i_link from a head visits forms of its own mnemonic only,
 *    none of them a head, by falling priority with equal priorities by rising
 *    index, and ends at -1; every record is on exactly one chain;
 *  - no two heads carry one mnemonic.
 * Every walk stops at the first record it meets a second time, so the check
 * takes time linear in the record count (plus one sort of the heads). */

struct HeadName {
    char str_instruction[QEL64_INTEL64DB_NAME_SIZE];
    int i_index;
};

static int cmp_head(const void *p_a, const void *p_b) {
    const HeadName *p_ha = static_cast<const HeadName *>(p_a);
    const HeadName *p_hb = static_cast<const HeadName *>(p_b);
    int i_cmp = std::strncmp(p_ha->str_instruction, p_hb->str_instruction, QEL64_INTEL64DB_NAME_SIZE);
    if (i_cmp != 0)
        return i_cmp;
    return (p_ha->i_index > p_hb->i_index) - (p_ha->i_index < p_hb->i_index);
}

static void add(Qel64_Intel64db_CheckReport *s_report, int i_result, int i_record, int i_other) {
    if (s_report->i_kept < QEL64_DBREADER_FINDINGS_MAX) {
        Qel64_Intel64db_Finding *s_finding = &s_report->s_finding[s_report->i_kept++];
        s_finding->i_result = i_result;
        s_finding->i_record = i_record;
        s_finding->i_other = i_other;
    }
    /* A file of an int count of records may have several findings each. */
    if (s_report->i_findings < INT_MAX)
        s_report->i_findings++;
}

/* Whether a name breaks the rules above; *pi_hash gets its hash as
 * Qel64_Intel64_DBCommon_CalcHashValue computes it, from the same pass over
 * the bytes up to the first zero. */
static int bad_name(const char *pstr_name, int *pi_hash) {
    int i_pos = 0;
    std::uint32_t u_sum = 0;
    int i_bad = 0;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE && pstr_name[i_pos] != '\0'; i_pos++) {
        unsigned char c = static_cast<unsigned char>(pstr_name[i_pos]);
        if (c >= 0x80 || (c >= 'A' && c <= 'Z') || c == ',' || c == '\n')
            i_bad = 1;
        u_sum += Qel64_Intel64_DBCommon_HashTerm(c);
    }
    *pi_hash = Qel64_Intel64_DBCommon_HashOfSum(u_sum);
    if (i_pos == 0)
        return 1;
    for (; i_pos < QEL64_INTEL64DB_NAME_SIZE; i_pos++)
        if (pstr_name[i_pos] != '\0')
            return 1;
    return i_bad;
}

static void check_records(const Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report) {
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        const Byte *pb_rec = rec(p_db, i_index);
        int i_hash = 0;
        if (bad_name(rec_name(p_db, i_index), &i_hash))
            add(s_report, QEL64_DBREADER_ERR_NAME, i_index, -1);
        if (i_hash != pb_rec[REC_HASH])
            add(s_report, QEL64_DBREADER_ERR_BAD_HASH, i_index, -1);
        if (pb_rec[REC_DUPLICATION] > 1 || get16(pb_rec + REC_RESTRICT) > QEL64_INTEL64DB_RESTRICT_F64)
            add(s_report, QEL64_DBREADER_ERR_FIELD, i_index, -1);
    }
}

static int is_head(const Qel64_Intel64db_Reader *p_db, int i_index) {
    return rec_search(p_db, i_index) != QEL64_INTEL64DB_SEARCH_MEMBER;
}

static void check_buckets(const Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report,
                          Byte *pb_seen) {
    int i_smallest[QEL64_INTEL64DB_HASH_SIZE];
    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++)
        i_smallest[i_h] = -1;
    for (int i_index = p_db->i_records - 1; i_index >= 0; i_index--)
        if (is_head(p_db, i_index))
            i_smallest[rec_hash(p_db, i_index)] = i_index;

    for (int i_h = 0; i_h < QEL64_INTEL64DB_HASH_SIZE; i_h++) {
        int i_start = p_db->i_hash_start[i_h];
        if (i_start != i_smallest[i_h])
            add(s_report, QEL64_DBREADER_ERR_START_WRONG, i_h, i_smallest[i_h]);
        if (i_start < 0)
            continue;
        if (!is_head(p_db, i_start)) {
            add(s_report, QEL64_DBREADER_ERR_START_NOT_HEAD, i_h, i_start);
            continue;
        }
        int i_prev = -1;
        int i_now = i_start;
        while (i_now >= 0) {
            /* A head of another hash is named as such before it can look
             * like a second visit. */
            if (rec_hash(p_db, i_now) != i_h) {
                add(s_report, QEL64_DBREADER_ERR_BUCKET_HASH, i_now, i_prev);
                break;
            }
            if (pb_seen[i_now]) {
                add(s_report, QEL64_DBREADER_ERR_BUCKET_CYCLE, i_now, i_prev);
                break;
            }
            pb_seen[i_now] = 1;
            if (i_prev >= 0 && i_now < i_prev)
                add(s_report, QEL64_DBREADER_ERR_BUCKET_ORDER, i_now, i_prev);
            int i_next = rec_search(p_db, i_now);
            if (i_next >= 0 && !is_head(p_db, i_next)) {
                add(s_report, QEL64_DBREADER_ERR_BUCKET_MEMBER, i_next, i_now);
                break;
            }
            i_prev = i_now;
            i_now = i_next; /* -3 ends the bucket */
        }
    }
    for (int i_index = 0; i_index < p_db->i_records; i_index++)
        if (is_head(p_db, i_index) && !pb_seen[i_index])
            add(s_report, QEL64_DBREADER_ERR_HEAD_UNREACHED, i_index, -1);
}

/* Whether the walk below would find nothing, decided without walking: in
 * one pass in file order every link goes to a form that is no head, of the
 * same mnemonic, strictly later in chain order (lower priority, or the same
 * at a higher index), and every form but a head is linked to exactly once
 * (pi_count, zero-filled, counts the links to each record). Then the links
 * can hold no cycle (chain order only falls along them) and every form lies
 * on exactly one chain from a head, which is all the walk tests. The pass
 * reads each linked record at an address known in advance, so the reads
 * overlap, where the walk waits for each record before the next. */
static bool chains_sound(const Qel64_Intel64db_Reader *p_db, int *pi_count) {
    bool b_sound = true;
    /* The record linked from a form some steps ahead is fetched early. */
    const int i_ahead = 16;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        if (i_index + i_ahead < p_db->i_records) {
            int i_later = rec_link(p_db, i_index + i_ahead);
            if (i_later >= 0) {
                /* name, priority and search may lie in two cache lines */
                __builtin_prefetch(rec(p_db, i_later) + REC_INSTRUCTION);
                __builtin_prefetch(rec(p_db, i_later) + REC_SEARCH);
            }
        }
        int i_next = rec_link(p_db, i_index);
        if (i_next < 0)
            continue;
        int i_prio = rec_priority(p_db, i_index);
        int i_prio_next = rec_priority(p_db, i_next);
        b_sound &= !is_head(p_db, i_next) &&
                   (i_prio_next < i_prio || (i_prio_next == i_prio && i_next > i_index)) &&
                   same_name(rec_name(p_db, i_next), rec_name(p_db, i_index));
        pi_count[i_next]++;
    }
    for (int i_index = 0; i_index < p_db->i_records && b_sound; i_index++)
        b_sound = pi_count[i_index] == (is_head(p_db, i_index) ? 0 : 1);
    return b_sound;
}

/* pi_owner[k] is 1 + the head whose chain reached record k, or 0. */
static void check_chains(const Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report,
                         int *pi_owner) {
    for (int i_head = 0; i_head < p_db->i_records; i_head++) {
        if (!is_head(p_db, i_head))
            continue;
        pi_owner[i_head] = i_head + 1;
        int i_prev = i_head;
        int i_now = rec_link(p_db, i_head);
        while (i_now >= 0) {
            if (i_now == i_head || pi_owner[i_now] == i_head + 1) {
                add(s_report, QEL64_DBREADER_ERR_CHAIN_CYCLE, i_now, i_prev);
                break;
            }
            if (is_head(p_db, i_now)) {
                add(s_report, QEL64_DBREADER_ERR_CHAIN_HEAD, i_now, i_prev);
                break;
            }
            if (pi_owner[i_now] != 0) {
                add(s_report, QEL64_DBREADER_ERR_CHAIN_SHARED, i_now, pi_owner[i_now] - 1);
                break;
            }
            pi_owner[i_now] = i_head + 1;
            if (!same_name(rec_name(p_db, i_now), rec_name(p_db, i_head))) {
                add(s_report, QEL64_DBREADER_ERR_CHAIN_NAME, i_now, i_prev);
                break;
            }
            int i_prio_prev = rec_priority(p_db, i_prev);
            int i_prio_now = rec_priority(p_db, i_now);
            if (i_prio_now > i_prio_prev || (i_prio_now == i_prio_prev && i_now < i_prev))
                add(s_report, QEL64_DBREADER_ERR_CHAIN_ORDER, i_now, i_prev);
            i_prev = i_now;
            i_now = rec_link(p_db, i_now);
        }
    }
    for (int i_index = 0; i_index < p_db->i_records; i_index++)
        if (pi_owner[i_index] == 0)
            add(s_report, QEL64_DBREADER_ERR_UNREACHED, i_index, -1);
}

static int check_unique(const Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report) {
    int i_heads = 0;
    for (int i_index = 0; i_index < p_db->i_records; i_index++)
        i_heads += is_head(p_db, i_index);
    s_report->i_heads = i_heads;
    if (i_heads < 2)
        return QEL64_DBREADER_OK;
    HeadName *p_names = static_cast<HeadName *>(std::malloc(static_cast<size_t>(i_heads) * sizeof(HeadName)));
    if (p_names == nullptr)
        return QEL64_DBREADER_ERR_NOMEM;
    int i_count = 0;
    for (int i_index = 0; i_index < p_db->i_records; i_index++) {
        if (!is_head(p_db, i_index))
            continue;
        std::memcpy(p_names[i_count].str_instruction, rec_name(p_db, i_index), QEL64_INTEL64DB_NAME_SIZE);
        p_names[i_count].i_index = i_index;
        i_count++;
    }
    std::qsort(p_names, static_cast<size_t>(i_heads), sizeof(HeadName), cmp_head);
    for (int i_pos = 1; i_pos < i_heads; i_pos++)
        if (same_name(p_names[i_pos].str_instruction, p_names[i_pos - 1].str_instruction))
            add(s_report, QEL64_DBREADER_ERR_DUP_MNEMONIC, p_names[i_pos].i_index,
                p_names[i_pos - 1].i_index);
    std::free(p_names);
    return QEL64_DBREADER_OK;
}

int Qel64_Intel64_DBReader_Check(const Qel64_Intel64db_Reader *p_db, Qel64_Intel64db_CheckReport *s_report) {
    std::memset(s_report, 0, sizeof(*s_report));
    if (p_db->pb_data == nullptr)
        return QEL64_DBREADER_ERR_NOT_OPEN;
    size_t i_n = static_cast<size_t>(p_db->i_records);
    Byte *pb_seen = static_cast<Byte *>(std::calloc(i_n + 1, 1));
    int *pi_owner = static_cast<int *>(std::calloc(i_n + 1, sizeof(int)));
    int i_result = QEL64_DBREADER_OK;
    if (pb_seen == nullptr || pi_owner == nullptr) {
        i_result = QEL64_DBREADER_ERR_NOMEM;
    } else {
        check_records(p_db, s_report);
        check_buckets(p_db, s_report, pb_seen);
        if (!chains_sound(p_db, pi_owner)) {
            std::memset(pi_owner, 0, (i_n + 1) * sizeof(int));
            check_chains(p_db, s_report, pi_owner);
        }
        i_result = check_unique(p_db, s_report);
    }
    std::free(pb_seen);
    std::free(pi_owner);
    if (i_result == QEL64_DBREADER_OK && s_report->i_findings > 0)
        i_result = s_report->s_finding[0].i_result;
    return i_result;
}

int Qel64_Intel64_DBReader_FormatFinding(const Qel64_Intel64db_Finding *s_finding, char *str_out) {
    int i_result = s_finding->i_result;
    int i_entry = i_result == QEL64_DBREADER_ERR_START_WRONG ||
                  i_result == QEL64_DBREADER_ERR_START_NOT_HEAD || i_result == QEL64_DBREADER_ERR_START_RANGE;
    int i_len = std::snprintf(str_out, QEL64_DBREADER_FINDING_TEXT_MAX, "%s %d: %s",
                              i_entry ? "hash-start entry" : "record", s_finding->i_record,
                              Qel64_Intel64_DBReader_ResultText(i_result));
    if (s_finding->i_other >= 0 && i_len >= 0 && i_len < QEL64_DBREADER_FINDING_TEXT_MAX)
        i_len += std::snprintf(str_out + i_len, QEL64_DBREADER_FINDING_TEXT_MAX - static_cast<size_t>(i_len),
                               " (record %d)", s_finding->i_other);
    if (i_len >= QEL64_DBREADER_FINDING_TEXT_MAX)
        i_len = QEL64_DBREADER_FINDING_TEXT_MAX - 1;
    return i_len;
}

const char *Qel64_Intel64_DBReader_MethodKeyword(unsigned u_code) {
    return u_code <= 0xffff ? Qel64_Intel64_CsvCompiler_MethodKeyword(static_cast<Word>(u_code)) : nullptr;
}

const char *Qel64_Intel64_DBReader_SizeKeyword(unsigned u_code) {
    return u_code <= 0xffff ? qel64_asm64compiler_sizetype_keyword(static_cast<Word>(u_code)) : nullptr;
}
