#!/usr/bin/env python3
"""Sets the owner of every entry of a zip archive to root (uid 0, gid 0), in place.

The owner is Info-ZIP's Unix extra field ("ux", id 0x7875), which an entry may carry twice: in
its local header and in the central directory. Only those bytes change: the entries' data, sizes
and checksums stay as they are. Fails on an archive it cannot read whole.
"""

import struct
import sys

UNIX_OWNER_FIELD = 0x7875
END_OF_CENTRAL_DIRECTORY = b"PK\x05\x06"
CENTRAL_ENTRY = b"PK\x01\x02"
LOCAL_HEADER = b"PK\x03\x04"


def fail(message):
    sys.exit(f"zip_owner.py: {message}")


def clear_owner(data, start, length):
    """Zeroes the uid and gid of every owner field in the extra fields at data[start:start+length]."""
    at, end = start, start + length
    while at + 4 <= end:
        field, size = struct.unpack_from("<HH", data, at)
        body = at + 4
        if body + size > end:
            fail(f"an extra field at byte {at} runs past its entry")
        if field == UNIX_OWNER_FIELD:
            # version 1, then the uid and the gid, each as its size in bytes and its value.
            if size < 1 or data[body] != 1:
                fail(f"an owner field of an unknown version at byte {at}")
            cursor = body + 1
            for _ in ("uid", "gid"):
                width = data[cursor]
                data[cursor + 1:cursor + 1 + width] = bytes(width)
                cursor += 1 + width
            if cursor > body + size:
                fail(f"the owner field at byte {at} is shorter than its ids")
        at = body + size


def main():
    if len(sys.argv) != 2:
        fail("usage: zip_owner.py ARCHIVE.zip")
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(END_OF_CENTRAL_DIRECTORY)
    if end < 0 or end + 22 > len(data):
        fail(f"{path} has no end of central directory")
    entries, directory_size, directory_offset = struct.unpack_from("<HII", data, end + 10)
    at = directory_offset
    for _ in range(entries):
        if data[at:at + 4] != CENTRAL_ENTRY:
            fail(f"{path}: no central directory entry at byte {at}")
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
        (local,) = struct.unpack_from("<I", data, at + 42)
        clear_owner(data, at + 46 + name_length, extra_length)
        if data[local:local + 4] != LOCAL_HEADER:
            fail(f"{path}: no local header at byte {local}")
        local_name_length, local_extra_length = struct.unpack_from("<HH", data, local + 26)
        clear_owner(data, local + 30 + local_name_length, local_extra_length)
        at += 46 + name_length + extra_length + comment_length
    if at != directory_offset + directory_size:
        fail(f"{path}: the central directory does not end where its record says")
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main()
