// The media worker's sound: compressed audio samples go through the track's
// platform decoder, the resampler (only where a track's rate or layout
// differs from the output's), the time stretcher (speeds other than 1), sound
// direction and the effects chain into the output sink's ring, whose device
// buffer the worker refills itself. The worker keeps the timeline that maps
// frames written to media time (rate segments), anchors and updates the
// AudioClock from the device position, starts output only when enough is
// queued, and plays silence when there is nothing to play, so the clock also
// runs for media without sound.
//
// Two halves:
//   PlayerAudioShared  in the session: what the open fills before the worker
//                      starts (candidates, the visual ring), what the action
//                      side writes while playing (settings, the sink fault
//                      slot), and what the worker publishes.
//   WorkerAudio        on the worker's stack (inside WorkerState): the sink,
//                      the eight decoder slots, the stretcher, the chain and
//                      the timeline. Nothing of it is allocated after start-up:
//                      the buffers come from the session's main arena during
//                      worker_audio_start.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/audio_decoder.h"
#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/audio_visualiser.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/output_sink.h"
#include "engine/audio/resampler.h"
#include "engine/audio/sound_direction.h"
#include "engine/audio/time_stretch.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/container_types.h"
#include "engine/input/block_source.h"
#include "engine/player/audio_probe.h"

