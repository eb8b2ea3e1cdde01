#!/usr/bin/env bash
# The README's first command as a new user meets it: clones the committed tree into a fresh
# folder, runs `scripts/demo.sh` there headless with a screenshot mid-download, and fails on any
# packaged picture missing from the launch (`scene_missing`) or a black frame.
#
#   scripts/fresh-clone-demo.sh CHECKER   CHECKER: the demo_shot_check binary of a build
set -euo pipefail
cd "$(dirname "$0")/.."
checker=$(realpath "$1")
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "fresh clone: not a git checkout, nothing to clone" >&2
  exit 1
fi
[ -z "$(git status --porcelain --untracked-files=no)" ] || echo "fresh clone: checks the committed HEAD, not the uncommitted changes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$PWD" "$work/launcher"
shot="$work/shot.png"
(cd "$work/launcher" && ./scripts/demo.sh --reset --headless --screenshot "12:$shot") >"$work/demo.log" 2>&1 || {
  tail -n 30 "$work/demo.log" >&2
  echo "fresh clone: scripts/demo.sh failed" >&2
  exit 1
}
"$checker" "$work/launcher/build/demo/events.jsonl" "$shot"
echo "fresh clone: the demo launch showed every picture"
