#include "foundation/ByteShuffle.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#define NUVEL_BYTESHUFFLE_X86 1
#include <immintrin.h>
#endif

namespace NUVEL {

namespace {

// ---- Scalar: portable, one 32-bit group (or, for COMPLEMENT alone, 8 bytes) at a time.

constexpr uint32_t reverseBitsInBytes(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

// Reverses the order of the four bytes in memory, whatever the machine's byte order.
constexpr uint32_t swapBytes(uint32_t x) {
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

template <unsigned OPS>
constexpr uint32_t convertGroup(uint32_t x) {
    if constexpr ((OPS & ByteShuffle::SWAP_BYTES) != 0) {
        x = swapBytes(x);
    }
    if constexpr ((OPS & ByteShuffle::REVERSE_BITS) != 0) {
        x = reverseBitsInBytes(x);
    }
    if constexpr ((OPS & ByteShuffle::COMPLEMENT) != 0) {
        x = ~x;
    }
    return x;
}

// Bytes of the block that OPS writes: all n for a plain copy or COMPLEMENT alone, otherwise
// the whole 4-byte groups.
template <unsigned OPS>
constexpr unsigned long covered(unsigned long n) {
    return (OPS & ~unsigned(ByteShuffle::COMPLEMENT)) == 0 ? n : (n & ~3ul);
}

// Converts [0, n) where n is covered<OPS>() of some length: the tail of every level.
template <unsigned OPS>
void scalarRange(uint8_t* dst, const uint8_t* src, unsigned long n) {
    unsigned long i = 0;
    if constexpr (OPS == ByteShuffle::COMPLEMENT) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x;
            std::memcpy(&x, src + i, 8);
            x = ~x;
            std::memcpy(dst + i, &x, 8);
        }
        for (; i < n; ++i) {
            dst[i] = static_cast<uint8_t>(~src[i]);
        }
    } else {
        for (; i < n; i += 4) {
            uint32_t x;
            std::memcpy(&x, src + i, 4);
            x = convertGroup<OPS>(x);
            std::memcpy(dst + i, &x, 4);
        }
    }
}

void plainCopy(uint8_t* dst, const uint8_t* src, unsigned long n) {
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
}

template <unsigned OPS>
void scalarFunction(uint8_t* dst, const uint8_t* src, unsigned long n) {
    if constexpr (OPS == 0) {
        plainCopy(dst, src, n);
    } else {
        scalarRange<OPS>(dst, src, covered<OPS>(n));
    }
}

#ifdef NUVEL_BYTESHUFFLE_X86

// ---- Vector: pshufb looks up 16-entry tables; a byte's bits reverse as two nibbles.
// LOW maps the low nibble to its reversal in the high nibble, HIGH the high nibble to its
// reversal in the low nibble; the two never overlap, so XOR joins them and a complemented LOW
// complements the whole byte.

constexpr std::array<uint8_t, 16> nibbleTable(bool low, bool complement) {
    std::array<uint8_t, 16> t{};
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned r = reverseBitsInBytes(i) >> 4; // i's four bits reversed
        t[i] = static_cast<uint8_t>((low ? r << 4 : r) ^ (complement ? 0xFFu : 0u));
    }
    return t;
}

alignas(16) constexpr std::array<uint8_t, 16> LOW = nibbleTable(true, false);
alignas(16) constexpr std::array<uint8_t, 16> LOW_COMPLEMENT = nibbleTable(true, true);
alignas(16) constexpr std::array<uint8_t, 16> HIGH = nibbleTable(false, false);
alignas(16) constexpr std::array<uint8_t, 16> SWAP = {3, 2, 1, 0, 7, 6, 5, 4,
                                                      11, 10, 9, 8, 15, 14, 13, 12};

template <unsigned OPS>
__attribute__((target("ssse3"))) inline __m128i convert128(__m128i v) {
    if constexpr ((OPS & ByteShuffle::SWAP_BYTES) != 0) {
        v = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(SWAP.data())));
    }
    if constexpr ((OPS & ByteShuffle::REVERSE_BITS) != 0) {
        const auto& lowTable = (OPS & ByteShuffle::COMPLEMENT) != 0 ? LOW_COMPLEMENT : LOW;
        const __m128i nibble = _mm_set1_epi8(0x0F);
        const __m128i low = _mm_and_si128(v, nibble);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        v = _mm_xor_si128(
            _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(lowTable.data())),
                             low),
            _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(HIGH.data())),
                             high));
    } else if constexpr ((OPS & ByteShuffle::COMPLEMENT) != 0) {
        v = _mm_xor_si128(v, _mm_set1_epi8(-1));
    }
    return v;
}

