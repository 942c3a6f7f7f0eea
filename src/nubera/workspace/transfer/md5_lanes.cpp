// MD5 in eight AVX2 lanes (see md5_lanes.hpp), with OpenSSL's one-shot
// digest for a lone buffer or a CPU without AVX2, and the shared batch of
// part digests.
#include "nubera/workspace/transfer/md5_lanes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined only for x86-64 under GCC or Clang; everywhere else md5_many skips the lane code and
// hashes every buffer through md5_one.
#define NUBERA_MD5_LANES 1
#endif

namespace nubera::workspace {

namespace {

// OpenSSL's one-shot MD5 of one buffer, writing the 16 digest bytes straight into `out`; the
// length it reports in `n` is not used.
void md5_one(const unsigned char *data, size_t len, Md5 &out) {
    unsigned n = 0;
    EVP_Digest(data, len, out.data(), &n, EVP_md5(), nullptr);
}

#ifdef NUBERA_MD5_LANES

// The per-step constant added in both round16 and wide_round16, indexed by step 0 to 63 and
// broadcast to every lane.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotate amounts, one row per round; each round cycles through its four values with i & 3.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// Which of the block's 16 message words each step reads: steps 0 to 15 take them in order, the
// later rounds in the permuted orders listed.
constexpr int kWord[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                           5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                           0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};

// One 32-bit word per lane of a 256-bit register.
constexpr size_t kLanes = 8;

// The four MD5 state words, each vector holding that word for all eight lanes, lane j in element
// j.
struct Lanes {
    __m256i a, b, c, d;
};

// Eight rows of eight 32-bit words become eight columns: word w of every lane.
__attribute__((target("avx2"))) inline void transpose8(__m256i r[8]) {
    // The AVX2 unpacks work only inside each 128-bit half, so the transpose goes in three stages:
    // interleave 32-bit pairs, then 64-bit pairs, then swap 128-bit halves across registers.
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
        u[h] = _mm256_unpacklo_epi64(t[h], t[h + 2]);
        u[h + 1] = _mm256_unpackhi_epi64(t[h], t[h + 2]);
        u[h + 2] = _mm256_unpacklo_epi64(t[h + 1], t[h + 3]);
        u[h + 3] = _mm256_unpackhi_epi64(t[h + 1], t[h + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

template <int Round>
__attribute__((target("avx2"))) inline __m256i mix(__m256i b, __m256i c, __m256i d) {
    // Selects c where b is set and d elsewhere, written as d ^ (b & (c ^ d)) to save an operation.
    if constexpr (Round == 0)
        return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    if constexpr (Round == 1)
        return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
    if constexpr (Round == 2) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    // AVX2 has no bitwise NOT, so ~d is d xor all-ones.
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

template <int Round>
__attribute__((target("avx2"))) inline void round16(Lanes &s, const __m256i m[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int step = Round * 16 + i;
        const int shift = kShift[Round][i & 3];
        __m256i t = _mm256_add_epi32(
            _mm256_add_epi32(s.a, mix<Round>(s.b, s.c, s.d)),
            _mm256_add_epi32(m[kWord[step]], _mm256_set1_epi32((int)kSine[step])));
        // AVX2 has no 32-bit rotate: a left shift by `shift` ORed with a right shift by 32 - shift
        // gives it. `shift` runs from 4 to 23, so neither count is 0 or 32.
        t = _mm256_or_si256(_mm256_sll_epi32(t, _mm_cvtsi32_si128(shift)),
                            _mm256_srl_epi32(t, _mm_cvtsi32_si128(32 - shift)));
        // The state words move one place each step (a from d, d from c, c from b), so after 16
        // steps every word has been updated.
        __m256i nb = _mm256_add_epi32(s.b, t);
        s.a = s.d;
        s.d = s.c;
        s.c = s.b;
        s.b = nb;
    }
}

// One 64-byte block of every lane; a lane whose `live` word is 0 keeps its
// state.
__attribute__((target("avx2"))) void compress8(Lanes &s, const unsigned char *const block[8],
                                               __m256i live) {
    __m256i m[16];
    __m256i lo[8], hi[8];
    for (size_t j = 0; j < kLanes; ++j) {
        // Each lane's 64-byte block arrives as two 32-byte rows. After the transposes below, lo[w]
        // holds message word w of every lane and hi[w] holds word w + 8.
        lo[j] = _mm256_loadu_si256((const __m256i *)block[j]);
        hi[j] = _mm256_loadu_si256((const __m256i *)(block[j] + 32));
    }
    transpose8(lo);
    transpose8(hi);
    for (int w = 0; w < 8; ++w) {
        m[w] = lo[w];
        m[w + 8] = hi[w];
    }
    // Kept so that the block's result can be added to the state it started from, and so that idle
    // lanes can fall back to it.
    Lanes start = s;
    round16<0>(s, m);
    round16<1>(s, m);
    round16<2>(s, m);
    round16<3>(s, m);
    // blendv chooses by the top bit of each byte, so a live word of -1 (all bytes 0xFF) takes the
    // added state and 0 keeps `start`. Idle lanes still run the rounds on the zero block, but
    // their result is dropped.
    s.a = _mm256_blendv_epi8(start.a, _mm256_add_epi32(start.a, s.a), live);
    s.b = _mm256_blendv_epi8(start.b, _mm256_add_epi32(start.b, s.b), live);
    s.c = _mm256_blendv_epi8(start.c, _mm256_add_epi32(start.c, s.c), live);
    s.d = _mm256_blendv_epi8(start.d, _mm256_add_epi32(start.d, s.d), live);
}

// The padded last block or two of one buffer: what is left after its whole
// blocks, the 0x80 byte, zeros and the length in bits.
struct Tail {
    // 128 bytes, because a remainder of 56 to 63 bytes leaves no room for the 8-byte length and
    // spills padding into a second block.
    unsigned char bytes[128];
    size_t whole = 0;  // whole 64-byte blocks of the buffer itself
    size_t blocks = 0;  // whole blocks plus the padded ones
};

void make_tail(const unsigned char *data, size_t len, Tail &t) {
    t.whole = len / 64;
    const size_t rest = len % 64;
    // For len 100 the remainder is 36, giving one padded block and blocks = 2. For len 60 the
    // remainder is 60 and two padded blocks follow. For len 0 a single block of 0x80 and the zero
    // length remains.
    const size_t padded = rest < 56 ? 64 : 128;
    std::memset(t.bytes, 0, sizeof t.bytes);
    if (rest) std::memcpy(t.bytes, data + t.whole * 64, rest);
    t.bytes[rest] = 0x80;
    const uint64_t bits = (uint64_t)len * 8;
    // The length in bits, little-endian, fills the last eight bytes of the padded area.
    for (int i = 0; i < 8; ++i) t.bytes[padded - 8 + i] = (unsigned char)(bits >> (8 * i));
    t.blocks = t.whole + padded / 64;
}

__attribute__((target("avx2"))) void md5_eight(const unsigned char *const *data, const size_t *len,
                                               size_t n, Md5 *out) {
    // A zero block read by lanes that have no block at this step; live = 0 discards its result.
    static const unsigned char idle[64] = {};
    Tail tails[kLanes];
    size_t blocks = 0;
    for (size_t j = 0; j < n; ++j) {
        make_tail(data[j], len[j], tails[j]);
        // The loop runs for the longest buffer. With lengths 100 and 300 (2 and 5 blocks), lane 0
        // is live only at k = 0 and 1 and keeps its state for the last three steps.
        blocks = std::max(blocks, tails[j].blocks);
    }
    Lanes s{_mm256_set1_epi32(0x67452301), _mm256_set1_epi32((int)0xefcdab89),
            _mm256_set1_epi32((int)0x98badcfe), _mm256_set1_epi32(0x10325476)};
    const unsigned char *block[kLanes];
    for (size_t k = 0; k < blocks; ++k) {
        // Cleared at every step. It is 32-byte aligned because _mm256_load_si256 below needs an
        // aligned address.
        alignas(32) int32_t live[kLanes] = {};
        for (size_t j = 0; j < kLanes; ++j) {
            if (j >= n || k >= tails[j].blocks) {
                block[j] = idle;
            } else {
                live[j] = -1;
                // Whole blocks are read in place from the caller's buffer; only the padded tail
                // comes from the copy in `tails`.
                block[j] = k < tails[j].whole ? data[j] + 64 * k
                                              : tails[j].bytes + 64 * (k - tails[j].whole);
            }
        }
        compress8(s, block, _mm256_load_si256((const __m256i *)live));
    }
    // The digest is a, b, c, d, each written little-endian, so byte 4*w+i of lane j is byte i of
    // word w.
    alignas(32) uint32_t words[4][kLanes];
    _mm256_store_si256((__m256i *)words[0], s.a);
    _mm256_store_si256((__m256i *)words[1], s.b);
    _mm256_store_si256((__m256i *)words[2], s.c);
    _mm256_store_si256((__m256i *)words[3], s.d);
    for (size_t j = 0; j < n; ++j)
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) out[j][4 * w + i] = (unsigned char)(words[w][j] >> (8 * i));
}

// The same in sixteen AVX-512 lanes: each message word is gathered from the
// sixteen blocks, the round functions are one ternary-logic instruction and
// the rotations one instruction each.
constexpr size_t kWideLanes = 16;
// Applied to each AVX-512 function so that only they are compiled for AVX-512F; md5_many calls
// them only after have_avx512() is true.
#define NUBERA_AVX512 __attribute__((target("avx512f")))

struct WideLanes {
    __m512i a, b, c, d;
};

template <int Round>
NUBERA_AVX512 inline __m512i wide_mix(__m512i b, __m512i c, __m512i d) {
    // Each immediate is the truth table of the matching mix<Round> function (select by b, select
    // by d, xor, c ^ (b | ~d)), so both paths compute the same round.
    if constexpr (Round == 0) return _mm512_ternarylogic_epi32(b, c, d, 0xCA);
    if constexpr (Round == 1) return _mm512_ternarylogic_epi32(b, c, d, 0xE4);
    if constexpr (Round == 2) return _mm512_ternarylogic_epi32(b, c, d, 0x96);
    return _mm512_ternarylogic_epi32(b, c, d, 0x39);
}

template <int Round>
NUBERA_AVX512 inline void wide_round16(WideLanes &s, const __m512i m[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int step = Round * 16 + i;
        __m512i t = _mm512_add_epi32(
            _mm512_add_epi32(s.a, wide_mix<Round>(s.b, s.c, s.d)),
            _mm512_add_epi32(m[kWord[step]], _mm512_set1_epi32((int)kSine[step])));
        // AVX-512 has a per-lane variable rotate, so one instruction replaces the shift pair used
        // in round16.
        t = _mm512_rolv_epi32(t, _mm512_set1_epi32(kShift[Round][i & 3]));
        __m512i nb = _mm512_add_epi32(s.b, t);
        s.a = s.d;
        s.d = s.c;
        s.c = s.b;
        s.b = nb;
    }
}

NUBERA_AVX512 void compress16(WideLanes &s, const unsigned char *const block[16], __mmask16 live) {
    // `block` is the array of 16 pointers: these loads take the addresses themselves, eight 64-bit
    // pointers per register.
    __m512i lo = _mm512_loadu_si512((const void *)block);
    __m512i hi = _mm512_loadu_si512((const void *)(block + 8));
    __m512i m[16];
    for (int w = 0; w < 16; ++w) {
        // Byte offset of word w in each block. A gather with a null base and scale 1 uses each
        // 64-bit lane as an absolute address, so word w is read from all 16 blocks at once.
        const __m512i at = _mm512_set1_epi64(4 * w);
        __m256i first = _mm512_i64gather_epi32(_mm512_add_epi64(lo, at), nullptr, 1);
        __m256i second = _mm512_i64gather_epi32(_mm512_add_epi64(hi, at), nullptr, 1);
        m[w] = _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
    }
    WideLanes start = s;
    wide_round16<0>(s, m);
    wide_round16<1>(s, m);
    wide_round16<2>(s, m);
    wide_round16<3>(s, m);
    // Lanes whose mask bit is set get start + s; the rest keep `start`, just as blendv does in
    // compress8.
    s.a = _mm512_mask_add_epi32(start.a, live, start.a, s.a);
    s.b = _mm512_mask_add_epi32(start.b, live, start.b, s.b);
    s.c = _mm512_mask_add_epi32(start.c, live, start.c, s.c);
    s.d = _mm512_mask_add_epi32(start.d, live, start.d, s.d);
}

NUBERA_AVX512 void md5_sixteen(const unsigned char *const *data, const size_t *len, size_t n,
                               Md5 *out) {
    static const unsigned char idle[64] = {};
    Tail tails[kWideLanes];
    size_t blocks = 0;
    for (size_t j = 0; j < n; ++j) {
        make_tail(data[j], len[j], tails[j]);
        blocks = std::max(blocks, tails[j].blocks);
    }
    WideLanes s{_mm512_set1_epi32(0x67452301), _mm512_set1_epi32((int)0xefcdab89),
                _mm512_set1_epi32((int)0x98badcfe), _mm512_set1_epi32(0x10325476)};
    alignas(64) const unsigned char *block[kWideLanes];
    for (size_t k = 0; k < blocks; ++k) {
        __mmask16 live = 0;
        for (size_t j = 0; j < kWideLanes; ++j) {
            if (j >= n || k >= tails[j].blocks) {
                block[j] = idle;
            } else {
                // Bit j marks lane j as live for this block.
                live = (__mmask16)(live | (1u << j));
                block[j] = k < tails[j].whole ? data[j] + 64 * k
                                              : tails[j].bytes + 64 * (k - tails[j].whole);
            }
        }
        compress16(s, block, live);
    }
    alignas(64) uint32_t words[4][kWideLanes];
    _mm512_store_si512((void *)words[0], s.a);
    _mm512_store_si512((void *)words[1], s.b);
    _mm512_store_si512((void *)words[2], s.c);
    _mm512_store_si512((void *)words[3], s.d);
    for (size_t j = 0; j < n; ++j)
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) out[j][4 * w + i] = (unsigned char)(words[w][j] >> (8 * i));
}

bool have_avx512() {
    // A static local is computed once, with thread-safe initialisation, so the CPU is queried only
    // on the first call.
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#endif

}  // namespace

void md5_many(const unsigned char *const *data, const size_t *len, size_t n, Md5 *out) noexcept {
#ifdef NUBERA_MD5_LANES
    if (have_avx512()) {
        // The loop runs only while more than one buffer remains. With AVX2, n = 9 gives one pass
        // of 8 and leaves 1 for md5_one; n = 10 gives 8, then a pass of 2.
        while (n > 1) {
            const size_t take = std::min(n, kWideLanes);
            md5_sixteen(data, len, take, out);
            data += take;
            len += take;
            out += take;
            n -= take;
        }
    } else if (have_avx2()) {
        while (n > 1) {
            const size_t take = std::min(n, kLanes);
            md5_eight(data, len, take, out);
            data += take;
            len += take;
            out += take;
            n -= take;
        }
    }
#endif
    // Handles the lone leftover, or every buffer when neither AVX-512 nor AVX2 is present (or on a
    // build without lanes).
    for (size_t i = 0; i < n; ++i) md5_one(data[i], len[i], out[i]);
}

// As many digests as one pass of the widest lanes takes.
constexpr size_t kBatch = 16;

Md5Batch &Md5Batch::shared() {
    // Never destroyed: a part task of a daemon thread may still use it at exit.
    static Md5Batch *batch = new Md5Batch();
    return *batch;
}

void Md5Batch::submit(Request &r) {
    // A request is Queued exactly while it sits in queue_, and both are changed only under mu_.
    // wait and withdraw rely on this when they erase it.
    std::lock_guard<std::mutex> lock(mu_);
    r.state = Request::State::Queued;
    queue_.push_back(&r);
}

void Md5Batch::wait(Request &r) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // Idle means it was withdrawn or never submitted; Done means its digest is already set.
        if (r.state == Request::State::Done || r.state == Request::State::Idle) return;
        // Another waiter's batch took it and is hashing it outside the lock; that waiter sets Done
        // and notifies.
        if (r.state == Request::State::Busy) {
            cv_.wait(lock, [&] { return r.state == Request::State::Done; });
            return;
        }
        // Queued: hash it now, with as many others as share the lanes. The
        // requests are taken into fixed arrays and hashed by code that cannot
        // throw, so a request made busy here always ends done: its owner and
        // the waiters on it never wait for a hash that nobody will finish.
        std::array<Request *, kBatch> taken;
        std::array<const unsigned char *, kBatch> data;
        std::array<size_t, kBatch> len;
        std::array<Md5, kBatch> out;
        size_t n = 0;
        taken[n++] = &r;
        // The caller's own request goes first, so it is always in the batch; the others follow in
        // queue order, up to kBatch in total.
        queue_.erase(std::find(queue_.begin(), queue_.end(), &r));
        while (n < kBatch && !queue_.empty()) {
            taken[n++] = queue_.front();
            queue_.pop_front();
        }
        for (size_t i = 0; i < n; ++i) {
            // Busy tells other waiters and withdraw that these requests are in hand, so they wait
            // instead of hashing or freeing the bytes.
            taken[i]->state = Request::State::Busy;
            data[i] = taken[i]->data;
            len[i] = taken[i]->len;
        }
        // The lock is released while hashing, so other threads can submit, or find their requests
        // Busy and wait.
        lock.unlock();
        md5_many(data.data(), len.data(), n, out.data());
        lock.lock();
        for (size_t i = 0; i < n; ++i) {
            taken[i]->digest = out[i];
            taken[i]->state = Request::State::Done;
        }
        // The loop then sees `r` Done and returns; every waiter on a request in this batch wakes
        // up.
        cv_.notify_all();
    }
}

void Md5Batch::withdraw(Request &r) {
    std::unique_lock<std::mutex> lock(mu_);
    // A queued request is only dropped, and nothing has read its bytes yet.
    if (r.state == Request::State::Queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &r));
        r.state = Request::State::Idle;
        return;
    }
    // For Idle or Done this returns at once; for Busy it waits until the hashing thread stops
    // reading the bytes, so the owner may then free them.
    cv_.wait(lock, [&] { return r.state != Request::State::Busy; });
}

}  // namespace nubera::workspace
