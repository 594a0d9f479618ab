"""Compares what velio reads and decodes with ffprobe and ffmpeg on one file
of the conformance corpus, MP4/MOV or Matroska/WebM.

    compare_corpus.py VELIO_DUMP FILE [--refused ID:CODE]... [--fails] [--no-track] [--frames] [--seek S]
                      [--picture-order]

Tracks against ffprobe's streams (codec, picture size, channels, rate);
every sample against ffprobe's packets of its stream (count, size, key
flag, offset, times to within the container's resolution); with --frames
the pictures of the first video track against ffmpeg's framemd5 decode,
and with --seek S also the pictures shown after a seek to S seconds.

What velio does differently on purpose is allowed here and said where it
is allowed:
- --refused ID:CODE: track ID is refused with that code, as the reader must
  refuse it; its samples are not compared. Every other track must play.
- --fails: the reader must stop with an error before the end (its message
  is checked to be there); the samples read up to then must still agree.
- --no-track: no track is usable, so the reader stops before any (a
  Matroska file of codecs the engine does not decode).
- MP4 sound in PCM is kept one frame a sample, and the reader gives runs
  of a chunk's frames (1024 at most); ffprobe's packets are cut from the
  chunks too, so runs of contiguous records must make up each packet.
- MP4 times: every sample of the track is emitted, its times shifted by the
  edit list's media time (one base for the whole track), so samples the edit
  cuts away come out before 0; ffprobe drops those. Samples are compared
  with ffprobe's unedited packets (-ignore_editlist 1) up to that shift, and
  with the edited ones where ffprobe keeps them, up to one constant of less
  than a frame: ffmpeg moves an edit that starts inside a frame to the
  frame's start, velio takes the edit's media time as it stands. ffmpeg also
  shifts the times of a track with negative composition offsets by the most
  negative one (decode times down, or, in fragments without an edit list,
  presentation times up); velio keeps the times the file states. Decode and
  presentation times are therefore each compared up to a shift of their
  own, and edited times up to that offset.
- Matroska sound (AAC, Opus) is timed on its sample clock: within 2 ms of
  the container's millisecond times.
- --picture-order: the file's presentation times are its decode times.
  ffmpeg outputs the pictures in picture order with times it guesses, and
  velio presents them in picture order on times of its own: the pictures
  velio shows, in the order of their times, are compared with ffmpeg's in
  the order it outputs them, and their times are not.
- Matroska positions are the frame's first byte (mkvinfo's), not the
  block's (ffprobe's).

Prints the differences and exits 1 when there are any."""
import json
import re
import subprocess
import sys

# The packet fields compared: ffprobe prints only these, which halves its
# output and the parse of a long file's.
PACKET_FIELDS = "packet=stream_index,pts,dts,duration,size,pos,flags"

args = sys.argv[1:]
dump_tool, path = args[0], args[1]
refused = {}
expect_failure = "--fails" in args
no_track = "--no-track" in args
check_frames = "--frames" in args
picture_order = "--picture-order" in args
seek = None
for i, a in enumerate(args):
    if a == "--refused":
        tid, code = args[i + 1].split(":")
        refused[int(tid)] = int(code)
    if a == "--seek":
        seek = args[i + 1]
errors = []
fail = errors.append


def run(command, check=True):
    p = subprocess.run(command, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (command[0], p.returncode, p.stderr[-400:]))
    return p


def json_lines(text):
    # One object a line, parsed as one array: a long file's samples in one
    # call rather than one a line.
    kept = [l for l in text.splitlines() if l.startswith("{")]
    objects = json.loads("[" + ",".join(kept) + "]")
    if len(objects) != len(kept):
        raise ValueError("a line that is not one JSON object")
    return objects


def to_100ns(value, num, den):
    # Exact quotient, truncated remainder, sign restored: the reader's rounding.
    a = abs(value) * num
    q, r = divmod(a, den)
    v = q * 10000000 + (r * 10000000) // den
    return -v if value < 0 else v


def probe(extra):
    return json.loads(run(["ffprobe", "-v", "error"] + extra +
                          ["-show_streams", "-show_entries", PACKET_FIELDS, "-of", "json", path]).stdout)


matroska = open(path, "rb").read(4) == b"\x1a\x45\xdf\xa3"
listed = run([dump_tool, "tracks", path], check=not no_track)
tracks = [t for t in json_lines(listed.stdout) if "id" in t]
if no_track:
    ok = listed.returncode != 0 and "the reader stopped" in listed.stderr and not tracks
    print("" if ok else "the reader was expected to find no usable track: %s" % listed.stdout[:200])
    sys.exit(0 if ok else 1)
dumped = run([dump_tool, "samples", path], check=False)
samples = [s for s in json_lines(dumped.stdout) if "track" in s]
if expect_failure:
    if dumped.returncode == 0 or "the reader stopped" not in dumped.stderr:
        fail("the reader was expected to stop with an error, it ended with %d" % dumped.returncode)
elif dumped.returncode != 0:
    fail("velio_dump samples failed: %s" % dumped.stderr.strip())
