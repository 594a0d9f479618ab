"""Compares velio_dump with ffprobe on one file: every packet's offset, size,
key flag and times (edited times, and raw times with -ignore_editlist 1 up
to the edit list's constant shift), and the stream fields.

    compare_ffprobe.py VELIO_DUMP FILE

Prints the first differences and exits 1 when there are any."""
import json
import subprocess
import sys

# The packet fields compared: ffprobe prints only these, which halves its
# output and the parse of a long file's.
PACKET_FIELDS = "packet=stream_index,pts,dts,duration,size,pos,flags"

dump_tool, path = sys.argv[1], sys.argv[2]
errors = []


def fail(msg):
    errors.append(msg)


def to_100ns(value, timescale):
    # The reader's conversion: exact quotient, truncated remainder, sign restored.
    a = abs(value)
    q, r = divmod(a, timescale)
    v = q * 10000000 + (r * 10000000) // timescale
    return -v if value < 0 else v


def lines(args):
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    # One object a line, parsed as one array: a long file's samples in one
    # call rather than one a line.
    kept = [l for l in out.splitlines() if l.strip()]
    objects = json.loads("[" + ",".join(kept) + "]")
    if len(objects) != len(kept):
        raise ValueError("%s printed a line that is not one JSON object" % args[0])
    return objects


