#!/usr/bin/env bash
# Measures velmora-convert against the general-purpose pipelines a user would
# otherwise run for the same effect (a libvips command chain, one ImageMagick
# command), alternating them in one run so the figures are ratios that hold
# on a noisy machine. Prints every target as a ratio.
#
#   bash bench/compare.sh [--quick] [--no-magick]
#     --quick: fewer runs, no 3000x2000 and 12000x8000 passes, no batch
#     --no-magick: leave out the ImageMagick command (two minutes a run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
magick=1
for arg in "$@"; do
  [[ "$arg" == "--quick" ]] && quick=1
  [[ "$arg" == "--no-magick" ]] && magick=0
done
runs=5; [[ $quick == 1 ]] && runs=2

bash "$root/scripts/setup.sh" libvips-tools imagemagick hyperfine time bc parallel

build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
  -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmora-convert bench_processing bench_render >/dev/null
# The window's figures need its Qt libraries; without them they are left out.
window=0
targets="$(cmake --build "$build" --target help)"
if [[ "$targets" == *bench_window* ]]; then
  cmake --build "$build" -j"$(nproc)" --target bench_window >/dev/null && window=1
fi
conv="$build/src/cli/velmora-convert"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Test photos: the bundled sample upscaled, with noise so the codecs see texture.
make_photo() { # width height out
  convert "$root/assets/chelsea.png" -resize "${1}x${2}!" -attenuate 0.4 +noise Gaussian \
    -quality 92 "$3"
}
make_photo 6000 4000 "$work/photo24.jpg"
if [[ $quick == 0 ]]; then
  make_photo 3000 2000 "$work/photo6.jpg"
  # ImageMagick's policy refuses pictures this large: twice the 24 MP photo.
  vips resize "$work/photo24.jpg" "$work/photo96.jpg[Q=92]" 2 --kernel linear
  # The batch: sixteen 12 MP photos.
  mkdir -p "$work/batch"
  make_photo 4000 3000 "$work/batch/photo-01.jpg"
  for n in $(seq -w 2 16); do cp "$work/batch/photo-01.jpg" "$work/batch/photo-$n.jpg"; done
fi

# The vips chain: grey, full-width Gaussian blur sigma 8, two tints, a
# saturated copy, seven blends in one composite, JPEG q90.
cat > "$work/vips-chain.sh" <<'VIPS'
#!/usr/bin/env bash
set -euo pipefail
in="$1"; out="$2"; t="$(mktemp -d)"; trap 'rm -rf "$t"' EXIT
vips copy "$in" "$t/in.v"
vips colourspace "$t/in.v" "$t/g1.v" b-w
vips colourspace "$t/g1.v" "$t/grey.v" srgb
vips gaussblur "$t/grey.v" "$t/blur.v" 8 --min-ampl 0.001
vips linear "$t/grey.v" "$t/warm.v" "1.10 0.98 0.80" "0 0 0" --uchar
vips linear "$t/grey.v" "$t/cool.v" "0.85 0.95 1.12" "0 0 0" --uchar
vips colourspace "$t/in.v" "$t/lch.v" lch
vips linear "$t/lch.v" "$t/lch2.v" "1 2 1" "0 0 0"
vips colourspace "$t/lch2.v" "$t/sat.v" srgb
vips composite "$t/grey.v $t/blur.v $t/in.v $t/in.v $t/warm.v $t/cool.v $t/sat.v $t/grey.v" "$t/c.v" \
  "22 16 18 14 15 18 22"  # soft-light overlay lighten multiply screen lighten soft-light
vips flatten "$t/c.v" "$t/f.v"
vips jpegsave "$t/f.v" "$out" --Q 90
VIPS
chmod +x "$work/vips-chain.sh"

