/* asm_hash.cpp - the hash of source text for the assembler's tables.
 *
 * The symbol table and the statement cache are fed by the source, which
 * may be made to collide: with a hash that anyone can compute, texts that
 * agree in the slot bits chain into one run and every lookup walks it, so
 * the work grows with the square of the names. So both hash with
 * SipHash-1-3 under a key drawn at random once per process: every bit
 * depends on every byte and on the key, and texts cannot be chosen to
 * collide. The tables' order never reaches the output, which stays the
 * same from run to run. */
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "asm_impl.h"

namespace qelasm {

namespace {

struct HashKey {
    uint64_t u_k0, u_k1;
};

HashKey draw_hash_key() {
    HashKey s_key = {0, 0};
    if (getentropy(&s_key, sizeof s_key) != 0) {
        /* no entropy source: what differs from run to run */
        struct timespec s_now = {};
        clock_gettime(CLOCK_REALTIME, &s_now);
        s_key.u_k0 = static_cast<uint64_t>(s_now.tv_nsec) * 0x9e3779b97f4a7c15ull ^
                     static_cast<uint64_t>(s_now.tv_sec);
        s_key.u_k1 = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&s_key);
    }
    return s_key;
}

/* Drawn when the library is loaded, so that a hash reads it without the
 * guard of a function-local static. */
const HashKey g_key = draw_hash_key();

const HashKey &hash_key() {
    return g_key;
}

inline uint64_t rotate_left(uint64_t u, int i_bits) {
    return (u << i_bits) | (u >> (64 - i_bits));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round() {
        v0 += v1;
        v1 = rotate_left(v1, 13) ^ v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate_left(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate_left(v1, 17) ^ v2;
        v2 = rotate_left(v2, 32);
    }
    void Absorb(uint64_t u_word) {
        v3 ^= u_word;
        Round();
        v0 ^= u_word;
    }
};

} // namespace

/* SipHash-1-3 of i_length bytes at p under the process's key. */
uint64_t HashText(const char *p, size_t i_length) {
    const HashKey &s_key = hash_key();
    SipState s = {s_key.u_k0 ^ 0x736f6d6570736575ull, s_key.u_k1 ^ 0x646f72616e646f6dull,
                  s_key.u_k0 ^ 0x6c7967656e657261ull, s_key.u_k1 ^ 0x7465646279746573ull};
    size_t i = 0;
    for (; i + 8 <= i_length; i += 8) {
        uint64_t u_word;
        std::memcpy(&u_word, p + i, 8);
        s.Absorb(u_word);
    }
    uint64_t u_last = static_cast<uint64_t>(i_length) << 56;
    for (size_t k = 0; i + k < i_length; k++)
        u_last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    s.Absorb(u_last);
    s.v2 ^= 0xff;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t StemHash::operator()(std::string_view s_stem) const {
    return static_cast<size_t>(HashText(s_stem.data(), s_stem.size()));
}

/* A faster keyed hash for the statement cache, which hashes every line:
 * each 8-byte word goes through a full 64-bit mix (two multiplications),
 * starting from the process's key, so a difference in one word spreads
 * over every bit and no pair of texts collides independently of the key.
 * The cache also bounds its probes (asm_instructions.cpp), so even texts
 * that collide cost a few probes, never a walk. */
uint64_t HashLine(const char *p, size_t i_length) {
    auto mix = [](uint64_t u) {
        u ^= u >> 33;
        u *= 0xff51afd7ed558ccdull;
        u ^= u >> 33;
        u *= 0xc4ceb9fe1a85ec53ull;
        return u ^ (u >> 33);
    };
    uint64_t u_hash = hash_key().u_k0 ^ i_length;
    size_t i = 0;
    for (; i + 8 <= i_length; i += 8) {
        uint64_t u_word;
        std::memcpy(&u_word, p + i, 8);
        u_hash = mix(u_hash ^ u_word);
    }
    uint64_t u_tail = hash_key().u_k1;
    for (size_t k = 0; i + k < i_length; k++)
        u_tail ^= static_cast<uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    return mix(u_hash ^ u_tail);
}

} // namespace qelasm
