#include "session/base64.h"

namespace zorv { namespace quib { namespace client {

namespace {
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void base64_encode_block(int b0, int b1, int b2, int missing, char*& out) {
    // Keep every index inside the alphabet whatever the caller passes.
    b0 &= 0xFF;
    b1 &= 0xFF;
    b2 &= 0xFF;
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = missing >= 2 ? '=' : alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out[3] = missing >= 1 ? '=' : alphabet[b2 & 63];
    out += 4;
}

char* base64_encode(const std::uint8_t* in, int len, char* out) {
    int i = 0;
    for (; len - i >= 3; i += 3) base64_encode_block(in[i], in[i + 1], in[i + 2], 0, out);
    // Never touch the bytes past len, not even to fill the last group.
    if (len - i == 2) {
        base64_encode_block(in[i], in[i + 1], 0, 1, out);
    } else if (len - i == 1) {
        base64_encode_block(in[i], 0, 0, 2, out);
    }
    *out = '\0';
    return out;
}

}}}
