/*
 * These tests check base64_encode against the RFC 4648 vectors and a file of sample encodings.
 * They also cover lengths of zero or below, and check base64_encode_block one block at a time. The
 * encode helper checks the returned end pointer, the NUL and the length on every call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/base64.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Encodes from and into heap blocks of exactly the documented sizes, so that
// AddressSanitizer reports any read past the input or write past the output.
std::string encode(const std::vector<std::uint8_t>& bytes) {
    const int len = int(bytes.size());
    // The output takes four characters for each started group of three bytes. For 4 bytes that is
    // 4 * 2 = 8 characters, plus one byte for the NUL.
    const std::size_t text_len = 4 * ((bytes.size() + 2) / 3);
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(in.get(), bytes.data(), bytes.size());
    std::unique_ptr<char[]> out(new char[text_len + 1]);
    // Filling the buffer with '?' beforehand means strlen returns text_len only if the NUL was
    // written at the end and nowhere earlier.
    std::memset(out.get(), '?', text_len + 1);

    char* end = base64_encode(in.get(), len, out.get());
    EXPECT_EQ(end, out.get() + text_len) << len << " bytes";
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::strlen(out.get()), text_len);
    return std::string(out.get(), text_len);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // Two hex digits make one byte, and a lone trailing digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(base64, rfc_4648_test_vectors) {
    const char* const cases[][2] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(bytes_of(c[0])), c[1]) << c[0];
}

// Random inputs of lengths 0..64, 100, 255, 256 and 1000, encoded by
// coreutils base64 -w0 (tests/data/base64_samples.txt).
TEST(base64, matches_coreutils_base64) {
    std::ifstream in(QUIB_TEST_DATA_DIR "/base64_samples.txt");
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string hex, expected;
        fields >> hex >> expected;
        // A "-" marks an empty field, since >> cannot read an empty one.
        if (hex == "-") hex.clear();
        if (expected == "-") expected.clear();
        const auto input = from_hex(hex);
        EXPECT_EQ(encode(input), expected) << input.size() << " bytes";
        ++rows;
    }
    // Counting rows makes a missing or cut-short file fail. Lengths 0..64 give 65 rows and the
    // four longer ones give 4, for 69 in all.
    EXPECT_EQ(rows, 69);
}

TEST(base64, empty_or_negative_length_writes_the_nul_alone) {
    for (int len : {0, -1, -3, INT_MIN}) {
        char out[4] = {'x', 'x', 'x', 'x'};
        // No input at all: nothing may be read.
        EXPECT_EQ(base64_encode(nullptr, len, out), out) << len;
        // Only out[0] may change; out[1] still being 'x' shows that nothing past the NUL was
        // written.
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(out[1], 'x');
    }
}

TEST(base64, block_writes_four_characters_and_advances) {
    struct {
        int b0, b1, b2, missing;
        const char* text;
    } const cases[] = {
        {0x00, 0x00, 0x00, 0, "AAAA"},
        {0xFF, 0xFF, 0xFF, 0, "////"},
        {0xFB, 0xEF, 0xBE, 0, "++++"},
        {'f', 'o', 0, 1, "Zm8="},
        {'f', 0, 0, 2, "Zg=="},
    };
    for (const auto& c : cases) {
        // Five '?' characters stand in the buffer. The fifth must survive, and out must move by
        // exactly four.
        char buf[6] = "?????";
        char* out = buf;
        base64_encode_block(c.b0, c.b1, c.b2, c.missing, out);
        EXPECT_EQ(out, buf + 4);
        EXPECT_EQ(std::string(buf, 5), std::string(c.text) + "?");
    }
}

}  // namespace
}}}
