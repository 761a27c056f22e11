#!/usr/bin/env bash
# The Python module against the converter, on the same pixels and files:
#  1. velmora.convert on a 24-megapixel array against the converter's own
#     in-process work for one look (bench_conversion: the layers look 8
#     draws, flattened);
#  2. velmora.dask.convert_files on a two-worker LocalCluster over 16
#     12-megapixel JPEGs against `velmora-convert -j 2` on the same files.
# Prints medians; the machine's noise shows in the spread of the runs.
#
#   bash bench/python.sh [RUNS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-3}"
py=/usr/bin/python3
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmora-convert bench_conversion velmora_python >/dev/null
export PYTHONPATH="$build/python"
conv="$build/src/cli/velmora-convert"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== 24 MP array, look 8 (in-process medians)"
"$build/bench/bench_conversion" --benchmark_filter='ConvertOneLook/0' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median'
# as many conversions as the benchmark's (RUNS repetitions of 3)
"$py" "$root/bench/python_bench.py" convert -n "$((runs * 3))"

echo "== 16 files of 12 MP, two workers (wall seconds)"
# 4000 x 3000 JPEGs tiled from the bundled sample, each a little different.
ROOT="$root" "$py" - "$work/in" <<'PY'
import os, sys
import numpy as np
import velmora
out = sys.argv[1]
os.makedirs(out)
tile = velmora.load(os.path.join(os.environ["ROOT"], "tests/data/samples/coffee.png"))
base = np.tile(tile, (8, 7, 1))[:3000, :4000]
for i in range(16):
    velmora.save(np.roll(base, i * 97, axis=1), os.path.join(out, "photo%02d.jpg" % i), quality=92)
PY
for ((i = 0; i < runs; i++)); do
  start=$(date +%s.%N)
  "$conv" -q -j 2 -l 8 --format jpg --quality 90 -o "$work/conv" "$work"/in/*.jpg
  echo "velmora-convert -j 2: $(echo "$(date +%s.%N) - $start" | bc) s"
  "$py" "$root/bench/python_bench.py" files "$work/dask" "$work"/in/*.jpg --workers 2
done
