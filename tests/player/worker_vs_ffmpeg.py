#!/usr/bin/python3
"""Runs velio_worker over one file with a set of seek scripts and checks each
run against ffmpeg's own decode: per seek generation the shown pictures are
ffprobe's frames with pts + duration > target (only the sync picture for a
keyframe preview), every shown picture's MD5 equals ffmpeg's framemd5, no
decode-only picture is one that should be shown, and the counters agree.

usage: worker_vs_ffmpeg.py VELIO_WORKER FILE [SCRIPT...] (all scripts when none is named)
Exit 0 when every script matches; the differences go to stdout."""
import json
import subprocess
import sys
from fractions import Fraction


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def ffprobe_frames(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=time_base:frame=pts,best_effort_timestamp,duration,pkt_duration",
               "-of", "json", path]).stdout
    data = json.loads(out)
    tb = Fraction(data["streams"][0]["time_base"])
    pts = []
    for f in data["frames"]:
        p = f.get("pts", f.get("best_effort_timestamp"))
        d = f.get("duration", f.get("pkt_duration"))
        pts.append((int(p), int(d) if d not in (None, "N/A") else None))
    pts.sort()
    frames = []
    for i, (p, d) in enumerate(pts):
        if d is None or d <= 0:
            d = pts[i + 1][0] - p if i + 1 < len(pts) else (p - pts[i - 1][0] if i > 0 else 1)
        frames.append((int(p * tb * 10**7), int(d * tb * 10**7)))
    return frames


