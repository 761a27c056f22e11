#!/usr/bin/env bash
# Installs what is missing, builds Velmora (Release) and runs it: the window
# when a display is there, otherwise the converter on the bundled sample.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$build/src/app/velmora" ]]; then
  exec "$build/src/app/velmora" "$@"
elif [[ -x "$build/src/cli/velmora-convert" ]]; then
  out="$root/build/looks"
  mkdir -p "$out"
  echo "No display: converting assets/chelsea.png with every look into $out"
  "$build/src/cli/velmora-convert" --all-looks -o "$out" "$root/assets/chelsea.png"
  ls -1 "$out"
else
  echo "Velmora built; there is nothing to run yet (neither the window nor the converter exists)."
fi
