// The next-target and audio-saccade checks of the end-of-run report (tests
// 58 and 52). Each replaces the check flag by its own result. *_judge prints
// and answers from the plain record; the report's sections collect the
// records from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/report.h"

namespace media::program {

// The next-target clip's two approaching objects (target_hit_test):
// 0 "A", 1 "B", -1 "neither".
const char* target_object_name(int32_t object);

inline constexpr uint32_t kTargetRecordObjects = 4;
struct TargetObject {
  uint32_t id;
  float x, y;
};

// One record of the next-target self-test, taken 0.6 s after an action.
struct TargetRecord {
  int64_t time;  // media time
  float view_x, view_y;
  float zoom;
  float focus_x;  // audio focus
  float tracker_x, tracker_y;
  uint8_t state;  // 1 tracking, 2 lost, other values off
  uint32_t target_id;
  uint32_t object_count;
  TargetObject objects[kTargetRecordObjects];
};

struct NextTargetSection {
  const TargetRecord* records;
  uint32_t actions;
  uint32_t snapshots;      // records
  int32_t phrase_result;   // "cible suivante", a CommandResult
  uint32_t moves;
  uint32_t warm_grids;     // analysis grids before T
  int64_t t_to_tab;        // media time from T to the first Tab
  uint8_t moved_at_once;
  uint32_t objects_at_tab;
  float tab_view_x, tab_view_y;  // the view right after the first Tab
  uint8_t s_pressed, snapshot_written;
  const char* snapshot_path;
  uint32_t snapshot_target_id;
  uint32_t snapshot_width, snapshot_height;
  uint64_t readback_before, readback_largest, readback_after;
  uint32_t window_width, window_height;
  uint32_t dropped;
};

// The window's picture rows of 4-byte pixels, padded to 256 bytes.
uint64_t target_window_bytes(uint32_t width, uint32_t height);
// Whether the sidecar text holds the keys the snapshot must carry.
bool target_sidecar_right(const char* text, uint64_t size, uint32_t target_id, uint32_t width, uint32_t height);
// Prints the section, checks the sidecar and deletes both files; answers the
// check flag.
bool next_target_section_judge(std::FILE* out, const NextTargetSection& section);

struct SaccadeSection {
  uint32_t result;  // of "look at sound", a CommandResult
  float right_view_x, left_view_x;
  float zoom;
  uint32_t saccades;
  float right_azimuth, left_azimuth;  // -1 left .. 1 right
  uint32_t dropped;
};
bool saccade_section_judge(std::FILE* out, const SaccadeSection& section);

bool report_next_target_section(const ReportContext& context, bool flag);
bool report_saccade_section(const ReportContext& context, bool flag);

}  // namespace media::program
