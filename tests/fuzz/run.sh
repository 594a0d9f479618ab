#!/usr/bin/env bash
# Runs the libFuzzer targets: run.sh BUILD_DIR [TARGET] [SECONDS]
# Without a target every target runs, sharing SECONDS between them. Each run
# starts from the target's seeds (read-only, in the source tree) and a
# scratch corpus in the build tree; a crash leaves its input in the build
# tree and fails the run. Each target is one process on one core, so up to
# four run at once, one a core (VELIO_FUZZ_JOBS): every target still gets
# its share of SECONDS, and the whole run takes that share times the targets
# over the cores (one after another, the targets held a two-core machine for
# all of SECONDS).
set -euo pipefail
build="$1"; only="${2:-}"; total="${3:-60}"
manifest="$build/fuzz_targets.txt"
[[ -s "$manifest" ]] || { echo "[fuzz] no targets"; exit 0; }
mapfile -t entries < <(grep -v '^$' "$manifest")
if [[ -n "$only" ]]; then
  mapfile -t entries < <(printf '%s\n' "${entries[@]}" | grep "^$only=")
fi
((${#entries[@]})) || { echo "[fuzz] no such target: $only" >&2; exit 1; }
each=$(( total / ${#entries[@]} )); ((each >= 5)) || each=5
# The container readers also start from the conformance corpus, files in the
# forms users have, when the dev build's fixtures hold it.
conformance="$(dirname "$build")/dev/fixtures/conformance"
fuzz_one() {
  local name="$1" seeds="$2" exe corpus crashes extra=()
  exe="$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)"
  [[ -n "$exe" ]] || { echo "[fuzz] $name not built" >&2; return 1; }
  corpus="$build/fuzz-corpus/$name"; crashes="$build/fuzz-crashes/$name"
  mkdir -p "$corpus" "$crashes"
  case "$name" in
    fuzz_mp4_reader|fuzz_matroska_reader|fuzz_media_probe) [[ -d "$conformance" ]] && extra=("$conformance") ;;
  esac
  echo "[fuzz] $name for ${each}s"
  if ! "$exe" -max_total_time="$each" -rss_limit_mb=4096 -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$crashes/" "$corpus" ${seeds:+"$seeds"} "${extra[@]}" > "$build/fuzz-$name.log" 2>&1; then
    echo "[fuzz] $name FAILED; see $build/fuzz-$name.log" >&2
    tail -n 40 "$build/fuzz-$name.log" >&2
    return 1
  fi
  grep -E 'stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/[fuzz] $name /" || true
}

# At most four at once: each may grow to its 4 GiB limit before it is stopped.
cores=$(nproc); jobs="${VELIO_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}"; ((jobs >= 1)) || jobs=1
status=0
running=0
for entry in "${entries[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "${entry%%=*}" "${entry#*=}" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
