#!/usr/bin/env python3
"""Known-answer vectors for the TCP record layer, computed independently.

A plain-Python AES-256 (FIPS 197) and GCM (SP 800-38D), checked first
against published vectors, seal fixed plaintexts under the record nonce
layout (role byte, 24-bit connection id, 64-bit counter, big-endian). The
printed lines are pasted into tcp_records_test.cpp; run this script to
regenerate them.
"""


def xtime(b):
    b <<= 1
    return (b ^ 0x11B) & 0xFF if b & 0x100 else b


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = xtime(a)
        b >>= 1
    return r


def make_sbox():
    sbox = []
    for x in range(256):
        inv = 0 if x == 0 else next(y for y in range(1, 256) if gf_mul(x, y) == 1)
        s = inv
        for k in range(1, 5):
            s ^= ((inv << k) | (inv >> (8 - k))) & 0xFF
        sbox.append(s ^ 0x63)
    return sbox


SBOX = make_sbox()


def expand_key(key):
    nk, rounds = 8, 14
    words = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (rounds + 1)):
        t = list(words[i - 1])
        if i % nk == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = xtime(rcon)
        elif i % nk == 4:
            t = [SBOX[b] for b in t]
        words.append([a ^ b for a, b in zip(words[i - nk], t)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(rounds + 1)]


def encrypt_block(round_keys, block):
    s = [a ^ b for a, b in zip(block, round_keys[0])]
    for r in range(1, 15):
        s = [SBOX[b] for b in s]
        s = [s[(row + 4 * ((col + row) % 4))] for col in range(4) for row in range(4)]
        if r != 14:
            out = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                out += [
                    xtime(a[0]) ^ xtime(a[1]) ^ a[1] ^ a[2] ^ a[3],
                    a[0] ^ xtime(a[1]) ^ xtime(a[2]) ^ a[2] ^ a[3],
                    a[0] ^ a[1] ^ xtime(a[2]) ^ xtime(a[3]) ^ a[3],
                    xtime(a[0]) ^ a[0] ^ a[1] ^ a[2] ^ xtime(a[3]),
                ]
            s = out
        s = [a ^ b for a, b in zip(s, round_keys[r])]
    return bytes(s)


def ghash_mul(x, y):
    z, v = 0, y
    for i in range(128):
        if (x >> (127 - i)) & 1:
            z ^= v
        v = (v >> 1) ^ (0xE1 << 120) if v & 1 else v >> 1
    return z


def gcm_seal(key, nonce, plaintext):
    rk = expand_key(key)
    h = int.from_bytes(encrypt_block(rk, bytes(16)), "big")
    j0 = nonce + b"\x00\x00\x00\x01"
    out = bytearray()
    for i in range(0, len(plaintext), 16):
        counter = (int.from_bytes(j0[12:], "big") + 1 + i // 16) & 0xFFFFFFFF
        stream = encrypt_block(rk, j0[:12] + counter.to_bytes(4, "big"))
        out += bytes(a ^ b for a, b in zip(plaintext[i:i + 16], stream))
    y = 0
    padded = bytes(out) + bytes(-len(out) % 16)
    for i in range(0, len(padded), 16):
        y = ghash_mul(y ^ int.from_bytes(padded[i:i + 16], "big"), h)
    y = ghash_mul(y ^ (len(out) * 8), h)
    tag = (y ^ int.from_bytes(encrypt_block(rk, j0), "big")).to_bytes(16, "big")
    return bytes(out), tag


def record_nonce(role, connection_id, counter):
    return bytes([role]) + connection_id.to_bytes(3, "big") + counter.to_bytes(8, "big")


def self_check():
    key = bytes(range(32))
    assert encrypt_block(expand_key(key), bytes.fromhex("00112233445566778899aabbccddeeff")).hex() \
        == "8ea2b7ca516745bfeafc49904b496089"
    assert gcm_seal(bytes(32), bytes(12), b"")[1].hex() == "530f8afbc74536b9a963b4f1c4cb738b"
    c, t = gcm_seal(bytes(32), bytes(12), bytes(16))
    assert c.hex() == "cea7403d4d606b6e074ec5d3baf39d18"
    assert t.hex() == "d0d1c8a799996bf0265b98b5d48ab919"


def main():
    self_check()
    key = bytes(range(32))
    plaintexts = [b"vez tcp record known answer", b"second record"]
    for counter, plaintext in enumerate(plaintexts):
        for role, connection_id in ((1, 0x123456), (2, 0x123456)):
            c, t = gcm_seal(key, record_nonce(role, connection_id, counter), plaintext)
            print(f"role {role} id {connection_id:#x} counter {counter}: {(c + t).hex()}")


if __name__ == "__main__":
    main()
