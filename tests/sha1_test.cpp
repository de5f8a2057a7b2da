/*
 * Checks the SHA-1 routines in session/sha1.h against known digests: the standard test messages,
 * every length from 0 to 300 of a fixed byte pattern read from a fixture file, and a message with
 * an embedded NUL. It also feeds messages through sha1_init, sha1_update and sha1_final in pieces
 * of many sizes. Those pieces must give the one-call digest, leave the input bytes unchanged and
 * leave the context all zero after sha1_final. One test seeds the low bit counter so that a single
 * block carries into the high word.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "session/sha1.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Byte k of the fixture's messages is k % 251; see tests/data/sha1_lengths.txt.
std::string pattern(std::size_t n) {
    // k % 251 is at most 250, so each value fits a byte; byte 0 is NUL, and byte 251 wraps to 0
    // again.
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = char(k % 251);
    return s;
}

// (length, digest) rows that coreutils sha1sum produced, digests uppercased.
std::vector<std::pair<std::size_t, std::string>> load_lengths_fixture() {
    // The macro is joined to the file name as adjacent string literals; if the file cannot be
    // opened the loop reads nothing, an empty vector comes back, and the 301-row assertion below
    // catches it.
    std::ifstream in(QUIB_TEST_DATA_DIR "/sha1_lengths.txt");
    std::vector<std::pair<std::size_t, std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::size_t n = 0;
        std::string hex;
        // Each row is a decimal length followed by the hex digest; a line whose length does not
        // parse leaves n at 0 and hex empty instead of throwing.
        fields >> n >> hex;
        // Uppercased so that it compares equal to sha1_hex output, which the FIPS cases show is
        // uppercase; the unsigned char cast keeps toupper defined for bytes above 127.
        for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
        rows.emplace_back(n, hex);
    }
    return rows;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, so byte 0xA9 gives 'A' then '9'.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(sha1, fips_180_test_messages) {
    struct {
        std::string text;
        const char* digest;
    } const cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    // On failure only the size is streamed, because the last message is a million bytes.
    for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.text), c.digest) << c.text.size() << " bytes";
}

// Every length 0..300 crosses each padding boundary (55, 56, 63, 64, 65 and
// their multiples); each message starts with a NUL byte, so this also shows
// that the whole string is digested, not a C string.
TEST(sha1, every_length_matches_sha1sum_and_is_repeatable) {
    const auto rows = load_lengths_fixture();
    // 301 rows, one for each length from 0 through 300 inclusive.
    ASSERT_EQ(rows.size(), 301u);
    for (const auto& [n, expected] : rows) {
        const std::string text = pattern(n);
        const std::string first = sha1_hex(text);
        EXPECT_EQ(first, expected) << n << " bytes";
        // Hashing the same text a second time must give the same digest, so sha1_hex keeps no
        // state between calls.
        EXPECT_EQ(sha1_hex(text), first) << n << " bytes";
        EXPECT_EQ(text, pattern(n));
    }
}

// The length argument keeps the NUL; a plain const char* would stop the string at it.
TEST(sha1, embedded_nul_is_part_of_the_message) {
    // printf 'a\0b' | sha1sum
    EXPECT_EQ(sha1_hex(std::string("a\0b", 3)), "4A3DEC2D1F8245280855C42DB0EE4239F917FDB8");
}

// cuts are ascending end offsets of every piece but the last, and the rest after the last cut is
// fed as the final piece. For 300 bytes, cuts {10, 10} feed 10, then 0, then 290 bytes.
std::string digest_in_pieces(const std::vector<std::uint8_t>& msg, const std::vector<std::size_t>& cuts) {
    sha1_context ctx;
    sha1_init(ctx);
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        sha1_update(ctx, msg.data() + from, to - from);
        from = to;
    }
    sha1_update(ctx, msg.data() + from, msg.size() - from);
    std::uint8_t digest[20];
    sha1_final(ctx, digest);

    // Compared byte for byte against a value-initialized context, so any state left in any field
    // after sha1_final fails the check.
    const sha1_context zero{};
    EXPECT_EQ(to_hex(reinterpret_cast<const std::uint8_t*>(&ctx), sizeof ctx),
              to_hex(reinterpret_cast<const std::uint8_t*>(&zero), sizeof zero))
        << "context not cleared";
    return to_hex(digest, 20);
}

TEST(sha1, pieces_of_any_size_give_the_one_call_digest_and_leave_the_bytes_alone) {
    const std::string text = pattern(300);
    const std::vector<std::uint8_t> original(text.begin(), text.end());
    const std::vector<std::uint8_t> msg = original;
    // Indexing by 300 relies on the fixture listing the lengths in order from 0.
    const std::string expected = load_lengths_fixture().at(300).second;

    // Every split into three pieces (empty ones included).
    for (std::size_t i = 0; i <= msg.size(); ++i) {
        // j starts at i so the cuts never go backwards; i == j gives an empty middle piece and j
        // == 300 an empty last piece, which makes 301 * 302 / 2 = 45451 splits.
        for (std::size_t j = i; j <= msg.size(); ++j) {
            // ASSERT stops at the first wrong split instead of reporting thousands of them.
            ASSERT_EQ(digest_in_pieces(msg, {i, j}), expected) << "cuts at " << i << ", " << j;
        }
    }
    EXPECT_EQ(msg, original);

    // A long message in uneven pieces, some larger than a block.
    const std::vector<std::uint8_t> million(1000000, 'a');
    // The eight sizes repeat in a cycle. The first cut is at 0, which makes the first piece empty,
    // and the 0 step pushes 72 twice, which makes another empty piece. The 64, 129 and 1000 steps
    // span whole blocks.
    const std::size_t sizes[] = {1, 7, 64, 0, 63, 129, 1000, 65};
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0, k = 0; at < million.size(); at += sizes[k++ % 8]) cuts.push_back(at);
    // The same FIPS digest as the one-call million-'a' case above.
    EXPECT_EQ(digest_in_pieces(million, cuts), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    EXPECT_EQ(million, std::vector<std::uint8_t>(1000000, 'a'));
}

TEST(sha1, bit_count_carries_into_the_high_word) {
    sha1_context ctx;
    sha1_init(ctx);
    // 0xFFFFFE00 plus the block's 512 bits is exactly 2^32, so the low word wraps to 0 and 1 must
    // carry into bit_count[1].
    ctx.bit_count[0] = 0xFFFFFE00u;  // a whole number of blocks, nothing pending
    const std::vector<std::uint8_t> block(64, 'x');
    sha1_update(ctx, block.data(), block.size());
    EXPECT_EQ(ctx.bit_count[0], 0u);
    EXPECT_EQ(ctx.bit_count[1], 1u);
    sha1_update(ctx, block.data(), 3);
    // Three more bytes add 24 bits to the low word with no further carry.
    EXPECT_EQ(ctx.bit_count[0], 24u);
    EXPECT_EQ(ctx.bit_count[1], 1u);
}

}  // namespace
}}}
