#!/usr/bin/env bash
# Makes small seed archives for fuzz_rar_engine with rar into the folder given (password "pw",
# the one the target tries). Without rar there are no made seeds; the checked-in ones (no .rar
# suffix) stay.
out=$1
mkdir -p "$out"
command -v rar >/dev/null 2>&1 || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 0
rm -f "$out"/*.rar
mkdir -p src/sub src/empty
printf 'hello hello hello hello\n' > src/a.txt
printf '' > src/zero
seq 1 300 > src/sub/n.txt
ln -s a.txt src/link
cd src || exit 0
rar a -r -idq "$out/plain.rar" . || true
rar a -r -m0 -idq "$out/stored.rar" . || true
rar a -r -s -m5 -idq "$out/solid.rar" . || true
rar a -r -ppw -idq "$out/crypt.rar" a.txt sub || true
rar a -r -hppw -idq "$out/headers.rar" a.txt || true
rar a -hppw -ams -idq "$out/headers-named.rar" a.txt || true
rar a -ol -idq "$out/link.rar" link a.txt || true
rar a -idq "$out/dirs.rar" empty sub/n.txt || true
rar a -r -m0 -v1k -idq "$work/vol.rar" sub/n.txt && cp "$work/vol.part1.rar" "$out/volume1.rar" || true
# A set of two volumes, one after the other: the target splits it at the second signature.
seq 1 250 > two.txt && rar a -m0 -v1k -idq "$work/two.rar" two.txt &&
  cat "$work/two.part1.rar" "$work/two.part2.rar" > "$out/volumes.rar" || true
# Members that copy an earlier one (identical files as references, a hard link), and the end
# check's slow path: bytes after the end header.
cp a.txt same.txt && rar a -oi:1 -idq "$out/copies.rar" a.txt same.txt || true
ln a.txt hard && rar a -oh -idq "$out/hardlink.rar" a.txt hard || true
cp "$out/plain.rar" "$work/tail.rar" && printf 'trailing bytes' >> "$work/tail.rar" && cp "$work/tail.rar" "$out/tail.rar" || true
# Quick-open data for every file: a service header whose data holds copies of the headers.
rar a -qo+ -idq "$out/quickopen.rar" a.txt sub || true
# A header of a type the format lacks, marked to be passed over by a reader that does not know
# it (flag 0x0004), with a data area, put after rar's main header.
if command -v python3 >/dev/null 2>&1 && rar a -m0 -idq "$work/skip.rar" a.txt; then
  python3 - "$work/skip.rar" "$out/skip-unknown.rar" <<'PY' || true
import struct, sys, zlib
def vint(v):
    out = b''
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80]); v >>= 7
    return out + bytes([v])
d = open(sys.argv[1], 'rb').read()
size, p = 0, 12
for shift in range(0, 64, 7):
    c = d[p]; p += 1; size |= (c & 0x7F) << shift
    if not c & 0x80: break
fields = vint(16) + vint(0x06) + vint(8) + b'abcd'
h = vint(len(fields)) + fields
skip = struct.pack('<I', zlib.crc32(h)) + h + b'skipped!'
open(sys.argv[2], 'wb').write(d[:p + size] + skip + d[p + size:])
PY
fi
# rar 7 writes RAR 5 only: a stored RAR 4 archive built after the format's technical note
# (each header CRC the low 16 bits of the CRC32 from the type byte on).
if command -v python3 >/dev/null 2>&1; then
  python3 - "$out/rar4.rar" <<'PY' || true
import struct, sys, zlib
def block(t, flags, rest):
    h = bytes([t]) + struct.pack('<HH', flags, 7 + len(rest)) + rest
    return struct.pack('<H', zlib.crc32(h) & 0xFFFF) + h
def member(name, data, attr, flags=0x8000):
    rest = struct.pack('<IIBIIBBHI', len(data), len(data), 3, zlib.crc32(data), 0x5A210000, 20, 0x30, len(name), attr)
    return block(0x74, flags, rest + name) + data
out = b'Rar!\x1a\x07\x00' + block(0x73, 0, b'\0' * 6)
out += member(b'dir', b'', 0o40755, 0x80E0) + member(b'dir/a.txt', b'hello rar 4\n', 0o100644)
out += member(b'link', b'dir/a.txt', 0o120777)
# A Windows name in UTF-16 after the short one, every unit as its two bytes (opcode 2): a pair
# of surrogates among them.
units = 'x\U0001D400.txt'.encode('utf-16-le')
uni = b'\0' + b''.join(b'\xaa' + units[i:i + 8] for i in range(0, len(units), 8))
name = b'x_.txt\0' + uni
out += block(0x74, 0x8200, struct.pack('<IIBIIBBHI', 1, 1, 2, zlib.crc32(b'u'), 0x5A210000, 29, 0x30, len(name), 0x20) + name) + b'u'
out += b'\xc4\x3d\x7b\x00\x40\x07\x00'
open(sys.argv[1], 'wb').write(out)
PY
fi
exit 0
