#!/usr/bin/env bash
# Makes the clips bench_playback plays by default: ./make_clips.sh OUT_DIR
# Twenty seconds each of ffmpeg's moving test picture under strong temporal
# noise (every picture differs everywhere, so the encoders cannot coast and
# decode costs what camera footage costs), with stereo AAC sound:
#   h264_1080p30.mp4  h264_1080p60.mp4  hevc10_1080p30.mp4  h264_2160p30.mp4
#   hevc10_2160p30.mp4  hevc10_pq_2160p24.mp4  av1_1080p30.mp4
# Files that exist are kept. Encoding the 2160p clips takes minutes (the
# noise filter runs on one thread): $CLIP_JOBS clips are made at once (3 by
# default), each encoder with $CLIP_THREADS threads (4 by default).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../tests/fixtures/lib/fixture_common.bash"
recipe="playback-clips-v1"
fixture_open "$1" "$recipe" || exit 0
threads="${CLIP_THREADS:-4}"
jobs="${CLIP_JOBS:-3}"

# One clip in the background, at most $jobs at once; a failed one fails the
# script at the end.
failed=0
clip() {
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || failed=1; done
  make "$@" &
}

src() {  # size rate
  echo "testsrc2=size=$1:rate=$2,noise=alls=20:allf=t"
}
sound=(-f lavfi -i "sine=frequency=440:sample_rate=48000" -af "volume=-9dB" -c:a aac -b:a 128k -ac 2)
common=(-t 20 -map 0:v -map 1:a -threads "$threads")
x264() { echo "-c:v libx264 -preset veryfast -crf 30 -pix_fmt yuv420p -x264-params keyint=$1:bframes=3:threads=$threads"; }
x265() {  # keyint extra
  echo "-c:v libx265 -preset ultrafast -crf 32 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params log-level=none:keyint=$1:bframes=3:pools=$threads$2"
}

# shellcheck disable=SC2046
clip h264_1080p30.mp4 -f lavfi -i "$(src 1920x1080 30)" "${sound[@]}" "${common[@]}" $(x264 60)
# shellcheck disable=SC2046
clip h264_1080p60.mp4 -f lavfi -i "$(src 1920x1080 60)" "${sound[@]}" "${common[@]}" $(x264 120)
# shellcheck disable=SC2046
clip hevc10_1080p30.mp4 -f lavfi -i "$(src 1920x1080 30)" "${sound[@]}" "${common[@]}" $(x265 60 "")
# shellcheck disable=SC2046
clip h264_2160p30.mp4 -f lavfi -i "$(src 3840x2160 30)" "${sound[@]}" "${common[@]}" $(x264 60)
# shellcheck disable=SC2046
clip hevc10_2160p30.mp4 -f lavfi -i "$(src 3840x2160 30)" "${sound[@]}" "${common[@]}" $(x265 60 "")
pq=":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"
# shellcheck disable=SC2046
clip hevc10_pq_2160p24.mp4 -f lavfi -i "$(src 3840x2160 24)" "${sound[@]}" "${common[@]}" $(x265 48 "$pq") \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc
clip av1_1080p30.mp4 -f lavfi -i "$(src 1920x1080 30)" "${sound[@]}" "${common[@]}" \
  -c:v libsvtav1 -preset 10 -crf 45 -g 60 -pix_fmt yuv420p -svtav1-params "lp=$threads"
while (( $(jobs -rp | wc -l) > 0 )); do wait -n || failed=1; done
(( failed == 0 ))
echo "$recipe" > "$stamp"
