#!/usr/bin/env bash
# The bench's command-line contract, as measuring scripts rely on it:
#   interface-test.sh PATH-TO-picformats-bench
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_usage_error ARGS...: exit status 2, a usage line on stderr, nothing on stdout.
expect_usage_error() {
    local status=0
    "$bench" "$@" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "'$*' exited $status, expected 2"
    grep -q '^usage: picformats-bench ' "$work/err" || fail "'$*' printed no usage line on stderr"
    [ ! -s "$work/out" ] || fail "'$*' printed on stdout"
}

expect_usage_error
expect_usage_error --bogus x.png
expect_usage_error --repeat 0 x.png
expect_usage_error --repeat -1 x.png
expect_usage_error --repeat 2x x.png
expect_usage_error --repeat
expect_usage_error --out
expect_usage_error --paint
expect_usage_error --out "$work"

"$bench" --help >"$work/out" || fail "--help exited non-zero"
grep -q 'peak_rss_mb' "$work/out" || fail "--help does not explain the columns"

# A 2x1 24-bit BMP: a picture every build can decode.
printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00\x00\x00\x00\x00\x08\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00' \
    >"$work/tiny.bmp"
: >"$work/empty.png"
mkdir "$work/tmp" "$work/out-dir"

status=0
TMPDIR="$work/tmp" "$bench" --repeat 2 "$work/tiny.bmp" "$work/missing.jpg" "$work/empty.png" \
    >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "undecodable pictures changed the exit status to $status"
header=$'picture\twidth\theight\tdecode_ms\tbmp_ms\tjpg_ms\tgif_ms\tpng_ms\ttif_ms\ttotal_ms\tpaint_ms\trepaint_ms\tpeak_rss_mb\twritten'
[ "$(head -n 1 "$work/out")" = "$header" ] || fail "header line differs: $(head -n 1 "$work/out")"
[ "$(wc -l <"$work/out")" -eq 4 ] || fail "expected a header and 3 lines, got $(wc -l <"$work/out") lines"
awk -F '\t' 'NR > 1 && NF != 14 { exit 1 }' "$work/out" || fail "a line has not 14 columns"
awk -F '\t' 'NR > 1 { for (i = 4; i <= 10; i++) if ($i !~ /^[0-9]+\.[0-9]$/) exit 1 }' "$work/out" ||
    fail "a time column is not a number with one decimal"
awk -F '\t' 'NR > 1 { for (i = 11; i <= 12; i++) if ($i !~ /^([0-9]+\.[0-9]|-)$/) exit 1 }' "$work/out" ||
    fail "a paint column is neither a number with one decimal nor -"
line() { sed -n "$1p" "$work/out"; }
[ "$(line 2 | cut -f 1-3)" = "$work/tiny.bmp"$'\t2\t1' ] || fail "tiny.bmp line: $(line 2)"
[ "$(line 2 | cut -f 14)" = 5 ] || fail "tiny.bmp wrote $(line 2 | cut -f 14) files, expected 5"
[ "$(line 3 | cut -f 1)" = "$work/missing.jpg" ] || fail "the picture column is not the path as given"
[ "$(line 3 | cut -f 14)" = 0 ] || fail "a missing picture wrote files"
[ "$(line 4 | cut -f 14)" = 0 ] || fail "an empty picture wrote files"
awk -F '\t' 'NR > 1 { if ($13 + 0 < prev) exit 1; prev = $13 + 0 }' "$work/out" ||
    fail "peak RSS went down"
leftover=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'picformats-bench-*')
[ -z "$leftover" ] || fail "the temporary output folder was not removed: $leftover"

"$bench" --out "$work/out-dir" "$work/tiny.bmp" >/dev/null 2>&1 || fail "--out run failed"
expected=$'tiny.bmp\ntiny.gif\ntiny.jpg\ntiny.png\ntiny.tif'
written=$(find "$work/out-dir" -mindepth 1 -printf '%f\n' | sort)
[ "$written" = "$expected" ] || fail "--out holds: $written"

[ "$failures" -eq 0 ] && echo "bench interface: all checks passed"
exit $((failures > 0))
