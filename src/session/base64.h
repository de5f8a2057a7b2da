#ifndef QUIB_SESSION_BASE64_H
#define QUIB_SESSION_BASE64_H

#include <cstdint>

namespace zorv { namespace quib { namespace client {

// Standard base64 (RFC 4648 section 4), "=" padded, no line breaks. Writes
// the text of the len bytes at in, then a NUL, and returns a pointer to the
// NUL. out must hold 4 * ceil(len / 3) + 1 characters. len <= 0 writes the
// NUL alone.
char* base64_encode(const std::uint8_t* in, int len, char* out);

// Writes the 4 characters of one group and advances out past them. missing
// (0, 1 or 2) is the number of bytes the group lacks, passed as 0.
void base64_encode_block(int b0, int b1, int b2, int missing, char*& out);

}}}

#endif
