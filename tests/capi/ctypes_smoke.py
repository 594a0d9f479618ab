"""libvelio.so from Python's ctypes, with records declared from the
interface's own tables (offset, type, field), never from velio.h.

ctypes_smoke.py LIBVELIO FIXTURE_DIR
"""
import ctypes as C
import json
import os
import sys
import unittest

import numpy as np

LIB = sys.argv[1] if len(sys.argv) > 1 else "libvelio.so"
FIXTURES = sys.argv[2] if len(sys.argv) > 2 else ""
# A player engine plays on the virtual audio endpoint and the headless window
# system; the library reads both choices from the environment on first use.
os.environ["VELIO_AUDIO_BACKEND"] = "virtual"
os.environ.pop("DISPLAY", None)

u32, i32, u64, i64, f32, f64, ptr = C.c_uint32, C.c_int32, C.c_uint64, C.c_int64, C.c_float, C.c_double, C.c_void_p


class EngineConfig(C.Structure):  # 176 bytes
    _fields_ = [("struct_size", u32), ("modules", u32), ("wake_mode", u32), ("wake_phrase", C.c_char * 32),
                ("voice_input", u32), ("show_window", u32), ("run_limit_seconds", u32), ("frame_callback", ptr),
                ("frame_user", ptr), ("subtitle_path", ptr), ("speak_callback", ptr), ("speak_user", ptr),
                ("speak_voice_count", u32), ("mode", u32), ("sample_rate", u32), ("channels", u32),
                ("picture_callback", ptr), ("picture_user", ptr), ("video_decoder_callback", ptr),
                ("audio_decoder_callback", ptr), ("decoder_user", ptr), ("parent_window", ptr),
                ("output_width", u32), ("output_height", u32), ("output_flags", u32), ("output_format", u32)]


class SensorConfig(C.Structure):  # 48 bytes
    _fields_ = [("struct_size", u32), ("width", u32), ("height", u32), ("audio_rate", u32), ("audio_channels", u32),
                ("field_of_view", f32), ("mic_spacing", f32), ("sensor_flags", u32), ("gpu_output_width", u32),
                ("gpu_output_height", u32), ("reserved", C.c_uint8 * 8)]


class Event(C.Structure):  # 80 bytes
    _fields_ = [("struct_size", u32), ("kind", u32), ("clock", i64), ("position", i64), ("duration", i64),
                ("target", i64), ("token", u32), ("result", u32), ("paused", u32), ("muted", u32), ("volume", f32),
                ("speed", f32), ("width", u32), ("height", u32), ("reason", u32), ("dropped_before", u32)]


class ProbeTrack(C.Structure):  # 240 bytes
    _fields_ = [("track_id", u32), ("kind", u32), ("type_code", C.c_char * 8), ("description", C.c_char * 64),
                ("playable", u32), ("width", u32), ("height", u32), ("channels", u32), ("sample_rate", u32),
                ("reserved", u32), ("duration", i64), ("language", C.c_char * 4), ("reason", C.c_char * 124)]


class ProbeResult(C.Structure):  # 4,024 bytes
    _fields_ = [("struct_size", u32), ("container_kind", u32), ("playable", u32), ("track_count", u32),
                ("duration", i64), ("message", C.c_char * 160), ("tracks", ProbeTrack * 16)]


class InspectResult(C.Structure):  # 60 bytes
    _fields_ = [("struct_size", u32), ("frame_index", u32), ("slice_bytes", u32), ("slice_count", u32),
                ("frame_type", u32), ("inspect_flags", u32), ("qp", i32), ("complexity", f32),
                ("intra_ratio", f32), ("class_ratio", f32), ("cut_score", f32), ("width", u32), ("height", u32),
                ("cut_frame_index", u32), ("cut_confidence", f32)]


class State(C.Structure):  # 88 bytes
    _fields_ = [("position", i64), ("duration", i64), ("seek_generation", u32), ("paused", u32), ("muted", u32),
                ("tracking", u32), ("volume", f32), ("speed", f32), ("zoom", f32), ("center_x", f32),
                ("center_y", f32), ("audio_track_id", u32), ("audio_track_count", u32),
                ("audio_language", C.c_char * 4), ("frames_shown", u32), ("frames_dropped", u32),
                ("silence_frames", u32), ("audio_saccade", u32), ("view_flags", u32), ("level_degrees", f32)]


def fixture_bytes(name):
    with open(os.path.join(FIXTURES, "capi", name), "rb") as f:
        return f.read()


def fixture_info():
    return json.loads(fixture_bytes("av.json"))