namespace media::player {

struct PlayerSession;
struct WorkerState;

inline constexpr uint32_t kAudioCandidateSlots = 8;
inline constexpr uint32_t kAudioConfigBytes = 64;
inline constexpr uint32_t kAudioNoCandidate = 0xFFFFFFFFu;
inline constexpr uint32_t kAudioNoTrackId = 0xFFFFFFFFu;
// PlayerAudioShared::frame_band before any analysis: band 10 at -144 dB.
inline constexpr uint64_t kFrameBandNone = uint64_t(10) << 32 | 0xC3100000u;

// ---- filled by the open ------------------------------------------------------

// The playable audio tracks the open found (AAC with 1 to 6 channels, Opus
// with 1 or 2), each with its AudioSpecificConfig (AAC; empty for Opus). The
// candidate index is the track's decoder slot. Written by the opening thread
// before the worker starts; read-only afterwards.
struct AudioCandidates {
  input::TrackInfo track[kAudioCandidateSlots];
  uint8_t config[kAudioCandidateSlots][kAudioConfigBytes];
  uint32_t config_length[kAudioCandidateSlots];
  uint32_t reader_index[kAudioCandidateSlots];  // the track's index in the container reader
  uint32_t count;
  uint32_t chosen;     // candidate index that plays first; kAudioNoCandidate without sound
  uint32_t chosen_id;  // its track id; kAudioNoTrackId without sound
};

// The visualiser's frame as it travels in the audio visual ring (one per
// 1,024 frames of sound): 212 bytes of data in a 256-byte slot.
struct VisualiserFrameRecord {
  int64_t media_time;
  uint32_t tag;  // seek generation of the sound
  float level;
  float peak;
  uint8_t band[audio::kVisualiserBands];
  int8_t waveform_min[audio::kVisualiserColumns];
  int8_t waveform_max[audio::kVisualiserColumns];
};
static_assert(offsetof(VisualiserFrameRecord, band) == 20);
static_assert(offsetof(VisualiserFrameRecord, waveform_max) == 132);
static_assert(sizeof(VisualiserFrameRecord) <= 216);

inline constexpr uint32_t kAudioVisualRingSlots = 32;
inline constexpr uint32_t kAudioVisualSlotBytes = 256;

// The audio visual ring (32 slots of 256 bytes) from `arena`; the open
// makes it (audio-only media, or whenever the overlays want the visual).
// false when the arena refuses.
bool audio_visual_ring_create(core::SpscRing* ring, core::Arena* arena);

// ---- written by the action side -------------------------------------------------

// The user's sound settings. The action side (one thread at a time) writes
// a whole record with audio_settings_write; the worker copies it with
// audio_settings_read before each processed block.
struct AudioSettingsValues {
  float volume;            // linear, 0..2
  uint32_t muted;
  float band_gain_db[10];
  uint32_t downmix_mode;   // 0 automatic, 1 the endpoint converts, 2 fold to stereo, 3 binaural
  uint32_t night_level;    // 0 off .. 3
  uint32_t night_mode;
  uint32_t hum_notches;
  uint32_t loudness_compensation;
  uint32_t loudness_normalise;
  uint32_t audio_zoom_on;
  float audio_zoom;
  float audio_zoom_centre;
  uint32_t analyser_on;
  uint32_t downmix_switch;  // set by the worker when it folds to stereo
  uint32_t dialogue_eq;     // the equaliser's dialogue emphasis (a one-key fix sets it)
};
static_assert(sizeof(AudioSettingsValues) % 4 == 0);

inline constexpr uint32_t kAudioSettingsWords = sizeof(AudioSettingsValues) / 4;

// A sequence lock over 32-bit words: odd while a write is in progress.
// Several threads change the settings (the actions, the presentation
// thread's audio zoom, the worker's downmix mark): a writer first takes the
// odd mark by compare-and-swap from an even value, so writers follow one
// another and each changes only its own fields of the record as it stands.
struct AudioSettings {
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> words[kAudioSettingsWords];
};

// Volume 1, no mute, flat bands, automatic downmix, every switch off, zoom
// factor 1 centred.
void audio_settings_defaults(AudioSettingsValues* values);
// The whole record; for the start of a session only, when nothing else has
// been set (every later change is an audio_settings_update).
void audio_settings_write(AudioSettings* settings, const AudioSettingsValues& values);
// A consistent copy; false (out unchanged) when a write kept running over
// eight tries. For readers that may skip a turn (the worker's block).
bool audio_settings_read(AudioSettings* settings, AudioSettingsValues* out);
// A consistent copy that never fails: taken as a writer would, changing
// nothing. For a reader whose answer must hold (an undo record).
void audio_settings_copy(AudioSettings* settings, AudioSettingsValues* out);

// The writer's half: take the record (spinning, yielding, while another
// writer holds it for its few stores), and give it back, published or not.
uint32_t audio_settings_take(AudioSettings* settings, AudioSettingsValues* current);
void audio_settings_give(AudioSettings* settings, uint32_t taken, const AudioSettingsValues* changed);

// Changes fields of the record as it stands: `change` gets the current
// values and edits them; the result is published at once. Any thread.
template <typename Change>
void audio_settings_update(AudioSettings* settings, Change change) {
  AudioSettingsValues v;
  const uint32_t taken = audio_settings_take(settings, &v);
  change(&v);
  audio_settings_give(settings, taken, &v);
}

// ---- published by the worker ------------------------------------------------------

inline constexpr uint32_t kTrackSwitchRecords = 16;

struct TrackSwitchRecord {
  uint32_t old_id;
  uint32_t new_id;
  int64_t request_time;
  int64_t switch_time;   // engine clock
  int64_t media_time;    // S
  int64_t clock_difference;
  uint8_t reader_switched;
  uint8_t faded;
  uint64_t pcm_frame;     // the first output frame of the new track
  int64_t heard_after;    // from the switch until the device played that frame; 0 while unknown
  uint8_t spliced;        // switched while the output ran on, without restarting it
  uint32_t rate;          // the new track's own rate and channels
  uint32_t channels;
  uint8_t converted;      // resampled or remixed into the output's format
};

// Everything below `settings` is written by the worker alone; readers on
// other threads load single words (relaxed: statistics and readings).
struct PlayerAudioShared {
  AudioCandidates candidates;  // opening thread, then read-only
  core::SpscRing visual_ring;  // producer the worker, consumer the presentation thread
  AudioSettings settings;      // action side -> worker
  // The sink's fault injection: HRESULT | hold in ms << 32, posted by a
  // test's fault injector on any thread, taken by the worker with an
  // exchange against 0.
  std::atomic<uint64_t> sink_fault;
  // The worker's sound-direction estimator, lent to the look-at-sound
  // service while the sound path lives (player_services.h): published by the
  // worker once initialised, withdrawn before it goes; readers count
  // themselves in `direction_readers` around each read (sequentially
  // consistent, so the withdrawal waits a read out).
  std::atomic<const audio::SoundDirection*> direction;
  std::atomic<uint32_t> direction_readers;
  // Written by the presentation step: the newest seek generation it showed a
  // picture of, and the engine time of the first picture of the open (0
  // none). The worker's output gate reads them.
  std::atomic<uint32_t> shown_generation;
  std::atomic<uint32_t> pictures_shown;
  std::atomic<int64_t> first_picture_time;
  // Set by the presentation step once, after the opening picture, the
  // pictures the reorder depth holds back are queued too (or the queue is
  // full, or the stream ended): the opening start of the sound waits for it,
  // so the second picture is ready when the clock reaches it.
  std::atomic<uint8_t> start_ready;
  // Pictures the worker had decoded for showing when the sound first
  // started (the report's pre-roll line).
  std::atomic<uint32_t> pictures_at_start;
  // The window's two sound keys (the key hook's dialogue clarity 0..3 and
  // binaural switch): each written whole by the hook on the thread pumping
  // the window (or by the program before the open), read whole by the worker
  // before each block. Clarity is the chain's night level while it is on.
  std::atomic<uint32_t> key_clarity;
  std::atomic<uint32_t> key_binaural;

