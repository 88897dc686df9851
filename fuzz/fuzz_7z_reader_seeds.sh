#!/usr/bin/env bash
# Makes small seed archives for fuzz_7z_reader with 7zz into the folder given; without 7zz
# there are only the checked-in seeds.
out=$1
mkdir -p "$out"
command -v 7zz >/dev/null 2>&1 || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 0
rm -f "$out"/*.7z
mkdir -p src/sub src/emptydir
printf 'hello hello hello hello\n' > src/a.txt
printf '' > src/empty
seq 1 300 > src/sub/n.txt
head -c 3000 /bin/sh > src/sub/code.bin
make() { (cd src && 7zz a -bso0 -bsp0 "$@" >/dev/null 2>&1) || true; }
make -mhc=off "$out/plain-header.7z" .
make "$out/lzma2.7z" .
make -m0=LZMA "$out/lzma.7z" .
make -m0=Copy -mhc=off "$out/copy.7z" .
make -ms=off "$out/non-solid.7z" .
make -ms=2f "$out/two-per-block.7z" .
for f in BCJ PPC ARM ARMT SPARC BCJ2 Delta:4; do make -mf=$f "$out/filter-${f%%:*}.7z" .; done
make -m0=BCJ -m1=LZMA "$out/bcj-lzma.7z" .
make -m0=BCJ -m1=Copy -mhc=off "$out/bcj-copy.7z" .
# Plain headers let mutations reach every header record.
make -mhc=off -ms=off -m0=Copy "$out/plain-non-solid.7z" .
make -mhc=off -mf=BCJ2 -m0=Copy "$out/plain-bcj2.7z" .
make -mhc=off -m0=Delta:2 -m1=LZMA "$out/plain-delta-lzma.7z" .
make -mhc=off -ms=2f -m0=LZMA2:d=64k "$out/plain-two-per-block.7z" .
# An update archive that marks a deleted file and folder with anti items.
make -mhc=off "$work/base.7z" .
mkdir -p gone && mv src/a.txt src/sub gone/
(cd src && 7zz u -bso0 -bsp0 "$work/base.7z" -u- "-up0q3r2x2y2z0w2!$out/plain-anti.7z" -mhc=off . >/dev/null 2>&1) || true
mv gone/a.txt gone/sub src/
# Data from standard input is stored without a name.
(printf 'from standard input\n' | 7zz a -bso0 -bsp0 -si -mhc=off "$out/plain-nameless.7z" >/dev/null 2>&1) || true
# A plain header patched and sealed again: records after an End that came early, bytes after
# the final End, zeros there (allowed), and three entries whose names property is gone.
mkdir -p three && printf 'aaa\n' > three/a.txt && printf 'bin\001' > three/b.bin && printf 'zzz\n' > three/z.txt
if (cd three && 7zz a -bso0 -bsp0 -mhc=off ../three.7z a.txt b.bin z.txt >/dev/null 2>&1) && command -v python3 >/dev/null; then
  python3 - "$out" three.7z <<'PY' || true
import struct, sys, zlib
out, src = sys.argv[1], open(sys.argv[2], "rb").read()
off, size = struct.unpack("<QQ", src[12:28])
packed, h = src[32:32 + off], src[32 + off:32 + off + size]
def seal(name, packed, h):
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    head = b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    open("%s/%s.7z" % (out, name), "wb").write(head + packed + h)
pack_info = h.index(b"\x01\x04\x06")
names = h.index(b"a\x00.\x00t\x00") - 3
seal("plain-pack-info-end", packed, h[:pack_info + 2] + b"\x00" + h[pack_info + 3:])
seal("plain-zeros-before-names", packed, h[:names] + b"\x00\x00" + h[names:])
seal("plain-byte-after-end", packed, h + b"\x01")
seal("plain-zero-after-end", packed, h + b"\x00")
seal("plain-three-nameless", packed, h[:names] + h[names + 2 + h[names + 1]:])
seal("empty-zero-after-end", b"", bytes.fromhex("01040800000000"))
PY
fi
make -psecret "$out/aes-data.7z" .
make -m0=PPMd "$out/ppmd.7z" .
exit 0