def ffprobe_packets(path):
    """Video packets in decode order: (pts in 100 ns, key)."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=time_base:packet=pts,flags", "-of", "json", path]).stdout
    data = json.loads(out)
    tb = Fraction(data["streams"][0]["time_base"])
    return [(int(int(p["pts"]) * tb * 10**7), "K" in p["flags"]) for p in data["packets"]]


def ffmpeg_md5(path, pix_fmt, frames):
    """pts -> MD5. framemd5 prints its pictures in presentation order, as
    ffprobe lists them, but in a rounded time base: matched by position."""
    out = run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:0", "-f", "framemd5",
               "-pix_fmt", pix_fmt, "-fps_mode", "passthrough", "-"]).stdout
    hashes = [l.split(",")[5].strip() for l in out.splitlines() if l and not l.startswith("#")]
    return {p: h for (p, _), h in zip(frames, hashes)}


def seconds(t):
    return "%.7f" % (t / 1e7)


def scripts_for(frames, packets):
    keys = [i for i, (_, k) in enumerate(packets) if k]
    # The third group of pictures when it is long enough, else the second:
    # far from the start, with pictures after the target.
    roomy = [i for i in keys[1:3] if len(packets) - i >= 9]
    k = roomy[-1] if roomy else keys[-1]
    key_pts = packets[k][0]
    inside = [f for f in frames if f[0] > key_pts][:6]
    mid = inside[2][0] + inside[2][1] // 2
    at_pts = inside[3][0]
    at_end = inside[1][0] + inside[1][1]
    near = frames[4][0]
    # Targets on the third and second sample after a sync sample in decode
    # order (leading pictures of an open GOP lie before their sync sample in
    # time, so the group is one whose next samples follow it).
    scrub_key = next((i for i in keys if i + 3 < len(packets) and
                      min(packets[i + 2][0], packets[i + 3][0]) > packets[i][0] and i > 0), k)
    scrub3 = packets[scrub_key + 3][0]
    scrub2 = packets[scrub_key + 2][0]
    return {
        "none": ([], {}),
        "plain": (["--seek", "8:" + seconds(mid), "--no-exact"], {}),
        "exact": (["--seek", "8:" + seconds(mid)], {}),
        "continuation": (["--seek", "3:" + seconds(near) + ":continue"], {}),
        "anywhere": (["--seek", "3:" + seconds(mid) + ":anywhere"], {}),
        "scrub_three": (["--seek", "8:" + seconds(scrub3) + ":scrub"], {"previews": 1}),
        "scrub_two": (["--seek", "8:" + seconds(scrub2) + ":scrub"], {"previews": 0}),
        "scrub_exact": (["--seek", "8:" + seconds(scrub3) + ":scrub_exact"], {"previews": 0}),
        "held_burst": (["--seek", "8:" + seconds(mid) + ":hold"], {"seeks_superseded": 3}),
        "at_pts": (["--seek", "8:" + seconds(at_pts)], {}),
        "at_end": (["--seek", "8:" + seconds(at_end)], {}),
        "two_seeks": (["--seek", "6:" + seconds(mid), "--seek", "4:" + seconds(near)], {}),
    }


def targets_of(args):
    out = []
    i = 0
    while i < len(args):
        if args[i] == "--seek":
            n, t = args[i + 1].split(":")[:2]
            out.append(int(round(float(t) * 1e7)))
            i += 2
        else:
            i += 1
    return out


def check(worker, path, name, args, expect, frames, md5, sync_pts):
    errors = []
    r = run([worker, path] + args)
    lines = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    if r.returncode != 0 or not lines or lines[-1].get("end") != 1:
        return ["%s: exit %d, stderr %s" % (name, r.returncode, r.stderr.strip())]
    end = lines[-1]
    pictures = lines[:-1]
    targets = targets_of(args)
    seeks = len(targets)
    if end["seeks_applied"] != seeks:
        errors.append("%s: seeks applied %d, want %d" % (name, end["seeks_applied"], seeks))
    for key, value in expect.items():
        if end[key] != value:
            errors.append("%s: %s %d, want %d" % (name, key, end[key], value))
    generations = sorted({p["generation"] for p in pictures})
    if not generations:
        return errors + ["%s: no pictures" % name]
    final = generations[-1]
    # Generation 1 has no target; each applied seek's generation has the next.
    gen_target = {1: None}
    for g, t in zip([g for g in generations if g > 1], targets[-(len(generations) - 1):] if len(generations) > 1 else []):
        gen_target[g] = t
    for g in generations:
        t = gen_target.get(g)
        shown = [p for p in pictures if p["generation"] == g and not p["decode_only"]]
        hidden = [p for p in pictures if p["generation"] == g and p["decode_only"]]
        preview = g == final and end["previews"] > 0 and g > 1
        if preview:
            want = {max(s for s in sync_pts if s <= t)}
        else:
            want = {p for p, d in frames if t is None or p + d > t}
        got = {p["pts"] for p in shown}
        if "continue" in " ".join(args) or "anywhere" in " ".join(args):
            # A forward continuation keeps decoding where the video track is:
            # pictures already handed over under the older generation do not
            # come again.
            want -= {p["pts"] for p in pictures if p["generation"] < g and not p["decode_only"]}
        if g == final and got != want:
            errors.append("%s: generation %d shows %s, ffprobe wants %s" %
                          (name, g, sorted(got ^ want)[:6], "the rest"))
        if g != final and not got <= want:
            errors.append("%s: generation %d shows pictures before its target: %s" % (name, g, sorted(got - want)[:6]))
        for p in hidden:
            if not preview and p["pts"] in want and p["pts"] not in got:
                errors.append("%s: pts %d decoded only but due to be shown" % (name, p["pts"]))
        for p in shown:
            if md5.get(p["pts"]) != p["md5"]:
                errors.append("%s: pts %d md5 %s, ffmpeg %s" % (name, p["pts"], p["md5"], md5.get(p["pts"])))
    return errors


def main():
    worker, path = sys.argv[1], sys.argv[2]
    only = sys.argv[3:] or None
    frames = ffprobe_frames(path)
    packets = ffprobe_packets(path)
    sync_pts = [p for p, k in packets if k]
    pix = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of",
               "csv=p=0", path]).stdout.strip()
    md5 = ffmpeg_md5(path, "p010le" if "10" in pix else "nv12", frames)
    errors = []
    for name, (args, expect) in scripts_for(frames, packets).items():
        if only and name not in only:
            continue
        errors += check(worker, path, name, args, expect, frames, md5, sync_pts)
    for e in errors[:40]:
        print(e)
    print("%d differences" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
