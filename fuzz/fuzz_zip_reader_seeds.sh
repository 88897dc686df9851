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
PY
fi
exit 0
