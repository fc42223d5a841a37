#!/usr/bin/env python3
"""Prints the version record (VS_VERSIONINFO resource) of a Windows program.

    read-version-record.py PROGRAM.exe

Output: "FILEVERSION a.b.c.d" and "PRODUCTVERSION a.b.c.d" from the fixed part, then one
"Key=Value" line for each string of each string table. Exit 1 when the program has no record.
"""
import struct
import sys

KEY = "VS_VERSION_INFO".encode("utf-16-le") + b"\0\0"


def align4(offset, base):
    return base + ((offset - base + 3) & ~3)


def read_block(data, start, base):
    """One node of the record: (key, value, children); `base` is where the record begins,
    against which its 32-bit alignment counts."""
    length, value_length, kind = struct.unpack_from("<HHH", data, start)
    end_of_key = start + 6
    while data[end_of_key:end_of_key + 2] != b"\0\0":
        end_of_key += 2
    key = data[start + 6:end_of_key].decode("utf-16-le")
    value_start = align4(end_of_key + 2, base)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:value_start + value_size]
    children, child = [], align4(value_start + value_size, base)
    while child < start + length:
        node = read_block(data, child, base)
        children.append(node)
        child = align4(child + struct.unpack_from("<H", data, child)[0], base)
    return key, value, children


def dotted(most, least):
    return "%d.%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def main():
    with open(sys.argv[1], "rb") as program:
        data = program.read()
    found = data.find(KEY)
    if found < 6:
        print("no version record", file=sys.stderr)
        return 1
    start = found - 6
    _, fixed, children = read_block(data, start, start)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        print("the fixed part of the version record is damaged", file=sys.stderr)
        return 1
    print("FILEVERSION", dotted(file_ms, file_ls))
    print("PRODUCTVERSION", dotted(product_ms, product_ls))
    for key, _, tables in children:
        if key != "StringFileInfo":
            continue
        for _, _, strings in tables:
            for name, value, _ in strings:
                print("%s=%s" % (name, value.decode("utf-16-le").rstrip("\0")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
