// velio_host: plays a file or a recorded sensor through the host session,
// the way a host drives it: a step every N ms of host time, the sound pumped
// at each step's time.
//   velio_host play FILE [--rate R] [--channels C] [--step-ms N] [--seconds S] [--wav OUT] [--libav]
//                   [--output WxH [--format 0|1|2] [--dump OUT.rgba]] [--at S:TEXT]...
//   velio_host sensor IN.wav [--format s16|f32] [--rate R] [--channels C] [--step-ms N] [--seconds S] [--wav OUT]
// One JSON line per second of host time: "host_time", "position", "duration"
// (seconds), "state", "frames" (pumped with sound), "silence_frames",
// "dropped"; then one result line: "result" ("ended", "time" or "failed"),
// "stage", "stage_name", "frames". Exit status 0, 1 open failed, 2 step
// failed, 3 usage. Each frame record of a file with pictures is a line too:
// "pts", "time" (seconds), "sequence", "generation", "luma_mean",
// "luma_peak", "changed", "scene_cut" (seconds, -1 none), "frame_flags";
// the first also names the "decoder" (cpu, host, gpu). --output decodes on
// the GPU into shared textures of W x H in --format (0 RGBA8, 1 RGB10A2,
// 2 RGBA16F); --dump appends every texture the host acquired to OUT.rgba.
// --at queues the text command TEXT at S seconds of host time; each prints
// "at", "text" and "result" (the command result's name) when carried out.
//
// The default step is 5 ms; a step pulls what its time needs whatever the
// step, so any --step plays at real speed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/host/host_audio.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_step.h"
#include "engine/host/host_video.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "tests/host/host_engine.h"
#include "tests/host/libav_sound_decoder.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media;

int usage() {
  std::fprintf(stderr,
               "usage: velio_host play FILE [--rate R] [--channels C] [--step-ms N] [--seconds S] [--wav OUT] "
               "[--libav] [--output WxH [--format 0|1|2] [--dump OUT.rgba]] [--at S:TEXT]...\n"
               "       velio_host sensor IN.wav [--format s16|f32] [--rate R] [--channels C] [--step-ms N] "
               "[--seconds S] [--wav OUT]\n");
  return 3;
}

struct Options {
  std::string mode, input, wav, dump;
  struct Timed {
    int64_t at;
    std::string text;
  };
  std::vector<Timed> commands;
  uint32_t rate = 48000, channels = 2, step_ms = 5;
  uint32_t output_width = 0, output_height = 0, output_format = 0;
  double seconds = 36000;
  bool libav = false;
  uint32_t format = 2;  // sensor: 1 f32, 2 s16
};

bool parse(int argc, char** argv, Options* o) {
  if (argc < 3) return false;
  o->mode = argv[1];
  o->input = argv[2];
  if (o->mode != "play" && o->mode != "sensor") return false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--libav" && o->mode == "play") {
      o->libav = true;
    } else if (a == "--rate" && has_value) {
      o->rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--channels" && has_value) {
      o->channels = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--step-ms" && has_value) {
      o->step_ms = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seconds" && has_value) {
      o->seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--wav" && has_value) {
      o->wav = argv[++i];
    } else if (a == "--output" && has_value && o->mode == "play") {
      if (std::sscanf(argv[++i], "%ux%u", &o->output_width, &o->output_height) != 2) return false;
    } else if (a == "--format" && has_value && o->mode == "play") {
      o->output_format = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      if (o->output_format > 2) return false;
    } else if (a == "--dump" && has_value && o->mode == "play") {
      o->dump = argv[++i];
    } else if (a == "--at" && has_value) {
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() || v.size() - colon > 231) return false;
      o->commands.push_back({static_cast<int64_t>(std::strtod(v.c_str(), nullptr) * 1e7), v.substr(colon + 1)});
    } else if (a == "--format" && has_value && o->mode == "sensor") {
      const std::string f = argv[++i];
      if (f != "s16" && f != "f32") return false;
      o->format = f == "f32" ? 1 : 2;
    } else {
      return false;
    }
  }
  if (o->output_width != 0 && (o->output_width < 16 || o->output_width > 8192 || o->output_height < 16 ||
                              o->output_height > 8192)) {
    return false;
  }
  if (!o->dump.empty() && o->output_width == 0) return false;
  return o->step_ms >= 1 && o->step_ms <= 1000 && o->seconds > 0;
}

std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

const char* decoder_name(uint32_t kind) {
  return kind == core::kHostDecoderCpu ? "cpu" : kind == core::kHostDecoderCallback ? "host"
                                       : kind == core::kHostDecoderGpu ? "gpu" : "none";
}

