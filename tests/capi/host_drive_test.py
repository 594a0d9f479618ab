"""velio_capi on the capi fixture, held against ffprobe and ffmpeg.

host_drive_test.py VELIO_CAPI FIXTURE_DIR

Runs the C host (tests/capi/host_drive.c) on av.mov with 640x360 offscreen
output and its checks on (and once more without output, as a player
engine), then holds its JSON lines to what ffprobe and
ffmpeg say of the same file: frame records against the frame times, the
textures read through their memfd handles against ffmpeg's RGBA (PSNR of
40 dB or more), the tokens' command results, the tracks, the state and the
snapshot file. The C program's own checks report on stderr and exit 3.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOL = sys.argv[1] if len(sys.argv) > 1 else ""
FIXTURES = sys.argv[2] if len(sys.argv) > 2 else ""
EVENT_KEYS = ["kind", "token", "result", "reason", "dropped_before"]
FRAME_KEYS = ["pts", "sequence", "generation"]
TEXTURE_KEYS = ["slot", "generation", "texture_flags"]
STATE_KEYS = ["position", "duration", "seek_generation", "paused", "muted", "tracking", "volume", "speed", "zoom",
              "center_x", "center_y", "audio_track_id", "audio_track_count", "audio_language", "frames_shown",
              "frames_dropped", "silence_frames", "audio_saccade", "view_flags", "level_degrees"]
W, H = 640, 360


def psnr(a, b):
    a = a.reshape(-1, 4)[:, :3].astype(np.float64)
    b = b.reshape(-1, 4)[:, :3].astype(np.float64)
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 * 255.0 / mse)


class HostDrive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velio_capi_")
        cls.dump = os.path.join(cls.tmp.name, "dump")
        cls.snaps = os.path.join(cls.tmp.name, "snaps")
        os.makedirs(cls.dump)
        os.makedirs(cls.snaps)
        cls.clip = os.path.join(FIXTURES, "capi", "av.mov")
        with open(os.path.join(FIXTURES, "capi", "av.json")) as f:
            cls.probe = json.load(f)
        env = dict(os.environ, VELIO_CAPI_DUMP=cls.dump, VELIO_CAPI_CHECKS=cls.snaps)
        cls.proc = subprocess.run([TOOL, cls.clip, "--seconds", "6", "--output", f"{W}x{H}"], env=env,
                                 capture_output=True, text=True, timeout=600)
        cls.lines = [json.loads(l) for l in cls.proc.stdout.splitlines()]
        cls.extra = {}
        for l in cls.proc.stderr.splitlines():
            if l.startswith("{"):
                d = json.loads(l)
                for k, v in d.items():
                    cls.extra.setdefault(k, []).append(v)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def of(self, keys):
        return [l for l in self.lines if list(l.keys()) == keys]

    def test_exit_and_line_shapes(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertNotIn("check failed", self.proc.stderr)
        shapes = (EVENT_KEYS, FRAME_KEYS, TEXTURE_KEYS)
        for l in self.lines[:-1]:
            self.assertIn(list(l.keys()), shapes, l)
        self.assertEqual(list(self.lines[-1].keys()), ["state"])
        self.assertEqual(list(self.lines[-1]["state"].keys()), STATE_KEYS)

    def test_frame_records_follow_ffprobe(self):
        frames = self.of(FRAME_KEYS)
        want = self.probe["frame_pts"]
        self.assertEqual(len(frames), len(want))
        for i, (f, pts) in enumerate(zip(frames, want)):
            self.assertLessEqual(abs(f["pts"] - pts), 10, i)
            self.assertEqual(f["sequence"], frames[0]["sequence"] + i)
            self.assertEqual(f["generation"], frames[0]["generation"])

    def test_textures_match_ffmpeg(self):
        textures = self.of(TEXTURE_KEYS)
        self.assertGreaterEqual(len(textures), len(self.probe["reference_indices"]))
        for t in textures:
            self.assertLess(t["slot"], 3)
            self.assertEqual(t["texture_flags"], 1)  # BT.709
        reference = np.fromfile(os.path.join(FIXTURES, "capi", "av_ref.rgba"), dtype=np.uint8).reshape(-1, H, W, 4)
        by_pts = {int(n[len("texture_"):-len(".rgba")]): n for n in os.listdir(self.dump)}
        for k, index in enumerate(self.probe["reference_indices"]):
            pts = self.probe["frame_pts"][index]
            name = next((n for p, n in by_pts.items() if abs(p - pts) <= 10), None)
            self.assertIsNotNone(name, f"no texture of picture {index}")
            ours = np.fromfile(os.path.join(self.dump, name), dtype=np.uint8)
            self.assertEqual(ours.size, W * H * 4)
            self.assertGreaterEqual(psnr(ours, reference[k]), 40.0, f"picture {index}")

    def test_tokens_give_command_results(self):
        results = {e["token"]: e for e in self.of(EVENT_KEYS) if e["kind"] == 5}
        for token, result in ((11, 0), (12, 0), (13, 0), (14, 7)):
            self.assertIn(token, results)
            self.assertEqual(results[token]["result"], result, token)
            self.assertEqual(results[token]["dropped_before"], 0)
        self.assertNotIn(15, results)  # refused before it was queued
        self.assertTrue(all(e["kind"] == 5 for e in self.of(EVENT_KEYS)), "host mode makes only command results")

    def test_state_after_the_run(self):
        s = self.lines[-1]["state"]
        self.assertGreater(s["position"], 28000000)
        self.assertLessEqual(abs(s["duration"] - 32000000), 10000)
        self.assertEqual((s["paused"], s["muted"]), (0, 0))
        self.assertAlmostEqual(s["volume"], 0.5, places=5)
        self.assertEqual(s["speed"], 1.0)
        self.assertEqual(s["frames_shown"], len(self.of(FRAME_KEYS)))
        self.assertEqual(s["audio_track_id"], self.probe["audio"]["track_id"])
        self.assertEqual(s["audio_track_count"], 1)
        self.assertEqual(s["audio_language"], self.probe["audio"]["language"])

    def test_tracks_match_ffprobe(self):
        tracks = {t["track_kind"]: t for t in self.extra.get("track", [])}
        self.assertEqual(sorted(tracks), [1, 2])
        v, a = tracks[1], tracks[2]
        pv, pa = self.probe["video"], self.probe["audio"]
        self.assertEqual((v["track_id"], v["width"], v["height"], v["codec"]), (pv["track_id"], W, H, "avc1"))
        self.assertEqual((a["track_id"], a["channels"], a["sample_rate"]),
                         (pa["track_id"], pa["channels"], pa["sample_rate"]))
        self.assertEqual((v["language"], a["language"]), (pv["language"], pa["language"]))
        self.assertEqual((v["supported"], v["selected"], a["supported"], a["selected"]), (1, 1, 1, 1))

    def test_snapshot_file_reads_as_bmp(self):
        snaps = self.extra.get("snapshot", [])
        self.assertEqual(len(snaps), 1)
        s = snaps[0]
        self.assertTrue(os.path.isfile(s["path"]), s)
        self.assertTrue(os.path.realpath(s["path"]).startswith(os.path.realpath(self.snaps)))
        probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", s["path"]],
                                          capture_output=True, text=True, check=True).stdout)["streams"][0]
        self.assertEqual((probe["codec_name"], probe["width"], probe["height"]), ("bmp", s["width"], s["height"]))
        memory = self.extra["memory_snapshot"][0]
        self.assertEqual((memory["width"], memory["height"]), (s["width"], s["height"]))

    def test_overflow_and_sensor(self):
        self.assertEqual(self.extra["overflow"], [{"posted": 65, "kept": 64}])
        pictures = self.extra["sensor_picture"]
        self.assertEqual([(p["y_low"], p["y_high"]) for p in pictures], [(235, 235), (16, 16)])
        self.assertEqual(self.extra["sensor_sound"][0]["matched"], 1)


class PlayerDrive(unittest.TestCase):
    """The same tool without --output: a player engine on the headless window
    system and the virtual audio endpoint, ended by a 2 s run limit."""

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, VELIO_AUDIO_BACKEND="virtual")
        env.pop("DISPLAY", None)
        cls.probe = json.load(open(os.path.join(FIXTURES, "capi", "av.json")))
        cls.proc = subprocess.run([TOOL, os.path.join(FIXTURES, "capi", "av.mov"), "--seconds", "2"], env=env,
                                 capture_output=True, text=True, timeout=120)
        cls.lines = [json.loads(l) for l in cls.proc.stdout.splitlines()]

    def test_run_limit_ends_the_run(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertEqual(list(self.lines[-1].keys()), ["state"])
        self.assertEqual(list(self.lines[-1]["state"].keys()), STATE_KEYS)
        events = [l for l in self.lines if list(l.keys()) == EVENT_KEYS]
        frames = [l for l in self.lines if list(l.keys()) == FRAME_KEYS]
        self.assertEqual(len(events) + len(frames) + 1, len(self.lines))
        self.assertGreaterEqual(len(events), 3)
        self.assertEqual(events[0]["kind"], 1)
        kinds = {e["kind"] for e in events}
        self.assertTrue(kinds <= set(range(1, 8)), kinds)
        self.assertTrue({2, 3} <= kinds, kinds)
        self.assertEqual((events[-1]["kind"], events[-1]["reason"], events[-1]["result"]), (7, 4, 0))
        self.assertTrue(all(e["dropped_before"] == 0 for e in events))
        for f in frames:  # the records a run leaves are of pictures ffprobe knows
            self.assertTrue(any(abs(f["pts"] - p) <= 10 for p in self.probe["frame_pts"]), f)

    def test_state_after_the_run(self):
        s = self.lines[-1]["state"]
        self.assertEqual((s["zoom"], s["center_x"], s["center_y"], s["speed"]), (1.0, 0.5, 0.5, 1.0))
        self.assertGreater(s["frames_shown"], 0)
        self.assertGreater(s["position"], 0)
        self.assertLessEqual(s["position"], s["duration"])
        # The player's duration is its own reading of the clip, within ffprobe's.
        self.assertGreater(s["duration"], 0)
        self.assertLessEqual(s["duration"], 32000000 + 10000)

    def test_a_file_that_is_no_media_fails_the_open(self):
        with tempfile.NamedTemporaryFile(suffix=".mp4") as junk:
            junk.write(b"no media here" * 64)
            junk.flush()
            proc = subprocess.run([TOOL, junk.name, "--seconds", "1"], capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, VELIO_AUDIO_BACKEND="virtual"))
        self.assertEqual(proc.returncode, 1, proc.stderr)
        line = json.loads(proc.stdout.splitlines()[-1])
        self.assertEqual(list(line.keys()), ["stage", "text"])
        self.assertNotEqual(line["stage"], 0)
        self.assertTrue(line["text"].startswith("open failed at stage"), line)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
