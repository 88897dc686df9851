#!/usr/bin/env bash
# Makes small seed tarballs for fuzz_tar_reader (and the decoders' seeds beside it) with the
# real tools into the folder given. Every tool is optional: a missing one only means fewer seeds.
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 0
rm -f "$out"/*.tar
mkdir -p src/sub
printf 'hello hello hello hello\n' > src/a.txt
: > src/empty
seq 1 300 > src/sub/n.txt
ln -s a.txt src/link
ln src/a.txt src/hard
mkdir -p "src/$(printf 'l%.0s' $(seq 1 120))"
echo long > "src/$(printf 'l%.0s' $(seq 1 120))/$(printf 'n%.0s' $(seq 1 110))"
truncate -s 20000 src/sparse && printf data | dd of=src/sparse bs=1 seek=9000 conv=notrunc status=none
have() { command -v "$1" >/dev/null 2>&1; }
if have tar; then
  for f in gnu posix ustar v7; do
    (cd src && tar --format=$f -cf "$out/$f.tar" a.txt empty sub link hard) 2>/dev/null || true
  done
  (cd src && tar --format=gnu -cf "$out/gnu-long.tar" .) || true
  (cd src && tar --format=posix -cf "$out/posix-long.tar" .) || true
  (cd src && tar --format=gnu -S -cf "$out/sparse-old.tar" sparse) || true
  for v in 0.0 0.1 1.0; do
    (cd src && tar --format=posix --sparse-version=$v -S -cf "$out/sparse-$v.tar" sparse) || true
  done
  (cd src && tar -V label -cf "$out/volume-label.tar" a.txt) || true
  (cd src && tar -g "$work/snap" -cf "$out/incremental.tar" sub) || true
fi
if have git; then
  (export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q repo && cd repo && cp -r ../src/sub . &&
    git config user.name t && git config user.email t@example.invalid && git add sub && git commit -qm one &&
    git archive --format=tar --prefix=proj/ HEAD > "$out/git-archive.tar") >/dev/null 2>&1 || true
fi
if have bsdtar; then
  (cd src && bsdtar -cf "$out/bsdtar.tar" a.txt sub link) || true
fi
if have python3; then
  python3 - "$out" <<'PY' || true
import io, sys, tarfile
out = sys.argv[1]
with tarfile.open(out + "/py-pax.tar", "w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "g"}) as t:
    for name in ("../x", "/etc/x", "./a", "d/\u00e9"):
        i = tarfile.TarInfo(name); i.size = 3; t.addfile(i, io.BytesIO(b"abc"))
    i = tarfile.TarInfo("big"); i.size = 1; i.pax_headers = {"size": "1"}; t.addfile(i, io.BytesIO(b"z"))
# Hand-made members that carry no data whatever their size says, metadata headers, a damaged
# global header and ACL, old GNU sparse headers with empty fields, and size fields that begin
# with NULs.
def header(name, typ, size, magic=b"ustar\x0000", link=b"", at=0, put=b""):
    h = bytearray(512)
    h[0:len(name)] = name; h[100:108] = b"0000644\0"
    h[124:136] = size if isinstance(size, bytes) else b"%011o\0" % size
    h[136:148] = b"14000000000\0"; h[156:157] = typ; h[157:157 + len(link)] = link; h[257:257 + len(magic)] = magic
    h[at:at + len(put)] = put
    h[148:156] = b" " * 8; h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
def data(b):
    return b + bytes(-len(b) % 512)
ok = header(b"g", b"0", 2) + data(b"ok")
end = bytes(1024)
seeds = {
    "old-dirs": header(b"d/", b"5", 1, b"") + header(b"e/", b"0", 0, b"") + ok + end,
    "hard-links": header(b"h", b"1", 321, b"") + header(b"i", b"1", 321, b"ustar  \0") + header(b"j", b"1", 321)
                  + ok + header(b"k", b"1", 5) + data(b"body!") + end,
    "no-data": header(b"l", b"2", 700, link=b"g") + header(b"p", b"6", 700) + header(b"c", b"3", 10) + ok + end,
    "metadata": header(b"v", b"V", 0, b"ustar  \0") + header(b"pax_global_header", b"g", 16) + data(b"16 comment=abcd\n")
                + header(b"d/", b"A", 19) + data(b"01000001\0user::rwx\0") + header(b"d/", b"5", 0) + ok + end,
    "dumpdir": header(b"d/", b"D", 4, b"ustar  \0") + data(b"Ya\0\0") + ok + end,
    "nul-size": header(b"f", b"0", b"\0" + b"0" * 9 + b"2\0") + data(b"hi") + end,
    "nuls-size": header(b"f", b"0", b"\0" * 7 + b"0016\0") + end,
    "global-bad": header(b"f", b"g", 11) + data(b"hello world") + ok + end,
    "acl-bad": header(b"f", b"A", 11) + data(b"hello world") + ok + end,
    "sparse-empty": header(b"a", b"S", 90) + data(b"x" * 90) + header(b"b", b"S", 90, b"ustar  \0") + data(b"y" * 90)
                    + header(b"c", b"S", 90, b"ustar  \0", at=483, put=b"%011o\0" % 100) + data(b"z" * 90) + ok + end,
}
for name, b in seeds.items():
    open("%s/%s.tar" % (out, name), "wb").write(b)
PY
fi
# The decoders' seeds: the tarballs compressed, when their targets are built beside this one.
dir=$(dirname "$out")
for pair in gzip:gz bzip2:bz2 xz:xz; do
  tool=${pair%%:*}; ext=${pair##*:}
  have "$tool" || continue
  mkdir -p "$dir/fuzz_$tool"
  for t in "$out"/gnu.tar "$out"/posix.tar "$out"/sparse-1.0.tar; do
    [ -f "$t" ] && "$tool" -c "$t" > "$dir/fuzz_$tool/$(basename "$t").$ext"
  done
  printf 'one stream\n' | "$tool" -c > "$dir/fuzz_$tool/single.$ext"
  { printf 'first\n' | "$tool" -c; printf 'second\n' | "$tool" -c; } > "$dir/fuzz_$tool/two.$ext"
  { printf 'first\n' | "$tool" -c; printf 'trailing garbage'; } > "$dir/fuzz_$tool/garbage.$ext"
done
if have gzip; then
  { printf 'first\n' | gzip -c; head -c 8 /dev/zero; printf 'second\n' | gzip -c; } > "$dir/fuzz_gzip/zeros-between.gz"
  [ -f "$out/gnu.tar" ] && { head -c 1500 "$out/gnu.tar" | gzip -c; head -c 8 /dev/zero; tail -c +1501 "$out/gnu.tar" | gzip -c; } \
    > "$dir/fuzz_gzip/gnu.tar.zeros-between.gz"
fi
if have xz; then
  for c in none crc32 sha256; do printf 'checked\n' | xz --check=$c > "$dir/fuzz_xz/check-$c.xz"; done
  { printf 'padded\n' | xz -c; head -c 8 /dev/zero; } > "$dir/fuzz_xz/padded.xz"
fi
exit 0