// vpshufb looks up within each 16-byte lane, so each table sits in both.
__attribute__((target("avx2"))) inline __m256i both(const std::array<uint8_t, 16>& table) {
    return _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// convert128 on 32 bytes.
template <unsigned OPS>
__attribute__((target("avx2"))) inline __m256i convert256(__m256i v) {
    if constexpr ((OPS & ByteShuffle::SWAP_BYTES) != 0) {
        v = _mm256_shuffle_epi8(v, both(SWAP));
    }
    if constexpr ((OPS & ByteShuffle::REVERSE_BITS) != 0) {
        const auto& lowTable = (OPS & ByteShuffle::COMPLEMENT) != 0 ? LOW_COMPLEMENT : LOW;
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i low = _mm256_and_si256(v, nibble);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        v = _mm256_xor_si256(_mm256_shuffle_epi8(both(lowTable), low),
                             _mm256_shuffle_epi8(both(HIGH), high));
    } else if constexpr ((OPS & ByteShuffle::COMPLEMENT) != 0) {
        v = _mm256_xor_si256(v, _mm256_set1_epi8(-1));
    }
    return v;
}

__attribute__((target("avx512bw"))) inline __m512i all(const std::array<uint8_t, 16>& table) {
    // The zero-masked form: the plain one's undefined start value trips GCC 12's
    // uninitialised-use warning.
    return _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// convert128 on 64 bytes.
template <unsigned OPS>
__attribute__((target("avx512bw"))) inline __m512i convert512(__m512i v) {
    if constexpr ((OPS & ByteShuffle::SWAP_BYTES) != 0) {
        v = _mm512_shuffle_epi8(v, all(SWAP));
    }
    if constexpr ((OPS & ByteShuffle::REVERSE_BITS) != 0) {
        const auto& lowTable = (OPS & ByteShuffle::COMPLEMENT) != 0 ? LOW_COMPLEMENT : LOW;
        const __m512i nibble = _mm512_set1_epi8(0x0F);
        const __m512i low = _mm512_and_si512(v, nibble);
        const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
        v = _mm512_xor_si512(_mm512_shuffle_epi8(all(lowTable), low),
                             _mm512_shuffle_epi8(all(HIGH), high));
    } else if constexpr ((OPS & ByteShuffle::COMPLEMENT) != 0) {
        v = _mm512_xor_si512(v, _mm512_set1_epi8(-1));
    }
    return v;
}

// convert512 with the work inside each byte as one affine transform over GF(2): the matrix
// 0x8040201008040201 maps bit i to bit 7 - i, 0x0102040810204080 keeps every bit, and the
// added constant 0xFF complements. It runs beside the byte shuffle instead of competing with
// it for the one port that AVX-512 shuffles use, which brings these copies near memcpy.
template <unsigned OPS>
__attribute__((target("avx512bw,gfni"))) inline __m512i convert512Gfni(__m512i v) {
    if constexpr (OPS == ByteShuffle::COMPLEMENT) {
        return convert512<OPS>(v); // nothing to share ports with
    }
    if constexpr ((OPS & ByteShuffle::SWAP_BYTES) != 0) {
        v = _mm512_shuffle_epi8(v, all(SWAP));
    }
    if constexpr ((OPS & (ByteShuffle::REVERSE_BITS | ByteShuffle::COMPLEMENT)) != 0) {
        constexpr uint64_t matrix = (OPS & ByteShuffle::REVERSE_BITS) != 0
                                        ? 0x8040201008040201ull
                                        : 0x0102040810204080ull;
        constexpr int complement = (OPS & ByteShuffle::COMPLEMENT) != 0 ? 0xFF : 0;
        v = _mm512_gf2p8affine_epi64_epi8(v, _mm512_set1_epi64(static_cast<long long>(matrix)),
                                          complement);
    }
    return v;
}

template <unsigned OPS>
__attribute__((target("ssse3"))) void ssse3Function(uint8_t* dst, const uint8_t* src,
                                                   unsigned long n) {
    if constexpr (OPS == 0) {
        plainCopy(dst, src, n);
    } else {
        const unsigned long end = covered<OPS>(n);
        unsigned long i = 0;
        for (; i + 16 <= end; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), convert128<OPS>(v));
        }
        scalarRange<OPS>(dst + i, src + i, end - i);
    }
}

