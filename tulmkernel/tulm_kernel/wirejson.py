"""Compact JSON as the kernel writes it (protocol lines, journal lines):
no spaces, non-ASCII characters as they are, anything else by its text.
The encoder is made once: building one per message cost as much as the
encoding of a streamed chunk itself."""

import json
import json.encoder
from typing import Any

_encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=str)
_c_make = getattr(json.encoder, "c_make_encoder", None)
_c_string = getattr(json.encoder, "c_encode_basestring", None)
_c_encode = (_c_make(None, str, _c_string, None, ":", ",", False, False, True)
             if _c_make is not None and _c_string is not None else None)


def dumps(value: Any) -> str:
    if _c_encode is not None:
        if isinstance(value, str):
            return _c_string(value)
        return "".join(_c_encode(value, 0))
    return _encoder.encode(value)
