#!/usr/bin/env python3
"""Prints what a Windows shortcut (.lnk) points at and which icon it shows, one per line:

    target <local path>
    icon <icon location>,<icon index>

Read from the file's own structure (header, item list, link info, string data), so a test can
check the shortcuts an installer made without asking the system that made them.
"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80


def c_string(data, at, wide):
    if wide:
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le")
    return data[at:data.index(b"\0", at)].decode("mbcs" if sys.platform == "win32" else "cp1252")


def main():
    data = open(sys.argv[1], "rb").read()
    size, = struct.unpack_from("<I", data, 0)
    if size != 0x4C or data[4:20] != bytes.fromhex("0114020000000000c000000000000046"):
        sys.exit(f"{sys.argv[1]}: not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    icon_index, = struct.unpack_from("<i", data, 0x38)
    at = 0x4C
    if flags & HAS_ID_LIST:
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = ""
    if flags & HAS_LINK_INFO:
        info_size, header_size, info_flags, _, base_offset = struct.unpack_from("<IIIII", data, at)
        if header_size >= 0x24:
            unicode_base, = struct.unpack_from("<I", data, at + 0x1C)
            target = c_string(data, at + unicode_base, True)
        elif info_flags & 1:
            target = c_string(data, at + base_offset, False)
        at += info_size
    strings = {}
    for flag, name in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative"), (HAS_WORKING_DIR, "workdir"),
                       (HAS_ARGUMENTS, "arguments"), (HAS_ICON_LOCATION, "icon")):
        if flags & flag:
            count, = struct.unpack_from("<H", data, at)
            at += 2
            width = 2 if flags & IS_UNICODE else 1
            raw = data[at:at + count * width]
            strings[name] = raw.decode("utf-16-le" if width == 2 else "cp1252")
            at += count * width
    print(f"target {target}")
    print(f"icon {strings.get('icon', '')},{icon_index}")


if __name__ == "__main__":
    main()
