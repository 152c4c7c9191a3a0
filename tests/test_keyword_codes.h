/* test_keyword_codes.h - the method and size codes of the operand keyword
 * tables, as the database stores them in a record's operand words, written
 * here from the format so that the tests build and read records without the
 * compiler's own tables. */
#ifndef QEL64_TEST_KEYWORD_CODES_H
#define QEL64_TEST_KEYWORD_CODES_H

namespace qel64codes {

/* Methods, by their keyword (ONE: the constant 1, NO: "-"). */
enum : unsigned {
    E = 0xFCFE,
    G = 0xD080,
    M = 0xFC00,
    R = 0xC880,
    S = 0xD040,
    I = 0x8220,
    J = 0x8230,
    O = 0x8240,
    C = 0xD010,
    D = 0xD020,
    V = 0xD004,
    W = 0xFC04,
    U = 0xC804,
    P = 0xD008,
    Q = 0xFC08,
    N = 0xC808,
    X = 0x8020,
    Y = 0x8030,
    ONE = 0x8101,
    NO = 0x81FF,
};

/* Sizes, by their keyword (t is shared by h and r; NS: "-"). */
enum : unsigned {
    b = 0x0001,
    w = 0x0002,
    d = 0x0004,
    q = 0x0008,
    dq = 0x0010,
    t = 0x4000,
    p = 0x6000,
    pd = 0x1090,
    ps = 0x1050,
    sd = 0x1890,
    ss = 0x1850,
    s = 0x8001,
    v = 0x200E,
    z = 0x2006,
    NS = 0x00FF,
};

} // namespace qel64codes

#endif