// Bytes to convert before dst + head sits on a boundary of ALIGN bytes (as near as whole
// groups allow), so that full-width stores do not straddle cache lines; at most `end`.
template <unsigned OPS, unsigned long ALIGN>
unsigned long headTo(const uint8_t* dst, unsigned long end) {
    unsigned long head = (0 - reinterpret_cast<uintptr_t>(dst)) & (ALIGN - 1);
    if constexpr (covered<OPS>(7) != 7) {
        head &= ~3ul;
    }
    return head < end ? head : end;
}

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
__attribute__((target("avx2"))) inline void store256(uint8_t* at, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

// A block of at least one vector starts with one full vector, goes on with aligned stores and
// ends with the full vector that ends the block; the overlapping stores write the same bytes
// again, which src and dst being apart allows.
template <unsigned OPS>
__attribute__((target("avx2"))) void avx2Function(uint8_t* dst, const uint8_t* src,
                                                 unsigned long n) {
    if constexpr (OPS == 0) {
        plainCopy(dst, src, n);
    } else {
        const unsigned long end = covered<OPS>(n);
        if (end < 32) {
            unsigned long i = 0;
            if (end >= 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), convert128<OPS>(a));
                i = 16;
            }
            scalarRange<OPS>(dst + i, src + i, end - i);
            return;
        }
        unsigned long i = headTo<OPS, 32>(dst, end);
        if (i != 0) {
            store256(dst, convert256<OPS>(load256(src)));
        }
        for (; i + 64 <= end; i += 64) {
            const __m256i a = load256(src + i);
            const __m256i b = load256(src + i + 32);
            store256(dst + i, convert256<OPS>(a));
            store256(dst + i + 32, convert256<OPS>(b));
        }
        if (i + 32 <= end) {
            store256(dst + i, convert256<OPS>(load256(src + i)));
            i += 32;
        }
        if (i < end) {
            store256(dst + end - 32, convert256<OPS>(load256(src + end - 32)));
        }
    }
}


// The body of the AVX-512 functions: a macro because the conversion must be inlined, and a
// function with a wider target (GFNI) is only inlined into callers of the same target, which
// no template argument can give. Blocks of 64 bytes or more as in avx2Function; a shorter
// block goes through a masked load and store: bytes outside the mask are neither read nor
// written.
#define NUVEL_BLOCKS512(CONVERT)                                                               \
    const unsigned long end = covered<OPS>(n);                                                 \
    if (end < 64) {                                                                            \
        if (end != 0) {                                                                        \
            const __mmask64 mask = (uint64_t{1} << end) - 1;                                   \
            _mm512_mask_storeu_epi8(dst, mask, CONVERT(_mm512_maskz_loadu_epi8(mask, src)));    \
        }                                                                                      \
        return;                                                                                \
    }                                                                                          \
    unsigned long i = headTo<OPS, 64>(dst, end);                                                 \
    if (i != 0) {                                                                              \
        _mm512_storeu_si512(dst, CONVERT(_mm512_loadu_si512(src)));                            \
    }                                                                                          \
    for (; i + 128 <= end; i += 128) {                                                         \
        const __m512i a = _mm512_loadu_si512(src + i);                                         \
        const __m512i b = _mm512_loadu_si512(src + i + 64);                                    \
        _mm512_storeu_si512(dst + i, CONVERT(a));                                              \
        _mm512_storeu_si512(dst + i + 64, CONVERT(b));                                         \
    }                                                                                          \
    if (i + 64 <= end) {                                                                       \
        _mm512_storeu_si512(dst + i, CONVERT(_mm512_loadu_si512(src + i)));                    \
        i += 64;                                                                               \
    }                                                                                          \
    if (i < end) {                                                                             \
        _mm512_storeu_si512(dst + end - 64, CONVERT(_mm512_loadu_si512(src + end - 64)));      \
    }

