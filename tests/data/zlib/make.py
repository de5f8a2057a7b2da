#!/usr/bin/env python3
"""Writes the zlib fixtures of the table reply tests (run from any directory).

Each table is the inflated part of a table reply: reference time, record
count, then rows of three values (field 0 a string, field 1 an int32, field 2
a decimal). Python's zlib makes the streams, so the library's inflation is
checked against a compressor we did not write.

  table.bin          the small table, as it must inflate
  table_1.z ...      that table at levels 1, 6 and 9
  table_flush.z      that table in 64-byte pieces, each ended by Z_SYNC_FLUSH
                     or Z_FULL_FLUSH in turn
  big_table.z        200000 equal rows of record id 1 (about 6 MiB inflated,
                     a few KB here)
  big_table.txt      "<inflated length> <crc32>" of big_table.z
"""
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def uvarint(v):
    limits = [0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0x7FFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF]
    n = next((i + 1 for i, limit in enumerate(limits) if v < limit), 9)
    if n <= 5:
        low = 8 - n
        return bytes([(1 << low) | (v & ((1 << low) - 1))]) + (v >> low).to_bytes(n - 1, 'little')
    return bytes([n - 5]) + v.to_bytes(n - 1, 'little')


def svarint(v):
    for n in range(1, 6):
        low, width = 8 - n, 7 * n
        if -(1 << (width - 1)) <= v < (1 << (width - 1)):
            field = v & ((1 << width) - 1)
            return bytes([(1 << low) | (field & ((1 << low) - 1))]) + (field >> low).to_bytes(n - 1, 'little')
    raise ValueError(v)


def text(s):
    b = s.encode()
    return uvarint(len(b)) + b


def row(key, number, mantissa, delta=1):
    return (svarint(delta) + uvarint(3) + uvarint(0) + text(key) + uvarint(1) + uvarint(number) +
            uvarint(2) + svarint(mantissa) + svarint(-2))


def table(rows):
    return svarint(0) + uvarint(len(rows)) + b''.join(rows)


def write(name, data):
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)


def flushed(data, piece=64):
    c = zlib.compressobj(6)
    out = []
    for i in range(0, len(data), piece):
        out.append(c.compress(data[i:i + piece]))
        out.append(c.flush(zlib.Z_SYNC_FLUSH if (i // piece) % 2 == 0 else zlib.Z_FULL_FLUSH))
    out.append(c.flush(zlib.Z_FINISH))
    return b''.join(out)


small = table([row('k%d' % i, i * 1000, i - 100) for i in range(200)])
write('table.bin', small)
for level in (1, 6, 9):
    write('table_%d.z' % level, zlib.compress(small, level))
write('table_flush.z', flushed(small))

# One record id for all rows but the first: the rows need no key each.
big = table([row('x' * 20, 7, 12345)] + [row('x' * 20, 7, 12345, 0)] * 199999)
write('big_table.z', zlib.compress(big, 9))
write('big_table.txt', ('%d %d\n' % (len(big), zlib.crc32(big))).encode())