magick_chain() { # in out
  convert "$1" \( -clone 0 -colorspace gray -colorspace sRGB \) \
    \( -clone 1 -gaussian-blur 0x8 \) \( -clone 1 -fill '#c89a60' -tint 60 \) \
    \( -clone 1 -fill '#6080c8' -tint 60 \) \( -clone 0 -modulate 100,200 \) \
    -delete 0 -compose SoftLight -flatten -quality 90 "$2"
}
export -f magick_chain

median() { sort -n | awk '{a[NR]=$1} END{print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }

# Wall time (median of $runs) of a shell command, runs alternated with the others.
declare -A times
measure_set() { # names... (commands in cmd_<name>)
  local r name
  for ((r = 0; r < runs; r++)); do
    for name in "$@"; do
      local var="cmd_$name"
      local s e
      s=$(date +%s.%N); bash -c "${!var}" >/dev/null 2>&1; e=$(date +%s.%N)
      times[$name]+="$(echo "$e - $s" | bc) "
    done
  done
}
med() { echo ${times[$1]} | tr ' ' '\n' | sed '/^$/d' | median; }

run_size() { # photo tag
  local p="$1" tag="$2"
  cmd_vips="'$work/vips-chain.sh' '$p' '$work/vips-$tag.jpg'"
  cmd_magick="magick_chain '$p' '$work/magick-$tag.jpg'"
  cmd_look8="'$conv' -q -l 8 --quality 90 '$p' -o '$work/v8-$tag.jpg'"
  cmd_look8ae="'$conv' -q -a -l 8 --quality 90 '$p' -o '$work/v8a-$tag.jpg'"
  cmd_all="'$conv' -q --all-looks --format jpg --quality 90 -o '$work/all-$tag' '$p'"
  cmd_vblur="vips gaussblur '$p' '$work/vb-$tag.v' 8 --min-ampl 0.001"
  export -f magick_chain
  measure_set vips look8 look8ae all vblur $( [[ $quick == 1 || $magick == 0 ]] || echo magick )
  for n in vips look8 look8ae all vblur magick; do
    [[ -n "${times[$n]:-}" ]] && eval "t_${n}_$tag=$(med $n)"
    times[$n]=""
  done
  peak_kb=$(/usr/bin/time -f %M "$conv" -q -l 8 --quality 90 "$p" -o "$work/mem-$tag.jpg" 2>&1 >/dev/null | tail -1)
  eval "mem_$tag=$peak_kb"
  # all looks: how busy both cores are, (user + system) / wall
  eval "busy_all_$tag=$(/usr/bin/time -f '%e %U %S' "$conv" -q --all-looks --format jpg --quality 90 \
    -o "$work/busy-$tag" "$p" 2>&1 >/dev/null | tail -1 | awk '{printf "%.2f", ($2 + $3) / $1}')"
}

echo "Measuring 6000x4000 ($runs runs each, alternated)..."
run_size "$work/photo24.jpg" 24
if [[ $quick == 0 ]]; then
  echo "Measuring 3000x2000..."
  run_size "$work/photo6.jpg" 6
  echo "Measuring 12000x8000 (look 8 only)..."
  cmd_look8="'$conv' -q -l 8 --quality 90 '$work/photo96.jpg' -o '$work/v8-96.jpg'"
  cmd_look8_24="'$conv' -q -l 8 --quality 90 '$work/photo24.jpg' -o '$work/v8-24b.jpg'"
  r96=3
  saved_runs=$runs; runs=$r96
  measure_set look8 look8_24
  runs=$saved_runs
  t_look8_96=$(med look8); t_look8_24b=$(med look8_24); times[look8]=""; times[look8_24]=""
  mem_96=$(/usr/bin/time -f %M "$conv" -q -l 8 --quality 90 "$work/photo96.jpg" -o "$work/mem-96.jpg" 2>&1 >/dev/null | tail -1)
  echo "Measuring the batch of 16 photos of 12 MP (2 runs each, alternated)..."
  batch_one() { # name command -> "wall user sys"
    rm -rf "$work/batch-out"; mkdir -p "$work/batch-out"
    /usr/bin/time -f '%e %U %S' bash -c "$1" 2>&1 >/dev/null | tail -1
  }
  batch_vips=(); batch_conv=(); batch_busy=()
  for r in 1 2; do
    batch_vips+=("$(batch_one "parallel -j 2 '$work/vips-chain.sh' {} '$work/batch-out/{/.}.jpg' ::: '$work'/batch/*.jpg" | awk '{print $1}')")
    line=$(batch_one "'$conv' -q -j 2 -l 8 --quality 90 --format jpg -o '$work/batch-out' '$work/batch'")
    batch_conv+=("$(echo "$line" | awk '{print $1}')")
    batch_busy+=("$(echo "$line" | awk '{printf "%.2f", ($2 + $3) / $1}')")
  done
  t_batch_vips=$(printf '%s\n' "${batch_vips[@]}" | median)
  t_batch_conv=$(printf '%s\n' "${batch_conv[@]}" | median)
  busy_batch=$(printf '%s\n' "${batch_busy[@]}" | median)
fi

# The same photo carrying camera metadata as large as a JPEG holds it: a
# 60 KB EXIF comment, a 60 KB XMP description and camera tags (upright, so
# only the metadata differs).
t_meta_24=""
if command -v exiftool >/dev/null; then
  echo "Measuring the 6000x4000 photo with large EXIF and XMP blocks..."
  cp "$work/photo24.jpg" "$work/meta24.jpg"
  filler=$(head -c 60000 /dev/zero | tr '\0' 'x')
  exiftool -q -overwrite_original -Make=Velmora -Model=V1 -DateTimeOriginal='2026:12:01 10:20:30' \
    -GPSLatitude=48.85 -GPSLatitudeRef=N -Orientation#=1 -UserComment="$filler" \
    -XMP-dc:Description="$filler" -XMP-dc:Subject=harbour "$work/meta24.jpg"
  cmd_plain="'$conv' -q -l 8 --quality 90 '$work/photo24.jpg' -o '$work/plain-24.jpg'"
  cmd_meta="'$conv' -q -l 8 --quality 90 '$work/meta24.jpg' -o '$work/meta-24.jpg'"
  measure_set plain meta
  t_plain_24=$(med plain)
  t_meta_24=$(med meta)
fi

bench_ms() { # program filter -> real time in ms of the first matching benchmark
  "$build/bench/$1" --benchmark_filter="$2" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR>1 && $1 ~ /"/ {gsub(/"/,"",$1); print $3 * ($5=="ms"?1:($5=="us"?0.001:($5=="ns"?0.000001:1000))); exit}'
}
blur_ms=$(bench_ms bench_processing 'Blur.*/0' || echo nan)
switch_ms=$(bench_ms bench_render 'LookSwitch/lightest_to_heaviest' || echo nan)
cycle_ms=$(bench_ms bench_render 'LookSwitch/through_all_looks' || echo nan)
screen_ms=$(bench_ms bench_render 'ScreenComposite/fit_heaviest_look' || echo nan)
draw_ms=$(bench_ms bench_render 'LayersDrawTo/heaviest_look' || echo nan)

ratio() { echo "scale=3; $1 / $2" | bc; }
verdict() { # value limit
  if [[ $(echo "$1 <= $2" | bc) == 1 ]]; then echo "met"; else echo "MISSED"; fi
}
printf '\n%-58s %10s %8s %s\n' "target" "figure" "limit" "verdict"
r=$(ratio "$t_look8_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "1a look 8 vs vips chain (wall ratio)" "$r" 0.3 "$(verdict "$r" 0.3)"
r=$(ratio "$t_look8ae_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "1b look 8 + Auto Enhance vs vips chain" "$r" 0.5 "$(verdict "$r" 0.5)"
r=$(ratio "$t_all_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "2  all 13 looks vs vips chain" "$r" 1.0 "$(verdict "$r" 1.0)"
r=$(ratio "$(echo "$blur_ms / 1000" | bc -l)" "$t_vblur_24"); printf '%-58s %10s %8s %s\n' "3  Blur r8 vs vips gaussblur sigma 8" "$r" 1.0 "$(verdict "$r" 1.0)"
printf '%-58s %10s %8s %s\n' "4a switch to look 8 at fit, screen composite (ms)" "$switch_ms" 8 "$(verdict "$switch_ms" 8)"
printf '%-58s %10s\n' "   switching through all 13 looks, mean (ms)" "$cycle_ms"
printf '%-58s %10s\n' "   first composite after the pixels change, look 8 (ms)" "$screen_ms"
printf '%-58s %10s %8s %s\n' "4b LayersDrawTo full size, look 8 (ms)" "$draw_ms" 400 "$(verdict "$draw_ms" 400)"
gb=$(echo "scale=3; $mem_24 / 1048576" | bc); printf '%-58s %10s %8s %s\n' "5  peak memory of 1a (GB)" "$gb" 1.0 "$(verdict "$gb" 1.0)"
# Scale: the conversion computes only what a look draws and shares equal pixels.
printf '\n%-58s %10s %8s %s\n' "scale target" "figure" "limit" "verdict"
printf '%-58s %10s %8s %s\n' "S1a look 8 q90 24 MP: peak memory (GB)" "$gb" 0.40 "$(verdict "$gb" 0.40)"
r=$(ratio "$t_look8_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "S1b look 8 q90 24 MP vs vips chain (wall ratio)" "$r" 0.12 "$(verdict "$r" 0.12)"
r=$(ratio "$t_look8ae_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "S1c look 8 + Auto Enhance vs vips chain" "$r" 0.20 "$(verdict "$r" 0.20)"
r=$(ratio "$t_all_24" "$t_vips_24"); printf '%-58s %10s %8s %s\n' "S3  all 13 looks 24 MP vs vips chain" "$r" 0.40 "$(verdict "$r" 0.40)"
printf '%-58s %10s %8s %s\n' "    all 13 looks: (user + system) / wall" "$busy_all_24" 1.8 "$(verdict 1.8 "$busy_all_24")"
if [[ $quick == 0 ]]; then
  r=$(ratio "$t_look8_96" "$t_look8_24b"); printf '%-58s %10s %8s %s\n' "S2a look 8: 12000x8000 / 6000x4000 (wall)" "$r" 4.4 "$(verdict "$r" 4.4)"
  gb96=$(echo "scale=3; $mem_96 / 1048576" | bc); printf '%-58s %10s %8s %s\n' "S2b look 8 12000x8000: peak memory (GB)" "$gb96" 1.6 "$(verdict "$gb96" 1.6)"
  r=$(ratio "$t_batch_conv" "$t_batch_vips"); printf '%-58s %10s %8s %s\n' "S4  batch 16 x 12 MP, -j 2 vs parallel -j 2 vips chain" "$r" 0.10 "$(verdict "$r" 0.10)"
  printf '%-58s %10s %8s %s\n' "    batch: (user + system) / wall" "$busy_batch" 1.8 "$(verdict 1.8 "$busy_batch")"
fi
if [[ -n "$t_meta_24" ]]; then
  r=$(ratio "$t_meta_24" "$t_plain_24"); printf '%-58s %10s %8s %s\n' "7  look 8 with 120 KB EXIF/XMP vs without (wall ratio)" "$r" 1.05 "$(verdict "$r" 1.05)"
fi
if [[ $window == 1 ]]; then
  # The peak memory is the process's: measured in a process of its own; the
  # CSV output wants the same counters in every row, so the benchmarks with
  # counters run on their own.
  win_run() { QT_QPA_PLATFORM=offscreen "$build/bench/bench_window" --benchmark_format=csv \
    --benchmark_filter="$1" 2>/dev/null || true; }
  win_csv=$(win_run 'OpenToFirstPaint|ConvertInWindow|CancelConversion|ChooseLook')
  thumb_csv=$(win_run LookThumbnails)
  peak_csv=$(win_run PeakMemory)
  use_csv=$(win_run MemoryThroughUse)
  win_ms() { echo "$win_csv" | awk -F, -v f="$1" 'NR>1 && index($1, f) {print $3; exit}'; }
  # a counter's column, by its name in the header
  win_counter() { echo "$2" | awk -F, -v f="$1" -v c="$3" 'NR==1 {for (i = 1; i <= NF; i++) if ($i ~ c) col = i}
                                                          NR>1 && index($1, f) {print $col; exit}'; }
  printf '%-58s %10s\n' "   in the window: switch to look 8, with the repaint (ms)" "$(win_ms ChooseLook/lightest)"
  printf '%-58s %10s\n' "   in the window: through all 13 looks, mean (ms)" "$(win_ms ChooseLook/through)"
  printf '%-58s %10s\n' "   in the window: Start Conversion with undo history (ms)" "$(win_ms ConvertInWindow)"
  c=$(win_ms ConvertInWindow); printf '%-58s %10s %8s %s\n' "S5a window: Start Conversion 24 MP with undo (ms)" "$c" 1000 "$(verdict "${c:-nan}" 1000)"
  c=$(win_ms OpenToFirstPaint); printf '%-58s %10s %8s %s\n' "S5b window: Open 24 MP JPEG to the first fitted paint (ms)" "$c" 350 "$(verdict "${c:-nan}" 350)"
  kb=$(win_counter PeakMemory "$peak_csv" VmHWM_kB); gbw=$(awk -v v="${kb:-0}" 'BEGIN {printf "%.3f", v / 1048576}')
  printf '%-58s %10s %8s %s\n' "S5c window: peak memory, open + convert + look (GB)" "$gbw" 0.70 "$(verdict "$gbw" 0.70)"
  kb=$(win_counter MemoryThroughUse "$use_csv" VmHWM_kB); gbw=$(awk -v v="${kb:-0}" 'BEGIN {printf "%.3f", v / 1048576}')
  printf '%-58s %10s\n' "   in the window: the same, then all looks, undo, redo (GB)" "$gbw"
  c=$(win_ms CancelConversion); printf '%-58s %10s %8s %s\n' "W1 window: Cancel to ready, 12000x8000 (ms)" "$c" 200 "$(verdict "${c:-nan}" 200)"
  c=$(win_counter LookThumbnails "$thumb_csv" "per look"); c=$(awk -v v="${c:-0}" 'BEGIN {printf "%.3f", v * 1000}')
  printf '%-58s %10s %8s %s\n' "W2 window: one look thumbnail, 24 MP (ms)" "$c" 5 "$(verdict "$c" 5)"
fi
if [[ $quick == 0 ]]; then
  for n in look8 look8ae all; do
    a="t_${n}_24"; b="t_${n}_6"; r=$(ratio "${!a}" "${!b}")
    printf '%-58s %10s %8s %s\n' "6  $n: 6000x4000 / 3000x2000" "$r" 4.4 "$(verdict "$r" 4.4)"
  done
fi
printf '\nseconds (median): vips chain %s, ImageMagick %s, look 8 %s, look 8 + AE %s, all looks %s, vips blur %s\n' \
  "$t_vips_24" "${t_magick_24:-n/a}" "$t_look8_24" "$t_look8ae_24" "$t_all_24" "$t_vblur_24"
if [[ $quick == 0 ]]; then
  printf 'seconds (median): look 8 at 12000x8000 %s; batch: velmora-convert %s, parallel + vips chain %s\n' \
    "$t_look8_96" "$t_batch_conv" "$t_batch_vips"
fi
