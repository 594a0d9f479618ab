"""Compares velio_dump with ffprobe and mkvinfo on one Matroska or WebM file.

    compare_matroska.py VELIO_DUMP FILE

Per track and frame: the size, key flag and presentation time against
ffprobe -show_packets (sound re-timed on its sample clock may differ from
the container's millisecond times by the rounding of one tick), and the
frame's position against mkvinfo -v -v (ffprobe's pos is the block body's
start, not the frame's). Prints the first differences and exits 1 when
there are any."""
import json
import re
import subprocess
import sys

# The packet fields compared: ffprobe prints only these, which halves its
# output and the parse of a long file's.
PACKET_FIELDS = "packet=stream_index,pts,dts,duration,size,pos,flags"

dump_tool, path = sys.argv[1], sys.argv[2]
errors = []


def lines(args):
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    # One object a line, parsed as one array: a long file's samples in one
    # call rather than one a line.
    kept = [l for l in out.splitlines() if l.strip()]
    objects = json.loads("[" + ",".join(kept) + "]")
    if len(objects) != len(kept):
        raise ValueError("%s printed a line that is not one JSON object" % args[0])
    return objects


tracks = [t for t in lines([dump_tool, "tracks", path]) if "id" in t]
samples = [s for s in lines([dump_tool, "samples", path]) if "track" in s]
probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_entries", PACKET_FIELDS,
                                   "-of", "json", path], check=True, capture_output=True, text=True).stdout)

# mkvinfo: every frame's size and position, in file order, by track number.
frames = {}
current = None
info = subprocess.run(["mkvinfo", "-v", "-v", path], check=True, capture_output=True, text=True).stdout
bcp47 = {}
header_track = None
for line in info.splitlines():
    m = re.search(r"\+ Track number: (\d+)", line)
    if m:
        header_track = int(m.group(1))
    m = re.search(r"Language \(IETF BCP 47\): (\S+)", line)
    if m and header_track is not None and current is None:
        bcp47[header_track] = m.group(1)
    m = re.search(r"(Simple block|Block):.*track number (\d+)", line)
    if m:
        current = int(m.group(2))
        continue
    m = re.search(r"Frame with size (\d+) at (\d+)", line)
    if m and current is not None:
        frames.setdefault(current, []).append((int(m.group(2)), int(m.group(1))))

streams = {s["index"]: s for s in probe["streams"]}
packets = {}
for p in probe["packets"]:
    packets.setdefault(p["stream_index"], []).append(p)
mine = {}
for s in samples:
    mine.setdefault(s["track"], []).append(s)

CODECS = {"h264": "h264", "hevc": "hevc", "av1": "av1", "aac": "aac", "opus": "opus", "subrip": "text",
          "webvtt": "text", "ass": "ssa"}
if len(tracks) != len(streams):
    errors.append("track count %d, ffprobe streams %d" % (len(tracks), len(streams)))
for index, t in enumerate(tracks):
    s = streams.get(index)
    where = "track %d" % t["id"]
    if s is None:
        continue
    if t["refusal"] == 4 and t["codec"] == "????":
        # A codec outside the reader's table (ffmpeg's D_WEBVTT/SUBTITLES):
        # refused, as it must be; nothing to compare.
        continue
    if CODECS.get(s["codec_name"]) != t["codec"]:
        errors.append("%s codec %s, ffprobe %s" % (where, t["codec"], s["codec_name"]))
        continue
    if t["refusal"] != 0:
        errors.append("%s refused with %d" % (where, t["refusal"]))
        continue
    if s["codec_type"] == "video":
        for key in ("width", "height"):
            if s[key] != t[key]:
                errors.append("%s %s %d, ffprobe %d" % (where, key, t[key], s[key]))
    if s["codec_type"] == "audio":
        if int(s["sample_rate"]) != t["rate"] or s["channels"] != t["channels"]:
            errors.append("%s %d Hz %d ch, ffprobe %s Hz %d ch" % (where, t["rate"], t["channels"], s["sample_rate"],
                                                                   s["channels"]))
    # The BCP 47 element wins over the legacy one, whose value ffprobe shows.
    lang = bcp47.get(t["id"], s.get("tags", {}).get("language", "und")).split("-")[0][:3].lower()
    if lang != t["language"]:
        errors.append("%s language %s, ffprobe %s" % (where, t["language"], lang))

    num, den = (int(x) for x in s["time_base"].split("/"))
    got = mine.get(t["id"], [])
    want = packets.get(index, [])
    if len(got) != len(want):
        errors.append("%s has %d frames, ffprobe %d packets" % (where, len(got), len(want)))
        continue
    sample_clock = t["codec"] in ("aac", "opus")
    # Container times of sound within 2 ms of the sample clock follow the clock.
    slack = 20000 if sample_clock else 0
    for k, (g, p) in enumerate(zip(got, want)):
        pts = int(p["pts"]) * num * 10000000 // den
        if g["size"] != int(p["size"]) or g["key"] != ("K" in p["flags"]) or abs(g["pts"] - pts) > slack:
            errors.append("%s frame %d: size/key/pts %d/%d/%d, ffprobe %s/%s/%d" %
                          (where, k, g["size"], g["key"], g["pts"], p["size"], p["flags"], pts))
            break
    if sample_clock:
        # Back to back on the sample clock unless the file jumps.
        for a, b in zip(got, got[1:]):
            if abs(b["pts"] - (a["pts"] + a["duration"])) > 1 and abs(b["pts"] - (a["pts"] + a["duration"])) < 20001:
                errors.append("%s: %d after %d+%d leaves the sample clock" % (where, b["pts"], a["pts"], a["duration"]))
                break
    positions = [(g["offset"], g["size"]) for g in got]
    if positions != frames.get(t["id"], []):
        first = next((i for i, (x, y) in enumerate(zip(positions, frames.get(t["id"], []))) if x != y), None)
        errors.append("%s frame positions differ from mkvinfo (first at %s; %d vs %d frames)" %
                      (where, first, len(positions), len(frames.get(t["id"], []))))

for e in errors[:20]:
    print(e)
sys.exit(1 if errors else 0)
