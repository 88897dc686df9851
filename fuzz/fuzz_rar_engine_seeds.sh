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
rar a -ol -idq "$out/link.rar" link a.txt || true
rar a -idq "$out/dirs.rar" empty sub/n.txt || true
rar a -r -m0 -v1k -idq "$work/vol.rar" sub/n.txt && cp "$work/vol.part1.rar" "$out/volume1.rar" || true
exit 0
