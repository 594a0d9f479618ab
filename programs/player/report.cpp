/*
 * Builds the end-of-run report and its pass or fail verdict from a finished player session.
 * report_run prints the statistics first, whose playback check gives the first verdict, then looks
 * up the section list for the test number and runs it in order, handing the verdict from one
 * section to the next. It closes the session only after that list, and a plan may name one more
 * section to run after the close. The helpers in between turn session state into printable values,
 * colour names and caption expectations, and print a FAIL line for a condition that does not hold.
 */
#include "programs/player/report.h"

#include <cmath>
#include <cstdarg>

#include "engine/platform/files/files.h"
#include "engine/player/player_session.h"
#include "programs/player/harness_measurements.h"
#include "programs/player/player_main.h"
#include "programs/player/report_commands.h"
#include "programs/player/report_fixtures.h"
#include "programs/player/report_input.h"
#include "programs/player/report_loop.h"
#include "programs/player/report_picture.h"
#include "programs/player/report_quality.h"
#include "programs/player/report_recovery.h"
#include "programs/player/report_seek.h"
#include "programs/player/report_speed.h"
#include "programs/player/report_targets.h"
#include "programs/player/report_telemetry.h"
#include "programs/player/report_timeline.h"
#include "programs/player/report_tracking.h"
#include "programs/player/report_tracks.h"
#include "programs/player/report_view.h"
#include "programs/player/report_voice.h"
#include "programs/player/run_statistics.h"
#include "programs/player/test_modes.h"