template <unsigned OPS>
__attribute__((target("avx512bw"))) void avx512Function(uint8_t* dst, const uint8_t* src,
                                                     unsigned long n) {
    if constexpr (OPS == 0) {
        plainCopy(dst, src, n);
    } else {
        NUVEL_BLOCKS512(convert512<OPS>)
    }
}

template <unsigned OPS>
__attribute__((target("avx512bw,gfni"))) void gfniFunction(uint8_t* dst, const uint8_t* src,
                                                          unsigned long n) {
    if constexpr (OPS == 0) {
        plainCopy(dst, src, n);
    } else {
        NUVEL_BLOCKS512(convert512Gfni<OPS>)
    }
}

#undef NUVEL_BLOCKS512

#else

// Other architectures run the scalar functions at every level.
template <unsigned OPS>
void ssse3Function(uint8_t* dst, const uint8_t* src, unsigned long n) {
    scalarFunction<OPS>(dst, src, n);
}
template <unsigned OPS>
void avx2Function(uint8_t* dst, const uint8_t* src, unsigned long n) {
    scalarFunction<OPS>(dst, src, n);
}
template <unsigned OPS>
void avx512Function(uint8_t* dst, const uint8_t* src, unsigned long n) {
    scalarFunction<OPS>(dst, src, n);
}
template <unsigned OPS>
void gfniFunction(uint8_t* dst, const uint8_t* src, unsigned long n) {
    scalarFunction<OPS>(dst, src, n);
}

#endif

using Row = std::array<ByteShuffle::Function, ByteShuffle::OPERATIONS>;

template <unsigned... OPS>
constexpr std::array<Row, ByteShuffle::LEVELS> makeFunctions(
    std::integer_sequence<unsigned, OPS...>) {
    return {{{scalarFunction<OPS>...},
             {ssse3Function<OPS>...},
             {avx2Function<OPS>...},
             {avx512Function<OPS>...},
             {gfniFunction<OPS>...}}};
}

// Indexed by level, then by operation set.
constexpr std::array<Row, ByteShuffle::LEVELS> FUNCTIONS =
    makeFunctions(std::make_integer_sequence<unsigned, ByteShuffle::OPERATIONS>{});

ByteShuffle::Level detectLevel() {
#ifdef NUVEL_BYTESHUFFLE_X86
    // Needed when the first call comes from a static constructor, before the library's own.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni")) {
        return ByteShuffle::AVX512_GFNI;
    }
    if (__builtin_cpu_supports("avx512bw")) {
        return ByteShuffle::AVX512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return ByteShuffle::AVX2;
    }
    if (__builtin_cpu_supports("ssse3")) {
        return ByteShuffle::SSSE3;
    }
#endif
    return ByteShuffle::SCALAR;
}

} // namespace

ByteShuffle::Level ByteShuffle::bestLevel() {
    static const Level best = detectLevel();
    return best;
}

ByteShuffle::Function ByteShuffle::function(unsigned operations, Level level) {
    if (level >= LEVELS || level > bestLevel()) {
        level = bestLevel();
    }
    return FUNCTIONS[level][operations % OPERATIONS];
}

} // namespace NUVEL
