#pragma once

#include <cstdint>

namespace NUVEL {

// Block copies that convert 32-bit words on the way: byte order reversed, bits of every byte
// reversed, bits complemented, or a combination. Each operation exists as a portable scalar
// function and, on x86-64, as SSSE3, AVX2, AVX-512BW and GFNI functions chosen by what the running CPU offers;
// all levels give the same bytes. Every function is thread-safe and keeps no state.
class ByteShuffle {
public:
    // The conversion, as a set of these bits. COMPLEMENT alone applies to every byte of the
    // block; any set with SWAP_BYTES or REVERSE_BITS applies to each whole 4-byte group only,
    // and the bytes of an incomplete last group are left as they are in dst.
    enum Operation : unsigned {
        COMPLEMENT = 0x1,   // every bit inverted
        SWAP_BYTES = 0x2,   // byte order of the 32-bit group reversed
        REVERSE_BITS = 0x4, // bit order inside every byte reversed (bit 0 becomes bit 7)
        OPERATIONS = 0x8,   // number of operation sets
    };
    // Code paths, each above the other in speed; a CPU runs those up to bestLevel().
    // AVX512 is AVX-512BW; AVX512_GFNI adds GFNI's affine transform for the bit reversal.
    enum Level : unsigned { SCALAR, SSSE3, AVX2, AVX512, AVX512_GFNI, LEVELS };

    // Copies n bytes (or n's whole groups) from src to dst, converting them. src and dst must
    // not overlap; either may sit at any address.
    using Function = void (*)(uint8_t* dst, const uint8_t* src, unsigned long n);

    // The fastest level this CPU supports (SCALAR on other architectures).
    static Level bestLevel();
    // The function for `operations` (an OR of Operation bits) at `level`. A level the CPU does
    // not support, or one beyond LEVELS, gives bestLevel()'s function instead. With no bit set
    // the function is a plain copy.
    static Function function(unsigned operations, Level level);
    static Function function(unsigned operations) { return function(operations, bestLevel()); }
};

} // namespace NUVEL
