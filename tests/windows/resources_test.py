#!/usr/bin/env python3
"""Reads a built Windows program's resources back: the icon group 32512 with its seven PNG
images, the version record's fixed versions and strings, and the manifest.

usage: resources_test.py PROGRAM.exe ICON.ico"""
import struct
import sys
import unittest

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG = b"\x89PNG\r\n\x1a\n"


def read_resources(data):
    """{type: {name: {language: bytes}}} from the .rsrc section of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
    table = opt + opt_size
    base = None
    for i in range(sections):
        _, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if va <= rsrc_rva < va + max(vsize, rsize):
            base, delta = raw + (rsrc_rva - va), raw - va
    assert base is not None, "no resource section"

    def directory(offset):
        named, ids = struct.unpack_from("<12xHH", data, base + offset)
        for k in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * k)
            if name & 0x80000000:
                length = struct.unpack_from("<H", data, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                name = data[start:start + 2 * length].decode("utf-16-le")
            yield name, target

    def leaf(target):
        rva, size = struct.unpack_from("<II", data, base + target)
        return data[rva + delta:rva + delta + size]

    out = {}
    for rtype, t1 in directory(0):
        for name, t2 in directory(t1 & 0x7FFFFFFF):
            for lang, t3 in directory(t2 & 0x7FFFFFFF):
                out.setdefault(rtype, {}).setdefault(name, {})[lang] = leaf(t3)
    return out


def only(entries):
    assert len(entries) == 1, entries.keys()
    return next(iter(entries.values()))


def version_strings(blob):
    """The string table of a VS_VERSIONINFO: {table key: {name: value}}, and the fixed part."""
    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
        key_end = offset + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[offset + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        size = value_length * (2 if kind == 1 else 1)
        children = (value + size + 3) & ~3
        return key, blob[value:value + size], kind, children, offset + length

    def walk(offset, end):
        while offset < end:
            key, value, kind, children, next_offset = node(offset)
            yield key, value, kind, children, next_offset
            offset = (next_offset + 3) & ~3

    key, fixed, _, children, end = node(0)
    assert key == "VS_VERSION_INFO"
    tables = {}
    for k, _, _, c, e in walk(children, end):
        if k == "StringFileInfo":
            for table, _, _, c2, e2 in walk(c, e):
                tables[table] = {name: v.decode("utf-16-le").rstrip("\0") for name, v, _, _, _ in walk(c2, e2)}
    return fixed, tables


class ProgramResources(unittest.TestCase):
    program = icon_file = None

    @classmethod
    def setUpClass(cls):
        with open(cls.program, "rb") as f:
            cls.res = read_resources(f.read())

    def test_the_icon_group_holds_the_seven_png_images_of_the_icon_file(self):
        group = only(self.res[RT_GROUP_ICON][32512])
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        with open(self.icon_file, "rb") as f:
            ico = f.read()
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = only(self.res[RT_ICON][icon_id])
            self.assertEqual(len(image), size)
            self.assertTrue(image.startswith(PNG))
            width, height, depth, colour = struct.unpack_from(">IIBB", image, 16)
            self.assertEqual((width, height), (w or 256, h or 256))
            self.assertEqual((depth, colour, bits), (8, 6, 32))  # 8-bit RGBA: 32 bits a pixel
            # The same bytes as the icon file's image of that size.
            _, _, _, _, _, _, file_size, file_offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
            self.assertEqual(image, ico[file_offset:file_offset + file_size])
            sizes.append(width)
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256])

    def test_the_version_record_carries_the_versions_and_strings(self):
        fixed, tables = version_strings(only(self.res[RT_VERSION][1]))
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed, 0)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x00000008, 0x00000000, 0x00000008, 0x00000000))
        self.assertEqual(list(tables), ["000004b0"])  # language neutral, Unicode
        self.assertEqual(tables["000004b0"], {
            "CompanyName": "ostrand",
            "FileDescription": "Ostrand",
            "FileVersion": "0.8.0",
            "ProductName": "Ostrand",
            "ProductVersion": "0.8.0",
        })

    def test_the_manifest_asks_for_common_controls_6_and_nothing_else(self):
        manifest = only(self.res[RT_MANIFEST][1]).decode("utf-8")
        self.assertEqual(list(self.res[RT_MANIFEST]), [1])
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
        self.assertEqual(manifest.count("<dependency>"), 1)
        for other in ("trustInfo", "compatibility", "application", "file"):
            self.assertNotIn("<" + other, manifest)


if __name__ == "__main__":
    ProgramResources.program, ProgramResources.icon_file = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