def library():
    lib = C.CDLL(LIB)
    sig = {
        "media_api_version": (u32, []),
        "media_engine_storage_bytes": (u64, []),
        "media_engine_storage_alignment": (u64, []),
        "media_engine_config_init": (None, [C.POINTER(EngineConfig)]),
        "media_engine_create": (u32, [C.POINTER(EngineConfig), ptr, u64, C.POINTER(ptr)]),
        "media_engine_destroy": (None, [ptr]),
        "media_sensor_config_init": (None, [C.POINTER(SensorConfig)]),
        "media_engine_open_sensor": (u32, [ptr, C.POINTER(SensorConfig)]),
        "media_engine_ingest_audio_samples": (u32, [ptr, ptr, u32, u32, i64]),
        "media_engine_pump_audio": (u32, [ptr, C.POINTER(f32), u32, i64]),
        "media_engine_post_control": (u32, [ptr, u32, f64, u32]),
        "media_engine_step": (u32, [ptr, i64]),
        "media_engine_poll_event": (u32, [ptr, C.POINTER(Event)]),
        "media_engine_state": (u32, [ptr, C.POINTER(State)]),
        "media_engine_close": (u32, [ptr]),
        "media_engine_open": (u32, [ptr, C.c_char_p]),
        "media_engine_run": (u32, [ptr]),
        "media_engine_last_error": (u32, [ptr, C.POINTER(u32)]),
        "media_probe": (u32, [C.c_char_p, C.POINTER(ProbeResult)]),
        "media_bitstream_inspector_init": (u32, [ptr, i32, C.c_char_p, u32, u32]),
        "media_inspect_bitstream_packet": (u32, [ptr, C.c_char_p, u32, C.POINTER(InspectResult)]),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype = res
        f.argtypes = args
    return lib


class Engine:
    """An engine in storage this script owns, aligned as the library asks."""

    def __init__(self, lib, config):
        self.lib = lib
        align = lib.media_engine_storage_alignment()
        size = lib.media_engine_storage_bytes()
        self.block = C.create_string_buffer(size + align)
        address = C.addressof(self.block)
        self.storage = address + (-address % align)
        self.handle = ptr()
        self.created = lib.media_engine_create(C.byref(config), self.storage, size, C.byref(self.handle))

    def close(self):
        if self.handle:
            self.lib.media_engine_destroy(self.handle)
            self.handle = ptr()


class CtypesSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = library()

    def test_record_sizes_and_version(self):
        for record, size in ((EngineConfig, 176), (SensorConfig, 48), (Event, 80), (ProbeTrack, 240),
                             (ProbeResult, 4024), (InspectResult, 60), (State, 88)):
            self.assertEqual(C.sizeof(record), size, record.__name__)
        self.assertEqual(self.lib.media_api_version(), 17)
        self.assertEqual(self.lib.media_engine_storage_bytes(), 1076672)
        self.assertEqual(self.lib.media_engine_storage_alignment(), 64)
        c = EngineConfig()
        self.lib.media_engine_config_init(C.byref(c))
        self.assertEqual((c.struct_size, c.modules, c.show_window, c.sample_rate, c.channels), (176, 63, 1, 48000, 2))

    def sound_sensor(self):
        c = EngineConfig()
        self.lib.media_engine_config_init(C.byref(c))
        c.mode = 1
        engine = Engine(self.lib, c)
        self.assertEqual(engine.created, 0)
        s = SensorConfig()
        self.lib.media_sensor_config_init(C.byref(s))
        self.assertEqual(s.struct_size, 48)
        s.audio_rate, s.audio_channels = 48000, 2
        self.assertEqual(self.lib.media_engine_open_sensor(engine.handle, C.byref(s)), 0)
        return engine

    def test_sound_only_sensor_pumps_its_s16_input(self):
        engine = self.sound_sensor()
        try:
            frames = 480
            rng = np.random.default_rng(5)
            sound = rng.integers(-30000, 30000, size=frames * 2, dtype=np.int16)
            self.assertEqual(self.lib.media_engine_ingest_audio_samples(
                engine.handle, sound.ctypes.data, 2, frames, 0), 0)
            out = np.zeros(frames * 2 * 4, dtype=np.float32)
            for k in range(4):
                view = out[k * frames * 2:].ctypes.data_as(C.POINTER(f32))
                self.assertEqual(self.lib.media_engine_pump_audio(engine.handle, view, frames, k * 100000), 0)
            want = sound.astype(np.float32) / 32768.0
            starts = [i for i in range(3 * frames + 1) if np.allclose(out[i * 2:i * 2 + frames * 2], want, atol=1e-6)]
            self.assertTrue(starts, "the pumped sound holds the ingested samples")
            state = State()
            self.assertEqual(self.lib.media_engine_state(engine.handle, C.byref(state)), 0)
        finally:
            engine.close()

    def test_posted_control_gives_its_event(self):
        engine = self.sound_sensor()
        try:
            self.assertEqual(self.lib.media_engine_post_control(engine.handle, 3, 0.5, 4242), 0)
            self.assertEqual(self.lib.media_engine_post_control(engine.handle, 3, float("nan"), 1), 1)
            self.assertEqual(self.lib.media_engine_step(engine.handle, 50000), 0)
            e = Event()
            e.struct_size = 72
            self.assertEqual(self.lib.media_engine_poll_event(engine.handle, C.byref(e)), 1)
            e.struct_size = 80
            self.assertEqual(self.lib.media_engine_poll_event(engine.handle, C.byref(e)), 0)
            self.assertEqual((e.kind, e.token, e.dropped_before, e.struct_size), (5, 4242, 0, 80))
            self.assertIn(e.result, (0, 7))
            self.assertEqual(self.lib.media_engine_poll_event(engine.handle, C.byref(e)), 8)
            self.assertEqual(self.lib.media_engine_close(engine.handle), 0)
        finally:
            engine.close()

    def test_player_engine_runs_to_its_limit(self):
        c = EngineConfig()
        self.lib.media_engine_config_init(C.byref(c))
        c.mode, c.show_window, c.run_limit_seconds = 0, 0, 1
        engine = Engine(self.lib, c)
        try:
            self.assertEqual(engine.created, 0)
            path = os.path.join(FIXTURES, "capi", "av.mov").encode()
            self.assertEqual(self.lib.media_engine_open(engine.handle, path), 0)
            self.assertEqual(self.lib.media_engine_run(engine.handle), 0)
            self.assertEqual(self.lib.media_engine_last_error(engine.handle, None), 0)
            events = []
            e = Event()
            e.struct_size = 80
            while self.lib.media_engine_poll_event(engine.handle, C.byref(e)) == 0:
                events.append((e.kind, e.reason, e.result, e.dropped_before))
                e.struct_size = 80
            self.assertGreaterEqual(len(events), 3, events)
            self.assertEqual(events[0][0], 1)
            self.assertTrue(all(1 <= k <= 7 and d == 0 for k, _, _, d in events), events)
            self.assertEqual(events[-1][:3], (7, 4, 0))
            state = State()
            self.assertEqual(self.lib.media_engine_state(engine.handle, C.byref(state)), 0)
            self.assertEqual((state.zoom, state.center_x, state.center_y, state.speed), (1.0, 0.5, 0.5, 1.0))
            self.assertGreater(state.frames_shown, 0)
            # A loaded machine may end the one-second run before the clock
            # has moved past the first picture.
            self.assertTrue(0 <= state.position <= state.duration <= 32000000 + 10000, (state.position, state.duration))
            self.assertEqual(self.lib.media_engine_close(engine.handle), 0)
            self.assertEqual(self.lib.media_engine_run(engine.handle), 3)
        finally:
            engine.close()

    def test_probe_of_the_fixture(self):
        r = ProbeResult()
        r.struct_size = 4024
        path = os.path.join(FIXTURES, "capi", "av.mov").encode()
        self.assertEqual(self.lib.media_probe(path, C.byref(r)), 0)
        info = fixture_info()
        self.assertEqual((r.container_kind, r.playable, r.track_count), (1, 1, 2))
        tracks = {t.kind: t for t in r.tracks[:r.track_count]}
        self.assertEqual((tracks[1].track_id, tracks[1].width, tracks[1].height, tracks[1].type_code),
                         (info["video"]["track_id"], 640, 360, b"avc1"))
        self.assertEqual((tracks[2].track_id, tracks[2].channels, tracks[2].sample_rate),
                         (info["audio"]["track_id"], 2, 48000))
        self.assertLessEqual(abs(r.duration - 32000000), 10000)
        r.struct_size = 4023
        self.assertEqual(self.lib.media_probe(path, C.byref(r)), 1)

    def test_inspector_on_the_avcc(self):
        storage = (C.c_uint64 * (9840 // 8))()
        avcc = fixture_bytes("avcc.bin")
        info = fixture_info()
        first = info["video_packets"][0]
        with open(os.path.join(FIXTURES, "capi", "av.mov"), "rb") as f:
            f.seek(first["pos"])
            packet = f.read(first["size"])
        r = InspectResult()
        r.struct_size = 60
        zeroed = (C.c_uint64 * (9840 // 8))()
        self.assertEqual(self.lib.media_inspect_bitstream_packet(zeroed, packet, len(packet), C.byref(r)), 3)
        self.assertEqual(self.lib.media_bitstream_inspector_init(storage, 3, avcc, len(avcc), 0), 1)
        self.assertEqual(self.lib.media_bitstream_inspector_init(storage, 1, avcc, len(avcc), 0), 0)
        self.assertEqual(self.lib.media_inspect_bitstream_packet(storage, packet, len(packet), C.byref(r)), 0)
        # The inspector reports the coded size of the SPS: 360 rows are 23 macroblocks.
        self.assertEqual((r.struct_size, r.frame_index, r.frame_type, r.width, r.height), (60, 0, 1, 640, 368))
        self.assertTrue(first["key"])
        self.assertEqual(r.inspect_flags & 1, 1)
        self.assertGreater(r.slice_count, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
