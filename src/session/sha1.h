#ifndef QUIB_SESSION_SHA1_H
#define QUIB_SESSION_SHA1_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv { namespace quib { namespace client {

// One SHA-1 digest in progress (FIPS 180). Owned by the caller from
// sha1_init to sha1_final.
struct sha1_context {
    std::uint32_t h[5];
    // Message length in bits modulo 2^64: [0] low word, [1] high word.
    std::uint32_t bit_count[2];
    // Bytes of the incomplete block; (bit_count[0] >> 3) % 64 of them are in use.
    std::uint8_t pending[64];
};

void sha1_init(sha1_context& ctx);
void sha1_update(sha1_context& ctx, const std::uint8_t* data, std::size_t len);
// Writes the 20-byte digest and wipes the context.
void sha1_final(sha1_context& ctx, std::uint8_t digest[20]);
// Compresses one block into h; the block is only read.
void sha1_transform(std::uint32_t h[5], const std::uint8_t block[64]);

// The digest of every byte of text (embedded NULs included) as 40
// uppercase hexadecimal digits.
std::string sha1_hex(const std::string& text);

}}}

#endif
