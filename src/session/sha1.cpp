/*
 * Computes SHA-1 digests in the streaming order sha1_init, any number of sha1_update calls, then
 * sha1_final, and sha1_hex runs all three over one string. sha1_update collects bytes in the
 * context's pending block and passes each full 64-byte block to sha1_transform, which folds it
 * into the five state words h. Blocks that lie whole in the caller's data are compressed straight
 * from there. sha1_final pads through sha1_update, so the padding goes through the same buffering.
 * The context, the message schedule and the digest are wiped after use.
 */
#include "session/sha1.h"

#include <cstring>

namespace zorv { namespace quib { namespace client {

namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Wipes memory the compiler may not elide; the digested text is a password.
void secure_zero(void* p, std::size_t n) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to die.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

void sha1_init(sha1_context& ctx) {
    // These are the initial state words the standard defines; every digest starts from them.
    ctx.h[0] = 0x67452301u;
    ctx.h[1] = 0xEFCDAB89u;
    ctx.h[2] = 0x98BADCFEu;
    ctx.h[3] = 0x10325476u;
    ctx.h[4] = 0xC3D2E1F0u;
    ctx.bit_count[0] = 0;
    ctx.bit_count[1] = 0;
}

void sha1_transform(std::uint32_t h[5], const std::uint8_t block[64]) {
    // The schedule lives here so that whole blocks can be compressed straight
    // from the caller's message without touching it.
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;

    // The schedule holds the message (a password) in the clear.
    secure_zero(w, sizeof w);
}

void sha1_update(sha1_context& ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // This counts the bytes already in pending and is read before the count advances. After 70
    // bytes the count is 560 bits, and (560 >> 3) & 63 gives 6.
    std::size_t used = (ctx.bit_count[0] >> 3) & 63;

    // The 64-bit bit count is kept as two 32-bit words, so adding len * 8 carries from the low
    // word into the high word.
    std::uint64_t bits = (std::uint64_t(ctx.bit_count[1]) << 32) | ctx.bit_count[0];
    bits += std::uint64_t(len) << 3;
    ctx.bit_count[0] = std::uint32_t(bits);
    ctx.bit_count[1] = std::uint32_t(bits >> 32);

    std::size_t i = 0;
    // With used 6 and len 100, the first 58 bytes complete pending, so i becomes 58. Since 58 + 64
    // > 100 no whole block follows, and the last 42 bytes go to pending from offset 0.
    if (used + len >= 64) {
        i = 64 - used;
        std::memcpy(ctx.pending + used, data, i);
        sha1_transform(ctx.h, ctx.pending);
        for (; i + 64 <= len; i += 64) sha1_transform(ctx.h, data + i);
        used = 0;
    }
    std::memcpy(ctx.pending + used, data + i, len - i);
}

void sha1_final(sha1_context& ctx, std::uint8_t digest[20]) {
    // The length is captured before padding, because the padding's own sha1_update calls advance
    // bit_count.
    std::uint8_t finalcount[8];
    for (int i = 0; i < 4; ++i) {
        finalcount[i] = std::uint8_t(ctx.bit_count[1] >> (24 - 8 * i));
        finalcount[4 + i] = std::uint8_t(ctx.bit_count[0] >> (24 - 8 * i));
    }
    const std::uint8_t one = 0x80, zero = 0x00;
    sha1_update(ctx, &one, 1);
    while (((ctx.bit_count[0] >> 3) & 63) != 56) sha1_update(ctx, &zero, 1);
    sha1_update(ctx, finalcount, 8);

    // Each state word is written big-endian, so byte i comes from word i / 4, starting at its top
    // byte.
    for (int i = 0; i < 20; ++i) digest[i] = std::uint8_t(ctx.h[i / 4] >> (24 - 8 * (i % 4)));

    secure_zero(&ctx, sizeof ctx);
    secure_zero(finalcount, sizeof finalcount);
}

std::string sha1_hex(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    sha1_context ctx;
    sha1_init(ctx);
    sha1_update(ctx, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::uint8_t digest[20];
    sha1_final(ctx, digest);

    // The 40 digits are followed by a NUL, and the string is built with an explicit length of 40.
    char ds[41];
    for (int i = 0; i < 20; ++i) {
        ds[2 * i] = digits[digest[i] >> 4];
        ds[2 * i + 1] = digits[digest[i] & 15];
    }
    ds[40] = '\0';
    secure_zero(digest, sizeof digest);
    return std::string(ds, 40);
}

}}}
