"""UUID version 7 identifiers for every kernel object."""

import os
import time
import uuid


def generate_uuid7() -> str:
    """A UUID version 7: 48 bits of Unix milliseconds, version 7, 12 random
    bits, variant 10, 62 random bits."""
    millis = time.time_ns() // 1_000_000
    rand = int.from_bytes(os.urandom(10), "big")
    rand_a = rand >> 68 & 0xFFF
    rand_b = rand & ((1 << 62) - 1)
    value = (millis & ((1 << 48) - 1)) << 80 | 0x7 << 76 | rand_a << 64 | 0b10 << 62 | rand_b
    return str(uuid.UUID(int=value))
