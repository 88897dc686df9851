#!/usr/bin/env bash
# Makes small seed archives for fuzz_zip_reader with the real tools into the folder given.
# Every tool is optional: a missing one only means fewer seeds.
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 0
rm -f "$out"/*.zip
mkdir -p src/sub
printf 'hello hello hello hello\n' > src/a.txt
printf '' > src/empty
seq 1 300 > src/sub/n.txt
have() { command -v "$1" >/dev/null 2>&1; }
if have zip; then
  (cd src && zip -qr "$out/plain.zip" . ) || true
  (cd src && zip -qr -0 "$out/stored.zip" . ) || true
  (cd src && zip -qr -e -P password "$out/zipcrypto.zip" a.txt sub) || true
  (cd src && printf 'streamed data\n' | zip -q "$out/stream.zip" -) || true
fi
if have 7zz; then
  for m in Deflate64 BZip2 LZMA; do
    (cd src && 7zz a -tzip -mm=$m "$out/7z-$m.zip" . >/dev/null) || true
  done
  for e in AES128 AES256; do
    (cd src && 7zz a -tzip -mem=$e -ppassword "$out/7z-$e.zip" . >/dev/null) || true
  done
fi
if have python3; then
  python3 - "$out" <<'PY' || true
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + "/zip64.zip", "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("big.txt", "w", force_zip64=True) as f:
        f.write(b"zip64 " * 50)
    z.writestr("dir/", b"")
with zipfile.ZipFile(out + "/names.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("a\\b.txt"), b"backslash")
    z.writestr(zipfile.ZipInfo("../evil.txt"), b"escape")
    z.writestr(zipfile.ZipInfo("__MACOSX/._x"), b"junk")
    i = zipfile.ZipInfo("gbk"); i.filename = "中文.txt"; z.writestr(i, b"gbk")
with zipfile.ZipFile(out + "/empty.zip", "w") as z:
    pass
# A code page 437 name beside its Unicode Path field (0x7075), and an entry marked as strongly
# encrypted (flag bits 0 and 6, a 0x0017 header).
import struct, zlib
class Cp437(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits
i = Cp437("\u00d6lf\u00e4sser.txt")
data = struct.pack("<BI", 1, zlib.crc32(i.filename.encode("cp437"))) + i.filename.encode()
i.extra = struct.pack("<HH", 0x7075, len(data)) + data
with zipfile.ZipFile(out + "/unicode-path.zip", "w") as z:
    z.writestr(i, b"named twice")
i = zipfile.ZipInfo("secret.txt")
i.extra = struct.pack("<HHHHHH", 0x0017, 8, 2, 0x660E, 128, 1)
with zipfile.ZipFile(out + "/strong.zip", "w") as z:
    z.writestr(i, b"strong " * 8)
d = bytearray(open(out + "/strong.zip", "rb").read())
for sig, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
    k = d.find(sig) + at
    d[k:k + 2] = struct.pack("<H", 0x41)
open(out + "/strong.zip", "wb").write(bytes(d))
PY
fi
exit 0
