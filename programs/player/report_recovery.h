// The device-loss and audio-loss sections of the end-of-run report (tests 24
// to 27). The device-loss sections and the audio-settings check keep the
// check flag only if it was true and their conditions hold; the audio-loss
// section replaces it by its own result. *_collect reads the session after
// the run loop returned (main thread); *_judge prints and answers from the
// plain record.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/harness_measurements.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kHrDeviceRemoved = 0x887A0005u;
inline constexpr uint32_t kHrEndpointInvalidated = 0x88890004u;
inline constexpr int64_t kTimeNotSet = INT64_MIN;

struct DeviceLossSection {
  uint32_t test;        // 24 or 25
  uint32_t injected;    // the injector's result
  uint32_t reason;      // removal reason
  uint32_t noticed_by;  // 1 presentation, 2 decode, other nobody
  uint32_t attempts;
  uint32_t references_left;
  uint8_t paused;
  int64_t noticed, parked, released, renderer, done;  // engine clock
  int64_t shown;                                      // the picture shown at the recovery
  int64_t target;                                     // the recovery target; kTimeNotSet none
  // The recovery landing.
  uint8_t landing_valid;
  uint32_t epoch;
  int64_t landed_pts, landed_duration;
  int64_t after_rebuild;  // 100 ns
  uint32_t recoveries;
  uint32_t renderer_recreations;
  uint8_t device_again;            // the view holds a device again ...
  uint32_t device_removed_reason;  // ... and its removed-reason query answers this
  // Test 24's continuity.
  uint64_t silence_frames;
  uint32_t reanchors;
  uint32_t composites_after;
  const subtitles::SubtitleCueList* cues;
  CaptionExpectation captions;  // what the view showed at the landing
  // The run's counters.
  uint32_t presented, dropped, out_of_order, pcm_frames;
};
// The landing check of step 3.
bool device_loss_landing_exact(const DeviceLossSection& section);
bool device_loss_section_judge(std::FILE* out, const DeviceLossSection& section, bool flag);

struct AudioLossSection {
  uint32_t test;  // 26 or 27
  uint8_t taken;  // the injection was done
  uint32_t attempts;
  uint32_t result;  // the injector's
  uint32_t losses, injected_losses, injected_hresult, detachments, migrations, last_open;
  uint8_t attached;
  uint32_t handovers;
  int64_t skipped, repeated, held;  // 100 ns
  uint32_t presented, dropped, validated, out_of_order, pcm_frames;
};
// Replaces the flag.
bool audio_loss_section_judge(std::FILE* out, const AudioLossSection& section);

// "Audio settings after recovery: ..." and clarity 2, binaural on.
bool audio_settings_judge(std::FILE* out, uint32_t clarity, uint32_t binaural, bool flag);

bool report_device_loss_section(const ReportContext& context, bool flag);
bool report_audio_loss_section(const ReportContext& context, bool flag);
bool report_audio_settings_section(const ReportContext& context, bool flag);

}  // namespace media::program