// Every frame record queued since the last step, one line each.
void print_frames(core::HostSession* s, bool* first) {
  MediaFrameInfo f;
  while (core::host_poll_frame(s, &f)) {
    std::printf("{\"pts\": %.4f, \"time\": %.4f, \"sequence\": %u, \"generation\": %u, \"luma_mean\": %.5f, "
                "\"luma_peak\": %.5f, \"changed\": %.5f, \"scene_cut\": %.4f, \"frame_flags\": %u",
                static_cast<double>(f.pts) / 1e7, static_cast<double>(f.time) / 1e7, f.sequence, f.generation,
                f.luma_mean, f.luma_peak, f.changed, f.scene_cut < 0 ? -1.0 : static_cast<double>(f.scene_cut) / 1e7,
                f.frame_flags);
    if (*first) std::printf(", \"decoder\": \"%s\"", decoder_name(core::host_video_decoder_kind(s)));
    std::printf("}\n");
    *first = false;
  }
}

// The host's side of the shared textures: the newest, read after its ready
// fence through its shared handle, then given back.
void dump_texture(core::EngineHandle* engine, FILE* out) {
  sdk::HostGpuVideo* g = &engine->host_gpu_video;
  render::OutputRingFrame frame;
  if (out == nullptr || !render::output_ring_acquire(&g->ring, &frame)) return;
  // A debug build's CPU device may take seconds for a large picture; a
  // texture read before its ready fence would hold the picture before it.
  const bool ready = platform::gpu_fence_wait_cpu(g->ring.producer_fence, frame.producer_value, nullptr, 120000);
  if (!ready) std::fprintf(stderr, "velio_host: texture at %lld not ready, not dumped\n", (long long)frame.presentation_time);
  platform::GpuResource* texture = nullptr;
  if (ready && platform::gpu_open_shared_texture(g->device, g->ring.entries[frame.index].handle.load(), &texture) ==
      platform::kHrOk) {
    platform::GpuPlacedFootprint layout;
    const uint8_t* bytes = platform::gpu_texture_plane(texture, 0, &layout);
    const uint32_t pixel = platform::gpu_format_element_bytes(texture->desc.format);
    for (uint32_t y = 0; y < texture->desc.height; ++y) {
      std::fwrite(bytes + static_cast<uint64_t>(y) * layout.row_pitch, 1, texture->desc.width * pixel, out);
    }
    platform::gpu_release(texture);
  }
  render::output_ring_release(&g->ring, frame.index, 0);
}

double seconds_of(int64_t t) { return static_cast<double>(t) / 1e7; }

void print_line(const core::HostSession* s, int64_t host_time, uint64_t frames) {
  std::printf(
      "{\"host_time\": %.3f, \"position\": %.4f, \"duration\": %.4f, \"state\": %u, \"frames\": %llu, "
      "\"silence_frames\": %u, \"dropped\": %u}\n",
      seconds_of(host_time), seconds_of(core::host_media_time(s, host_time)), seconds_of(s->duration), s->state,
      static_cast<unsigned long long>(frames), s->underrun_frames.load(),
      s->sensor_audio_dropped.load() + s->audio_packets_lost);
}

