/*
 * Moves sound from an opened file or a sensor into one output ring and renders it from there for
 * the host. host_audio_open settles each entry's rate and channel count, builds converters and
 * calls host_audio_setup, which allocates what the later calls use. host_audio_step and
 * host_ingest_audio_samples both queue through resample_and_queue, so the ring holds sound already
 * in the output rate and layout. host_pump_audio takes it through effects, stretcher and gain,
 * then ties the clock to media time. A seek is a handshake: the step queues nothing until the pump
 * has flushed and stored the requested epoch.
 */
#include "engine/host/host_audio.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/aac_config.h"

namespace media::core {

namespace {

// In frames. converter_output is allocated as channels * 16384 bytes, exactly 4096 frames of
// 4-byte floats, so raising this value alone would let resampler_pull write past that buffer.
constexpr uint32_t kConverterBlock = 4096;
constexpr uint32_t kPacketFramesAssumed = 2048;  // one AAC or Opus packet, for the room check
// Shared by host_audio_step and host_audio_short so that both use one limit: at 48000 Hz it is
// 48000 * 250 / 1000 = 12000 frames.
constexpr uint32_t kQueueAheadMs = 250;

// Byte i lands at bit 8 * i, so 0x34 0x12 gives 0x1234. Bits above the width stay zero, which the
// sign step in pcm_value depends on; more than 8 bytes would shift out of range.
uint64_t read_le(const uint8_t* p, uint32_t bytes) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint64_t read_be(const uint8_t* p, uint32_t bytes) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Integers scale to -1.0 up to just below 1.0, floats pass unscaled. A width under 8 bits gives 0
// before any byte is read. is_signed matters for 8-bit integers alone; wider ones are taken as
// two's complement.
float pcm_value(const uint8_t* p, uint8_t bits, uint8_t is_float, uint8_t little_endian, uint8_t is_signed) {
  if (bits < 8) return 0.0f;
  const uint32_t bytes = bits / 8u;
  const uint64_t v = little_endian ? read_le(p, bytes) : read_be(p, bytes);
  if (is_float) {
    if (bits == 32) {
      const uint32_t w = static_cast<uint32_t>(v);
      float f;
      std::memcpy(&f, &w, 4);
      return f;
    }
    double d;
    std::memcpy(&d, &v, 8);
    return static_cast<float>(d);
  }
  if (bits == 8) {
    // 'twos' and 'sowt' bytes are two's complement; only unsigned sound is
    // offset by 128.
    if (is_signed) return static_cast<float>(static_cast<int8_t>(v)) / 128.0f;
    // Unsigned bytes centre on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 127 / 128.
    return (static_cast<float>(v) - 128.0f) * 0.0078125f;
  }
  const uint64_t sign = 1ull << (bits - 1);
  // Flipping the sign bit and subtracting it extends the sign from any width. For 16 bits, 0x8000
  // becomes 0 - 32768 = -32768, hence -1.0, and 0xFFFF becomes 32767 - 32768 = -1.
  const int64_t value = static_cast<int64_t>((v ^ sign)) - static_cast<int64_t>(sign);
  return static_cast<float>(static_cast<double>(value) / static_cast<double>(sign));
}

// Frames of input skipped before the audio start time, rounded to the
// nearest frame: times are whole 100 ns units cut from exact values, and
// truncation would keep the last of the encoder's priming frames.
uint32_t start_skip(const HostSession* s, int64_t t, uint32_t rate, uint32_t frames) {
  if (s->audio_start_time <= t) return 0;
  // The product is 128 bits wide because a long time difference times the rate can pass 64 bits.
  // Adding half a second's units rounds: 213333 units at 48000 Hz are 1023.9984 frames, which
  // gives 1024 where truncation gives 1023.
  const __int128 diff = static_cast<__int128>(s->audio_start_time - t) * rate;
  const __int128 skip = (diff + kHostUnitsPerSecond / 2) / kHostUnitsPerSecond;
  // Capped at the packet's own length, so a packet wholly before the start is skipped entirely and
  // callers can subtract the result from frames without wrapping.
  return skip > frames ? frames : static_cast<uint32_t>(skip);
}

// Every frame into the output ring; false when the ring refuses.
bool host_queue_audio(HostSession* s, const float* frames, uint32_t count, uint32_t channels) {
  const uint64_t frame_bytes = static_cast<uint64_t>(channels) * 4;
  uint32_t done = 0;
  while (done < count) {
    audio::AudioWriteRegion region;
    // A granted region may hold fewer frames than asked for, hence the loop. On a refusal the
    // regions committed in earlier turns stay in the ring; nothing is rolled back.
    if (audio::frame_ring_acquire_write(&s->output_ring, count - done, &region) != audio::kFrameRingOk) return false;
    std::memcpy(region.data, frames + static_cast<uint64_t>(done) * channels, region.frames * frame_bytes);
    if (audio::frame_ring_commit_write(&s->output_ring, region.sequence, region.frames) != audio::kFrameRingOk) {
      return false;
    }
    done += region.frames;
  }
  return true;
}

// Through the converter (when there is one) into the ring; false when the
// converter takes nothing and gives nothing, or the ring refuses.
bool resample_and_queue(HostSession* s, audio::AudioResampler* converter, const float* frames, uint32_t count,
                        uint32_t in_channels) {
  const uint32_t out_channels = s->config.channels;
  // No converter means the entry already has the output format, so in_channels equals out_channels
  // and the frames go straight in.
  if (converter == nullptr) return host_queue_audio(s, frames, count, out_channels);
  uint32_t done = 0;
  while (done < count) {
    // May be 0 while the converter still holds output; that turn pushes nothing and only drains.
    // With no space and no output the loop could not advance, so it ends as a failure.
    const uint32_t n = std::min(audio::resampler_input_space(converter), count - done);
    if (n == 0 && audio::resampler_output_available(converter) == 0) return false;
    done += audio::resampler_push(converter, frames + static_cast<uint64_t>(done) * in_channels, n);
    // Emptied on each turn, so finished output does not hold back the next push. A pull of 0
    // despite reported output also fails, or this loop would spin.
    while (audio::resampler_output_available(converter) > 0) {
      const uint32_t got = audio::resampler_pull(converter, s->converter_output, kConverterBlock);
      if (got == 0 || !host_queue_audio(s, s->converter_output, got, out_channels)) return false;
    }
  }
  return true;
}

bool fail_conversion(HostSession* s) {
  s->stage = kHostStageAudioConversion;
  return false;
}

// Called by the pump before it renders, so a control changed during a call takes effect on the
// next one. Each load is relaxed because the values are independent and none of them publishes
// other data.
void apply_controls(HostSession* s) {
  const float speed = s->speed.load(std::memory_order_relaxed);
  if (s->stretch.requested_speed != speed) audio::time_stretch_set_speed(&s->stretch, speed);
  audio::AudioFxChain& fx = s->fx;
  const uint32_t level = std::min<uint32_t>(s->dialogue_level.load(std::memory_order_relaxed), 3);
  // Night mode raises the level to at least 1 but does not lower a higher dialogue level: level 0
  // becomes 1, level 3 stays 3. With night mode off the dialogue level is used as it is.
  fx.night_level = s->night_mode.load(std::memory_order_relaxed) ? std::max<uint32_t>(level, 1) : level;
  fx.virtualiser_requested = 0;  // host mode never sets it
  for (uint32_t b = 0; b < 10; ++b) {
    const float gain = s->eq_gain_db[b].load(std::memory_order_relaxed);
    // Only a changed band is set, so an untouched equaliser costs ten comparisons per call.
    if (fx.eq.user_gain[b] != gain) audio::audio_fx_set_eq_band(&fx.eq, b, gain);
  }
  const float volume = s->volume.load(std::memory_order_relaxed);
  // The equaliser is told the volume setting even while muted; muting acts only through the output
  // gain below.
  fx.eq.volume_db = audio::volume_to_db(volume);
  fx.eq.hum_notches = s->hum_notches.load(std::memory_order_relaxed);
  fx.eq.loudness_compensation = s->loudness_compensation.load(std::memory_order_relaxed);
  fx.loudness.normalise = s->loudness_normalise.load(std::memory_order_relaxed);
  fx.zoom.enabled = s->audio_zoom_on.load(std::memory_order_relaxed);
  fx.zoom.zoom_factor = s->audio_zoom.load(std::memory_order_relaxed);
  fx.zoom.direction = s->audio_zoom_centre.load(std::memory_order_relaxed);
  fx.analysis_wanted = s->analyser_on;
  audio::output_gain_set(&s->gain, audio::volume_to_gain(volume, s->muted.load(std::memory_order_relaxed) != 0));
}

// Clock and flag change together, so the next pump call that carries sound takes the anchoring
// branch rather than the update.
void invalidate_clock(HostSession* s) {
  audio::audio_clock_invalidate(&s->clock);
  s->clock_anchored = 0;
}

}  // namespace

void host_pcm_to_f32(const uint8_t* data, uint32_t frames, uint32_t channels, uint8_t bits, uint8_t is_float,
                     uint8_t little_endian, uint8_t is_signed, float* out) {
  const uint32_t bytes = bits / 8u;
  const uint64_t values = static_cast<uint64_t>(frames) * channels;
  // Samples are packed at bits / 8 bytes with no padding, so 24-bit sound advances 3 bytes per
  // value. out must have room for frames * channels floats.
  for (uint64_t i = 0; i < values; ++i) out[i] = pcm_value(data + i * bytes, bits, is_float, little_endian, is_signed);
}

audio::AudioResampler* host_converter_make(HostSession* s, uint32_t rate, uint32_t channels) {
  const uint32_t out_rate = s->config.sample_rate;
  const uint32_t out_channels = s->config.channels;
  // Asked before allocating, so an unsupported pair takes nothing from the arena.
  if (!audio::resampler_supported(rate, channels, out_rate, out_channels)) return nullptr;
  audio::AudioResampler* r = audio::resampler_alloc(&s->main_arena);
  if (r == nullptr ||
      !audio::resampler_init(r, &s->main_arena, rate, channels, out_rate, out_channels, kConverterBlock)) {
    return nullptr;
  }
  return r;
}

bool host_audio_open(HostSession* s) {
  for (uint32_t i = 0; i < s->audio_entry_count; ++i) {
    HostAudioEntry& e = s->audio_entries[i];
    if (e.codec != input::kCodecPcm) {
      const input::TrackInfo* t = input::container_track(&s->reader, e.track_index);
      if (t == nullptr) return false;
      // The host's decoder gets the codec's own configuration record (the
      // AudioSpecificConfig, the Opus header), not the box around it.
      uint64_t offset = t->config_offset;
      uint64_t size = t->config_size;
      if (t->config_unit_count > 0) {
        // When the track lists configuration units, the first one replaces the whole stored range;
        // otherwise the range itself is the record.
        offset = t->config_units[0].position;
        size = t->config_units[0].length;
      }
      if (size > UINT32_MAX) return false;
      if (size != 0) {
        auto* bytes = static_cast<uint8_t*>(arena_alloc(&s->main_arena, size, 16));
        if (bytes == nullptr ||
            !platform::file_block_source_read_at(&s->source, offset, bytes, static_cast<uint32_t>(size))) {
          return false;
        }
        s->audio_config[i] = bytes;
        s->audio_config_size[i] = static_cast<uint32_t>(size);
      }
      // MP4 writers may put 2 in the sample entry of a 5.1 stream; the
      // AudioSpecificConfig is what the decoder will produce.
      audio::AacConfig aac;
      if (e.codec == input::kCodecAac && size != 0 &&
          audio::aac_config_parse(s->audio_config[i], s->audio_config_size[i], &aac) == audio::kAacConfigPlayable) {
        // These overrides must come before the converter decision below. A sample entry with 2
        // channels whose configuration says 6 needs a 6 to 2 converter for stereo output; judged
        // by the entry it would get none, and 6-channel frames would be queued as stereo.
        if (aac.channels != 0) e.channels = aac.channels;
        if (aac.frequency != 0) e.sample_rate = aac.frequency;
      }
    }
    // Checked after the overrides, so it covers values from either source. host_audio_step divides
    // by both and sizes its decoder capacity for at most 8 channels.
    if (e.sample_rate == 0 || e.channels < 1 || e.channels > 8) return false;
    if (e.sample_rate != s->config.sample_rate || e.channels != s->config.channels) {
      e.converter = host_converter_make(s, e.sample_rate, e.channels);
      if (e.converter == nullptr) return false;
    }
  }
  if (!host_audio_setup(s)) return false;
  if (s->config.channels == 2) {
    // Direction finding is optional: if it cannot start, the open still succeeds with it switched
    // off.
    s->sound_direction_on =
        audio::sound_direction_init(&s->sound_direction, s->config.sample_rate, s->config.channels, 0.0f) ? 1 : 0;
  }
  return true;
}

bool host_audio_setup(HostSession* s) {
  const uint32_t channels = s->config.channels;
  const uint32_t rate = s->config.sample_rate;
  s->work_capacity_frames = kHostWorkFrames;
  // Holds either converted PCM or a decoder's answer. host_audio_step offers the decoder
  // kHostWorkFrames * 8 floats in total, so kHostWorkFloats must not be smaller than that.
  s->work = static_cast<float*>(arena_alloc(&s->main_arena, kHostWorkFloats * 4ull, 64));
  s->converter_output = static_cast<float*>(arena_alloc(&s->main_arena, channels * 16384ull, 64));
  // channels * 4096 bytes are 1024 float frames; kHostStretchFrames, the most the pump reads at
  // once, has to stay within that.
  s->stretch_input = static_cast<float*>(arena_alloc(&s->main_arena, channels * 4096ull, 64));
  s->level_meter = static_cast<audio::SpectrumAnalyser*>(
      arena_alloc(&s->main_arena, sizeof(audio::SpectrumAnalyser), alignof(audio::SpectrumAnalyser)));
  if (s->work == nullptr || s->converter_output == nullptr || s->stretch_input == nullptr ||
      s->level_meter == nullptr) {
    return false;
  }
  audio::spectrum_analyser_construct(s->level_meter);
  s->fx.analyser = s->level_meter;
  // The ring's frame size of channels * 4 bytes has to match frame_bytes in host_queue_audio. The
  // chain stops at the first refusal, leaving the later stages uninitialised, so a session whose
  // setup failed must not be pumped.
  return audio::frame_ring_create(&s->output_ring, &s->main_arena, kHostOutputRingFrames, channels * 4) &&
         audio::audio_fx_init(&s->fx, rate, channels, false) && audio::output_gain_init(&s->gain, rate, channels) &&
         audio::time_stretch_init(&s->stretch, &s->main_arena, rate, channels, audio::kTimeStretchEngineCapacity);
}

bool host_audio_step(HostSession* s, const input::SampleRecord* sample, const uint8_t* data, uint32_t size,
                     uint8_t* consumed) {
  *consumed = 0;
  // Acquire: pairs with the pump's release after its flush.
  if (s->applied_epoch_step.load(std::memory_order_acquire) != s->requested_epoch.load(std::memory_order_acquire)) {
    return true;
  }
  HostAudioEntry& e = s->audio_entries[s->audio_chosen];
  const input::TrackInfo* t = input::container_track(&s->reader, e.track_index);
  if (t == nullptr) return fail_conversion(s);
  uint32_t frames = kPacketFramesAssumed;
  uint32_t frame_bytes = 0;
  if (e.codec == input::kCodecPcm) {
    // A PCM sample may hold many frames, so the count comes from its size; a trailing partial
    // frame is left out. A width under 8 bits gives 0 here, and then 0 frames rather than a
    // division by zero.
    frame_bytes = t->pcm_bits / 8u * e.channels;
    frames = frame_bytes == 0 ? 0 : size / frame_bytes;
  }
  const uint64_t out_rate = s->config.sample_rate;
  // Room after rate conversion, with 16 frames to spare: 2048 frames from 44100 to 48000 Hz need
  // 2229 + 16 = 2245. Checking before decoding matters because a decoded packet could not be
  // handed back.
  const uint64_t need = out_rate * frames / e.sample_rate + 16;
  const uint32_t queued = s->output_ring.capacity - audio::frame_ring_space(&s->output_ring);
  if (audio::frame_ring_space(&s->output_ring) < need || queued > out_rate * kQueueAheadMs / 1000) return true;
  *consumed = 1;
  const int64_t pts = sample->pts;
  if (data == nullptr) return true;

  if (e.codec == input::kCodecPcm) {
    const uint32_t skip = start_skip(s, pts, e.sample_rate, frames);
    // Large samples go through the work buffer in runs of whole frames. The loop starts at skip,
    // so a sample entirely before the start time queues nothing.
    const uint32_t run_limit = kHostWorkFloats / e.channels;
    for (uint32_t done = skip; done < frames;) {
      const uint32_t run = std::min(run_limit, frames - done);
      host_pcm_to_f32(data + static_cast<uint64_t>(done) * frame_bytes, run, e.channels, t->pcm_bits, t->pcm_float,
                      t->pcm_little_endian, t->pcm_signed, s->work);
      if (!resample_and_queue(s, e.converter, s->work, run, e.channels)) return fail_conversion(s);
      done += run;
    }
  } else {
    HostAudioPacket packet;
    packet.data = data;
    packet.size = size;
    packet.config = s->audio_config[s->audio_chosen];
    packet.config_size = s->audio_config_size[s->audio_chosen];
    packet.codec = e.codec;
    packet.sample_rate = e.sample_rate;
    packet.channels = e.channels;
    // Marks one packet only: the flag is cleared before the decoder runs, whatever it answers.
    packet.flags = s->audio_discontinuity ? 2u : 0u;
    packet.pts = pts;
    s->audio_discontinuity = 0;
    // In frames, so fewer channels allow more of them: stereo gets kHostWorkFrames * 4, 8 channels
    // get kHostWorkFrames.
    const uint32_t capacity = kHostWorkFrames * 8 / e.channels;
    const int64_t answer = s->config.audio_decoder_thunk != nullptr
                               ? s->config.audio_decoder_thunk(s->config.decoder_context, &packet, s->work, capacity)
                               : 0;
    // An answer above the capacity would have the engine read past its
    // buffer: that packet is lost, and counted.
    if (answer > static_cast<int64_t>(capacity)) {
      ++s->audio_packets_lost;
      frames = 0;
    } else {
      // Zero and negative answers both count as no sound, as does an absent decoder; none of them
      // fails the step.
      frames = answer < 1 ? 0 : static_cast<uint32_t>(answer);
    }
    const uint32_t skip = start_skip(s, pts, e.sample_rate, frames);
    if (frames > skip &&
        !resample_and_queue(s, e.converter, s->work + static_cast<uint64_t>(skip) * e.channels, frames - skip,
                            e.channels)) {
      return fail_conversion(s);
    }
  }
  // Counts skipped frames too, because the end belongs to the whole sample: 1024 frames at 48000
  // Hz end 213333 units after pts. The maximum below keeps a sample that ends earlier from pulling
  // the value back.
  const int64_t end = pts + static_cast<int64_t>(static_cast<uint64_t>(frames) * kHostUnitsPerSecond / e.sample_rate);
  s->queued_audio_end = std::max(s->queued_audio_end, end);
  return true;
}

bool host_audio_short(HostSession* s) {
  if (!s->audio_present || s->sensor_mode) return false;
  // A seek waiting for the pump's flush takes no sound yet.
  if (s->applied_epoch_step.load(std::memory_order_acquire) != s->requested_epoch.load(std::memory_order_acquire)) {
    return false;
  }
  const uint32_t queued = s->output_ring.capacity - audio::frame_ring_space(&s->output_ring);
  // Strictly below, while the step refuses only above the limit: at exactly 12000 queued frames at
  // 48000 Hz the step would still accept, but no more is asked for.
  return queued < uint64_t{s->config.sample_rate} * kQueueAheadMs / 1000;
}

bool host_ingest_audio_samples(HostSession* s, const void* data, uint32_t format, uint32_t frames, int64_t time) {
  if (s->ready == 0 || s->sensor_mode == 0 || s->sensor.audio_channels == 0 || data == nullptr) return false;
  if (format != 1 && format != 2) return false;
  const uint32_t channels = s->sensor.audio_channels;
  const uint32_t rate = s->sensor.audio_rate;
  for (uint32_t done = 0; done < frames;) {
    const uint32_t run = std::min(kHostSensorAudioFrames, frames - done);
    const uint64_t values = static_cast<uint64_t>(run) * channels;
    const uint64_t first = static_cast<uint64_t>(done) * channels;
    if (format == 1) {
      std::memcpy(s->sensor_audio, static_cast<const float*>(data) + first, values * 4);
    } else {
      const int16_t* in = static_cast<const int16_t*>(data) + first;
      // Full-scale negative maps to exactly -1.0 and 32767 to just under 1.0, the same scale as
      // pcm_value uses for 16 bits.
      for (uint64_t i = 0; i < values; ++i) s->sensor_audio[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    }
    // Each run is stamped with its own start: 480 frames in at 48000 Hz adds 100000 units. An
    // unknown time stays -1 for all runs.
    const int64_t run_time =
        time < 0 ? -1
                 : time + static_cast<int64_t>(static_cast<double>(done) * kHostUnitsPerSecond / static_cast<double>(rate));
    // Fed before the room check, in the sensor's own rate, so direction finding still hears runs
    // that the ring has no space for.
    if (s->sound_direction_on) audio::sound_direction_feed(&s->sound_direction, s->sensor_audio, run, run_time);
    if (s->audio_present) {
      const uint64_t need = static_cast<uint64_t>(s->config.sample_rate) * run / rate + 16;
      if (audio::frame_ring_space(&s->output_ring) >= need) {
        // A pull that cannot be queued ends the run: the room check makes it rare.
        resample_and_queue(s, s->sensor_converter, s->sensor_audio, run, channels);
      } else {
        // Counts frames at the sensor's rate, not the output rate. The call still answers true, so
        // the counter is the way to notice the loss.
        s->sensor_audio_dropped.fetch_add(run, std::memory_order_relaxed);
      }
    }
    done += run;
  }
  return true;
}

uint32_t host_pump_audio(HostSession* s, float* buffer, uint32_t frames, int64_t host_time) {
  if (buffer == nullptr || frames == 0) return 0;
  const uint32_t channels = std::max<uint32_t>(s->config.channels, 1);
  const uint64_t frame_values = static_cast<uint64_t>(channels);
  if (s->ready == 0 || s->audio_present == 0) {
    std::memset(buffer, 0, frames * frame_values * 4);
    return 0;
  }
  const uint32_t requested = s->requested_epoch.load(std::memory_order_acquire);
  // Comes before the pause check, so a seek made while paused still flushes and lets the step
  // refill the ring. Only the epoch loaded above is stored: if a newer request arrives during the
  // flush, the step stays blocked until the next call.
  if (requested != s->applied_epoch_clock.load(std::memory_order_relaxed)) {
    audio::frame_ring_clear(&s->output_ring);
    audio::time_stretch_reset(&s->stretch);
    audio::audio_fx_reset(&s->fx);
    invalidate_clock(s);
    s->applied_epoch_clock.store(requested, std::memory_order_relaxed);
    // Release: the audio step produces again only after the flush above.
    s->applied_epoch_step.store(requested, std::memory_order_release);
  }
  if (s->paused) {
    std::memset(buffer, 0, frames * frame_values * 4);
    if (s->clock_anchored) invalidate_clock(s);
    // Silent frames count as delivered too, so the running total keeps matching what the device
    // has been given.
    s->frames_delivered += frames;
    return 0;
  }
  apply_controls(s);

  // Where the stretcher's output of this call starts, in its input frames.
  const audio::TimeStretchSegmentMap map = s->stretch.segment_map;
  // Taken before any read, so it belongs to the buffer's first frame. With read 52800,
  // output_count 48000, speed 1.5 and input_position 96000 it is 4800 * 1.5 + 96000 = 103200 input
  // frames, or 2.15 s at 48000 Hz.
  const double position =
      static_cast<double>(s->stretch.read - map.output_count) * static_cast<double>(map.speed) + map.input_position;

  uint32_t written = 0;
  while (written < frames) {
    const uint32_t available = audio::time_stretch_output_available(&s->stretch);
    if (available > 0) {
      written += audio::time_stretch_read(&s->stretch, buffer + written * frame_values,
                                          std::min(available, frames - written));
      continue;
    }
    const uint32_t wanted = std::min(audio::time_stretch_input_wanted(&s->stretch), kHostStretchFrames);
    // Nothing to read and no input wanted means the stretcher cannot go on; without this break the
    // loop would not end.
    if (wanted == 0) break;
    const uint32_t got = audio::frame_ring_read(&s->output_ring, s->stretch_input, wanted * frame_values * 4);
    if (got == 0) break;
    if (s->sound_direction_on) audio::sound_direction_feed(&s->sound_direction, s->stretch_input, got, -1);
    // Effects run ahead of the stretcher, so they work on sound at its original tempo, in place in
    // stretch_input.
    audio::audio_fx_process(&s->fx, s->stretch_input, got);
    audio::time_stretch_write(&s->stretch, s->stretch_input, got);
  }
  if (written < frames) {
    std::memset(buffer + written * frame_values, 0, (frames - written) * frame_values * 4);
    // Counted only while anchored, so silence before the first sound, or going on after an empty
    // call, is not added again. Clearing the flag makes the next call with sound anchor afresh
    // after the gap.
    if (s->clock_anchored) {
      s->underrun_frames.fetch_add(frames - written, std::memory_order_relaxed);
      s->clock_anchored = 0;
    }
  }
  audio::output_gain_apply(&s->gain, buffer, frames);

  if (written > 0) {
    const int64_t media = s->audio_base_time.load(std::memory_order_acquire) +
                          static_cast<int64_t>(position * kHostUnitsPerSecond / s->config.sample_rate);
    const float rate = s->stretch.pass_through ? 1.0f : s->stretch.requested_speed;
    // frames_delivered does not yet include this buffer, so the reading pairs its first frame with
    // host_time. Adding the frames before this point would shift the clock by one buffer.
    audio::AudioSinkClock reading{s->frames_delivered, s->config.sample_rate, host_time, 1, 0};
    const uint32_t epoch = s->applied_epoch_clock.load(std::memory_order_relaxed);
    // A change of rate needs a new anchor, since the old one maps host time to media time at the
    // old speed. Otherwise the clock is updated, and anchored again only if it reports that it has
    // lost its anchor.
    if (s->clock_anchored && rate == s->anchor_rate) {
      if (audio::audio_clock_update(&s->clock, &reading) == audio::kAudioClockUnanchored) {
        s->clock_anchored = audio::audio_clock_anchor(&s->clock, &reading, media, epoch, rate) ? 1 : 0;
      }
    } else {
      s->clock_anchored = audio::audio_clock_anchor(&s->clock, &reading, media, epoch, rate) ? 1 : 0;
      s->anchor_rate = rate;
    }
  }
  s->frames_delivered += frames;
  if (s->level_meter != nullptr) {
    // -1 stands for no analysis yet, and -144 dB for a loudest band outside the table, which also
    // keeps the index in range.
    s->speech_presence = s->level_meter->analyses_total > 0 ? s->level_meter->speech_presence : -1.0f;
    s->loudest_band = s->level_meter->loudest_band;
    s->loudest_band_db = s->loudest_band < audio::kSpectrumBands ? s->level_meter->band_level[s->loudest_band] : -144.0f;
  }
  return written;
}

}  // namespace media::core
