#!/bin/sh
# Installs the desktop entry alone into a scratch prefix and checks it as the desktop reads it.
# Usage: desktop_entry_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null
entry=$prefix/share/applications/kelvad.desktop
desktop-file-validate "$entry"
# Bare paths open the archive, so the file manager's "open with" hands them over as they are.
grep -qx 'Exec=kelvad %F' "$entry"
grep -q '^MimeType=.*application/zip;' "$entry"
echo "ok $entry"
