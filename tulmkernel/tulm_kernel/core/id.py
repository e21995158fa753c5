"""UUID version 7 identifiers for every kernel object."""

import os
import time


def generate_uuid7(millis: int | None = None) -> str:
    """A UUID version 7: 48 bits of Unix milliseconds (now, unless given),
    version 7, 12 random bits, variant 10, 62 random bits."""
    if millis is None:
        millis = time.time_ns() // 1_000_000
    rand = int.from_bytes(os.urandom(10), "big")
    rand_a = rand >> 68 & 0xFFF
    rand_b = rand & ((1 << 62) - 1)
    value = (millis & ((1 << 48) - 1)) << 80 | 0x7 << 76 | rand_a << 64 | 0b10 << 62 | rand_b
    text = f"{value:032x}"
    return f"{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}"
