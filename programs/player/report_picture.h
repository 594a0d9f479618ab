// The neural, surround, quality-governor and resize sections of the
// end-of-run report (tests 17 to 21). Each keeps the check flag only if it
// was true and its own condition holds. *_collect reads the session after
// the run loop returned (main thread); *_judge prints and answers from the
// plain record.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/render/quality_governor.h"
#include "programs/player/report.h"

namespace media::program {

struct NeuralSection {
  uint8_t available;
  uint32_t neural_pictures;
  uint64_t all_pictures;
  uint8_t mode_neural;  // the quality mode is now 1
  uint32_t slot_width, slot_height;
  uint8_t guided_chroma;
  uint32_t split_pictures;
  uint8_t comparison_at_end;
  uint32_t reusing_pictures;  // neural pictures allowed to reuse tiles
};
bool neural_section_judge(std::FILE* out, const NeuralSection& section, bool flag);

struct SurroundSection {
  uint32_t test;          // 18 or 19
  uint8_t surround_mode;  // "--surround": 0 automatic, 1 passthrough, 2 stereo
  uint8_t audio_state;    // 1 ready, 2 unsupported layout
  uint32_t source_channels, source_mask, decoded_channels, decoded_mask, output_channels;
  uint8_t fold_down;
  uint32_t pcm_frames;
  uint64_t dsp_frames;
  float peak;
  uint32_t binaural;
  uint32_t toggles;
};
// 6 with passthrough, 2 with stereo, else 2 when folding down and 6 when not.
uint32_t surround_expected_channels(uint8_t surround_mode, bool fold_down);
bool surround_section_judge(std::FILE* out, const SurroundSection& section, bool flag);

inline constexpr uint32_t kGovernorExpectedChanges = 6;
struct GovernorSection {
  render::QualityDecision changes[render::kQualityLogEntries];
  uint64_t change_count;  // all, also those beyond the 16 kept
  int64_t marks[3];       // T0, T1, T2 (the same clock as the changes' times)
  uint8_t gpu_timestamps;
  uint8_t mode, tier;  // now
  uint32_t tier_pictures[3];
  uint32_t status_cues;
  uint32_t dropped, presented;
};
// Whether change i (0..5) matches its row: from, to, reason and its window.
bool governor_change_expected(const GovernorSection& section, uint32_t i);
bool governor_section_judge(std::FILE* out, const GovernorSection& section, bool flag);

inline constexpr uint32_t kResizeReportSteps = 5;
inline constexpr uint32_t kResizeRecords = 6;
struct ResizeStep {
  uint8_t valid;
  uint32_t width, height;  // the window's client size
  uint8_t fullscreen;
  uint32_t video[4];  // x, y, width, height
  float dock_scale, dock_left, dock_bottom;  // window pixels: the dock's left and lower edges
  float dpi_scale;
  uint32_t presented_before, presented_after;
};
struct ResizeSection {
  uint32_t monitor_width, monitor_height;
  uint32_t view_resizes;
  ResizeStep steps[kResizeRecords];
  uint32_t step_count;
  uint32_t swap_chain_resizes;
  uint32_t scaled_composites;
  uint32_t slot_width, slot_height;
  uint8_t swap_chain_failed;
};
bool resize_section_judge(std::FILE* out, const ResizeSection& section, bool flag);

bool report_neural_section(const ReportContext& context, bool flag);
bool report_surround_section(const ReportContext& context, bool flag);
bool report_governor_section(const ReportContext& context, bool flag);
bool report_resize_section(const ReportContext& context, bool flag);

}  // namespace media::program
