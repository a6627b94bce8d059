#!/usr/bin/env python3
"""Independent derivation of the golden values in golden_test.cpp.

A slow, plain Kuznyechik with the plug-in's stored-data format written out
from its description: purpose masks, IVs, counter positions, the page LSN kept
in clear. Run it to print the values; they must never change.
"""
import hashlib

PI = [252, 238, 221, 17, 207, 110, 49, 22, 251, 196, 250, 218, 35, 197, 4, 77, 233, 119, 240, 219, 147, 46,
      153, 186, 23, 54, 241, 187, 20, 205, 95, 193, 249, 24, 101, 90, 226, 92, 239, 33, 129, 28, 60, 66,
      139, 1, 142, 79, 5, 132, 2, 174, 227, 106, 143, 160, 6, 11, 237, 152, 127, 212, 211, 31, 235, 52,
      44, 81, 234, 200, 72, 171, 242, 42, 104, 162, 253, 58, 206, 204, 181, 112, 14, 86, 8, 12, 118, 18,
      191, 114, 19, 71, 156, 183, 93, 135, 21, 161, 150, 41, 16, 123, 154, 199, 243, 145, 120, 111, 157, 158,
      178, 177, 50, 117, 25, 61, 255, 53, 138, 126, 109, 84, 198, 128, 195, 189, 13, 87, 223, 245, 36, 169,
      62, 168, 67, 201, 215, 121, 214, 246, 124, 34, 185, 3, 224, 15, 236, 222, 122, 148, 176, 188, 220, 232,
      40, 80, 78, 51, 10, 74, 167, 151, 96, 115, 30, 0, 98, 68, 26, 184, 56, 130, 100, 159, 38, 65,
      173, 69, 70, 146, 39, 94, 85, 47, 140, 163, 165, 125, 105, 213, 149, 59, 7, 88, 179, 64, 134, 172,
      29, 247, 48, 55, 107, 228, 136, 217, 231, 137, 225, 27, 131, 73, 76, 63, 248, 254, 141, 83, 170, 144,
      202, 216, 133, 97, 32, 113, 103, 164, 45, 43, 9, 91, 203, 155, 37, 208, 190, 229, 108, 82, 89, 166,
      116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57, 75, 99, 182]
LC = [148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1]


def mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x1C3
        b >>= 1
    return r


MUL = [[mul(c, x) for x in range(256)] for c in LC]


def L(x):
    x = list(x)
    for _ in range(16):
        l = 0
        for i in range(16):
            l ^= MUL[i][x[i]]
        x = [l] + x[:15]
    return x


def LSX(x, k):
    return L([PI[a ^ b] for a, b in zip(x, k)])


def round_keys(key):
    k1, k2 = list(key[:16]), list(key[16:])
    keys = [k1, k2]
    for i in range(1, 33):
        c = L([0] * 15 + [i])
        k1, k2 = [a ^ b for a, b in zip(LSX(k1, c), k2)], k1
        if i % 8 == 0:
            keys += [k1, k2]
    return keys


def encrypt(keys, block):
    x = list(block)
    for r in range(9):
        x = LSX(x, keys[r])
    return bytes(a ^ b for a, b in zip(x, keys[9]))


def ctr(key, iv, position, data):
    keys = round_keys(key)
    out = bytearray()
    for i in range(0, len(data), 16):
        n = position + i // 16
        ks = encrypt(keys, bytes(iv) + n.to_bytes(8, 'big'))
        out += bytes(a ^ b for a, b in zip(data[i:i + 16], ks))
    return bytes(out)


DB_KEY_MASK = bytes.fromhex('3555b0921f6860801a6f1d3b82cd561b') * 2
LOBREF_KEY_MASK = bytes.fromhex('d43368e7d91531819ba51991181a6ad70fb758ea97ee8d87caa543941630ea98')
WAL_KEY_MASK = bytes.fromhex('216e2141c487ba277e01964d1a7f0b1c206332d002bc68123ae1bae1be44c47a')
WAL_NONCE = bytes.fromhex('7496eb44102c7ef4')


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def db_page(master, page, file, block):
    if page[:8] == bytes(8):
        return page
    pos = ((file & 0xFFFF) << 48) | ((block << 9) & 0xFFFFFFFFFE00)
    out = ctr(xor(master, DB_KEY_MASK), page[:8], pos, page)
    return page[:8] + out[8:]


def lobref(master, data, uuid, position):
    return ctr(xor(master, LOBREF_KEY_MASK), uuid[:8], position, data)


def wal(master, data, position):
    return ctr(xor(master, WAL_KEY_MASK), WAL_NONCE, position, data)


# The fixtures of golden_test.cpp.
KEY_A = bytes(range(32))
KEY_B = bytes(0xA0 + i for i in range(32))
PAGE = bytes.fromhex('0000000123456789') + bytes((i * 7 + 3) & 0xFF for i in range(8, 8192))
FILE, BLOCK = 0x00014000, 70000
UUID = bytes.fromhex('6ba7b8109dad11d180b400c04fd430c8')
CHUNK = bytes((i * 13 + 5) & 0xFF for i in range(100))
CHUNK_POS = 8192
WAL_DATA = bytes((i * 31 + 1) & 0xFF for i in range(64))
WAL_POS = 12345

for name, key in (('A', KEY_A), ('B', KEY_B)):
    p = db_page(key, PAGE, FILE, BLOCK)
    print(f'page {name}: sha256 {hashlib.sha256(p).hexdigest()} head {p[:32].hex()} tail {p[-16:].hex()}')
    print(f'lobref {name}: {lobref(key, CHUNK, UUID, CHUNK_POS).hex()}')
    print(f'wal {name}: {wal(key, WAL_DATA, WAL_POS).hex()}')