  // Worker: format and state.
  std::atomic<uint32_t> output_rate;
  std::atomic<uint32_t> output_channels;
  std::atomic<uint8_t> folding;
  // What the decoder gives and what the endpoint takes (its stream format,
  // or its mix format when it converts), written at the sink's open.
  std::atomic<uint32_t> decoded_channels;
  std::atomic<uint32_t> decoded_mask;
  std::atomic<uint32_t> endpoint_channels;
  std::atomic<uint32_t> endpoint_mask;
  std::atomic<uint8_t> endpoint_converts;
  std::atomic<uint8_t> output_running;
  std::atomic<uint32_t> device_generation;  // changes when the sink moves to another device
  // Worker: counters and readings.
  std::atomic<uint32_t> audio_restarts;
  std::atomic<uint32_t> reanchors_after_device_change;
  // The clock across those re-anchors (endpoint handovers): how far the new
  // anchor's media time lay ahead of the old anchor's prediction (skipped:
  // sound the lost endpoint held) or behind it (repeated), summed; how long
  // the clock waited for the new endpoint's first reading, summed; and the
  // last handover's media time by the old anchor and by the new (100 ns).
  std::atomic<int64_t> handover_skipped;
  std::atomic<int64_t> handover_repeated;
  std::atomic<int64_t> handover_held;
  std::atomic<int64_t> handover_before;
  std::atomic<int64_t> handover_after;
  std::atomic<uint32_t> reads_past_video;
  std::atomic<uint32_t> effects_resets;
  std::atomic<uint32_t> packets;
  std::atomic<uint32_t> frames_decoded;
  std::atomic<int64_t> least_queued;       // 100 ns, from 1 s after output started; -1 none
  std::atomic<int64_t> frames_played;
  std::atomic<uint64_t> sound_frames_written;  // frames of the media's sound given to the sink (not silence)
  std::atomic<uint64_t> dsp_frames;            // frames the effects chain processed (silence blocks too)
  // Media time of the frame at the device position of the last clock
  // reading (what the device has taken, not the clock's estimate);
  // kTimeNone before the origin is known and after a flush.
  std::atomic<int64_t> played_media_time;
  std::atomic<int64_t> last_audio_end;     // end of the last packet submitted; kTimeNone none
  std::atomic<int64_t> last_anchor_time;   // media time of the newest anchor
  std::atomic<int64_t> origin;             // media time of the first frame after the last origin
  std::atomic<uint32_t> anchors;
  std::atomic<int64_t> largest_jump_ahead; // against the previous prediction, 100 ns
  std::atomic<int64_t> largest_jump_back;
  std::atomic<int64_t> largest_gap;
  std::atomic<float> meters[5];            // momentary, short-term (LUFS), peak, lift, compression (dB)
  std::atomic<uint32_t> meter_updates;
  std::atomic<float> eq_reading;           // the equaliser's loudness compensation (dB)
  std::atomic<uint32_t> eq_band;
  std::atomic<float> eq_band_level;        // -144 when the band is 10 or above
  std::atomic<uint32_t> hum_notches_active;
  // The spectrum analyser's newest reading for the frame records: speech
  // presence (-1 before the first analysis), and the loudest band's index
  // (10 none) in the high word with its level's float bits in the low
  // word, so that band and level always come from one analysis.
  std::atomic<float> frame_presence;
  std::atomic<uint64_t> frame_band;
  // The visualiser's finished frames, and those of them the full ring lost.
  std::atomic<uint32_t> visual_made;
  std::atomic<uint32_t> visual_dropped;
  // The output gain stage's ramp statistics as of the worker's newest clock
  // step: ramps started, the largest per-frame step, the largest output
  // magnitude, the frames scaled.
  std::atomic<uint32_t> gain_ramps;
  std::atomic<float> gain_largest_step;
  std::atomic<float> gain_peak;
  std::atomic<uint64_t> gain_frames_scaled;
  // The first sound after the newest seek (a loop's wrap among them): the
  // engine time at which its first frame played and that frame's media
  // time, for seek generation `first_sound_generation` (0 while a new one
  // is written). Written by the worker as a sequence: generation 0, the two
  // times, then the generation (release); player_first_sound reads them.
  std::atomic<uint32_t> first_sound_generation;
  std::atomic<int64_t> first_sound_time;
  std::atomic<int64_t> first_sound_media_time;
  std::atomic<int64_t> loop_first_time;    // the loop capture, when complete
  std::atomic<int64_t> loop_end_time;
  std::atomic<int64_t> loop_start;
  // The sink's statistics, copied at teardown.
  uint32_t sink_underruns;
  uint64_t sink_silence_frames;  // silence the sink played in underruns and forced silences
  uint32_t sink_device_losses;
  uint32_t sink_detachments;
  uint32_t sink_reopens;
  uint32_t sink_default_switches;
  uint32_t sink_injected_faults;
  uint8_t sink_event_driven;
  // The result of the sink's latest endpoint open: 0 when it holds a stream
  // (it opens only while it has none, so the one it holds was the latest),
  // else its last failed reopen.
  uint32_t sink_last_open;
  uint32_t sink_last_loss;  // the HRESULT the latest device loss carried
  // Track switches, worker only (read after the worker stopped).
  TrackSwitchRecord switches[kTrackSwitchRecords];
  uint32_t switch_count;
  // What the tracks self-test heard of the output (audio_probe.h), copied
  // at teardown: the time marks and the tone around each splice.
  uint32_t marks_found;
  int64_t marks_worst;
  uint32_t marks_unexpected;
  SpliceToneRecord splice_tones[kSpliceToneRecords];
  uint32_t splice_tone_count;
  // What the speed self-test heard at each speed, in the order played.
  SpeedToneRecord speed_tones[kSpeedToneRecords];
  uint32_t speed_tone_count;
};

// The clock's re-anchors: anchors that replaced an earlier one on the same
// timeline (output restarted after a pause or after the sound ran dry) or
// followed the sink to another device. The first anchor of the open or of a
// seek is no re-anchor, nor is a hiccup the clock was carried over.
inline uint32_t player_clock_reanchors(const PlayerAudioShared& a) {
  return a.audio_restarts.load(std::memory_order_relaxed) +
         a.reanchors_after_device_change.load(std::memory_order_relaxed);
}

// Every field at its default: no candidates, default settings, readings at
// -144 dB or none.
void player_audio_shared_init(PlayerAudioShared* shared);

// Any thread: the first sound the worker played after the seek of
// `generation`: true with the engine time its first frame played and that
// frame's media time; false while none is known for that generation.
bool player_first_sound(PlayerAudioShared* shared, uint32_t generation, int64_t* engine_time,
                        int64_t* media_time);

// Any thread: posts a fault for the sink's next refill (the worker moves it
// into wasapi_sink_inject_fault while output runs).
void player_post_sink_fault(PlayerAudioShared* shared, uint32_t hresult, uint32_t hold_ms);

// The status text of a refused audio track (audio state 2): "Audio ·
// %u-channel AAC cannot play here · picture only", naming Opus for an Opus
// track. Writes at most `capacity` bytes, always terminated; returns the
// length written without the terminator (0 for no room).
uint32_t player_audio_refusal_text(uint8_t codec, uint32_t channels, char* out, uint32_t capacity);

// ---- the worker's half ---------------------------------------------------------------

inline constexpr uint32_t kRateSegments = 8;
inline constexpr uint32_t kAudioBlockFrames = 1024;
inline constexpr uint32_t kSinkRingFrames = 16384;

// Frame f (counted in frames written since the sink was last flushed) plays
// media time `time` + (f - start) / rate x speed x 10^7.
struct RateSegment {
  uint64_t start;
  int64_t time;
  double speed;
};

struct alignas(64) WorkerAudio {
  alignas(64) unsigned char sink_storage[sizeof(audio::Win32WasapiAudioSink)];
  audio::Win32WasapiAudioSink* sink;  // constructed in sink_storage
  audio::AudioDecoder decoders[kAudioCandidateSlots];
  audio::AudioResampler* resamplers[kAudioCandidateSlots];  // null where the track needs none
  uint8_t usable[kAudioCandidateSlots];
  audio::TimeStretch stretch;
  audio::AudioFxChain chain;
  audio::OutputGainStage gain;
  audio::AudioGainSource gain_source;
  audio::AudioVisualiser visualiser;
  audio::SoundDirection direction;
  AudioSettingsValues settings;