namespace media::program {

namespace {

// One row of a code-to-name table. The tables below use the numbering that H.264 and HEVC streams
// carry, and a code without a row prints as "unspecified".
struct CodeName {
  uint32_t code;
  const char* name;
};

// Code 2, the standard's own "unspecified", has no row on purpose: lookup's fallback already gives
// that word. Reserved codes such as 0 and 3 end the same way.
constexpr CodeName kPrimaries[] = {{1, "BT.709"},        {4, "BT.470M"},    {5, "BT.470BG (625)"},
                                   {6, "SMPTE 170M (525)"}, {7, "SMPTE 240M"}, {8, "film"},
                                   {9, "BT.2020"},       {10, "XYZ"},       {11, "DCI-P3"},
                                   {12, "Display P3"},   {22, "EBU 3213"}};
// Codes 9 and 10 are two logarithmic curves of different range that share one name here, so the
// printed text alone does not tell them apart.
constexpr CodeName kTransfers[] = {{1, "BT.709"},          {4, "gamma 2.2"},      {5, "gamma 2.8"},
                                   {6, "SMPTE 170M"},      {7, "SMPTE 240M"},     {8, "linear"},
                                   {9, "logarithmic"},     {10, "logarithmic"},   {11, "xvYCC"},
                                   {12, "BT.1361"},        {13, "sRGB"},          {14, "BT.2020 10-bit"},
                                   {15, "BT.2020 12-bit"}, {16, "PQ"},            {17, "SMPTE 428"},
                                   {18, "HLG"}};
// Unlike in the other two tables, 0 is a real entry here (RGB). A matrix field that was merely
// zeroed therefore prints as "identity (RGB)", not as "unspecified"; absent values must be given
// as 2.
constexpr CodeName kMatrices[] = {{0, "identity (RGB)"},   {1, "BT.709"},       {4, "FCC"},
                                  {5, "BT.601 (625)"},     {6, "BT.601 (525)"}, {7, "SMPTE 240M"},
                                  {8, "YCgCo"},            {9, "BT.2020 NCL"},  {10, "BT.2020 CL"},
                                  {11, "SMPTE 2085"},      {12, "chromaticity NCL"},
                                  {13, "chromaticity CL"}, {14, "ICtCp"}};

// Taking the table by reference keeps its length N in the type, so a new row needs no count
// changed elsewhere. The search is linear and the result points to a string literal, which the
// caller may keep and must not free.
template <size_t N>
const char* lookup(const CodeName (&table)[N], uint32_t code) {
  for (const CodeName& e : table) {
    if (e.code == code) return e.name;
  }
  return "unspecified";
}

// Narrows a container's 32-bit colour code to the byte that ColourDescription holds. A plain cast
// would wrap: 256 would become 0 and a matrix would read as RGB. Anything above 255 becomes 2
// instead, which prints as "unspecified"; 9 stays 9.
uint8_t low_byte(uint32_t v) { return uint8_t(v > 255 ? 2 : v); }

}  // namespace

// Reads what the video stream itself declares, from the first sequence parameter set its parser
// holds. The H.264 parser is looked at first and the HEVC one only when there is no H.264 parser.
StreamValues report_stream_values(const player::PlayerSession* s) {
  // These defaults survive when the session has neither parser or when the parser has no parameter
  // set yet: the three codes are 2 (unspecified), the range and presence flags are 0 and the
  // sample aspect is 0:0.
  StreamValues v{{2, 2, 2, 0, 0, 0}, 0, 0};
  if (s->h264_parser != nullptr) {
    if (const video::H264Sps* sps = video::h264_parser_first_sps(s->h264_parser)) {
      v.colour = ColourDescription{sps->colour_primaries, sps->transfer_characteristics, sps->matrix_coefficients,
                                   sps->video_full_range_flag, sps->colour_description_present,
                                   sps->video_signal_type_present};
      v.sar_w = sps->sar_width;
      v.sar_h = sps->sar_height;
    }
  } else if (s->hevc_parser != nullptr) {
    // The HEVC set names its matrix field matrix_coeffs where the H.264 one says
    // matrix_coefficients; otherwise both branches fill the same positions of the description in
    // the same order.
    if (const video::HevcSps* sps = video::hevc_parser_first_sps(s->hevc_parser)) {
      v.colour = ColourDescription{sps->colour_primaries, sps->transfer_characteristics, sps->matrix_coeffs,
                                   sps->video_full_range_flag, sps->colour_description_present,
                                   sps->video_signal_type_present};
      v.sar_w = sps->sar_width;
      v.sar_h = sps->sar_height;
    }
  }
  return v;
}

// Reports how much of its work memory the active container reader has used. The reader's kind
// decides which of the two members is read, and a kind other than these two gives 0.
uint64_t report_sample_index_bytes(const player::PlayerSession* s) {
  if (s->reader.kind == input::kContainerMatroska) return s->reader.matroska.work_used;
  if (s->reader.kind == input::kContainerIsoBmff) return s->reader.mp4.work_used;
  return 0;
}

// The container's side of the comparison printed by report_stream_lines. The codes pass through
// low_byte because the track holds them wider than a byte; the last two flags say whether the
// container gave a colour and a range at all, so that an absent value is not taken for a declared
// one.
ColourDescription report_container_colour(const player::PlayerSession* s) {
  const input::TrackInfo& t = s->video_track;
  return ColourDescription{low_byte(t.colour_primaries), low_byte(t.transfer_characteristics),
                           low_byte(t.matrix_coefficients), t.full_range, t.has_colour, t.has_range};
}

namespace {

// Tests 7 to 14, 21 to 25, 29, 30, 35, 36, 38 to 41, 43, 44, 47 to 50, 54
// to 57, and the ones that play a clip of their own (the hiccup's 18 s, the
// analysers' targets: 4, 51, 52, 58 to 61).
bool has_own_expectations(uint32_t t) {
  return t == 4 || (t >= 7 && t <= 14) || (t >= 21 && t <= 25) || t == 29 || t == 30 || t == 35 || t == 36 ||
         (t >= 38 && t <= 41) || t == 43 || t == 44 || (t >= 47 && t <= 52) || (t >= 54 && t <= 61);
}

// Audio loss, fixtures, music (no pictures) and pacing.
bool skips_frame_checks(uint32_t t) { return t == 26 || t == 27 || (t >= 31 && t <= 33) || t == 45 || t == 53; }

// The known size of the clip that check_flag_start counts against for tests without expectations
// of their own. Replacing the clip means changing both constants; the PCM count is 141 x 1,024 =
// 144,384.
constexpr uint32_t kClipPictures = 72;
constexpr uint64_t kClipPcmFrames = 144384;  // 141 AAC frames of 1,024

}  // namespace

// The clarity mode the run's audio controls hold at this moment. It gives 0 when there is no test
// run or the run carries no control. The load is relaxed because the value stands alone and no
// other data is read on the strength of it.
uint32_t report_clarity(const ReportContext& context) {
  const TestRun* run = context.test_run;
  return run != nullptr && run->audio.dialogue_mode != nullptr
             ? run->audio.dialogue_mode->load(std::memory_order_relaxed)
             : 0;
}

// The same rule as report_clarity for the binaural switch: 0 without a test run or without the
// control.
uint32_t report_binaural(const ReportContext& context) {
  const TestRun* run = context.test_run;
  return run != nullptr && run->audio.binaural != nullptr ? run->audio.binaural->load(std::memory_order_relaxed) : 0;
}

// The chain's peak meter is the largest magnitude after the stage's soft
// clip, a linear value (the lift and compression meters beside it are dB).
float report_peak_level(const player::PlayerSession* s) {
  const float peak = s->audio.meters[2].load(std::memory_order_relaxed);
  // Written as a comparison so that a NaN also gives 0: NaN > 0 is false. A negative reading
  // becomes 0 for the same reason, so callers get a value that is never below zero.
  return peak > 0.0f ? peak : 0.0f;
}

// Prints nothing when the condition holds. On a failure it clears ok, and nothing here sets it
// again, so a section can run through its remaining checks, print a line for each that fails and
// still return one verdict at the end.
bool report_check(ReportChecks* checks, bool holds, const char* condition) {
  if (holds) return true;
  checks->ok = false;
  std::fprintf(checks->out, "FAIL: %s: %s\n", checks->section, condition);
  return false;
}

// The variant that adds the measured values in brackets, for example "FAIL: playback: no picture
// dropped (3)". The arguments must match the printf format in number and type, since they go to
// vfprintf unchecked. They are evaluated even when the condition holds, so they must be valid to
// read in either case.
bool report_check(ReportChecks* checks, bool holds, const char* condition, const char* values, ...) {
  if (holds) return true;
  checks->ok = false;
  std::fprintf(checks->out, "FAIL: %s: %s", checks->section, condition);
  if (values != nullptr) {
    std::fputs(" (", checks->out);
    va_list list;
    va_start(list, values);
    std::vfprintf(checks->out, values, list);
    va_end(list);
    std::fputc(')', checks->out);
  }
  std::fputc('\n', checks->out);
  return false;
}

// Turns the record of the captions shown into the form that expectations are compared in. The
// count is copied as it is, even when it exceeds the ids that fit.
CaptionExpectation report_captions_of(const render::ShownCueRecord& shown) {
  CaptionExpectation e{};
  e.time = shown.display_time;
  e.count = shown.count;
  for (uint32_t i = 0; i < kCaptionExpectationCues; ++i) {
    // Two limits apply: the number of cues shown and the ids the record has room for. Slots past
    // either get -1, so no stale or out-of-range id is read. With a count of 1, slot 0 holds the
    // id and the later slots hold -1.
    e.cue_ids[i] = i < shown.count && i < render::kShownCueIds ? int32_t(shown.ids[i]) : -1;
  }
  return e;
}

// The three name functions differ only in the table they search: 9 is "BT.2020" as primaries,
// "logarithmic" as transfer and "BT.2020 NCL" as matrix. A code must therefore go to the function
// of its own kind.
const char* colour_primaries_name(uint32_t code) { return lookup(kPrimaries, code); }
const char* colour_transfer_name(uint32_t code) { return lookup(kTransfers, code); }
const char* colour_matrix_name(uint32_t code) { return lookup(kMatrices, code); }

// Prints the facts about the stream: one line for a file with sound alone, otherwise the Stream,
// Picture and Colour lines.
void report_stream_lines(const player::PlayerSession* s, std::FILE* out) {
  // Returns before the video set-up is touched, because with no picture track there is no crop,
  // aspect or colour to describe.
  if (s->audio_only != 0) {
    const uint8_t codec = s->audio_track.codec;
    const char* sound = codec == input::kCodecAac    ? "AAC"
                        : codec == input::kCodecOpus ? "Opus"
                        : codec == input::kCodecPcm  ? "PCM"
                                                     : "sound";
    std::fprintf(out, "Stream: no picture track: music mode (%s alone)\n", sound);
    return;
  }
  const player::VideoSetup& v = s->video_setup;
  // The right and bottom edges are exclusive, so the size is a plain difference: edges 0 and 1920
  // give a width of 1920. The fields are subtracted as unsigned, so right must not lie below left,
  // nor bottom below top.
  const uint32_t width = v.visible_right - v.visible_left;
  const uint32_t height = v.visible_bottom - v.visible_top;
  // AV1 is asked first, then HEVC; H.264 has no flag tested here and is simply what remains. A
  // further codec needs its own test before that last branch, or it would be reported as H.264.
  const char* codec = s->av1_stream != 0 ? "AV1 (the platform's software decoder)"
                      : s->hevc_stream != 0 ? "HEVC"
                                            : "H.264";
  std::fprintf(out, "Stream: %s %ux%u %s, reorder depth %u (%s)\n", codec, width, height,
               s->ten_bit != 0 ? "10-bit P010" : "8-bit NV12", v.reorder_depth,
               s->reader.kind == input::kContainerMatroska ? "Matroska" : "ISO BMFF");
  // The stream's and the container's own claims are fetched beside the values the player settled
  // on, so the lines below show both sources next to the result when the two disagree.
  const StreamValues stream = report_stream_values(s);
  const input::TrackInfo& t = s->video_track;
  // Source 2 is the container and 1 the stream; any other value means that neither supplied an
  // aspect and the samples are taken as square.
  const char* aspect_source = v.aspect_source == 2 ? "container" : v.aspect_source == 1 ? "stream" : "square";
  std::fprintf(out,
               "Picture: crop (%u,%u)-(%u,%u) = %ux%u of %ux%u coded; sample aspect %u:%u (%s; stream %u:%u, "
               "container %u:%u), shown as %ux%u\n",
               v.visible_left, v.visible_top, v.visible_right, v.visible_bottom, width, height, v.coded_width,
               v.coded_height, v.aspect_w, v.aspect_h, aspect_source, stream.sar_w, stream.sar_h, t.sar_num, t.sar_den,
               v.display_width, v.display_height);
  const uint32_t c = v.colour;  // primaries << 24 | transfer << 16 | full << 8 | matrix
  const ColourDescription container = report_container_colour(s);
  char stream_text[48];
  char container_text[48];
  colour_description_text(&stream.colour, stream_text, sizeof stream_text);
  colour_description_text(&container, container_text, sizeof container_text);
  // Unpacks the colour word with shifts that bind tighter than the masks. For 0x09100109 the top
  // byte 9 gives BT.2020, the next byte 16 gives PQ, bit 8 gives full range and the low byte 9
  // gives the BT.2020 NCL matrix.
  std::fprintf(out, "Colour: primaries %s, transfer %s, matrix %s, %s range (stream says %s, container says %s)\n",
               colour_primaries_name(c >> 24 & 0xFF), colour_transfer_name(c >> 16 & 0xFF),
               colour_matrix_name(c & 0xFF), (c >> 8 & 1) != 0 ? "full" : "limited", stream_text, container_text);
}

// Decides the first verdict of the report from the playback counters. Three strictness levels
// apply, tried in this order: no check, the general rules alone, then the exact counts of the
// known clip.
bool check_flag_start(uint32_t test, const CheckCounters& c, std::FILE* out) {
  // Test 0 is ordinary playback, where the picture count of the user's file is not known in
  // advance. The skipping group is tested before the own-expectations group, so a number added to
  // both would get no check here.
  if (test == 0 || skips_frame_checks(test)) return true;
  ReportChecks k = report_checks(out, "playback");
  // These tests seek, pause or play other clips, so exact totals would be wrong for them. What
  // remains must hold for them too: nothing dropped, nothing out of order and at least one picture
  // presented, which catches a run that showed nothing.
  if (has_own_expectations(test)) {
    report_check(&k, c.dropped == 0, "no picture dropped", "%u", c.dropped);
    report_check(&k, c.out_of_order == 0, "none out of order", "%u", c.out_of_order);
    report_check(&k, c.presented >= 1, "a picture presented");
    return k.ok;
  }
  // Test 2 plays the clip with an edit list that hides one picture: 71 presented, 1 hidden and
  // still 72 validated, since the caller adds the hidden ones to the validated count. The other
  // tests reaching this point expect 72, 0 and 72.
  const bool trim = test == 2;
  // Tests 18 and 19 are the surround ones, for which the clip's PCM count is not demanded; their
  // picture counts are still checked in full.
  const bool pcm_free = test == 18 || test == 19;
  const uint32_t presented = trim ? kClipPictures - 1 : kClipPictures;
  report_check(&k, c.presented == presented, "frames == the clip's shown pictures", "%u, %u", c.presented, presented);
  report_check(&k, c.hidden == (trim ? 1u : 0u), "hidden == the edit list's", "%u, %u", c.hidden, trim ? 1u : 0u);
  report_check(&k, c.validated == kClipPictures, "validated == the clip's pictures", "%u, %u", c.validated,
               kClipPictures);
  // The exemption sits inside the condition, so for tests 18 and 19 the check passes whatever the
  // count. The casts are needed because %llu expects unsigned long long, which uint64_t is not on
  // every platform.
  report_check(&k, pcm_free || c.pcm_frames == kClipPcmFrames, "PCM frames == the clip's", "%llu, %llu",
               static_cast<unsigned long long>(c.pcm_frames), static_cast<unsigned long long>(kClipPcmFrames));
  report_check(&k, c.dropped == 0, "no picture dropped", "%u", c.dropped);
  report_check(&k, c.out_of_order == 0, "none out of order", "%u", c.out_of_order);
  // Applies to HEVC only: a depth of 0 would mean that the stream's picture reordering was not
  // recognised. For H.264 the first half of the condition is already true.
  report_check(&k, c.hevc == 0 || c.reorder_depth >= 1, "HEVC with a reorder depth", "%u", c.reorder_depth);
  return k.ok;
}

// Collects, completes and prints the run's statistics, then returns the playback verdict. The
// incoming flag is unnamed because this section runs first and starts the verdict instead of
// continuing one.
bool report_statistics_section(const ReportContext& context, bool) {
  RunStatistics st;
  run_statistics_collect(context.session, context.allocations, context.wall_ms, context.served_size,
                         context.options != nullptr && context.options->http_slow != 0, &st);
  // Set after the collecting call, so that the counts kept by the run itself are the ones that
  // stand, and before the print, so that the printed figures and the checked ones are the same.
  st.out_of_order = context.out_of_order;
  // Every decoded picture accounted for: shown in order, or decoded as a
  // reference only where the edit list hides it.
  st.validated = context.validated + st.hidden;
  // Only whether the variable is set matters, so two bytes are enough and the text is never looked
  // at.
  char value[2];
  st.trace_asked = platform::files_environment("MEDIA_STARTUP_TRACE", value, sizeof value) != 0 ? 1 : 0;
  run_statistics_print(context.out, st);
  const player::PlayerSession* s = context.session;
  // Filled by position: the order must follow the fields of CheckCounters. Most of them are plain
  // counts, so two swapped entries would compile and quietly check the wrong number.
  const CheckCounters counters{st.presented,  st.dropped, st.hidden, st.validated, st.out_of_order, st.pcm_frames,
                               s->video_setup.reorder_depth, s->hevc_stream};
  return check_flag_start(context.test, counters, context.out);
}

namespace {

// Each test's sections in the order the report prints them: the test's own
// group, the timeline (every media with chapters or scenes), then the
// common tail.
constexpr ReportSection kTimelineSections[] = {report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// For the seek, scrub, subtitle, resize, surround, neural, governor and loss groups, the test's
// own section comes before the timeline. From the music group on it follows the timeline.
constexpr ReportSection kSeekSections[] = {report_seek_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kSeekDspSections[] = {report_seek_section, report_dsp_section, report_timeline_section,
                                              report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// Seeking with captions adds the GPU subtitle check straight after the seek check, so both results
// stand together ahead of the general sections.
constexpr ReportSection kSeekCaptionSections[] = {report_seek_section, report_gpu_subtitles_section,
                                                  report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kScrubSections[] = {report_scrub_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// The longest list: scrubbing, the GPU subtitles and then the captions seen during the scrub. Its
// length is taken from the array, so sections can be added without touching report_plan.
constexpr ReportSection kScrubCaptionSections[] = {report_scrub_section, report_gpu_subtitles_section,
                                                   report_scrub_captions_section, report_timeline_section,
                                                   report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kSubtitleStateSections[] = {report_subtitle_state_section, report_timeline_section,
                                                    report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kResizeSections[] = {report_resize_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kSurroundSections[] = {report_surround_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kNeuralSections[] = {report_neural_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kGovernorSections[] = {report_governor_section, report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// Both loss groups, device and audio, follow their own section with the audio settings one, which
// the other lists do not contain.
constexpr ReportSection kDeviceLossSections[] = {report_device_loss_section, report_audio_settings_section,
                                                 report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kAudioLossSections[] = {report_audio_loss_section, report_audio_settings_section,
                                                report_timeline_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kMusicSections[] = {report_timeline_section, report_music_section, report_tracks_section,
                                           report_fixtures_section, report_voice_section};
constexpr ReportSection kWindowStallSections[] = {report_timeline_section, report_window_stall_section,
                                                  report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kAutoHorizonSections[] = {report_timeline_section, report_auto_horizon_section,
                                                  report_tracks_section, report_fixtures_section,
                                                  report_voice_section};
constexpr ReportSection kRotationSections[] = {report_timeline_section, report_rotation_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kZoomSections[] = {report_timeline_section, report_zoom_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kLiveZoomSections[] = {report_timeline_section, report_live_zoom_section,
                                               report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kTrackingSections[] = {report_timeline_section, report_tracking_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kVibrometrySections[] = {report_timeline_section, report_vibrometry_section,
                                                 report_tracks_section, report_fixtures_section,
                                                 report_voice_section};
constexpr ReportSection kNextTargetSections[] = {report_timeline_section, report_next_target_section,
                                                 report_tracks_section, report_fixtures_section,
                                                 report_voice_section};
constexpr ReportSection kSaccadeSections[] = {report_timeline_section, report_saccade_section, report_tracks_section,
                                              report_fixtures_section, report_voice_section};
constexpr ReportSection kStabiliseSections[] = {report_timeline_section, report_stabilise_section,
                                                report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kLoopSections[] = {report_timeline_section, report_loop_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kTelemetrySections[] = {report_timeline_section, report_telemetry_section,
                                                report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kSpeedSections[] = {report_timeline_section, report_speed_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kNeuralReuseSections[] = {report_timeline_section, report_neural_reuse_section,
                                                  report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kPausedSections[] = {report_timeline_section, report_paused_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kCommandSections[] = {report_timeline_section, report_commands_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// Here the test's own section waits until after the fixtures one instead of following the timeline
// directly; only the voice section comes later.
constexpr ReportSection kQuoteSections[] = {report_timeline_section, report_tracks_section, report_fixtures_section,
                                           report_quote_section, report_voice_section};
constexpr ReportSection kVolumeSections[] = {report_timeline_section, report_volume_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};
constexpr ReportSection kIsolationSections[] = {report_timeline_section, report_isolation_section,
                                                report_tracks_section, report_fixtures_section,
                                              report_voice_section};
// The one list that does not end with the voice section: the anamorphic result is printed last,
// and its return value is therefore the one that leaves the loop in report_run.
constexpr ReportSection kAnamorphicSections[] = {report_timeline_section, report_tracks_section, report_fixtures_section,
                                                report_voice_section, report_anamorphic_section};
constexpr ReportSection kBookmarkSections[] = {report_timeline_section, report_bookmark_section, report_tracks_section, report_fixtures_section,
                                              report_voice_section};

// Wraps a list with its length, so kSeekSections gives a count of 5. The plan stores a pointer and
// no copy, which is why the lists are constants at namespace scope: an array local to a function
// would be gone by the time report_run walks it.
template <size_t N>
ReportPlan plan_of(const ReportSection (&sections)[N], ReportSection after_close = nullptr) {
  return ReportPlan{sections, uint32_t(N), after_close};
}

}  // namespace

// Maps a test number to its sections. The numbers are bare literals here and in the two group
// functions above, so a renumbered or new test has to be carried through all of them.
ReportPlan report_plan(uint32_t test) {
  switch (test) {
    case 8:
    case 9:
    case 10:
    case 22:
      return plan_of(kSeekSections);
    case 12:
      return plan_of(kSeekDspSections);
    case 13:
      return plan_of(kSeekCaptionSections);
    case 11:
      return plan_of(kScrubSections);
    case 14:
      return plan_of(kScrubCaptionSections);
    case 15:
    case 16:
      return plan_of(kSubtitleStateSections);
    case 17:
      return plan_of(kResizeSections);
    case 18:
    case 19:
      return plan_of(kSurroundSections);
    case 20:
      return plan_of(kNeuralSections);
    case 21:
      return plan_of(kGovernorSections);
    case 24:
    case 25:
      return plan_of(kDeviceLossSections);
    case 26:
    case 27:
      return plan_of(kAudioLossSections);
    case 45:
      return plan_of(kMusicSections);
    case 55:
      return plan_of(kWindowStallSections);
    case 54:
      return plan_of(kRotationSections);
    case 56:
    case 57:
      return plan_of(kAutoHorizonSections);
    case 44:
      return plan_of(kZoomSections);
    case 47:
      return plan_of(kLiveZoomSections);
    case 51:
      return plan_of(kTrackingSections);
    case 59:
    case 60:
      return plan_of(kVibrometrySections);
    case 61:
      return plan_of(kStabiliseSections);
    case 58:
      return plan_of(kNextTargetSections);
    case 52:
      return plan_of(kSaccadeSections);
    case 48:
      return plan_of(kLoopSections);
    case 49:
      return plan_of(kTelemetrySections);
    case 43:
      return plan_of(kSpeedSections);
    case 40:
      return plan_of(kNeuralReuseSections);
    case 41:
      return plan_of(kPausedSections);
    case 29:
    case 30:
    case 39:
      return plan_of(kCommandSections);
    case 32:
      return plan_of(kQuoteSections);
    case 28:
      return plan_of(kVolumeSections);
    case 37:
      return plan_of(kIsolationSections);
    case 50:
      // The only plan with a step after the close. It checks what was kept once the session has
      // ended, which could not be seen while the session was still open.
      return plan_of(kBookmarkSections, report_bookmarks_kept_section);
    case 34:
      return plan_of(kAnamorphicSections);
    // Reached by ordinary playback (0) and by tests without a section of their own, such as 1, 2
    // and 7. A new test lands here too until it gets a case, and then only the general sections
    // judge it.
    default:
      // The common tail's fixtures-and-timing and voice sections join the
      // track catalogue here.
      return plan_of(kTimelineSections);
  }
}

// Runs the whole report and returns the final verdict. It closes the session itself, so the caller
// must have finished with the open session before calling it.
bool report_run(const ReportContext& context) {
  bool flag = report_statistics_section(context, true);
  const ReportPlan plan = report_plan(context.test);
  // Each return value replaces the flag, so a section must pass on a false it was given; one that
  // returned only its own result would wipe out an earlier failure.
  for (uint32_t i = 0; i < plan.count; ++i) flag = plan.sections[i](context, flag);
  // Placed between the two stages on purpose: sections in the list read the session while it is
  // open, and the after_close step runs only when closing is done. A section that needs live
  // session state belongs in the list.
  player::player_session_close(context.session);
  if (plan.after_close != nullptr) flag = plan.after_close(context, flag);
  // Comes last, so the lines of the after_close step are pushed out as well.
  std::fflush(context.out);
  return flag;
}

}  // namespace media::program
