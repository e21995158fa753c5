// Donor translation unit of a precompiled header.