edited = probe([])
raw = edited if matroska else probe(["-ignore_editlist", "1"])
# ffprobe lists attachments as streams; they are no tracks.
streams = [x for x in edited["streams"] if x["codec_type"] != "attachment"]

CODECS = {"h264": "h264", "hevc": "hevc", "av1": "av1", "aac": "aac", "opus": "opus", "mov_text": "tx3g",
          "subrip": "text", "webvtt": "text", "ass": "ssa"}
if len(streams) != len(tracks) and not (len(tracks) == 16 and len(streams) > 16):
    fail("%d tracks, ffprobe %d streams" % (len(tracks), len(streams)))
for t in tracks:
    if t["refusal"] != refused.get(t["id"], 0):
        fail("track %d refusal %d, expected %d" % (t["id"], t["refusal"], refused.get(t["id"], 0)))
for tid in refused:
    if not any(t["id"] == tid for t in tracks):
        fail("no track %d to be refused" % tid)

# Matroska frame positions, in file order per track number, from mkvinfo.
positions = {}
if matroska:
    current = None
    for line in run(["mkvinfo", "-v", "-v", path], check=False).stdout.splitlines():
        m = re.search(r"(Simple block|Block):.*track number (\d+)", line)
        if m:
            current = int(m.group(2))
            continue
        m = re.search(r"Frame with size (\d+) at (\d+)", line)
        if m and current is not None:
            positions.setdefault(current, []).append((int(m.group(2)), int(m.group(1))))


def by_stream(doc):
    out = {}
    for p in doc["packets"]:
        out.setdefault(p["stream_index"], []).append(p)
    return out


edited_packets, raw_packets = by_stream(edited), by_stream(raw)
mine = {}
for s in samples:
    mine.setdefault(s["track"], []).append(s)


def merge_pcm_runs(got, want):
    merged = []
    for g in got:
        k = len(merged) - 1
        if merged and merged[-1]["offset"] + merged[-1]["size"] == g["offset"] and k < len(want) and \
                merged[-1]["size"] < int(want[k]["size"]):
            merged[-1] = dict(merged[-1], size=merged[-1]["size"] + g["size"])
        else:
            merged.append(dict(g))
    return merged


