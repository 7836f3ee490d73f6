#!/usr/bin/env bash
# Runs one fuzz target in a sandbox of its own: a private mount namespace in
# which every file system is read-only except a fresh tmpfs for the target's
# scratch files and the work directory that takes the corpus it grows.
# The kept reproducers run first (each must pass), then the seed corpus and
# the fuzzing itself for SECONDS, with the words of fuzz/dict/NAME.dict.
#   run_fuzz.sh BINARY NAME SECONDS WORKDIR [LIBFUZZER-OPTION...]
set -euo pipefail
if [[ "${1:-}" == --inside ]]; then
  shift
  binary=$1 name=$2 seconds=$3 work=$4
  shift 4
  source_dir=$(cd "$(dirname "$0")" && pwd)
  while read -r _ point _; do
    point=$(printf '%b' "$point")
    mount -o remount,bind,ro "$point" 2>/dev/null || true
  done < /proc/self/mounts
  mount --bind "$work" "$work"
  mount -o remount,bind,rw "$work"
  mount -t tmpfs -o size=512m tmpfs "$work/tmp"
  export TMPDIR="$work/tmp"
  reproducers=("$source_dir/reproducers/$name"/*)
  if [[ -e "${reproducers[0]}" ]]; then
    "$binary" -runs=1 "${reproducers[@]}"
  fi
  mkdir -p "$work/corpus" "$work/artifacts"
  seeds=()
  [[ -d "$source_dir/corpus/$name" ]] && seeds=("$source_dir/corpus/$name")
  dict=()
  [[ -f "$source_dir/dict/$name.dict" ]] && dict=(-dict="$source_dir/dict/$name.dict")
  exec "$binary" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" "$work/corpus" "${seeds[@]}"
fi
binary=$(realpath "$1") name=$2 seconds=$3 work=$4
shift 4
mkdir -p "$work/tmp"
work=$(realpath "$work")
exec unshare --mount --propagation private -- "$0" --inside "$binary" "$name" "$seconds" "$work" "$@"
