// Host audio path: sound of an opened file (PCM directly, AAC and Opus
// through the host's audio decoder callback) or pushed by a sensor host is
// converted to the output rate and channels on its way into the session's
// output FrameRing; effects, time stretching and output gain are applied on
// its way out, in host_pump_audio, which also anchors the audio clock to the
// host's time.
//
// Threads: the producer half (host_audio_step from the stepping thread, or
// host_ingest_audio_samples) and the consumer half (host_pump_audio) may run
// on two host threads; they share only the output ring, the audio epochs and
// the atomic counters (host_session.h lists them).
#pragma once
#include <cstdint>

#include "engine/host/host_session.h"

namespace media::core {

// A converter from (rate, channels) to the output format, from the main
// arena with a block of 4096 frames; null when the pair is not supported or
// the arena refuses.
audio::AudioResampler* host_converter_make(HostSession* session, uint32_t rate, uint32_t channels);

// File open: checks each entry, copies its codec configuration (the AAC
// AudioSpecificConfig states the layout, which wins over the sample entry),
// builds converters, then host_audio_setup. false gives stage 8.
bool host_audio_open(HostSession* session);

// Buffers, level meter, output ring, chain, gain and stretcher of the output
// format (file and sensor opens). false when anything is refused.
bool host_audio_setup(HostSession* session);

// One sample of the chosen sound track with its bytes (null when they were
// not ready: nothing is queued). *consumed 0 means no room yet (the sample
// stays held). false only when conversion or the ring fails (stage 14 set).
bool host_audio_step(HostSession* session, const input::SampleRecord* sample, const uint8_t* data, uint32_t size,
                     uint8_t* consumed);

// True while an opened file's sound queued for the pump is below the audio
// step's queue-ahead (250 ms) and the step may add to it: the sample pump
// goes on past its units for as long as this holds, bounded by bytes.
bool host_audio_short(HostSession* session);

// Converts `frames` PCM frames of a track's layout into f32 (interleaved,
// `channels` each). Integer widths 8, 16, 24, 32; floats 32 and 64.
void host_pcm_to_f32(const uint8_t* data, uint32_t frames, uint32_t channels, uint8_t bits, uint8_t is_float,
                     uint8_t little_endian, uint8_t is_signed, float* out);

// Sensor sound (format 1 interleaved f32, 2 interleaved s16); time negative
// when unknown. false for a session that is not a ready sensor with sound,
// null data or another format; a full ring drops the run, counted.
bool host_ingest_audio_samples(HostSession* session, const void* data, uint32_t format, uint32_t frames,
                               int64_t time);

// Renders up to `frames` frames of output into `buffer` (the rest silence)
// and anchors the clock at `host_time`, the time at which the buffer starts
// to play. Answers the frames that carried sound.
uint32_t host_pump_audio(HostSession* session, float* buffer, uint32_t frames, int64_t host_time);

}  // namespace media::core