def compare_track(t, s):
    where = "track %d (%s)" % (t["id"], t["codec"])
    if CODECS.get(s["codec_name"]) != t["codec"] and t["codec"] != "pcm":
        fail("%s: ffprobe codec %s" % (where, s["codec_name"]))
        return
    if s["codec_type"] == "video" and (s["width"], s["height"]) != (t["width"], t["height"]):
        fail("%s: %dx%d, ffprobe %dx%d" % (where, t["width"], t["height"], s["width"], s["height"]))
    if s["codec_type"] == "audio":
        # An mp4a entry states 2 channels whatever the stream carries; the
        # layout is in the AudioSpecificConfig, which the decoder reads.
        channels_stated = not matroska and t["codec"] == "aac" and t["channels"] == 2
        if int(s["sample_rate"]) != t["rate"] or (s["channels"] != t["channels"] and not channels_stated):
            fail("%s: %d Hz %d ch, ffprobe %s Hz %d ch" % (where, t["rate"], t["channels"], s["sample_rate"],
                                                         s["channels"]))
    num, den = (int(x) for x in s["time_base"].split("/"))
    got = mine.get(t["id"], [])
    want = raw_packets.get(s["index"], [])
    if expect_failure:
        want = want[:len(got)]
    if t["codec"] == "pcm" and not matroska:
        got = merge_pcm_runs(got, want)
    if len(got) != len(want):
        fail("%s: %d samples, ffprobe %d packets" % (where, len(got), len(want)))
        return
    # One tick of the container; sound on its sample clock may move by 2 ms
    # or one tick, whichever is more.
    tick = max(1, 10000000 * num // den)
    sample_clock = matroska and t["codec"] in ("aac", "opus")
    slack = max(20000, tick) if sample_clock else tick
    frames = positions.get(t["id"], [])
    first = None
    for k, (g, p) in enumerate(zip(got, want)):
        offset = frames[k][0] if matroska and k < len(frames) else int(p["pos"])
        if g["offset"] != offset or g["size"] != int(p["size"]) or g["key"] != ("K" in p["flags"]):
            fail("%s sample %d: offset/size/key %d/%d/%d, ffprobe %d/%s/%s" %
                 (where, k, g["offset"], g["size"], g["key"], offset, p["size"], p["flags"]))
            return
        if "pts" not in p:
            continue
        pts = to_100ns(int(p["pts"]), num, den)
        if matroska:
            if abs(g["pts"] - pts) > slack:
                fail("%s sample %d: pts %d, ffprobe %d" % (where, k, g["pts"], pts))
                return
            continue
        # Unedited MP4 times differ from ours by the edit list's one shift.
        dts = to_100ns(int(p["dts"]), num, den)
        if first is None:
            first = (g["dts"] - dts, g["pts"] - pts)
        if abs(g["dts"] - dts - first[0]) > slack or abs(g["pts"] - pts - first[1]) > slack:
            fail("%s sample %d: dts/pts %d/%d, ffprobe unedited %d/%d" % (where, k, g["dts"], g["pts"], dts, pts))
            return
    if matroska and len(frames) != len(got) and not expect_failure:
        fail("%s: %d frames, mkvinfo %d" % (where, len(got), len(frames)))
    if not matroska and t["codec"] != "pcm":
        # Where ffprobe keeps a packet after the edit, its times are ours.
        at = {g["offset"]: g for g in got}
        moved = None
        reorder = max([0] + [g["dts"] - g["pts"] for g in got])
        for p in edited_packets.get(s["index"], []):
            g = at.get(int(p["pos"]))
            if g is None or "pts" not in p:
                continue
            delta = g["pts"] - to_100ns(int(p["pts"]), num, den)
            if moved is None:
                moved = delta
            if abs(delta - moved) > slack or abs(moved) >= max(g["duration"], reorder + slack + 1):
                fail("%s at byte %s: pts %d, ffprobe %s ticks (edited)" % (where, p["pos"], g["pts"], p["pts"]))
                return


for t, s in zip(tracks, streams):
    if t["refusal"] == 0 and t["kind"] != "none":
        compare_track(t, s)
for tid in mine:
    if not any(t["id"] == tid and t["refusal"] == 0 for t in tracks):
        fail("samples of track %d, which is refused or unknown" % tid)


ffmpeg_decode = {}


def ffmpeg_pictures(p010):
    """ffmpeg's decode of every picture, edit list ignored, in presentation
    order: (time in 100 ns, MD5). velio's pictures are matched by their order
    and their spacing, which leaves ffmpeg's rounding of an edit's start out
    of the check. Decoded once for the whole file and the seek's check."""
    if p010 in ffmpeg_decode:
        return ffmpeg_decode[p010]
    theirs = []
    tb = (1, 1)
    text = run(["ffmpeg", "-v", "error", "-nostdin"] + ([] if matroska else ["-ignore_editlist", "1"]) +
               ["-i", path, "-map", "0:v:0", "-f", "framemd5", "-pix_fmt", "p010le" if p010 else "nv12",
                "-fps_mode", "passthrough", "-"]).stdout
    for line in text.splitlines():
        m = re.match(r"#tb 0: (\d+)/(\d+)", line)
        if m:
            tb = (int(m.group(1)), int(m.group(2)))
        if line and line[0] != "#":
            fields = [x.strip() for x in line.split(",")]
            theirs.append((to_100ns(int(fields[2]), tb[0], tb[1]), fields[5]))
    if not picture_order:
        theirs.sort()
    ffmpeg_decode[p010] = theirs
    return theirs


def frames_match(extra):
    """Every picture velio shows is ffmpeg's at the same time, and velio shows
    every picture ffmpeg decodes from the seek target (0 without one)."""
    video = next((t for t in tracks if t["kind"] == "video" and t["refusal"] == 0), None)
    if video is None:
        fail("--frames without a playable video track")
        return
    p010 = next(s for t, s in zip(tracks, streams) if t is video).get("pix_fmt", "").endswith("10le")
    ours = run([dump_tool, "frames", path] + extra, check=False)
    pictures = json_lines(ours.stdout)
    where = "frames %s" % " ".join(extra) if extra else "frames"
    if ours.returncode != 0 or not pictures:
        fail("%s: velio_dump exit %d, %d pictures: %s" % (where, ours.returncode, len(pictures), ours.stderr.strip()))
        return
    theirs = ffmpeg_pictures(p010)
    pictures.sort(key=lambda p: p["pts"])
    shown = [p for p in pictures if p["decode_only"] == 0]
    if not shown:
        fail("%s: no picture shown" % where)
        return
    start = next((j for j, x in enumerate(theirs) if x[1] == shown[0]["md5"]), None)
    if start is None:
        fail("%s: the first picture shown (at %d) is none of ffmpeg's" % (where, shown[0]["pts"]))
        return
    offset = shown[0]["pts"] - theirs[start][0]
    target = int(float(extra[1]) * 1e7) if extra else None
    if target is not None and (theirs[start][0] + offset < target - 10000 or
                               (start > 0 and theirs[start - 1][0] + offset >= target)):
        fail("%s: shows from %d, ffmpeg's picture there is not the first at or after the target" % (where, shown[0]["pts"]))
    if target is None and start != 0:
        fail("%s: the first %d of ffmpeg's pictures are missing" % (where, start))
    for k, (p, (pts, md5)) in enumerate(zip(shown, theirs[start:])):
        if p["md5"] != md5 or (not picture_order and abs(p["pts"] - pts - offset) > 10000):
            fail("%s: picture %d at %d: md5 %s, ffmpeg's at %d: %s" % (where, k, p["pts"], p["md5"], pts + offset, md5))
            return
    if len(shown) != len(theirs) - start:
        fail("%s: %d pictures shown, ffmpeg decodes %d" % (where, len(shown), len(theirs) - start))


if check_frames and not errors:
    frames_match([])
if seek is not None and not errors:
    frames_match(["--seek", seek])
for e in errors[:20]:
    print(e)
sys.exit(1 if errors else 0)