def probe(extra):
    out = subprocess.run(["ffprobe", "-v", "error"] + extra +
                         ["-show_streams", "-show_entries", PACKET_FIELDS, "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


tracks = lines([dump_tool, "tracks", path])
samples = lines([dump_tool, "samples", path])
edited = probe([])
raw = probe(["-ignore_editlist", "1"])

streams = edited["streams"]
if len(streams) != len(tracks):
    fail("track count %d, ffprobe streams %d" % (len(tracks), len(streams)))

CODECS = {"h264": "h264", "hevc": "hevc", "aac": "aac", "opus": "opus", "mov_text": "tx3g",
          "pcm_s16le": "pcm", "pcm_s16be": "pcm", "pcm_s8": "pcm"}
PRIMARIES = {"bt709": 1, "bt2020": 9}
TRANSFER = {"bt709": 1, "smpte2084": 16, "arib-std-b67": 18}
MATRIX = {"bt709": 1, "bt2020nc": 9}

by_index = {}
for t, s in zip(tracks, streams):
    by_index[s["index"]] = t
    where = "track %d" % t["id"]
    if t["refusal"] != 0:
        fail("%s refused with %d" % (where, t["refusal"]))
    if CODECS.get(s["codec_name"]) != t["codec"] and not (s["codec_name"] == "bin_data" and t["codec"] == "tx3g"):
        fail("%s codec %s, ffprobe %s" % (where, t["codec"], s["codec_name"]))
    if s["time_base"] != "1/%d" % t["timescale"]:
        fail("%s timescale %d, ffprobe %s" % (where, t["timescale"], s["time_base"]))
    if s["codec_type"] == "video":
        for key in ("width", "height"):
            if s[key] != t[key]:
                fail("%s %s %d, ffprobe %d" % (where, key, t[key], s[key]))
        sar = s.get("sample_aspect_ratio", "0:1")
        if sar != "0:1" and sar != "%d:%d" % (t["sar_num"], t["sar_den"]):
            fail("%s sar %d:%d, ffprobe %s" % (where, t["sar_num"], t["sar_den"], sar))
        for key, table, field in (("color_primaries", PRIMARIES, "primaries"), ("color_transfer", TRANSFER, "transfer"),
                                  ("color_space", MATRIX, "matrix")):
            if key in s and s[key] in table and table[s[key]] != t[field]:
                fail("%s %s %d, ffprobe %s" % (where, field, t[field], s[key]))
        if s.get("color_range") in ("tv", "pc") and t["full_range"] != (s["color_range"] == "pc"):
            fail("%s full_range %d, ffprobe %s" % (where, t["full_range"], s["color_range"]))
    elif s["codec_type"] == "audio":
        if int(s["sample_rate"]) != t["rate"]:
            fail("%s rate %d, ffprobe %s" % (where, t["rate"], s["sample_rate"]))
        # An mp4a entry of an MP4 file states 2 channels whatever the stream
        # carries; the real layout is in the AudioSpecificConfig.
        if s["channels"] != t["channels"] and not (t["codec"] == "aac" and t["channels"] == 2):
            fail("%s channels %d, ffprobe %d" % (where, t["channels"], s["channels"]))
    lang = s.get("tags", {}).get("language", "und")
    if lang != t["language"]:
        fail("%s language %s, ffprobe %s" % (where, t["language"], lang))

# Samples per track, in decode order.
mine = {}
for x in samples:
    mine.setdefault(x["track"], []).append(x)
last = None
for x in samples:
    if last is not None and x["dts"] < last - 0:
        # Emission is in decode order across tracks, up to one track's
        # conversion rounding.
        if last - x["dts"] > 1:
            fail("emission goes back in time: %d after %d" % (x["dts"], last))
            break
    last = x["dts"]


def packets(doc):
    out = {}
    for p in doc["packets"]:
        out.setdefault(p["stream_index"], []).append(p)
    return out


edited_packets = packets(edited)
raw_packets = packets(raw)
for index, t in by_index.items():
    scale = t["timescale"]
    got = mine.get(t["id"], [])
    want = edited_packets.get(index, [])
    want_raw = raw_packets.get(index, [])
    where = "track %d" % t["id"]
    stream = next(x for x in streams if x["index"] == index)
    if stream["codec_name"] == "bin_data" and t["codec"] == "tx3g":
        # A chapter text track: ffprobe lists no packets for it; the unit
        # tests read it through the sample-location queries.
        continue
    if t["codec"] == "pcm":
        # ffprobe hands PCM out a chunk at a time; the reader one frame a
        # sample. Runs of contiguous samples must make up each packet.
        merged = []
        for g in got:
            if merged and merged[-1]["offset"] + merged[-1]["size"] == g["offset"] and \
                    len(merged) <= len(want_raw) and merged[-1]["size"] < int(want_raw[len(merged) - 1]["size"]):
                merged[-1] = dict(merged[-1], size=merged[-1]["size"] + g["size"],
                                  duration=merged[-1]["duration"] + g["duration"])
            else:
                merged.append(dict(g))
        got = merged
        for g, r in zip(got, want_raw):
            if g["offset"] != int(r["pos"]) or g["size"] != int(r["size"]):
                fail("%s pcm run at %d size %d, ffprobe %s/%s" % (where, g["offset"], g["size"], r["pos"], r["size"]))
                break
        if len(got) != len(want_raw):
            fail("%s has %d pcm runs, ffprobe %d packets" % (where, len(got), len(want_raw)))
        continue
    if len(got) != len(want_raw):
        fail("%s has %d samples, ffprobe %d packets" % (where, len(got), len(want_raw)))
        continue
    shift = None
    for k, (g, r) in enumerate(zip(got, want_raw)):
        if g["offset"] != int(r["pos"]) or g["size"] != int(r["size"]) or g["key"] != ("K" in r["flags"]):
            fail("%s sample %d: offset/size/key %d/%d/%d, ffprobe %s/%s/%s" %
                 (where, k, g["offset"], g["size"], g["key"], r["pos"], r["size"], r["flags"]))
            break
        # Raw times differ from ours only by the edit list's constant shift.
        rd, rp = int(r["dts"]), int(r["pts"])
        if shift is None:
            shift = None if scale == 0 else rd
        dur = int(r.get("duration", 0))
        # The last sample's duration is the writer's (or, for a final zero
        # delta, the previous one); ffprobe substitutes its own there.
        if dur and k + 1 < len(got) and g["duration"] != to_100ns(rd + dur - shift, scale) - to_100ns(rd - shift, scale) and \
                abs(g["duration"] - to_100ns(dur, scale)) > 1:
            fail("%s sample %d: duration %d, ffprobe %d ticks" % (where, k, g["duration"], dur))
            break
        if k == 0:
            base = rd
            first = g["dts"]
        if abs((g["dts"] - first) - to_100ns(rd - base, scale)) > 1 or \
                abs((g["pts"] - first) - to_100ns(rp - base, scale)) > 1:
            fail("%s sample %d: raw dts/pts %d/%d, ours %d/%d" % (where, k, rd, rp, g["dts"], g["pts"]))
            break
    # Edited times: the packets ffprobe keeps must carry our times.
    byoffset = {g["offset"]: g for g in got}
    for p in want:
        g = byoffset.get(int(p["pos"]))
        if g is None or "pts" not in p:
            continue
        if abs(g["pts"] - to_100ns(int(p["pts"]), scale)) > 1 or abs(g["dts"] - to_100ns(int(p["dts"]), scale)) > 1:
            fail("%s at byte %s: dts/pts %d/%d, ffprobe edited %s/%s ticks" %
                 (where, p["pos"], g["dts"], g["pts"], p["dts"], p["pts"]))
            break

for e in errors[:20]:
    print(e)
sys.exit(1 if errors else 0)
