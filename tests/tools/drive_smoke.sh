#!/usr/bin/env bash
# Smoke test of kelvad-drive: answers, launch arguments, task ids and events, scripts.
set -u
drive=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0

expect() {  # name expected actual
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    fails=$((fails + 1))
  fi
}

expect version '{"ok":true,"value":"0.4.0"}' "$("$drive" app_version)"
expect unknown '{"ok":false,"error":"Command list_archive not found"}' "$("$drive" list_archive '{}')"
expect bytes '{"ok":false,"error":"invalid args `path` for command `open_archive`: command open_archive expected a value for key path but the IPC call used a bytes payload"}' \
  "$("$drive" --bytes open_archive '{"path":"/a.zip"}')"
expect launch '{"ok":true,"value":{"type":"extract","paths":["/a.zip","/b.zip"]}}' \
  "$("$drive" --arg /a.zip --arg --extract --arg -x --arg /b.zip get_pending_launch)"
expect no-launch '{"ok":true,"value":null}' "$("$drive" --arg --extract get_pending_launch)"
expect integration '{"ok":true,"value":{"association":false,"contextMenu":false,"platform":"macos"}}' \
  "$("$drive" shell_integration_get)"
expect url '{"ok":false,"error":"仅允许 http(s) 链接"}' "$("$drive" open_url '{"url":"HTTPS://x"}')"
expect reveal '{"ok":false,"error":"路径不存在"}' "$("$drive" reveal_path "{\"path\":\"$t/missing\"}")"
expect exists '{"ok":true,"value":true}' "$("$drive" path_exists "{\"path\":\"$t\"}")"

# One process: ids start at 1 and are shared by both kinds; each task ends with one task-done.
cat > "$t/script" <<JSON
{"cmd":"compress_files","args":{"args":{"sources":[],"dest":"$t/x","format":"rar","level":"max"}}}
{"cmd":"extract_archive","args":{"path":"$t/missing.zip","dest":"$t/o"}}
{"cmd":"compress_files","args":{"args":[[],"$t/y","7Z","fast"]}}
{"cmd":"cancel_task","args":{"taskId":2}}
{"cmd":"cancel_task","args":{"taskId":3}}
JSON
expect script '{"ok":true,"value":1}
{"event":"task-done","payload":{"error":"不支持的压缩格式","ok":false,"taskId":1}}
{"ok":false,"error":"No such file or directory (os error 2)"}
{"ok":true,"value":2}
{"event":"task-done","payload":{"error":"不支持的压缩格式","ok":false,"taskId":2}}
{"ok":true,"value":true}
{"ok":true,"value":false}' "$("$drive" --script "$t/script")"
expect stdin '{"ok":true,"value":"0.4.0"}' "$(echo '{"cmd":"app_version"}' | "$drive" --script -)"

# A real compression: one progress per file, then the stats; the archive tests clean.
mkdir -p "$t/src/sub" && echo hello >"$t/src/a.txt" && echo world >"$t/src/sub/b.txt" && echo x >"$t/src/c.txt"
out=$("$drive" compress_files "{\"args\":{\"sources\":[\"$t/src\"],\"dest\":\"$t/o.zip\",\"format\":\"zip\",\"level\":\"max\"}}")
expect compress-answer '{"ok":true,"value":1}' "$(head -n1 <<<"$out")"
expect compress-progress 3 "$(grep -c '^{"event":"task-progress","payload":{"currentFile":"src/' <<<"$out")"
expect compress-done '{"event":"task-done","payload":{"ok":true,"stats":{"bytes":14,"dirs":0,"files":3,"outputDir":"'"$t"'/o.zip"},"taskId":1}}' \
  "$(tail -n1 <<<"$out")"
unzip -tq "$t/o.zip" >/dev/null
expect compress-unzip-t 0 "$?"

# --cancel-after N cancels right after the N-th progress event.
out=$("$drive" --cancel-after 1 compress_files "{\"args\":[[\"$t/src\"],\"$t/p.zip\",\"zip\",\"fast\"]}")
expect cancel-after-1 3 "$(wc -l <<<"$out")"
expect cancel-after-1-done '{"event":"task-done","payload":{"error":"已取消","ok":false,"taskId":1}}' "$(tail -n1 <<<"$out")"
out=$("$drive" --cancel-after 0 compress_files "{\"args\":[[\"$t/src\"],\"$t/q.zip\",\"zip\",\"fast\"]}")
expect cancel-after-0-one-done 1 "$(grep -c '"task-done"' <<<"$out")"

# A real ZIP made by zip(1): the files are written, one progress per file, then one task-done.
mkdir -p "$t/zin/top/sub" && printf aaa >"$t/zin/top/a.txt" && printf bb >"$t/zin/top/sub/b.txt" && printf c >"$t/zin/c.txt"
(cd "$t/zin" && zip -qr ../in.zip top c.txt)
out=$("$drive" extract_archive "{\"path\":\"$t/in.zip\",\"dest\":\"$t/ex\",\"password\":null,\"selection\":null}")
expect extract-answer '{"ok":true,"value":1}' "$(head -n1 <<<"$out")"
expect extract-progress 3 "$(grep -c '^{"event":"task-progress","payload":{"currentFile":"[a-z/.]*","filesDone":[0-2],"filesTotal":3,"processedBytes":[0-9]*,"taskId":1,"totalBytes":6}}$' <<<"$out")"
expect extract-lines 5 "$(wc -l <<<"$out")"
expect extract-done '{"event":"task-done","payload":{"ok":true,"stats":{"bytes":6,"dirs":2,"files":3,"outputDir":"'"$t"'/ex"},"taskId":1}}' \
  "$(tail -n1 <<<"$out")"
expect extract-files 'aaa bb c' "$(cat "$t/ex/top/a.txt") $(cat "$t/ex/top/sub/b.txt") $(cat "$t/ex/c.txt")"
out=$("$drive" open_archive "{\"path\":\"$t/in.zip\"}")
expect summary-tail '"fileCount":3,"format":"ZIP","path":"'"$t"'/in.zip","singleTopDir":false,"suggestedDir":"'"$t"'/in","totalUnpacked":6}}' \
  "${out#*\}\],}"
out=$("$drive" --cancel-after 1 extract_archive "{\"path\":\"$t/in.zip\",\"dest\":\"$t/ex2\"}")
expect extract-cancel "3 "'{"event":"task-done","payload":{"error":"已取消","ok":false,"taskId":1}}' "$(wc -l <<<"$out") $(tail -n1 <<<"$out")"
expect extract-dest-file '{"ok":false,"error":"创建目标目录失败: File exists (os error 17)"}' \
  "$("$drive" extract_archive "{\"path\":\"$t/in.zip\",\"dest\":\"$t/in.zip\"}")"

"$drive" >/dev/null 2>&1
expect usage 2 "$?"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