  uint8_t has_audio;
  uint8_t sink_open;
  uint8_t visualiser_on;
  uint8_t frame_values_on;  // frame records are read: the analyser runs for them
  uint8_t direction_on;
  uint8_t folding;
  uint32_t current;           // decoder slot that plays
  uint32_t current_id;
  uint32_t rate;              // output rate
  uint32_t channels;          // sink channels
  uint32_t decoded_channels;  // channels of the decoded layout the chain runs in
  uint32_t first_channels;    // the first track's decoded channels
  float* scratch;             // 32 KiB: decoder or resampler output
  float* stretch_out;         // 32 KiB: the stretcher's input staging
  float* fold;                // 1,024 frames of the decoded layout
  float* loop_buffer;         // 0.5 s in the output layout
  uint32_t loop_capacity;     // frames

  // Timeline.
  uint64_t written;           // frames committed since the sink was last flushed
  uint64_t written_total;
  int64_t origin;
  uint8_t origin_known;
  RateSegment segments[kRateSegments];
  uint32_t segment_count;
  uint8_t stretch_on;
  uint64_t stretch_base;      // frame at which the stretcher took over
  int64_t stretch_time;       // media time of its input frame 0
  audio::TimeStretchSegmentMap stretch_map;  // the mapping last pushed
  uint64_t packets_since_origin;
  uint64_t packet_frames;     // frames the packets since the origin decode to
  int64_t first_packet_time;
  int64_t timestamp_step;     // the container's timestamp resolution, 100 ns
  // Trim after a seek, a switch or the start.
  uint8_t trim_pending;
  uint8_t trim_rounded;       // track switch or seamless wrap: round to the nearest frame
  uint8_t trim_fade;
  uint8_t trim_from_wrap;
  int64_t trim_target;
  uint64_t discard;
  double phase;
  uint8_t reestablish;        // the next kept frame sets the origin
  int64_t seek_target;
  // End of stream.
  uint8_t decoder_drained;
  uint8_t resampler_drained;
  // Output.
  uint8_t running;
  int64_t start_time;
  int64_t silence_written;
  // Clock.
  uint8_t anchored;
  uint64_t anchor_segment_start;
  uint32_t anchor_generation;      // the sink's stream generation at the anchor
  uint32_t anchor_device_sum;      // the sink's device counters at the anchor
  int64_t last_clock_update;
  uint8_t ever_anchored;
  uint8_t first_sound_pending;     // the next anchor is the first since a seek (or the start)
  uint32_t device_change_sum;
  uint8_t device_moved;            // a device change waits for its re-anchor
  uint8_t bridging;                // the new stream is a hiccup of a stream still fed: carry the anchor over
  uint8_t carry_anchor;            // the clock let go of a stream that went on playing: the next anchor is no re-anchor
  uint32_t anchor_underruns;       // the sink's underruns at the anchor
  int64_t device_moved_at;
  uint64_t played_before_flush;
  uint64_t frames_played;
  uint8_t force_pump;
  // Pause.
  int64_t pause_position;
  // Track switch.
  uint8_t switch_fading;
  uint32_t switch_target;
  int64_t switch_began;
  int64_t switch_request_time;
  int64_t switch_media_time;
  uint64_t switch_fade_frame;      // output frame where the old track began to fade
  uint8_t heard_pending;           // the newest switch waits for the device to reach its first frame
  uint64_t heard_frame;            // that frame, counted as `written`
  // The tracks self-test's ear on the output, and the speed self-test's on
  // the sound before the effects (each on only in its test).
  uint8_t probe_on;
  uint8_t tones_on;
  AudioProbe probe;
  SourceProbe source_probe;
  // Recovery.
  int64_t submitted_end;           // end of the sound already submitted
  uint8_t drop_submitted;
  // Meters.
  uint64_t meter_frames;
  // Loop capture.
  int64_t loop_first;
  uint32_t loop_frames;
  uint32_t loop_generation;
  uint8_t loop_complete;
  uint32_t replay_position;
  uint32_t replay_left;
  // Test hooks of the open configuration: the audio step stalls from
  // stall_from until stall_until (the underrun test), and the sink plays
  // forced silence twice after output first started (the hiccup test).
  int64_t stall_from;
  int64_t stall_until;
  uint32_t silences_requested;
};

// ---- start-up (Part of the worker's start-up, on the worker) --------------------------

// Steps 2 to 4: the sink constructed in place, the eight decoder records
// constructed, the default format (48,000 Hz stereo float). Allocates
// nothing.
void worker_audio_construct(WorkerState* w);

// Steps 5 and 7 to 10, in order: the current decoder (AAC or Opus), every
// other candidate's decoder slot and resampler, the scratch buffers and the
// stretcher, the folding decision, the fold and loop buffers and the
// visualiser, the sink, the effects chain and output gain, sound direction.
// false with the stage set (9, with the failing component's detail); the
// worker then sets ready only when this answered true.
bool worker_audio_start(WorkerState* w);

// ---- each pass -----------------------------------------------------------------------

// The audio half of the media step: sink service, clock, loop replay, the
// audio step, end of stream, silence, output start and the queued-sound
// statistic (in that order). Sets a stage on failure.
void worker_audio_media_step(WorkerState* w);

// Whether the decoder's output has been used up, so that the next audio
// sample may be submitted.
bool worker_audio_wants_packet(const WorkerState* w);

// One sample of the playing track, its bytes in `view`: the continuity
// check, the submission, the trim and the lease release. Sets a stage on
// failure (29, 19 or 11); the lease is given back in every case.
void worker_audio_take_packet(WorkerState* w, const input::SampleRecord& record, const platform::BlockView& view);

// Produces at most `limit` output frames into the sink; returns the frames
// written, 0 when nothing could be written, -1 after writing a failure
// stage. With `fade` the block fades linearly to silence.
int64_t worker_audio_step(WorkerState* w, uint32_t limit, bool fade);

// Whether decoded sound waits in the decoder, the resampler or the stretcher.
bool worker_audio_sound_waiting(const WorkerState* w);

// Frames queued in the sink's ring, and its capacity; 0 and 0 before the
// sink is open.
uint32_t worker_audio_queued_frames(const WorkerState* w, uint32_t* capacity);

// True once the decoder, the resampler and the stretcher hold nothing and the
// decoder has drained at the end of the stream (always without audio).
bool worker_audio_drained(const WorkerState* w);

// ---- messages (Part of the worker's message handling) ---------------------------------

void worker_audio_pause(WorkerState* w);
void worker_audio_play(WorkerState* w);
// The new speed is in effect in w->speed already; `previous` is the old one.
void worker_audio_speed(WorkerState* w, float previous);
void worker_audio_loop_changed(WorkerState* w);
// Seek steps 7 and 8 for target `target` (generation in w->seek_generation
// already); `wrap` when the seek is a seamless loop wrap.
void worker_audio_seek(WorkerState* w, int64_t target, bool wrap);
// Whether a seek that wraps the loop at `target` to `wrap_start` can be seamless.
bool worker_audio_wrap_seamless(const WorkerState* w, int64_t target, int64_t wrap_start);
// A pending audio-track switch (w->pending_track), faded out over passes.
void worker_audio_track_switch(WorkerState* w);
// After a reposition for device recovery: sound that ends before the end
// of what was submitted is dropped; the returned time limits the target.
int64_t worker_audio_reposition_limit(const WorkerState* w, int64_t target);
void worker_audio_repositioned(WorkerState* w);
// Whether a seek to `target` may leave the sound as it is (kSeekKeepSound):
// sound was submitted up to at least the target, so the reader's new
// position only repeats packets the decoder already has.
bool worker_audio_can_keep(const WorkerState* w, int64_t target);

// ---- sleeping -------------------------------------------------------------------------

// Whether output runs (and is not paused), and the engine time by which the
// worker must look again (the next clock update + 10 ms).
bool worker_audio_output_active(const WorkerState* w);
int64_t worker_audio_next_due(const WorkerState* w);
// The sink's period event, for the worker's wait; fd -1 when none.
platform::WaitHandle worker_audio_sink_event(const WorkerState* w);
void worker_audio_note_sink_event(WorkerState* w);

// ---- teardown ------------------------------------------------------------------------

// Teardown step 2: the sink stopped when output runs, its statistics copied
// into the session.
void worker_audio_stop(WorkerState* w);
// Teardown steps 4 to 6 for sound: the decoders closed, the sink closed and
// destroyed.
void worker_audio_close(WorkerState* w);

}  // namespace media::player
