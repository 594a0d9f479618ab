/*
 * Judges two self-tests, one that jumps between tracked objects and one that turns the view
 * towards a sound. Each report_*_section copies figures out of the session into a plain section
 * struct and hands it to its *_judge. The judge prints the measured values first and then gathers
 * the verdict in a ReportChecks, whose ok is the answer; the incoming check flag is ignored. The
 * next-target judge also reads the snapshot's sidecar from disk and deletes both files, so a given
 * snapshot can be judged only once.
 */
#include "programs/player/report_targets.h"

#include <cmath>
#include <cstring>
#include <string>

#include "engine/platform/files/files.h"
#include "engine/player/player_session.h"
#include "programs/player/harness_measurements.h"

namespace media::program {

namespace {

constexpr double kHitMargin = 3.0;  // pixels around each object
constexpr float kFocusBand = 0.02f;
// Record 0 is skipped and records 1 to 3 are judged, so arrays of this size are indexed directly
// by the action number.
constexpr uint32_t kJudgedRecords = 4;

const char* tracker_state_name(uint8_t state) { return state == 1 ? "tracking" : state == 2 ? "LOST" : "OFF"; }

// The whole file in binary, 4,096 bytes at a time; false when it cannot be
// opened or read.
bool read_whole_file(const char* path, std::string* text) {
  int32_t fd = -1;
  uint32_t e = 0;
  if (!platform::files_open_read(path, &fd, &e)) return false;
  char chunk[4096];
  uint64_t offset = 0;
  bool ok = true;
  // Reads at an explicit offset until a read returns 0 bytes. A short read is not taken for the
  // end: the offset advances by what came and the next pass goes on from there.
  for (;;) {
    uint64_t got = 0;
    if (!platform::files_read_at(fd, offset, chunk, sizeof chunk, &got, &e)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(chunk, size_t(got));
    offset += got;
  }
  // Reached after a failed read too, so the descriptor is closed on both paths. An error from the
  // close does not change the answer.
  platform::files_close(fd, &e);
  return ok;
}

bool contains(const std::string& text, const char* key) { return text.find(key) != std::string::npos; }

}  // namespace

const char* target_object_name(int32_t object) { return object == 0 ? "A" : object == 1 ? "B" : "neither"; }

uint64_t target_window_bytes(uint32_t width, uint32_t height) {
  // Each row is rounded up to a multiple of 256 bytes: 1000 pixels are 4000 bytes, (4000 + 255) /
  // 256 is 16, so the row takes 4096. The 64-bit 4 makes the whole product 64 bits wide.
  return (uint64_t(4) * width + 255) / 256 * 256 * height;
}

bool target_sidecar_right(const char* text, uint64_t size, uint32_t target_id, uint32_t width, uint32_t height) {
  // The size bounds the text, so no terminating zero is needed. A null text becomes an empty
  // string, in which none of the keys is found.
  const std::string s(text != nullptr ? text : "", text != nullptr ? size_t(size) : 0);
  char key[64];
  // The comma is part of the key: without it, id 5 would also match a sidecar that holds 57.
  std::snprintf(key, sizeof key, "\"target_track_id\": %u,", target_id);
  // Id 0 is refused whatever the text holds. Width and height only have to be non-zero; they are
  // not looked up in the text.
  return target_id != 0 && contains(s, key) && contains(s, "\"target\": true") && contains(s, "\"zoom\": 2.000") &&
         width > 0 && height > 0;
}

bool next_target_section_judge(std::FILE* out, const NextTargetSection& c) {
  bool right[kJudgedRecords] = {};
  // -1 stands for neither object, so an action without a record is not mistaken for one on object
  // 0.
  int32_t tracker_on[kJudgedRecords] = {-1, -1, -1, -1};
  for (uint32_t i = 1; i < c.snapshots && c.records != nullptr; ++i) {
    const TargetRecord& r = c.records[i];
    const double t = report_seconds(r.time);
    // A position counts only while the state is tracking; in the lost and off states the action is
    // on neither object.
    const int32_t tracker = r.state == 1 ? target_hit_test(r.tracker_x, r.tracker_y, t, kHitMargin) : -1;
    int32_t target = -1;
    // object_count can exceed the array, so both loops stop at the array's end while the line
    // below still prints the raw count.
    const uint32_t listed = r.object_count < kTargetRecordObjects ? r.object_count : kTargetRecordObjects;
    for (uint32_t k = 0; k < listed; ++k) {
      if (r.objects[k].id == r.target_id) target = target_hit_test(r.objects[k].x, r.objects[k].y, t, kHitMargin);
    }
    const int32_t view = target_hit_test(r.view_x, r.view_y, t, kHitMargin);
    // The comparison with -1 is needed because three misses would otherwise agree with one another
    // and pass. The focus is compared with the view's x only.
    const bool ok = tracker != -1 && target == tracker && view == tracker && std::fabs(r.focus_x - r.view_x) <= kFocusBand;
    if (i < kJudgedRecords) {
      right[i] = ok;
      tracker_on[i] = tracker;
    }
    std::fprintf(out,
                 "Next target, action %u at %.2f s: tracker %s (%.3f, %.3f) on %s; view (%.3f, %.3f) zoom %.1f, audio "
                 "focus %.3f; target id %u (its object on %s); %u objects:",
                 i, t, tracker_state_name(r.state), double(r.tracker_x), double(r.tracker_y), target_object_name(tracker),
                 double(r.view_x), double(r.view_y), double(r.zoom), double(r.focus_x), r.target_id,
                 target_object_name(target), r.object_count);
    for (uint32_t k = 0; k < listed; ++k) {
      std::fprintf(out, " [%u (%.2f, %.2f)]", r.objects[k].id, double(r.objects[k].x), double(r.objects[k].y));
    }
    std::fprintf(out, "%s\n", ok ? "" : "  <- WRONG");
  }
  // The section holds no time for this view, so it is tested against the objects' places at a
  // fixed 1.0 s.
  const int32_t view_at_once = target_hit_test(c.tab_view_x, c.tab_view_y, 1.0, kHitMargin);

  // The sidecar, then both files go whatever it held.
  bool sidecar = false;
  if (c.snapshot_written != 0 && c.snapshot_path != nullptr) {
    char sidecar_path[520];
    if (snapshot_sidecar_path(c.snapshot_path, sidecar_path, sizeof sidecar_path)) {
      std::string text;
      // A sidecar that can't be read leaves the flag false, just like one with wrong contents.
      sidecar = read_whole_file(sidecar_path, &text) &&
                target_sidecar_right(text.data(), text.size(), c.snapshot_target_id, c.snapshot_width,
                                     c.snapshot_height);
      uint32_t e = 0;
      platform::files_delete(sidecar_path, &e);
    }
    uint32_t e = 0;
    // Done even when no sidecar path could be formed. A failed delete does not affect the verdict.
    platform::files_delete(c.snapshot_path, &e);
  }
  std::fprintf(out, "Next target: S at 4.2 s %s: %s (%ux%u), the sidecar's target %u %s\n",
               c.s_pressed != 0 ? "pressed" : "NOT PRESSED",
               c.snapshot_written != 0 && c.snapshot_path != nullptr ? c.snapshot_path : "NOT WRITTEN", c.snapshot_width,
               c.snapshot_height, c.snapshot_target_id, sidecar ? "right" : "WRONG");

  const uint64_t window = target_window_bytes(c.window_width, c.window_height);
  // A largest value above 0 shows that a readback took place at all. For a 1280x720 window the
  // upper limit is 5120 * 720 = 3,686,400 bytes.
  const bool readback =
      c.readback_before == 0 && c.readback_after == 0 && c.readback_largest > 0 && c.readback_largest <= window;
  std::fprintf(out, "Next target: snapshot readback %llu bytes before S, %llu at most (window %ux%u: %llu), %llu after %s\n",
               static_cast<unsigned long long>(c.readback_before), static_cast<unsigned long long>(c.readback_largest),
               c.window_width, c.window_height, static_cast<unsigned long long>(window),
               static_cast<unsigned long long>(c.readback_after), readback ? "(none held while playing)" : "WRONG");
  std::fprintf(out,
               "Next target: T after %u warm grids; the first Tab %.3f s of media after T: %s, the view at once at "
               "(%.3f, %.3f) on %s, %u objects in the table\n",
               c.warm_grids, report_seconds(c.t_to_tab), c.moved_at_once != 0 ? "moved" : "DID NOT MOVE",
               double(c.tab_view_x), double(c.tab_view_y), target_object_name(view_at_once), c.objects_at_tab);
  std::fprintf(out, "Next target: %u actions, %u snapshots, \"cible suivante\" %d (0: done), %u moves; %u dropped\n",
               c.actions, c.snapshots, c.phrase_result, c.moves, c.dropped);

  // Snapshot 0, taken at T, is judged nowhere.
  ReportChecks k = report_checks(out, "next target");
  report_check(&k, c.records != nullptr && c.snapshots == 4, "4 snapshots", "%u", c.snapshots);
  report_check(&k, c.phrase_result == 0, "\"cible suivante\" done", "%d", c.phrase_result);
  report_check(&k, c.moves == 3, "3 moves", "%u", c.moves);
  report_check(&k, right[1] && right[2] && right[3], "actions 1 to 3 on their object", "%u %u %u", unsigned(right[1]),
               unsigned(right[2]), unsigned(right[3]));
  // The objects must alternate, as in 0, 1, 0. Actions on neither object have already failed the
  // check before this one.
  report_check(&k, tracker_on[2] != tracker_on[1] && tracker_on[3] == tracker_on[1],
               "the second action on another object, the third back on the first", "%d %d %d", tracker_on[1],
               tracker_on[2], tracker_on[3]);
  // The count is tested first so that records[3] is read only when it was filled.
  report_check(&k, c.records != nullptr && c.snapshots == 4 && c.records[3].target_id == c.records[1].target_id,
               "the third action's target id the first's");
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  report_check(&k, c.warm_grids >= 1, "a warm grid before T", "%u", c.warm_grids);
  // Media time is in 100 ns units, so 500000 is 50 ms. A value of 0 or less fails as well.
  report_check(&k, c.t_to_tab >= 1 && c.t_to_tab <= 500000, "the first Tab within 50 ms of media after T", "%.3f s",
               report_seconds(c.t_to_tab));
  report_check(&k, c.moved_at_once != 0, "the view moved at once");
  report_check(&k, c.objects_at_tab >= 2, "2 objects in the table at the first Tab", "%u", c.objects_at_tab);
  report_check(&k, view_at_once == tracker_on[1], "the view at once on the first action's object", "%d, %d",
               view_at_once, tracker_on[1]);
  report_check(&k, sidecar, "the snapshot's sidecar right");
  report_check(&k, readback, "no readback held while playing, the snapshot's within the window");
  return k.ok;
}

bool saccade_section_judge(std::FILE* out, const SaccadeSection& c) {
  std::fprintf(out,
               "Saccade: \"look at sound\" %s; right burst: azimuth %+.2f, the view at %.3f; left burst: azimuth %+.2f, "
               "the view at %.3f (zoom %.1f); %u saccades, %u dropped\n",
               c.result == 0 ? "on" : "REFUSED", double(c.right_azimuth), double(c.right_view_x),
               double(c.left_azimuth), double(c.left_view_x), double(c.zoom), c.saccades, c.dropped);
  ReportChecks k = report_checks(out, "saccade");
  report_check(&k, c.result == 0, "\"look at sound\" done", "%u", c.result);
  report_check(&k, c.saccades == 2, "2 saccades", "%u", c.saccades);
  report_check(&k, c.right_azimuth > 0.8f && c.left_azimuth < -0.8f, "the bursts heard at the sides", "%+.2f, %+.2f",
               double(c.right_azimuth), double(c.left_azimuth));
  report_check(&k, c.right_view_x > 0.7f, "the view right after the right burst", "%.3f", double(c.right_view_x));
  // The lower bound rejects the -1 that report_saccade_section stores when the second view was not
  // taken.
  report_check(&k, c.left_view_x >= 0.0f && c.left_view_x < 0.3f, "the view left after the left burst", "%.3f",
               double(c.left_view_x));
  // A missing second view arrives as zoom 0 and fails here too.
  report_check(&k, c.zoom > 1.9f, "zoom > 1.9", "%.2f", double(c.zoom));
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

bool report_next_target_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const render::PlayerView& v = s->view;
  const player::NextTargetTest& t = s->services.target_test;
  TargetRecord records[player::kTargetTestRecords];
  // The recorded count is limited to the array, since it bounds the copy below and is also what
  // the judge sees as snapshots.
  const uint32_t count = t.record_count < player::kTargetTestRecords ? t.record_count : player::kTargetTestRecords;
  for (uint32_t i = 0; i < count; ++i) {
    const player::TargetTestRecord& r = t.records[i];
    TargetRecord& o = records[i];
    o = TargetRecord{r.time, r.view_x, r.view_y, r.zoom, r.focus_x, r.tracker_x, r.tracker_y, r.state,
                     r.target_id, r.object_count, {}};
    // All the slots are copied, filled or not; object_count tells the judge how many of them to
    // use.
    for (uint32_t k = 0; k < kTargetRecordObjects; ++k) o.objects[k] = TargetObject{r.object_ids[k], r.object_x[k], r.object_y[k]};
  }
  NextTargetSection c{};
  // Points into this function's own array, so the section is valid only until the return. The
  // judge runs before that.
  c.records = records;
  c.actions = t.step;
  c.snapshots = count;
  c.phrase_result = t.phrase_result;
  c.moves = t.moves;
  c.warm_grids = t.warm_grids;
  c.t_to_tab = t.t_to_tab;
  c.moved_at_once = t.moved_at_once;
  c.objects_at_tab = t.objects_at_tab;
  c.tab_view_x = t.tab_view_x;
  c.tab_view_y = t.tab_view_y;
  c.s_pressed = t.s_pressed;
  // The written mark counts only once the snapshot is done.
  c.snapshot_written = t.snapshot_done != 0 && t.snapshot.written != 0 ? 1 : 0;
  c.snapshot_path = t.snapshot.path;
  c.snapshot_target_id = t.snapshot_target_id;
  c.snapshot_width = t.snapshot.width;
  c.snapshot_height = t.snapshot.height;
  c.readback_before = t.readback_before;
  c.readback_largest = v.snapshot_largest;
  // What the presenter still held once the snapshot was out, and at the end.
  c.readback_after = t.readback_at_publication + v.snapshot_bytes;
  c.window_width = v.win.client_width;
  c.window_height = v.win.client_height;
  c.dropped = v.late_drop_count;
  return next_target_section_judge(context.out, c);
}

bool report_saccade_section(const ReportContext& context, bool) {
  const player::PlayerServices& p = context.session->services;
  const player::LookAtSoundTest& t = p.look_test;
  SaccadeSection c{};
  c.result = t.answer;
  // Values outside the accepted ranges stand in for views that never happened, so the judge's
  // range checks fail them without a separate flag.
  c.right_view_x = t.views >= 1 ? t.centre_x[0] : -1.0f;
  c.left_view_x = t.views >= 2 ? t.centre_x[1] : -1.0f;
  c.zoom = t.views >= 2 ? t.zoom[1] : 0.0f;
  c.saccades = p.looks;
  // The first sound looked at was the right burst, the latest the left.
  c.right_azimuth = p.looks >= 1 ? p.first_look : 0.0f;
  c.left_azimuth = p.looks >= 2 ? p.latest_look : 0.0f;
  c.dropped = context.session->view.late_drop_count;
  return saccade_section_judge(context.out, c);
}

}  // namespace media::program