int finish(const char* result, uint32_t stage, uint64_t frames, int status) {
  std::printf("{\"result\": \"%s\", \"stage\": %u, \"stage_name\": \"%s\", \"frames\": %llu}\n", result, stage,
              stage == 0 ? "" : core::open_stage_name(1, stage), static_cast<unsigned long long>(frames));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  MediaEngineConfig config = test::host_config(o.rate, o.channels);
  if (o.output_width != 0) {
    config.output_flags = MEDIA_OUTPUT_OFFSCREEN;
    config.output_width = o.output_width;
    config.output_height = o.output_height;
    config.output_format = o.output_format;
  }
  FILE* dump = nullptr;
  if (!o.dump.empty() && (dump = std::fopen(o.dump.c_str(), "wb")) == nullptr) return usage();
  test::LibavHost decoder;
  if (o.libav) {
    config.audio_decoder_callback = test::LibavHost::callback;
    config.decoder_user = &decoder;
  }
  test::HostEngine host(config);
  if (host.engine == nullptr) return usage();
  core::EngineHandle* engine = host.engine;
  core::HostSession* s = host.session();

  test::WavAudio sensor_sound;
  std::vector<int16_t> sensor_s16;
  MediaResult opened;
  if (o.mode == "sensor") {
    std::string error;
    if (!test::wav_read(o.input, &sensor_sound, &error)) {
      std::fprintf(stderr, "velio_host: %s\n", error.c_str());
      return usage();
    }
    for (float v : sensor_sound.samples) {
      const float c = v < -1.0f ? -1.0f : (v > 32767.0f / 32768.0f ? 32767.0f / 32768.0f : v);
      sensor_s16.push_back(static_cast<int16_t>(c * 32768.0f));
    }
    const core::HostSensorParams p{0, 0, sensor_sound.rate, sensor_sound.channels, 0.0f, 0.0f};
    opened = core::engine_open_host(engine, nullptr, &p);
  } else {
    opened = core::engine_open_host(engine, o.input.c_str(), nullptr);
  }
  if (opened != MEDIA_OK) {
    if (dump != nullptr) std::fclose(dump);
    return finish("failed", engine->last_error.stage, 0, 1);
  }
  bool first_frame = true;

  const uint32_t channels = s->config.channels;
  const int64_t step = static_cast<int64_t>(o.step_ms) * 10000;
  const uint32_t pump_frames = static_cast<uint32_t>(static_cast<uint64_t>(s->config.sample_rate) * o.step_ms / 1000);
  std::vector<float> buffer(static_cast<size_t>(pump_frames) * channels);
  test::WavAudio tap;
  tap.rate = s->config.sample_rate;
  tap.channels = channels;
  uint64_t frames = 0, pushed = 0;
  const uint64_t sensor_frames = sensor_sound.frames();
  const int64_t limit = static_cast<int64_t>(o.seconds * 1e7);
  const char* result = "time";
  int status = 0;
  int64_t next_line = 10000000;
  for (int64_t t = 0; t < limit; t += step) {
    if (o.mode == "sensor" && pushed < sensor_frames) {
      const uint64_t due = static_cast<uint64_t>((t + step) / 1e7 * sensor_sound.rate);
      const uint32_t n = static_cast<uint32_t>(std::min(due, sensor_frames) - std::min(pushed, due));
      if (n > 0) {
        const size_t first = static_cast<size_t>(pushed) * sensor_sound.channels;
        const void* data = o.format == 1 ? static_cast<const void*>(sensor_sound.samples.data() + first)
                                         : static_cast<const void*>(sensor_s16.data() + first);
        core::host_ingest_audio_samples(s, data, o.format, n, static_cast<int64_t>(pushed * 10000000 / sensor_sound.rate));
        pushed += n;
      }
    }
    for (size_t c = 0; c < o.commands.size(); ++c) {
      if (o.commands[c].at < 0 || o.commands[c].at > t) continue;
      // Through the command ring, as media_engine_post_command queues it.
      auto* q = static_cast<core::QueuedCommand*>(core::spsc_ring_reserve(&engine->host_commands));
      if (q == nullptr) break;
      std::memset(q, 0, sizeof *q);
      std::memcpy(q->text, o.commands[c].text.c_str(), o.commands[c].text.size());
      q->text_length = static_cast<uint32_t>(o.commands[c].text.size());
      q->token = static_cast<uint32_t>(c + 1);
      core::spsc_ring_commit(&engine->host_commands);
      o.commands[c].at = -1;
    }
    const MediaResult stepped = core::host_engine_step(engine, t);
    const uint32_t r = stepped == MEDIA_OK ? core::kHostStepRunning
                       : stepped == MEDIA_NOTHING_AVAILABLE ? core::kHostStepEnded
                                                            : core::kHostStepFailed;
    while (const auto* e = static_cast<const core::EventSlot*>(core::spsc_ring_peek(&engine->host_events))) {
      if (e->kind == MEDIA_EVENT_COMMAND_RESULT && e->token >= 1 && e->token <= o.commands.size()) {
        std::printf("{\"at\": %.3f, \"text\": \"%s\", \"result\": \"%s\"}\n", seconds_of(t),
                    json_escaped(o.commands[e->token - 1].text).c_str(), e->failed_or_refused == 0 ? "Ok" : "Refused");
      }
      core::spsc_ring_pop(&engine->host_events);
    }
    print_frames(s, &first_frame);
    dump_texture(engine, dump);
    if (r == core::kHostStepFailed) {
      result = "failed";
      status = 2;
      break;
    }
    const uint32_t got = core::host_pump_audio(s, buffer.data(), pump_frames, t);
    frames += got;
    if (!o.wav.empty()) tap.samples.insert(tap.samples.end(), buffer.begin(), buffer.begin() + got * channels);
    if (t >= next_line) {
      print_line(s, t, frames);
      next_line += 10000000;
    }
    const bool sensor_done = o.mode == "sensor" && pushed >= sensor_frames && got == 0;
    if (r == core::kHostStepEnded || sensor_done) {
      // The host keeps pumping what was queued before the end.
      for (uint32_t more; (more = core::host_pump_audio(s, buffer.data(), pump_frames, t)) > 0;) {
        frames += more;
        if (!o.wav.empty()) tap.samples.insert(tap.samples.end(), buffer.begin(), buffer.begin() + more * channels);
      }
      result = "ended";
      break;
    }
  }
  if (dump != nullptr) std::fclose(dump);
  std::string error;
  if (!o.wav.empty() && !test::wav_write(o.wav, tap, &error)) std::fprintf(stderr, "velio_host: %s\n", error.c_str());
  return finish(result, status == 2 ? s->stage : 0, frames, status);
}
