"""Compact JSON as the kernel writes it (protocol lines, journal lines):
no spaces, non-ASCII characters as they are, anything else by its text.
The encoder is made once: building one per message cost as much as the
encoding of a streamed chunk itself."""

import json
import json.encoder
from typing import Any

_encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=str)
# The string encoder that keeps non-ASCII characters, in C when the
# interpreter has it.
_encode_string = getattr(json.encoder, "c_encode_basestring", None) or json.encoder.py_encode_basestring
_c_make = getattr(json.encoder, "c_make_encoder", None)
_c_encode = _c_make(None, str, _encode_string, None, ":", ",", False, False, True) if _c_make is not None else None


def dumps(value: Any) -> str:
    if _c_encode is not None:
        if isinstance(value, str):
            return _encode_string(value)
        return "".join(_c_encode(value, 0))
    return _encoder.encode(value)
