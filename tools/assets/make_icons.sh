#!/usr/bin/env bash
# Remakes config/icons/icon.{png,ico,icns} from config/icons/icon.svg.
# Usage: tools/assets/make_icons.sh BUILD_DIR   (a desktop build with kelvad-gen-assets built)
set -euo pipefail
cd "$(dirname "$0")/../.."
gen=${1:?build folder}/tools/assets/kelvad-gen-assets
icons=config/icons
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for side in 16 32 48 64 128 256 512; do
  "$gen" png "$icons/icon.svg" "$tmp/$side.png" "$side"
done
cp "$tmp/512.png" "$icons/icon.png"
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/128.png" "$tmp/256.png" "$icons/icon.ico"
# ICNS: "icns" + total length, then one (type, length, PNG) record per size.
python3 - "$tmp" "$icons/icon.icns" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
records = b""
for kind, side in ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
    png = open(f"{tmp}/{side}.png", "rb").read()
    records += kind + struct.pack(">I", 8 + len(png)) + png
open(out, "wb").write(b"icns" + struct.pack(">I", 8 + len(records)) + records)
PY
