// The report's test sections on records of the test's own: one table per
// section of the cases at its boundaries, each judged through the section's
// judge with its lines captured.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/player/player_open_config.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/render/control_dock.h"
#include "programs/player/report.h"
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

namespace media::test {
namespace {

// A stream whose text the test reads back.
struct Captured {
  // The buffer belongs to this struct once the stream is open. Both it and size sit above out
  // because members are initialised in the order they are declared: the stream must get their
  // addresses after they have been set to null and zero, or those initialisers would run over what
  // the stream had stored.
  char* text = nullptr;
  size_t size = 0;
  // open_memstream grows its buffer as text is written and brings text and size up to date on a
  // flush or a close. Between those moments the two members can lag behind what a judge has
  // printed.
  std::FILE* out = open_memstream(&text, &size);
  // The stream is closed before the buffer is freed, because fclose still flushes and may move the
  // buffer; freeing first would leave it writing into released memory. A temporary such as
  // Captured().out lives until the end of the full expression, so a judge called with it writes to
  // an open stream and the text is then dropped.
  ~Captured() {
    if (out != nullptr) std::fclose(out);
    std::free(text);
  }
  std::string str() {
    // Without this flush text and size may be stale or still null. The string is copied by length
    // and covers what was written since the stream was opened, so two judges run on one Captured
    // leave both outputs, in the order of the calls.
    std::fflush(out);
    return std::string(text, size);
  }
};

// One second in the 100 ns units that times in this file use: 400'000 is 40 ms, 10'000 is 1 ms and
// 10 is 1 us. Fractions are written as 17 * kS / 10, multiplying first, so that 1.7 s stays an
// exact integer.
constexpr int64_t kS = 10'000'000;

// A seek landed exactly on a 40 ms picture that starts at the target, the
// sound restarted 50 ms after the request.
program::ReportSeek exact_seek(int64_t target, bool paused, int32_t id) {
  program::ReportSeek s{};
  s.target = target;
  // A request time well above zero keeps the clock stamp below from being zero, the value with
  // which the tests here say that the clock did not resume. The difference is what gets printed:
  // 500'000 units after the request come out as clock-resumed=50.00ms.
  s.request_time = 100 * kS;
  // Picture and sound both sit exactly on the target, so a case that adds an offset to one of them
  // measures the judge's tolerance directly. The latency of 300'000 units prints as 30.00ms.
  s.landed_pts = target;
  s.landed_duration = 400'000;
  s.latency = 300'000;
  s.clock_resumed = s.request_time + 500'000;
  s.audio_position = target;
  s.landed = 1;
  s.paused = paused ? 1 : 0;
  s.seek_id = id;
  return s;
}

// The passing baseline of a seek pair: one seek to 1.7 s while playing and one back to 0.6 s while
// paused, with the ids 2 and 3 that decoder records are matched by. The table below spoils one
// field at a time, so a failure can be traced to that field.
program::SeekSection seek_pair(uint32_t test) {
  program::SeekSection c{};
  c.test = test;
  c.requested = 2;
  c.landed = 2;
  c.seeks[0] = exact_seek(17 * kS / 10, false, 2);
  c.seeks[1] = exact_seek(6 * kS / 10, true, 3);
  c.presented = 72;
  return c;
}

// Pins the judge's limits by changing a single field of a run that passes. Each row starts from a
// fresh seek_pair, since a change carried into the next row would make later rows fail for the
// wrong reason.
TEST(ReportSeekSection, SeekPairBoundaries) {
  struct Case {
    const char* what;
    // The changes are lambdas without captures, which convert to plain function pointers, so that
    // the table can stay a constant array of simple rows.
    void (*change)(program::SeekSection*);
    bool passes;
  };
  // The sound may lie 209 units from its target on either side, and 210 units after it fails. A
  // picture covers its start but not its end: with the target at 1.7 s, a 40 ms picture starting
  // at 1.66 s ends exactly there and does not count as landing on it.
  const Case cases[] = {
      {"both exact", [](program::SeekSection*) {}, true},
      {"audio 20.9 us after", [](program::SeekSection* c) { c->seeks[0].audio_position += 209; }, true},
      {"audio 20.9 us before", [](program::SeekSection* c) { c->seeks[0].audio_position -= 209; }, true},
      {"audio 21 us after", [](program::SeekSection* c) { c->seeks[0].audio_position += 210; }, false},
      {"second seek playing", [](program::SeekSection* c) { c->seeks[1].paused = 0; }, false},
      {"picture ends at the target",
       [](program::SeekSection* c) { c->seeks[0].landed_pts = c->seeks[0].target - c->seeks[0].landed_duration; },
       false},
      {"clock never resumed", [](program::SeekSection* c) { c->seeks[1].clock_resumed = 0; }, false},
      {"49 pictures", [](program::SeekSection* c) { c->presented = 49; }, false},
      {"a third request", [](program::SeekSection* c) { c->requested = 3; }, false},
  };
  for (const Case& k : cases) {
    program::SeekSection c = seek_pair(8);
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::seek_section_judge(out.out, c, true), k.passes) << k.what;
    // The last argument is the verdict so far. A section that passes hands it on, so false has to
    // come out as false even for the row whose values are fine; otherwise a late section could
    // hide an earlier failure.
    EXPECT_FALSE(program::seek_section_judge(out.out, c, false)) << k.what << ": keeps a false flag";
  }
}

// Fixes the exact text of one good and one bad seek, together with the FAIL line for each
// condition that broke. Anyone changing the print format has to change this string as well.
TEST(ReportSeekSection, SeekLinesAsPrinted) {
  program::SeekSection c = seek_pair(8);
  // Two faults in the second seek give two separate FAIL lines. The cleared stamp is printed as
  // -1.00ms rather than as a large negative difference from the request, and 0.6 s plus 210 units
  // shows as 0.600021s.
  c.seeks[1].clock_resumed = 0;
  c.seeks[1].audio_position += 210;
  c.decoders.count = 1;
  // The record carries id 2, the id of the first seek, so its decoder line appears under Seek 1.
  // Seek 2 has id 3 and no record, and gets no such line.
  c.decoders.records[0] = program::DecoderSeekRecord{2, 0, 0, 3, 1, 0, 0, {0, 0}};
  Captured out;
  program::seek_section_judge(out.out, c, true);
  EXPECT_EQ(out.str(),
            "Seek 1: target=1.7000s landed=1.7000s audio=1.700000s (playing) latency=30.00ms clock-resumed=50.00ms "
            "exact\n"
            "  decoder: restarted from the sync sample; 3 reference pictures decoded before the target, 1 skipped\n"
            "Seek 2: target=0.6000s landed=0.6000s audio=0.600021s (paused) latency=30.00ms clock-resumed=-1.00ms "
            "WRONG\n"
            "FAIL: seek: the seek landed on a picture covering its target, its sound within the tolerance (seek 2: "
            "landed=1 target=0.6000s picture 0.6000s + 0.0400s audio=0.600021s)\n"
            "FAIL: seek: the clock resumed after the seek (seek 2)\n");
}

TEST(ReportSeekSection, ForwardContinuationAndLongform) {
  // Sections start out zeroed, so fields that the test does not set are zero. Here requested and
  // presented stay at zero and the run still passes, which shows that those two conditions of the
  // seek pair are not applied to test 9.
  program::SeekSection c{};
  c.test = 9;
  c.landed = 3;
  for (int i = 0; i < 3; ++i) c.seeks[i] = exact_seek((i + 1) * kS, false, i + 2);
  // The first and the third seek are the two being compared: 100'000 units against 400'000 give
  // 10.00ms instead of 40.00ms, which is 25%.
  c.seeks[0].latency = 100'000;
  c.seeks[2].latency = 400'000;
  c.decoders.count = 3;
  // The first seek went on from where decoding stood: five pictures resumed and one reference
  // decoded. The third restarted and decoded six, so the line reports 6 - 1 = 5 fewer reference
  // pictures.
  c.decoders.records[0] = program::DecoderSeekRecord{2, 1, 5, 1, 0, 0, 0, {0, 0}};
  c.decoders.records[1] = program::DecoderSeekRecord{3, 0, 0, 4, 0, 0, 0, {0, 0}};
  c.decoders.records[2] = program::DecoderSeekRecord{4, 0, 0, 6, 0, 0, 0, {0, 0}};
  c.forward_continuations = 1;
  {
    Captured out;
    EXPECT_TRUE(program::seek_section_judge(out.out, c, true));
    EXPECT_NE(out.str().find("Forward continuation: 5 fewer reference pictures decoded (1 instead of 6), 5 resumed; "
                             "landing 10.00ms instead of 40.00ms (25%)\n"),
              std::string::npos)
        << out.str();
  }
  // One continuation is expected in the series. A second one fails the section although each seek
  // still landed exactly.
  c.forward_continuations = 2;
  {
    Captured out;
    EXPECT_FALSE(program::seek_section_judge(out.out, c, true));
  }

  program::SeekSection l{};
  l.test = 22;
  l.requested = 4;
  l.landed = 4;
  // The targets lie one hour apart, up to four hours, and the third seek is made while paused.
  // Multiplying by the 64-bit kS keeps the product in 64 bits: four hours are 144'000'000'000
  // units, far past a 32-bit integer.
  for (int i = 0; i < 4; ++i) l.seeks[i] = exact_seek((i + 1) * 3600 * kS, i == 2, i + 2);
  // The index has to hold more than 800'000 samples, so this is the smallest count that passes;
  // the last check lowers it by one. 1'600'002 bytes over 800'001 samples print as 2.00 bytes for
  // each sample.
  l.index_samples = 800'001;
  l.index_bytes = 1'600'002;
  Captured out;
  EXPECT_TRUE(program::seek_section_judge(out.out, l, true));
  // The comparison covers the first 47 characters, up to and including "(2.00 B/", and so leaves
  // the wording after it open.
  EXPECT_EQ(out.str().substr(0, 47), "Index: 800001 samples in 1600002 bytes (2.00 B/");
  l.index_samples = 800'000;
  EXPECT_FALSE(program::seek_section_judge(out.out, l, true));
}

// The passing baseline of a scrub: a drag, its release at 1.1 s and a burst of four seeks ending
// at 1.29 s. The counters have to balance, so a case that alters one of them breaks a sum and not
// just a limit.
program::ScrubSection good_scrub() {
  program::ScrubSection c{};
  c.requests = 14;
  c.coalesced = 3;
  c.last_was_release = 1;
  c.sent = 16;  // 14 + 4 + 1 = 16 + 3
  // What was sent is either applied or superseded: 13 + 3 = 16. Three of those superseded belong
  // to the burst, where the fourth seek replaces the three before it.
  c.applied = 13;
  c.superseded = 3;
  // Three forward and three backward frames make up the six seen while dragging. Backward frames
  // matter in the table below only once previews are expected.
  c.frames_while_dragging = 6;
  c.keyframe_previews = 1;
  c.forward_frames = 3;
  c.backward_frames = 3;
  c.scrub_preview = 1;
  c.burst_done = 1;
  c.release = exact_seek(11 * kS / 10, false, 20);
  c.burst = exact_seek(129 * kS / 100, false, 24);
  c.burst_superseded = 3;
  return c;
}

// Checks the balance of the counters, the preview rules and the tolerance of the burst's sound,
// each with one change to the good run. With 13 requests, for example, 13 + 4 + 1 = 18 no longer
// equals the 16 sent plus 3 coalesced.
TEST(ReportScrubSection, Boundaries) {
  struct Case {
    const char* what;
    void (*change)(program::ScrubSection*);
    bool passes;
  };
  // Previews are judged in both directions. If they are expected, a drag without a backward frame
  // fails; if they are switched off, a single applied preview fails.
  const Case cases[] = {
      {"as expected", [](program::ScrubSection*) {}, true},
      {"previews expected and seen", [](program::ScrubSection* c) { c->expect_previews = 1; }, true},
      {"previews expected, no backward frame",
       [](program::ScrubSection* c) {
         c->expect_previews = 1;
         c->backward_frames = 0;
       },
       false},
      {"two superseded in the burst", [](program::ScrubSection* c) { c->burst_superseded = 2; }, false},
      {"burst audio 21 us off", [](program::ScrubSection* c) { c->burst.audio_position += 210; }, false},
      {"a request lost", [](program::ScrubSection* c) { c->requests = 13; }, false},
      {"preview left on screen", [](program::ScrubSection* c) { c->preview_on_screen = 1; }, false},
      {"previews off but applied",
       [](program::ScrubSection* c) {
         c->scrub_preview = 0;
         c->preview_seeks_applied = 1;
       },
       false},
      {"two frames while dragging", [](program::ScrubSection* c) { c->frames_while_dragging = 2; }, false},
  };
  for (const Case& k : cases) {
    program::ScrubSection c = good_scrub();
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::scrub_section_judge(out.out, c, true), k.passes) << k.what;
    // A failing judge names its condition.
    EXPECT_EQ(out.str().find("FAIL: scrub: ") != std::string::npos, !k.passes) << k.what << "\n" << out.str();
  }
  {
    // The FAIL line has to state the condition and, in brackets, the value found, so that a reader
    // of the report sees the 2 that stood where a 3 was needed.
    program::ScrubSection c = good_scrub();
    c.burst_superseded = 2;
    Captured out;
    program::scrub_section_judge(out.out, c, true);
    EXPECT_NE(out.str().find("FAIL: scrub: burst superseded == 3 (2)\n"), std::string::npos) << out.str();
  }
  Captured out;
  program::scrub_section_judge(out.out, good_scrub(), true);
  EXPECT_NE(out.str().find("Scrub release: target=1.1000s landed=1.1000s final-latency=30.00ms exact (release seek); "
                           "burst of 4: superseded=3 landed=1.2900s audio=1.290000s exact\n"),
            std::string::npos)
      << out.str();
}

// Each condition gets a value at its edge. More than 48'000 frames are needed, so 48'001 passes;
// the peak has to lie strictly between 0 and 1, and 0.99999994f, the largest float below 1, still
// passes.
TEST(ReportDspSection, Boundaries) {
  struct Case {
    uint64_t frames;
    float peak;
    uint32_t resets, clarity, binaural;
    bool passes;
  };
  const Case cases[] = {
      {48'001, 0.5f, 2, 1, 1, true},  {48'000, 0.5f, 2, 1, 1, false}, {48'001, 0.99999994f, 2, 1, 1, true},
      {48'001, 1.0f, 2, 1, 1, false}, {48'001, 0.0f, 2, 1, 1, false}, {48'001, 0.5f, 3, 1, 1, false},
      {48'001, 0.5f, 2, 2, 1, false}, {48'001, 0.5f, 2, 1, 0, false},
  };
  for (const Case& k : cases) {
    // The aggregate is filled by position: after frames and peak come the boost of 3 dB and the
    // gain of -1.5 dB, which stay constant here, and then the three values that the table varies.
    // A new field in the middle of the struct would shift them silently.
    const program::DspSection c{k.frames, k.peak, 3.0f, -1.5f, k.resets, k.clarity, k.binaural};
    Captured out;
    EXPECT_EQ(program::dsp_section_judge(out.out, c, true), k.passes) << k.frames << " " << k.peak;
  }
  Captured out;
  // The reset count is 2 and both switches are 1, as in the passing rows, so the printed line
  // stands alone without a FAIL line after it.
  program::dsp_section_judge(out.out, program::DspSection{96000, 0.25f, 3.0f, -1.5f, 2, 1, 1}, true);
  EXPECT_EQ(out.str(), "DSP: frames=96000 peak=0.25 boost=3dB gain=-1.5dB resets=2 clarity=1 spatial=1\n");
}

// Starts from an overflow run in which every tested value sits next to its limit, then moves one
// of them across. Each variant is copied from o again, so the earlier change does not leak into
// the next check.
TEST(ReportSubtitleSections, OverflowAndMissing) {
  program::SubtitleSection o{};
  o.state = 1;
  o.renderer_status = 1;
  o.summary.counters[0] = 2048;
  // The count needed is more than twice counters[0]: 2 * 2048 = 4096, so 4097 is the first value
  // that passes.
  o.summary.counters[2] = 4097;
  o.summary.counters[4] = 1;
  o.cues_shown = 40;
  o.cue_count = 40;
  // Just under 200'000 units, which is 20 ms of preparation; the limit itself already fails below.
  o.prepared = 199'999;
  // The temporary Captured exists until the whole expression has been evaluated, so the judge
  // writes into a live stream. Its text is not needed for these checks, as the result alone is
  // compared.
  EXPECT_TRUE(program::subtitle_overflow_judge(Captured().out, o, true));
  program::SubtitleSection k = o;
  k.summary.counters[2] = 4096;  // not more than twice the cells
  EXPECT_FALSE(program::subtitle_overflow_judge(Captured().out, k, true));
  k = o;
  k.prepared = 200'000;
  EXPECT_FALSE(program::subtitle_overflow_judge(Captured().out, k, true));
  k = o;
  k.cues_shown = 39;
  EXPECT_FALSE(program::subtitle_overflow_judge(Captured().out, k, true));
  // Glyphs left out: the renderer's own status is "limits exceeded".
  k = o;
  k.renderer_status = 2;
  {
    // A named Captured is used here because the text is read after the judge returns. The FAIL
    // line has to carry the renderer's own status number, 2, so the cause can be told from the
    // report alone.
    Captured named;
    EXPECT_FALSE(program::subtitle_overflow_judge(named.out, k, true));
    EXPECT_NE(named.str().find("FAIL: subtitle overflow: the renderer's status ready (2,"), std::string::npos)
        << named.str();
  }

  program::SubtitleSection m{};
  // A run whose subtitles are missing passes only if nothing was composited, hence the single
  // composite that turns the result to false further down.
  m.state = 3;
  EXPECT_TRUE(program::subtitle_missing_judge(Captured().out, m, true));
  m.composites = 1;
  EXPECT_FALSE(program::subtitle_missing_judge(Captured().out, m, true));
}

// The plan of a test is a list of section functions whose order decides the order of the report.
// Comparing function addresses pins both which section runs and where; sections[4] of a plan with
// a count of 5 is the last one.
TEST(ReportPlan, SeekGroupSectionsInOrder) {
  EXPECT_EQ(program::report_plan(8).count, 5u);
  EXPECT_EQ(program::report_plan(8).sections[4], &program::report_voice_section) << "the voice after the fixtures";
  EXPECT_EQ(program::report_plan(32).sections[4], &program::report_voice_section) << "after the quote";
  EXPECT_EQ(program::report_plan(32).sections[3], &program::report_quote_section) << "after the fixture line";
  EXPECT_EQ(program::report_plan(8).sections[2], &program::report_tracks_section);
  EXPECT_EQ(program::report_plan(8).sections[1], &program::report_timeline_section);
  EXPECT_EQ(program::report_plan(12).sections[1], &program::report_dsp_section);
  EXPECT_EQ(program::report_plan(14).sections[2], &program::report_scrub_captions_section);
  EXPECT_EQ(program::report_plan(16).sections[0], &program::report_subtitle_state_section);
  EXPECT_EQ(program::report_plan(0).count, 4u) << "the timeline, the track catalogue, fixtures and timing, voice";
  // This section hangs on after_close instead of standing in the ordinary list, because it judges
  // what a second opening finds and so needs the first one to be closed.
  EXPECT_EQ(program::report_plan(50).after_close, &program::report_bookmarks_kept_section);
  EXPECT_EQ(program::report_plan(55).sections[1], &program::report_window_stall_section);
  EXPECT_EQ(program::report_plan(45).sections[1], &program::report_music_section) << "after the timeline";
  EXPECT_EQ(program::report_plan(58).sections[1], &program::report_next_target_section) << "after the timeline";
  EXPECT_EQ(program::report_plan(52).sections[1], &program::report_saccade_section);
}

// ---- neural, surround, governor, resize ----

TEST(ReportNeuralSection, Boundaries) {
  // The baseline sits at the edge of its limits: six neural pictures and six converted otherwise
  // out of twelve, with three of the six neural ones allowed to reuse tiles.
  const program::NeuralSection good{1, 6, 12, 1, 1280, 720, 1, 6, 0, 3};
  Captured out;
  EXPECT_TRUE(program::neural_section_judge(out.out, good, true));
  EXPECT_EQ(out.str(),
            "Neural: available=1 frames converted through the neural pass=6 of 12, now on; slots 1280x720\n"
            "Guided chroma: on\n"
            "Comparison: 6 pictures converted split, off at the end; neural pictures allowed to reuse tiles: 3 of 6\n");
  struct Case {
    const char* what;
    void (*change)(program::NeuralSection*);
  };
  // All of 11 pictures with 6 neural ones leave 5 for the other path, one too few. Reuse has to
  // have happened for some neural pictures but not for all: 3 of 6 passes, while 0 and 6 both
  // fail.
  const Case failing[] = {
      {"five neural pictures", [](program::NeuralSection* c) { c->neural_pictures = 5; }},
      {"neural + 5 = all", [](program::NeuralSection* c) { c->all_pictures = 11; }},
      {"every neural picture reusing", [](program::NeuralSection* c) { c->reusing_pictures = 6; }},
      {"none reusing", [](program::NeuralSection* c) { c->reusing_pictures = 0; }},
      {"comparison left on", [](program::NeuralSection* c) { c->comparison_at_end = 1; }},
      {"mode not neural", [](program::NeuralSection* c) { c->mode_neural = 0; }},
  };
  for (const Case& k : failing) {
    program::NeuralSection c = good;
    k.change(&c);
    Captured o;
    EXPECT_FALSE(program::neural_section_judge(o.out, c, true)) << k.what;
  }
}

// The first four checks cover the expected channel count. Settings 1 and 2 give six and two
// channels whatever the flag says in the pairs tested, while setting 0 follows the flag: two
// channels when it is true, six when it is false.
TEST(ReportSurroundSection, ExpectedOutputAndSevenOne) {
  EXPECT_EQ(program::surround_expected_channels(1, true), 6u);
  EXPECT_EQ(program::surround_expected_channels(2, false), 2u);
  EXPECT_EQ(program::surround_expected_channels(0, true), 2u);
  EXPECT_EQ(program::surround_expected_channels(0, false), 6u);
  // A passing run of test 18: 5.1 sound decoded to six channels with the mask 0x3F and folded down
  // to two at the output. The fields are changed in place from here on, and each is put back
  // before the next check so that just one is wrong at a time.
  program::SurroundSection c{18, 2, 1, 6, 0x3F, 6, 0x3F, 2, 1, 133120, 133120, 0.5f, 1, 3};
  Captured out;
  EXPECT_TRUE(program::surround_section_judge(out.out, c, true)) << "stereo: 2 channels folded down";
  c.fold_down = 0;
  EXPECT_FALSE(program::surround_section_judge(out.out, c, true)) << "stereo without a fold-down";
  c.fold_down = 1;
  // The DSP has to have handled at least as many frames as were played. One less than 133120 means
  // that some sound went past it.
  c.dsp_frames = 133119;
  EXPECT_FALSE(program::surround_section_judge(out.out, c, true)) << "fewer DSP frames than played";
  c.dsp_frames = 133120;
  c.toggles = 2;
  EXPECT_FALSE(program::surround_section_judge(out.out, c, true));
  c.toggles = 3;
  c.decoded_channels = 2;  // the decoder's own figure: it gave stereo
  {
    Captured named;
    EXPECT_FALSE(program::surround_section_judge(named.out, c, true)) << "stereo decoded";
    EXPECT_NE(named.str().find("FAIL: surround: 5.1 decoded (2 ch mask 03f)\n"), std::string::npos) << named.str();
  }

  // Test 19 holds a source of eight channels; the mask 1599 is 0x63F, with one bit set for each of
  // the eight. Here passing means that no sound was played, and a good run prints nothing.
  program::SurroundSection s71{};
  s71.test = 19;
  s71.audio_state = 2;
  s71.source_channels = 8;
  s71.source_mask = 1599;
  Captured none;
  EXPECT_TRUE(program::surround_section_judge(none.out, s71, true));
  EXPECT_EQ(none.str(), "");
  // A single frame played is enough to fail, since no sound is expected from this source. The same
  // capture can be reused because its empty text has been checked already.
  s71.pcm_frames = 1;
  EXPECT_FALSE(program::surround_section_judge(none.out, s71, true));
}

program::GovernorSection governor_run() {
  // A complete quality run: the marks T0, T1 and T2 at 4, 9 and 11 s, and six level changes spread
  // around them. One belongs before T0, two from T0 up to T1, one from T1 up to T2 and two from T2
  // on.
  program::GovernorSection c{};
  c.marks[0] = 40 * kS / 10;
  c.marks[1] = 90 * kS / 10;
  c.marks[2] = 110 * kS / 10;
  // The columns are time, level left, level taken, reason, the 95th percentile and the budget. The
  // first row reads as Edge-directed to Neural super-resolution at 3.00s with 10.00ms of 16.7ms.
  // Each row leaves the level that the row before it took, so the chain is consistent.
  const render::QualityDecision d[6] = {{30 * kS / 10, 1, 0, render::kReasonRoom, 100'000, 166'666},
                                        {40 * kS / 10, 0, 1, render::kReasonTooSlow, 200'000, 166'666},
                                        {50 * kS / 10, 1, 2, render::kReasonTooSlow, 200'000, 166'666},
                                        {90 * kS / 10, 2, 0, render::kReasonUser, 0, 166'666},
                                        {110 * kS / 10, 0, 1, render::kReasonUser, 0, 166'666},
                                        {111 * kS / 10, 1, 2, render::kReasonUser, 0, 166'666}};
  for (int i = 0; i < 6; ++i) c.changes[i] = d[i];
  c.change_count = 6;
  c.gpu_timestamps = 1;
  c.mode = render::kQualityAuto;
  // The level at the end matches the last change, which goes to level 2. A case that altered one
  // without the other would test two things at once.
  c.tier = render::kLevelBilinear;
  // Eleven pictures at each level is the least that passes; the table below lowers one of the
  // counts to ten. In the same way 251 presented pictures pass and 250 do not.
  c.tier_pictures[0] = c.tier_pictures[1] = c.tier_pictures[2] = 11;
  c.status_cues = 5;
  c.presented = 251;
  return c;
}

// Checks the printed form of a change and then the order, the reasons and the time windows of the
// whole sequence.
TEST(ReportGovernorSection, SequenceAndWindows) {
  {
    Captured out;
    EXPECT_TRUE(program::governor_section_judge(out.out, governor_run(), true));
    EXPECT_NE(out.str().find("Quality change 1: Edge-directed -> Neural super-resolution (headroom) at 3.00s, p95 "
                             "10.00ms of 16.7ms\n"),
              std::string::npos)
        << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(program::GovernorSection*);
  };
  // The windows exclude their ends. A first change at exactly T0 is no longer before it, a third
  // change at 9 s has left the window from 4 to 9 s, and a fourth at 11 s has left the one from 9
  // to 11 s.
  const Case failing[] = {
      {"seven changes", [](program::GovernorSection* c) { c->change_count = 7; }},
      {"first change at T0", [](program::GovernorSection* c) { c->changes[0].time = c->marks[0]; }},
      {"third change at T1", [](program::GovernorSection* c) { c->changes[2].time = c->marks[1]; }},
      {"fourth change at T2", [](program::GovernorSection* c) { c->changes[3].time = c->marks[2]; }},
      {"a wrong reason", [](program::GovernorSection* c) { c->changes[5].reason = render::kReasonTooSlow; }},
      {"ten fast pictures", [](program::GovernorSection* c) { c->tier_pictures[2] = 10; }},
      {"250 presented", [](program::GovernorSection* c) { c->presented = 250; }},
  };
  for (const Case& k : failing) {
    program::GovernorSection c = governor_run();
    k.change(&c);
    Captured out;
    EXPECT_FALSE(program::governor_section_judge(out.out, c, true)) << k.what;
  }
  program::GovernorSection c = governor_run();
  c.changes[1].time = c.marks[0];  // a window includes its start
  Captured out;
  EXPECT_TRUE(program::governor_section_judge(out.out, c, true));
}

program::ResizeSection resize_run() {
  // Builds five window sizes with the geometry worked out here instead of being recorded, so that
  // the judge's own arithmetic is checked against an independent one. The fourth step is the full
  // monitor.
  program::ResizeSection c{};
  c.monitor_width = 1920;
  c.monitor_height = 1080;
  c.view_resizes = 5;
  const uint32_t sizes[5][2] = {{960, 540}, {540, 960}, {1600, 686}, {1920, 1080}, {1600, 686}};
  for (uint32_t i = 0; i < 5; ++i) {
    program::ResizeStep& r = c.steps[i];
    // The picture is square, so its side is the shorter edge of the window. At 1920x1080 the side
    // is 1080 and the left margin (1920 - 1080) / 2 = 420, which is the "1080x1080 at (420,0)"
    // expected in the test below.
    const uint32_t w = sizes[i][0], h = sizes[i][1], m = w < h ? w : h;
    r.valid = 1;
    r.width = w;
    r.height = h;
    r.fullscreen = i == 3 ? 1 : 0;
    r.video[0] = (w - m) / 2;
    r.video[1] = (h - m) / 2;
    r.video[2] = m;
    r.video[3] = m;
    r.dpi_scale = 1.0f;
    // The dock's margins grow with the interface scale taken from the renderer's own function. At
    // a scale of 1.25 the left margin is 16 * 1.25 = 20 and the bottom one 26 * 1.25 = 32.5.
    r.dock_scale = render::ui_scale(float(w), float(h), 1.0f);
    r.dock_left = 16.0f * r.dock_scale;
    r.dock_bottom = float(h) - 26.0f * r.dock_scale;
    // The count of presented pictures has to grow across a resize. The fourth step runs from 30 to
    // 33, and the steps do not overlap.
    r.presented_before = 10 * i;
    r.presented_after = 10 * i + 3;
  }
  c.step_count = 5;
  c.swap_chain_resizes = 5;
  return c;
}

TEST(ReportResizeSection, StepsAndDock) {
  {
    Captured out;
    EXPECT_TRUE(program::resize_section_judge(out.out, resize_run(), true)) << out.str();
    EXPECT_NE(out.str().find("Resize 4: 1920x1080 fullscreen video 1080x1080 at (420,0) dock scale 1.250 left 20.0 "
                             "bottom margin 32.5 frames 30->33 ok\n"),
              std::string::npos)
        << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(program::ResizeSection*);
  };
  // The dock has a tolerance below 0.02 pixels, and a video rectangle one pixel off centre fails.
  // Setting presented_after to 10 in the second step makes it equal to presented_before, which
  // stands for a window that showed nothing new after its resize.
  const Case failing[] = {
      {"a step whose count did not grow", [](program::ResizeSection* c) { c->steps[1].presented_after = 10; }},
      {"six resizes", [](program::ResizeSection* c) { c->view_resizes = 6; }},
      {"fifth step fullscreen", [](program::ResizeSection* c) { c->steps[4].fullscreen = 1; }},
      {"video off centre", [](program::ResizeSection* c) { c->steps[0].video[0] += 1; }},
      {"dock too low", [](program::ResizeSection* c) { c->steps[2].dock_bottom += 0.02f; }},
      {"dock left of its margin", [](program::ResizeSection* c) { c->steps[2].dock_left -= 0.02f; }},
      // Counted apart from the view's sizes: a swap chain that resized its
      // buffers fewer times than the view took sizes.
      {"four swap-chain resizes", [](program::ResizeSection* c) { c->swap_chain_resizes = 4; }},
  };
  for (const Case& k : failing) {
    program::ResizeSection c = resize_run();
    k.change(&c);
    Captured out;
    EXPECT_FALSE(program::resize_section_judge(out.out, c, true)) << k.what;
    EXPECT_NE(out.str().find("FAIL: resize: "), std::string::npos) << k.what << "\n" << out.str();
    // The first row is recognised by its function pointer, because it alone is expected to mark
    // its step's line as WRONG with the counts 10->10.
    if (k.change == failing[0].change) {
      EXPECT_NE(out.str().find("frames 10->10 WRONG"), std::string::npos) << out.str();
    }
  }
}

// ---- device and audio loss ----

program::DeviceLossSection device_loss(uint32_t test) {
  // The passing baseline for tests 24 and 25, losing the device while playing and while paused.
  // The two differ in the target, the landing, the paused flag and the re-anchor, so one builder
  // with the test number serves both.
  program::DeviceLossSection c{};
  c.test = test;
  c.reason = program::kHrDeviceRemoved;
  c.noticed_by = 1;
  c.attempts = 1;
  c.paused = test == 25 ? 1 : 0;
  // Each stage is built on the one before it: 2 ms to park, 1 ms to release, 30 ms for the
  // renderer and 5 ms to finish. Together they are 380'000 units, printed below as "rebuilt in
  // 38.0ms".
  c.noticed = 10 * kS;
  c.parked = c.noticed + 20'000;
  c.released = c.parked + 10'000;
  c.renderer = c.released + 300'000;
  c.done = c.renderer + 50'000;
  c.shown = 12 * kS;
  // While playing, the target lies 10 ms past the picture last shown, still inside the 40 ms
  // picture that starts at 12 s. While paused it has to be that picture itself, so target, shown
  // and landing are all equal.
  c.target = test == 25 ? c.shown : 12 * kS + 100'000;
  c.landing_valid = 1;
  c.epoch = 1;
  c.landed_pts = test == 25 ? c.shown : 12 * kS;
  c.landed_duration = 400'000;
  c.after_rebuild = 250'000;
  c.recoveries = 1;
  c.renderer_recreations = 1;
  c.device_again = 1;
  // The paused run is expected to re-anchor the clock once and the playing run not at all; the
  // table checks both directions.
  c.reanchors = test == 25 ? 1 : 0;
  c.composites_after = 3;
  // The captions have to be those for the landed picture's start. A difference of a single 100 ns
  // unit is rejected below.
  c.captions.time = c.landed_pts;
  c.presented = 72;
  c.pcm_frames = 144384;
  return c;
}

// Runs both tests through one table, with the test number as part of the row, because the same
// change can be right in one test and wrong in the other: a re-anchor is required in test 25 and
// refused in test 24.
TEST(ReportDeviceLossSection, Boundaries) {
  struct Case {
    uint32_t test;
    const char* what;
    void (*change)(program::DeviceLossSection*);
    bool passes;
  };
  // The end of the picture is again outside it: with the landing at 12 s and a length of 40 ms, a
  // target of 12.04 s fails. For the injector, any failing HRESULT such as 0x80004005 spoils the
  // run even if the recovery itself looks right.
  const Case cases[] = {
      {24, "recovered", [](program::DeviceLossSection*) {}, true},
      {25, "recovered while paused", [](program::DeviceLossSection*) {}, true},
      {24, "noticed by nobody", [](program::DeviceLossSection* c) { c->noticed_by = 0; }, false},
      {24, "two attempts", [](program::DeviceLossSection* c) { c->attempts = 2; }, false},
      {24, "a reference left", [](program::DeviceLossSection* c) { c->references_left = 1; }, false},
      {24, "target at the picture's end",
       [](program::DeviceLossSection* c) { c->target = c->landed_pts + c->landed_duration; }, false},
      {24, "no target", [](program::DeviceLossSection* c) { c->target = program::kTimeNotSet; }, false},
      {24, "a re-anchor", [](program::DeviceLossSection* c) { c->reanchors = 1; }, false},
      {24, "captions of another time", [](program::DeviceLossSection* c) { c->captions.time += 1; }, false},
      {25, "landed beside the shown picture", [](program::DeviceLossSection* c) { c->landed_pts += 1; }, false},
      {25, "no re-anchor", [](program::DeviceLossSection* c) { c->reanchors = 0; }, false},
      {25, "paused flag missing", [](program::DeviceLossSection* c) { c->paused = 0; }, false},
      {24, "the injector failed", [](program::DeviceLossSection* c) { c->injected = 0x80004005u; }, false},
  };
  for (const Case& k : cases) {
    program::DeviceLossSection c = device_loss(k.test);
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::device_loss_section_judge(out.out, c, true), k.passes) << k.test << " " << k.what;
  }
  // A run that fails still prints its full line, here with the attempt count that broke the rule.
  // The caption line agrees on zero cues, which counts as a match.
  program::DeviceLossSection c = device_loss(24);
  c.attempts = 2;
  Captured out;
  program::device_loss_section_judge(out.out, c, true);
  EXPECT_NE(out.str().find("rebuilt in 38.0ms (2 attempts), 0 references left on the lost device\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Captions at the recovery landing 12.0000s: 0 cue(s), match\n"), std::string::npos);
}

TEST(ReportAudioLossSection, ReplacesTheFlag) {
  // This judge takes no verdict so far: what it returns stands on its own. A dropped picture would
  // otherwise count against the run, while here one drop is allowed for one loss.
  program::AudioLossSection c{};
  c.test = 26;
  c.taken = 1;
  c.losses = 1;
  c.injected_losses = 1;
  c.injected_hresult = program::kHrEndpointInvalidated;
  c.detachments = 1;
  c.migrations = 1;
  c.attached = 1;
  c.handovers = 1;
  // 50 ms of skipped sound is the most that is allowed, and the limit itself passes; one unit more
  // fails below.
  c.skipped = 500'000;
  // Shown and dropped pictures have to add up to those validated: 71 + 1 = 72. The case with two
  // drops lowers presented to 70 so that this sum still holds and only the number of drops is
  // wrong.
  c.presented = 71;
  c.dropped = 1;
  c.validated = 72;
  c.pcm_frames = 144384;
  Captured out;
  EXPECT_TRUE(program::audio_loss_section_judge(out.out, c));
  // k is reset from the good run before each new group of changes. Test 27 is the counterpart of
  // 26: it has to see a loss that was not injected, so the same record passes once injected_losses
  // is zero.
  program::AudioLossSection k = c;
  k.injected_losses = 0;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "test 26 without an injected loss";
  k = c;
  k.test = 27;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "test 27 with an injected loss";
  k.injected_losses = 0;
  EXPECT_TRUE(program::audio_loss_section_judge(out.out, k));
  k = c;
  k.skipped = 500'001;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "more than 50 ms skipped";
  k = c;
  k.dropped = 2;
  k.presented = 70;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "more drops than losses";
  // The handover record: sound played twice, or no stream ever let go of.
  k = c;
  // Sound heard twice is not tolerated at all: one unit of 100 ns is already too much, in contrast
  // to the 50 ms that may be skipped.
  k.repeated = 1;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "100 ns repeated";
  k = c;
  k.detachments = 0;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "no detachment";
  k = c;
  k.handovers = 0;
  EXPECT_FALSE(program::audio_loss_section_judge(out.out, k)) << "no handover";
  {
    k = c;
    // The FAIL line states the limit and the measured value, 600'000 units as 60.00ms.
    k.skipped = 600'000;
    Captured named;
    program::audio_loss_section_judge(named.out, k);
    EXPECT_NE(named.str().find("FAIL: audio loss: skipped <= 50 ms (60.00ms)\n"), std::string::npos) << named.str();
  }

  // The three calls write into one capture on purpose. The first 52 characters are the first
  // call's line, its line feed and the "A" that begins the second call's line, which proves that a
  // passing call prints one line and no FAIL line.
  Captured settings;
  EXPECT_TRUE(program::audio_settings_judge(settings.out, 2, 1, true));
  EXPECT_FALSE(program::audio_settings_judge(settings.out, 3, 1, true));
  EXPECT_FALSE(program::audio_settings_judge(settings.out, 2, 0, true));
  EXPECT_EQ(settings.str().substr(0, 52), "Audio settings after recovery: clarity=2 spatial=1\nA");
}

// ---- timeline, chapters, window stall ----

struct ChapterRun {
  // The index and the journal live on the heap, while the scenes and the commands are part of this
  // object. The section at the end points to all four, so a run has to stay where it was built;
  // the tests make a new one for each case.
  std::unique_ptr<player::ChapterIndex> index{new player::ChapterIndex};
  player::SceneStatistics scenes{};
  std::unique_ptr<player::ChapterJournal> journal{new player::ChapterJournal};
  player::ScriptRecord commands[7]{};
  program::TimelineSection section{};

  ChapterRun() {
    // Both records have to be constructed before anything is added to them, and the chapters go in
    // before the marks and the section that refer to the same index.
    player::chapter_index_construct(index.get());
    player::chapter_journal_construct(journal.get());
    const char* titles[3] = {"Opening", "פרק שני", "Finale"};
    for (int i = 0; i < 3; ++i) {
      // The length is that of the UTF-8 bytes, not of the characters; the second title is Hebrew,
      // so the two differ.
      player::chapter_add(index.get(), i * 3 * kS, core::text_view(titles[i], std::strlen(titles[i])));
    }
    index->source = player::kChapterSourceList;
    // The live cuts are placed 40 ms from the chapters, one after 3 s and one before 6 s, and
    // count as near them. The table further down moves the first to 43 ms, which fails.
    player::mark_add(index.get(), 3 * kS + 400'000, player::kSceneLive);
    player::mark_add(index.get(), 6 * kS - 400'000, player::kSceneLive);
    // What each of the eight navigations should say and where it should land. A landing of -1
    // stands for nothing found, kind 1 is a step by chapter and kind 0 a step by scene.
    const struct {
      const char* status;
      int64_t landing;
      int32_t direction;
      uint8_t kind;
    } navigations[8] = {{"Chapter 2 · פרק שני · 00:03", 3 * kS, 1, 1},
                        {"Chapter 3 · Finale · 00:06", 6 * kS, 1, 1},
                        {"Chapter 2 · פרק שני · 00:03", 3 * kS, -1, 1},
                        {"Chapter 1 · Opening · 00:00", 0, -1, 1},
                        {"Scene 1 · 00:03", 3 * kS, 1, 0},
                        {"No next scene", -1, 1, 0},
                        {"Chapter 2 · פרק שני · 00:03", 3 * kS, 1, 1},
                        {"Scene 2 · 00:06", 6 * kS, 1, 0}};
    for (int i = 0; i < 8; ++i) {
      player::ChapterStepRecord& r = journal->records[i];
      r.kind = navigations[i].kind;
      r.direction = navigations[i].direction;
      // The negative landing becomes the NotFound result, and its target is stored as 0, because a
      // step that found nothing has no place to go.
      r.result = uint32_t(navigations[i].landing < 0 ? voice::CommandResult::NotFound : voice::CommandResult::Ok);
      r.target = navigations[i].landing < 0 ? 0 : navigations[i].landing;
      std::snprintf(r.status, sizeof r.status, "%s", navigations[i].status);
    }
    journal->count = 8;
    for (int i = 0; i < 7; ++i) {
      // There are seven commands for eight navigations, so the seventh navigation has no command
      // of its own and the last command takes the eighth. The mapping is 0 to 5 unchanged, then 6
      // to 7.
      const int nav = i < 6 ? i : 7;
      commands[i].understood.result =
          navigations[nav].landing < 0 ? voice::CommandResult::NotFound : voice::CommandResult::Ok;
      // The sixth command found nothing and must not have landed; the other six land exactly on
      // their navigation's time.
      commands[i].landed = navigations[nav].landing < 0 ? 0 : 1;
      commands[i].landed_pts = navigations[nav].landing;
      commands[i].landed_duration = 400'000;
    }
    section.test = 38;
    section.index = index.get();
    section.scenes = &scenes;
    section.journal = journal.get();
    // The top bit marks a chapter and the lower 15 bits hold the place along the bar, from 1
    // upward. A third of the way is 1 + 10922 = 10923 and two thirds is 1 + 21844 = 21845.
    section.dock_marks.entries[0] = 0x8000 | uint16_t(1 + 32766 / 3);
    section.dock_marks.entries[1] = 0x8000 | uint16_t(1 + 2 * 32766 / 3);
    section.dock_marks.count = 2;
    section.commands = commands;
    section.command_count = 7;
  }
};

// Checks the one line of a good run, the single FAIL line of a wrong navigation, and a list of
// changes that each have to fail.
TEST(ReportChaptersSection, NavigationsLandingsAndTicks) {
  {
    ChapterRun run;
    Captured out;
    EXPECT_TRUE(program::chapters_judge(out.out, run.section, true)) << out.str();
    EXPECT_EQ(out.str(),
              "Chapters: navigations as expected, landings exact, live cuts near 3 s and 6 s: 2 (renderer cuts "
              "0, luma pictures 0), ticks placed, chapter track not a subtitle track\n");
  }
  {
    ChapterRun run;
    // Record 6 is the seventh navigation, the one without a command, so its status text is the
    // only place where the error can show. The line counts from 1 and therefore says navigation 7.
    std::snprintf(run.journal->records[6].status, sizeof run.journal->records[6].status, "Scene 1 · 00:03");
    Captured out;
    EXPECT_FALSE(program::chapters_judge(out.out, run.section, true));
    const std::string text = out.str();
    // If the first and the last occurrence are at the same place there is exactly one such line:
    // an error in one navigation must not be reported for its neighbours too.
    EXPECT_EQ(text.find("FAIL navigation"), text.rfind("FAIL navigation")) << "one line";
    EXPECT_EQ(text.find("FAIL navigation 7: \"Scene 1 · 00:03\" (expected \"Chapter 2 · פרק שני · 00:03\")\n"), 0u)
        << text;
  }
  struct Case {
    const char* what;
    void (*change)(ChapterRun*);
  };
  // Clearing the top bit with 0x7fff leaves the tick in its place but no longer a chapter's. A
  // landing one unit after 6 s also fails, as the picture then starts later than its target.
  const Case failing[] = {
      {"seven navigations", [](ChapterRun* r) { r->journal->count = 7; }},
      {"a landing beside its picture", [](ChapterRun* r) { r->commands[1].landed_pts = 6 * kS + 1; }},
      {"the NotFound command landed", [](ChapterRun* r) { r->commands[5].landed = 1; }},
      {"a live cut 0.043 s off", [](ChapterRun* r) { r->index->marks[0].time = 3 * kS + 430'000; }},
      {"ticks not chapters", [](ChapterRun* r) { r->section.dock_marks.entries[1] &= 0x7fff; }},
      {"the chapter track offered", [](ChapterRun* r) { r->section.chapter_track_offered = 1; }},
      {"synthesized chapters", [](ChapterRun* r) { r->index->source = player::kChapterSourceSections; }},
  };
  for (const Case& k : failing) {
    ChapterRun run;
    k.change(&run);
    Captured out;
    EXPECT_FALSE(program::chapters_judge(out.out, run.section, true)) << k.what;
  }
}

TEST(ReportTimelineSection, PrintedForChaptersWithoutATest) {
  ChapterRun run;
  // Without a test the timeline is only printed. The scene marks and the navigations are removed
  // first, so what is left is a clip that has chapters and nothing else.
  run.section.test = 0;
  run.index->mark_count = 0;
  run.journal->count = 0;
  ASSERT_TRUE(program::timeline_wanted(run.section));
  Captured out;
  program::timeline_print(out.out, run.section);
  EXPECT_EQ(out.str(),
            "Timeline: Nero chpl, 3 chapter(s), 0 scene(s) (0 live; structure 0, dialogue 0; cadence "
            "0.000s), prepared in 0.00ms; 2 dock mark(s)\n"
            "  chapter 1 at 0.000s \"Opening\"\n"
            "  chapter 2 at 3.000s \"פרק שני\"\n"
            "  chapter 3 at 6.000s \"Finale\"\n");
  // Three chapters are worth printing, one chapter alone is not. The line about wanting the
  // section is checked again after the change because the decision is made from the current
  // counts.
  run.index->chapter_count = 1;
  EXPECT_FALSE(program::timeline_wanted(run.section)) << "one chapter and no scene";
}

TEST(ReportWindowStallSection, ReplacesTheFlag) {
  // The record is filled by position. With a window thread, marked by the last value, at least 10
  // in the fourth place and at most 40'000 in the fifth are needed: 9 and 40'001 both fail.
  EXPECT_TRUE(program::window_stall_judge(Captured().out, {3, 200, 0, 10, 40'000, 1}));
  EXPECT_FALSE(program::window_stall_judge(Captured().out, {3, 200, 0, 10, 40'001, 1}));
  EXPECT_FALSE(program::window_stall_judge(Captured().out, {3, 200, 0, 9, 10, 1}));
  // With the last value at 0 the fourth and fifth are not judged, but the first two still are: 3
  // and 200 pass, while 2 or 199 fail.
  EXPECT_TRUE(program::window_stall_judge(Captured().out, {3, 200, 0, 0, 0, 0})) << "no window thread";
  EXPECT_FALSE(program::window_stall_judge(Captured().out, {2, 200, 0, 0, 0, 0}));
  EXPECT_FALSE(program::window_stall_judge(Captured().out, {3, 199, 0, 0, 0, 0}));
}

// A music run as it should go: no video picture at all, every frame of the
// sound shown on time on a 60 Hz display.
program::MusicSection good_music() {
  // The values are chosen so that each printed figure is easy to work out by hand; the test of the
  // printed lines below depends on them as much as the table of limits does.
  program::MusicSection c{};
  c.ran = 1;
  c.music_mode = 1;
  c.made = 400;
  c.shown = 370;
  c.passed_over = 3;
  c.left_epoch = 14;
  c.lag_min = 0;
  c.lag_max = 160'000;
  // The sum belongs to the 370 pictures shown, so the mean lag is 50'000 units or 5.0 ms. A case
  // that changes shown has to change this sum with it, or the mean would move as well.
  c.lag_sum = 370 * 50'000;
  c.composite_rate = 100.0f;
  c.refresh_period = 166'667;
  c.composites = 740;
  // The three loudest bands have to be the tones' bands in the same order, which is why one array
  // fills both. Swapping two of them is enough to fail.
  const uint32_t bands[3] = {12, 20, 16};
  std::memcpy(c.loudest, bands, sizeof bands);
  std::memcpy(c.tone_bands, bands, sizeof bands);
  c.landed = 1;
  // 12 ms after the chapter at 3 s, inside the 50 ms that the judge allows after it and none
  // before it.
  c.landed_pts = 3 * kS + 120'000;
  c.landed_latency = 130'000;
  c.paused_composites = 50;
  return c;
}

// Walks along the limits of a music run, mostly in pairs: the last value that passes and the first
// that fails. No flag goes in, so the result depends on the section alone.
TEST(ReportMusicSection, Boundaries) {
  struct Case {
    const char* what;
    void (*change)(program::MusicSection*);
    bool passes;
  };
  // kS / 20 is 50 ms, and the extra 100 units make 50.01 ms. The rows with 100 and 101 shown
  // pictures scale the lag sum too, keeping the mean at 5 ms, so only the count decides. The mean
  // limit is inclusive: 370 * 250'000 passes and 1000 units more fail.
  const Case cases[] = {
      {"as it should go", [](program::MusicSection*) {}, true},
      {"scenario not at its end", [](program::MusicSection* c) { c->ran = 0; }, false},
      {"not in music mode", [](program::MusicSection* c) { c->music_mode = 0; }, false},
      {"second and third loudest swapped",
       [](program::MusicSection* c) { std::swap(c->loudest[1], c->loudest[2]); }, false},
      {"a spill band third", [](program::MusicSection* c) { c->loudest[2] = 13; }, false},
      {"landed 50 ms after 3 s", [](program::MusicSection* c) { c->landed_pts = 3 * kS + kS / 20; }, true},
      {"landed 50.01 ms after 3 s", [](program::MusicSection* c) { c->landed_pts = 3 * kS + kS / 20 + 100; }, false},
      {"landed before 3 s", [](program::MusicSection* c) { c->landed_pts = 3 * kS - 1; }, false},
      {"landing took 300 ms", [](program::MusicSection* c) { c->landed_latency = 3'000'000; }, true},
      {"landing took 300.01 ms", [](program::MusicSection* c) { c->landed_latency = 3'000'100; }, false},
      {"never landed", [](program::MusicSection* c) { c->landed = 0; }, false},
      {"100 shown", [](program::MusicSection* c) { c->shown = 100; c->lag_sum = 100 * 50'000; }, false},
      {"101 shown", [](program::MusicSection* c) { c->shown = 101; c->lag_sum = 101 * 50'000; }, true},
      {"a frame shown early", [](program::MusicSection* c) { c->lag_min = -1; }, false},
      {"largest lag 45 ms", [](program::MusicSection* c) { c->lag_max = 450'000; }, true},
      {"largest lag 45.01 ms", [](program::MusicSection* c) { c->lag_max = 450'100; }, false},
      {"mean lag 25 ms", [](program::MusicSection* c) { c->lag_sum = int64_t(c->shown) * 250'000; }, true},
      {"mean lag above 25 ms",
       [](program::MusicSection* c) { c->lag_sum = int64_t(c->shown) * 250'000 + 1000; }, false},
      {"a picture dropped", [](program::MusicSection* c) { c->dropped = 1; }, false},
      {"a picture while paused", [](program::MusicSection* c) { c->paused_pictures = 1; }, false},
      {"48 composites a second", [](program::MusicSection* c) { c->composite_rate = 48.0f; }, true},
      {"47.9 composites a second", [](program::MusicSection* c) { c->composite_rate = 47.9f; }, false},
      {"a video picture", [](program::MusicSection* c) { c->presented = 1; }, false},
      {"a video picture dropped", [](program::MusicSection* c) { c->dropped_pictures = 1; }, false},
  };
  for (const Case& k : cases) {
    program::MusicSection c = good_music();
    k.change(&c);
    EXPECT_EQ(program::music_judge(Captured().out, c), k.passes) << k.what;
  }
}

TEST(ReportMusicSection, LinesAsPrinted) {
  Captured out;
  EXPECT_TRUE(program::music_judge(out.out, good_music()));
  // The printed figures follow from good_music: 160'000 units are 16.0 ms, a refresh period of
  // 166'667 units is 60.0 Hz, and the landing at 3 s + 120'000 units reads 3.0120s.
  EXPECT_EQ(out.str(),
            "Music: mode on, 400 pictures made (0 dropped), 370 shown (3 passed over, 14 of a left epoch), lag "
            "0.0..16.0 ms (mean 5.0), 100.0 composites a second (display 60.0 Hz), 740 composites in all\n"
            "Music: loudest bands 12 20 16 (the tones' 12 20 16); chapter landed at 3.0120s in 13.0 ms; while "
            "paused 0 pictures, 50 composites\n");
  // Nothing shown: the smallest lag and the mean read -1.
  program::MusicSection none = good_music();
  none.music_mode = 0;
  none.shown = 0;
  // These are the starting values of a running minimum and maximum that never saw a picture. The
  // report must not print them as they are, nor divide the sum by zero pictures.
  none.lag_min = INT64_MAX;
  none.lag_max = INT64_MIN;
  none.lag_sum = 0;
  Captured empty;
  EXPECT_FALSE(program::music_judge(empty.out, none));
  EXPECT_NE(empty.str().find("Music: mode OFF, 400 pictures made (0 dropped), 0 shown (3 passed over, 14 of a left "
                             "epoch), lag -1.0..0.0 ms (mean -1.0),"),
            std::string::npos)
      << empty.str();
}

// ---- rotation, zoom, live zoom ----

// The upright 2:1 clip shown at 640 x 320: the bright square covers 6 x 6 of
// the 8 x 8 samples of cells 0 and 4, the rest of the left half is dark, the
// right half light (full-range codes of 235, 60 and 180).
program::RotationPicture upright_picture() {
  // Makes the grid that a perfect display of the clip would give, so that any distance from it
  // found by the judge comes from the change a test applies.
  program::RotationPicture p{};
  p.orientation.base = render::Orientation{1, 0, 0, 1};
  p.width = 640;
  p.height = 320;
  // Video codes from 16 to 235 are stretched to 0 to 255: (60 - 16) * 255 / 219 is about 51 and
  // (180 - 16) * 255 / 219 about 191.
  const float bright = 255.0f, dark = 44.0f * 255.0f / 219.0f, light = 164.0f * 255.0f / 219.0f;
  // 36 of a cell's 64 samples are bright and 28 dark: (36 * 255 + 28 * 51.2) / 64 is about 166,
  // the first figure of the printed grid.
  const float square = (36.0f * bright + 28.0f * dark) / 64.0f;
  const float rows[4][4] = {{square, dark, light, light},
                            {square, dark, light, light},
                            {dark, dark, light, light},
                            {dark, dark, light, light}};
  // The grid is stored row by row, so cell 4 is the first of the second row and cell 9 the second
  // of the third.
  for (int c = 0; c < 16; ++c) p.grid[c] = rows[c / 4][c % 4];
  return p;
}

// Shifts a single cell to both sides of the limit for the worst cell, then checks that a run with
// too few pictures fails and still prints the ones it has.
TEST(ReportRotationSection, GridAgainstTheClip) {
  program::RotationPicture p = upright_picture();
  EXPECT_LT(program::rotation_grid_worst(p), 0.01f);
  p.grid[9] += 24.1f;
  EXPECT_NEAR(program::rotation_grid_worst(p), 24.1f, 0.001f);
  // Taking 0.2 off the 24.1 added before leaves the cell 23.9 codes from its prediction, which the
  // limit still has to admit.
  p.grid[9] -= 24.1f - 23.9f;
  EXPECT_LE(program::rotation_grid_worst(p), program::kGridWorstLimit);

  program::RotationSection run{};
  run.done = 1;
  run.count = 4;
  // Four good pictures with done set: nothing but their number is wrong, so the failure comes from
  // the count.
  for (int i = 0; i < 4; ++i) run.pictures[i] = upright_picture();
  Captured out;
  EXPECT_FALSE(program::rotation_section_judge(out.out, run)) << "four captures";
  const std::string text = out.str();
  EXPECT_EQ(text.find("Rotation picture 0 (playing): 640x320, shown 0 quarter turn(s), level 0.0 degrees; grid 166 51 "
                      "191 191 | 166 51 191 191 | 51 51 191 191 | 51 51 191 191; worst cell 0.0 codes from the "
                      "prediction\n"),
            0u)
      << text;
  // The last line that starts like a picture's line has to be that of picture 3. Together with the
  // first line at position 0 this shows that the printing ran through the four captures in order.
  EXPECT_EQ(text.rfind("Rotation picture 3"), text.rfind("Rotation picture")) << "four lines";
}

program::ZoomSection zoom_run() {
  // A passing run of five steps: whole picture, twice enlarged, enlarged further, moved sideways
  // and reset.
  program::ZoomSection c{};
  c.done = 1;
  c.count = 5;
  c.picture[2] = 640;
  c.picture[3] = 352;
  // The columns are zoom, centre, region, the digests of the left and right image halves and the
  // time of re-conversion. At 2x the region is half of 640x352 and centred: 160 to 480 by 88 to
  // 264. The move shifts its left edge from 277 to 261, the 16.0 in the printed line. The last row
  // repeats the first one's digests, as a reset has to bring back the same image.
  const program::ZoomStep steps[5] = {
      {1.0f, 0.5f, 0.5f, 0, 0, 640, 352, 1, 2, 900'000},
      {2.0f, 0.5f, 0.5f, 160, 88, 480, 264, 3, 4, 400'000},
      {3.90625f, 0.6f, 0.5f, 277, 131, 441, 221, 5, 6, 500'000},
      {3.90625f, 0.55f, 0.5f, 261, 131, 425, 221, 7, 6, 100'000},
      {1.0f, 0.5f, 0.5f, 0, 0, 640, 352, 1, 2, 100'000},
  };
  for (int i = 0; i < 5; ++i) c.steps[i] = steps[i];
  return c;
}

// Takes the zoom factor, the timing, the digests and the geometry one at a time across their
// limits, then looks at a run that stopped early.
TEST(ReportZoomSection, FactorsAndGeometry) {
  {
    Captured out;
    EXPECT_TRUE(program::zoom_section_judge(out.out, zoom_run())) << out.str();
    EXPECT_NE(out.str().find("Zoom geometry: whole ok, half ok, wheel point 400.0 -> 400.0 ok, pan 16.0 of 16.4 ok, "
                             "reset image identical\n"),
              std::string::npos)
        << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(program::ZoomSection*);
    bool passes;
  };
  // A factor of 2 may be off by 0.0009 but not by 0.0011. The first step takes 90 ms in the good
  // run, so the limit of 50 ms holds for later steps; the third step sits exactly on it and one
  // more 100 units fails.
  const Case cases[] = {
      {"zoom 2.0009", [](program::ZoomSection* c) { c->steps[1].zoom = 2.0009f; }, true},
      {"zoom 2.0011", [](program::ZoomSection* c) { c->steps[1].zoom = 2.0011f; }, false},
      {"a later step re-converted in 50.01 ms", [](program::ZoomSection* c) { c->steps[2].reconverted = 500'100; },
       false},
      {"an image unchanged by a step",
       [](program::ZoomSection* c) {
         // Both halves have to repeat for the image to count as unchanged: the right half of the
         // fourth step equals that of the third in the good run too, and that passes.
         c->steps[3].digest_left = c->steps[2].digest_left;
         c->steps[3].digest_right = c->steps[2].digest_right;
       },
       false},
      {"half off centre", [](program::ZoomSection* c) { c->steps[1].left += 2; }, false},
      {"reset to another image", [](program::ZoomSection* c) { c->steps[4].digest_right = 9; }, false},
      {"one dropped picture", [](program::ZoomSection* c) { c->dropped = 1; }, false},
  };
  for (const Case& k : cases) {
    program::ZoomSection c = zoom_run();
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::zoom_section_judge(out.out, c), k.passes) << k.what;
  }
  program::ZoomSection c = zoom_run();
  // With a step missing there is no geometry to compare, so that line is left out, while the lines
  // of the four steps are still printed for whoever reads the report.
  c.count = 4;
  Captured out;
  EXPECT_FALSE(program::zoom_section_judge(out.out, c));
  EXPECT_EQ(out.str().find("Zoom geometry"), std::string::npos);
  EXPECT_NE(out.str().find("Zoom step 3: 3.906x at (0.550, 0.500), region (261,131)-(425,221), image "
                           "0000000000000007 0000000000000006, re-converted in 10.0 ms\n"),
            std::string::npos)
      << out.str();
}

TEST(ReportLiveZoomSection, ScreenTimes) {
  program::LiveZoomSection c{};
  c.count = 4;
  c.all_changes = 4;
  c.refresh_period = 166'667;
  c.zoom_at_end = 1.0f;
  // 333'334 is exactly twice the refresh period of 166'667, the longest time to the screen that
  // passes. One unit more fails in the next check.
  for (int i = 0; i < 4; ++i) c.changes[i] = program::LiveZoomChange{333'334, 400'000, 1, {0, 0, 640, 352}};
  Captured out;
  EXPECT_TRUE(program::live_zoom_section_judge(out.out, c)) << "exactly twice the refresh period";
  c.changes[2].to_screen = 333'335;
  EXPECT_FALSE(program::live_zoom_section_judge(out.out, c));
  c.changes[2].to_screen = 300'000;
  // The change was on screen at 300'000 and its native re-conversion ended at 299'999, so the
  // quick image came later than the exact one and had no use. The time to the screen alone would
  // have passed.
  c.changes[2].native = 299'999;
  EXPECT_FALSE(program::live_zoom_section_judge(out.out, c)) << "after its own native re-conversion";
  c.changes[2].native = 400'000;
  // The view has to end at exactly 1; a remainder of 0.0001 means that the zoom did not return.
  c.zoom_at_end = 1.0001f;
  EXPECT_FALSE(program::live_zoom_section_judge(out.out, c));
  c.zoom_at_end = 1.0f;
  // The array is changed by reference, so all entries lose their images. The line with "1 images
  // through the change" that is looked for below was written by the earlier calls into the same
  // capture.
  for (auto& z : c.changes) z.images_through = 0;
  EXPECT_FALSE(program::live_zoom_section_judge(out.out, c)) << "no image through a change";
  EXPECT_NE(out.str().find("Live zoom 1: on screen 33.33 ms after the change (2.00 refreshes), 1 images through the "
                           "change, native 40.0 ms after; region (0,0)-(640,352)\n"),
            std::string::npos);
}

// ---- tracking, vibrometry, stabilisation ----

TEST(ReportTrackingSection, SquareModel) {
  struct Case {
    int64_t t;
    double square, view;
  };
  // The square rests at 0.5 until 1 s and at 0.75 from 4 s on. At 2.5 s, halfway between, it
  // stands at 40/64 = 0.625, and the fractions of 64 make the expected values exact in binary.
  const Case cases[] = {
      {0, 0.5, 0.5},
      {kS, 0.5, 0.5},
      {25 * kS / 10, 40.0 / 64.0, 40.0 / 64.0},
      {4 * kS, 0.75, 0.75},
      {9 * kS, 0.75, 0.75},
      // Picture 61 (2.5417 s) is made even: picture 60, 2.5 s.
      {25416667, 40.0 / 64.0, 40.0 / 64.0},
  };
  for (const Case& k : cases) {
    EXPECT_DOUBLE_EQ(program::tracking_square_centre(k.t), k.square) << k.t;
    EXPECT_DOUBLE_EQ(program::tracking_view_centre(k.t), k.view) << k.t;
  }
}

// 24 pictures a second from 1 s to 6 s: zoomed from the second, following
// the square to 5 s, lost and held after the cut.
std::vector<program::TrackingSample> tracking_samples() {
  // The samples are taken from the model itself, so the good run has no tracking error at all and
  // a test can add an exact amount of it.
  std::vector<program::TrackingSample> v;
  for (int i = 0; i < 120; ++i) {
    // The multiplication comes before the division, which keeps rounding below one unit instead of
    // letting it add up. The last sample, number 119, lies at 5.958 s.
    const int64_t t = kS + int64_t(i) * kS / 24;
    program::TrackingSample s{};
    s.time = t;
    s.zoom = i >= 1 ? 2.0f : 1.0f;
    const bool lost = t >= 5 * kS;
    // The cut at 5 s is reached with sample 96. From there on the view stays where sample 95 had
    // it, one 24th of a second earlier, while the estimate goes on following the square.
    s.view_x = float(program::tracking_view_centre(lost ? 5 * kS - kS / 24 : t));
    s.focus_x = s.view_x;
    s.state = lost ? 2 : 1;
    s.measured_time = t;
    s.estimate_x = float(program::tracking_square_centre(t));
    v.push_back(s);
  }
  return v;
}

program::TrackingSection tracking_run(const std::vector<program::TrackingSample>& samples) {
  // The section only points at the samples, so the vector passed in has to outlive it. The tests
  // therefore keep their altered copies in named variables.
  program::TrackingSection c{};
  c.samples = samples.data();
  c.count = uint32_t(samples.size());
  c.cue = "Tracking lost · Holding view";
  c.first_change = program::LiveZoomChange{300'000, 400'000, 2, {0, 0, 32, 16}};
  c.change_count = 1;
  c.refresh_period = 166'667;
  return c;
}

// Changes one sample or one text at a time in a copy of the good samples. The first change after
// the key, the following, the holding after the loss and the message are each checked this way.
TEST(ReportTrackingSection, FollowingAndHolding) {
  std::vector<program::TrackingSample> samples = tracking_samples();
  {
    Captured out;
    EXPECT_TRUE(program::tracking_section_judge(out.out, tracking_run(samples))) << out.str();
  }
  {
    std::vector<program::TrackingSample> late = samples;
    // With the second sample still at 1x the zoom is first seen on the third, which is the second
    // picture after the key and one too late.
    late[1].zoom = 1.0f;  // T took effect on the second picture after the key
    Captured out;
    EXPECT_FALSE(program::tracking_section_judge(out.out, tracking_run(late)));
    EXPECT_EQ(out.str().find("Tracking: T answered on picture 2 after"), 0u) << out.str();
  }
  {
    std::vector<program::TrackingSample> off = samples;
    // 0.0546875 is 3.5/64, a value that has an exact binary form, so the check sits where it is
    // meant to and not a rounding error beside it.
    off[10].view_x = float(program::tracking_view_centre(off[10].time) + 0.0546875);
    Captured out;
    EXPECT_FALSE(program::tracking_section_judge(out.out, tracking_run(off))) << "0.0546875 off is outside";
  }
  {
    std::vector<program::TrackingSample> drift = samples;
    // After the loss the view has to stand still. The last sample alone, moved by 0.003, is enough
    // to fail, although the same distance would be small while following.
    drift.back().view_x += 0.003f;
    Captured out;
    EXPECT_FALSE(program::tracking_section_judge(out.out, tracking_run(drift))) << "a lost picture not held";
  }
  {
    program::TrackingSection c = tracking_run(samples);
    c.cue = "Tracking lost";
    Captured out;
    EXPECT_FALSE(program::tracking_section_judge(out.out, c));
  }
  program::TrackingSection none = tracking_run(samples);
  // With no samples the report has to do without a held position: it prints -1.000 and reads
  // nothing from the array.
  none.count = 0;
  Captured out;
  EXPECT_FALSE(program::tracking_section_judge(out.out, none));
  EXPECT_NE(out.str().find("0 held at -1.000 while lost"), std::string::npos) << out.str();
}

TEST(ReportVibrometrySection, RateAndChannel) {
  struct Case {
    uint32_t test;
    float rate;
    uint32_t channel;
    bool passes;
  };
  // The rate may lie from 70.5 to 73.5, and 73.6 is already outside. Test 59 is passed here with
  // channel 0; in test 60 the same channel fails and channel 2 passes, so the channel is judged by
  // the test.
  const Case cases[] = {
      {59, 73.5f, 0, true}, {59, 73.6f, 0, false}, {59, 70.5f, 0, true}, {60, 72.0f, 2, true}, {60, 72.0f, 0, false}};
  for (const Case& k : cases) {
    program::VibrometrySection c{};
    c.test = k.test;
    c.phases_done[0] = c.phases_done[1] = 1;
    // Each readout gets the same values, so the result does not depend on which of them the judge
    // looks at for a given condition.
    for (auto& r : c.readouts)
      r = program::VibrometryReadout{1, k.rate, 0.8f, 8.0f, 10.0f, 40, k.channel, "Pulse 72 BPM"};
    Captured out;
    EXPECT_EQ(program::vibrometry_section_judge(out.out, c), k.passes) << k.test << " " << k.rate;
  }
  EXPECT_STREQ(program::vibrometry_channel_name(4), "shift y");
  // An index past the last channel gives an empty name instead of reading beyond the table.
  EXPECT_STREQ(program::vibrometry_channel_name(5), "");
}

TEST(ReportStabiliseSection, SteadiedPictures) {
  // Offsets alternating by 30 px before 3 s and after 6.5 s, still between.
  auto log = std::make_unique<program::StabiliserOffsetLog>();
  log->count = 0;
  for (int i = 0; i < 240; ++i) {
    // 240 entries at 24 a second cover just under 10 s. The offsets go from +15 to -15 and back,
    // so neighbouring pictures are 30 px apart, except from 3 s up to 6.5 s where they are zero.
    const int64_t t = int64_t(i) * kS / 24;
    const bool steady = t >= 3 * kS && t < 65 * kS / 10;
    const float off = steady ? 0.0f : (i % 2 == 0 ? 15.0f : -15.0f);
    log->entries[i] = program::StabiliserOffset{t, off, 0.0f, {}};
    ++log->count;
  }
  program::StabiliseSection c{};
  c.log = log.get();
  // The commands come at 2.5 s and 6.2 s, each a little before the offsets change, so the log has
  // still pictures well inside the commanded time and shaking ones well outside it.
  c.on_time = 25 * kS / 10;
  c.off_time = 62 * kS / 10;
  c.log_end = log->entries[239].time;
  // 60 steadied pictures are the least that pass, and nine tenths of them, 54, have to be
  // measured. For the check with 59 the measured count is raised to 59 too, so that only the first
  // limit is broken.
  c.steadied = 60;
  c.measured = 54;
  c.on_result = 0;
  // The second command to switch off has to report that there was nothing left to do. A plain
  // success, 0, means that it acted once more and fails at the end of this test.
  c.off_result = 10;
  c.already_off = 1;
  c.done = 1;
  Captured out;
  EXPECT_TRUE(program::stabilise_section_judge(out.out, c)) << out.str();
  c.steadied = 59;
  c.measured = 59;
  EXPECT_FALSE(program::stabilise_section_judge(out.out, c)) << "59 pictures on the steadied view";
  c.steadied = 60;
  c.measured = 53;
  EXPECT_FALSE(program::stabilise_section_judge(out.out, c)) << "fewer than nine tenths measured";
  c.measured = 54;
  c.off_result = 0;
  EXPECT_FALSE(program::stabilise_section_judge(out.out, c)) << "the second command did something";
}

// ---- next target and audio saccade ----

TEST(ReportSaccadeSection, Boundaries) {
  struct Case {
    const char* what;
    void (*change)(program::SaccadeSection*);
    bool passes;
  };
  // The limits are strict: 0.3, 0.7, 0.8, -0.8 and 1.9 fail themselves. The view has to lie left
  // of 0.3 after the left burst and right of 0.7 after the right one, and 0.0, the edge of the
  // picture, is a valid place for it.
  const Case cases[] = {
      {"as expected", [](program::SaccadeSection*) {}, true},
      {"left view at 0.0", [](program::SaccadeSection* c) { c->left_view_x = 0.0f; }, true},
      {"left view at 0.3", [](program::SaccadeSection* c) { c->left_view_x = 0.3f; }, false},
      {"right view at 0.7", [](program::SaccadeSection* c) { c->right_view_x = 0.7f; }, false},
      {"right azimuth 0.8", [](program::SaccadeSection* c) { c->right_azimuth = 0.8f; }, false},
      {"left azimuth -0.8", [](program::SaccadeSection* c) { c->left_azimuth = -0.8f; }, false},
      {"three saccades", [](program::SaccadeSection* c) { c->saccades = 3; }, false},
      {"zoom 1.9", [](program::SaccadeSection* c) { c->zoom = 1.9f; }, false},
      {"refused", [](program::SaccadeSection* c) { c->result = 6; }, false},
      {"a drop", [](program::SaccadeSection* c) { c->dropped = 1; }, false},
  };
  for (const Case& k : cases) {
    // By position: result, view after the right and after the left burst, zoom, saccades, azimuth
    // right and left, drops. The right comes before the left in both pairs.
    program::SaccadeSection c{0, 0.75f, 0.25f, 2.0f, 2, 0.95f, -0.95f, 0};
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::saccade_section_judge(out.out, c), k.passes) << k.what << ": " << out.str();
  }
  // A refused command leaves the values at rest, and each broken condition gets its own FAIL line.
  // There is no seventh line, because zero drops is as it should be.
  program::SaccadeSection refused{6, 0.5f, 0.5f, 1.0f, 0, 0.0f, 0.0f, 0};
  Captured out;
  program::saccade_section_judge(out.out, refused);
  EXPECT_EQ(out.str(),
            "Saccade: \"look at sound\" REFUSED; right burst: azimuth +0.00, the view at 0.500; left burst: azimuth "
            "+0.00, the view at 0.500 (zoom 1.0); 0 saccades, 0 dropped\n"
            "FAIL: saccade: \"look at sound\" done (6)\n"
            "FAIL: saccade: 2 saccades (0)\n"
            "FAIL: saccade: the bursts heard at the sides (+0.00, +0.00)\n"
            "FAIL: saccade: the view right after the right burst (0.500)\n"
            "FAIL: saccade: the view left after the left burst (0.500)\n"
            "FAIL: saccade: zoom > 1.9 (1.00)\n");
}

// The next-target clip's run: T on A at 1 s, Tab to B, Tab back to A, the
// French phrase to B; records 0.6 s after each action.
struct TargetRun {
  // The section holds pointers to the records and to the text of the snapshot path in this same
  // object. A copy or a move would leave them pointing at the old one, so runs are made on the
  // heap and filled through a pointer.
  program::TargetRecord records[5];
  program::NextTargetSection section;
  std::string snapshot, sidecar;
};

program::TargetRecord target_on(int64_t time, float x, float y, uint32_t id) {
  program::TargetRecord r{};
  r.time = time;
  // View, tracker and sound focus agree exactly, so a test that moves one of them by a known
  // amount sees the judge's tolerance. 0.751 against 0.73 is 0.021 and fails.
  r.view_x = r.tracker_x = r.focus_x = x;
  r.view_y = r.tracker_y = y;
  r.zoom = 2.0f;
  r.state = 1;
  r.target_id = id;
  r.object_count = 2;
  // The two objects are the same in each record: A with id 3 at (0.27, 0.42) and B with id 7 at
  // (0.73, 0.58). The target id says which one is followed, and its place has to match.
  r.objects[0] = program::TargetObject{3, 0.27f, 0.42f};
  r.objects[1] = program::TargetObject{7, 0.73f, 0.58f};
  return r;
}

// Writes real files, since the judge reads the sidecar and deletes both. A null text leaves the
// sidecar out. The files have fixed names, so this relies on the judge having removed those of the
// run before.
void target_run_init(TargetRun* run, const char* sidecar_text) {
  const std::string folder = ::testing::TempDir();
  run->snapshot = folder + "velio_next_target.bmp";
  run->sidecar = folder + "velio_next_target.json";
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a judge opens it.
  std::ofstream(run->snapshot) << "BM";
  if (sidecar_text != nullptr) std::ofstream(run->sidecar) << sidecar_text;
  // Record 0 belongs to no judged action. Records 1 to 3 go to B, back to A and to B again, the
  // order in which the three moves are expected.
  run->records[0] = target_on(16 * kS / 10, 0.27f, 0.42f, 3);
  run->records[1] = target_on(17 * kS / 10, 0.73f, 0.58f, 7);
  run->records[2] = target_on(26 * kS / 10, 0.27f, 0.42f, 3);
  run->records[3] = target_on(41 * kS / 10, 0.73f, 0.58f, 7);
  run->records[4] = run->records[3];
  program::NextTargetSection& c = run->section;
  c = program::NextTargetSection{};
  c.records = run->records;
  c.actions = 4;
  c.snapshots = 4;
  c.phrase_result = 0;
  c.moves = 3;
  c.warm_grids = 5;
  // One picture at 24 a second. The first Tab has to come on a later picture than T but within 50
  // ms: 0 fails, 500'000 passes and 500'001 fails.
  c.t_to_tab = 416'667;
  c.moved_at_once = 1;
  c.objects_at_tab = 2;
  c.tab_view_x = 0.73f;
  c.tab_view_y = 0.58f;
  c.s_pressed = 1;
  c.snapshot_written = 1;
  c.snapshot_path = run->snapshot.c_str();
  c.snapshot_target_id = 7;
  c.snapshot_width = 640;
  c.snapshot_height = 480;
  // The largest readback allowed is that of the window itself. A row of 321 pixels of four bytes
  // is 1284 bytes, padded to the next multiple of 256, which is 1536; times 240 rows this is
  // 368640. A width of 320 would fill 1280 bytes exactly and leave the padding untested.
  c.readback_largest = program::target_window_bytes(321, 240);
  c.window_width = 321;
  c.window_height = 240;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The numbers have to be written as here: a row below gives the zoom with two decimals instead of
// three and fails. The target id in the text has to equal that of the section.
constexpr const char* kSidecar = "{\n  \"zoom\": 2.000,\n  \"target\": true,\n  \"target_track_id\": 7,\n}\n";

TEST(ReportNextTargetSection, ActionsSidecarAndReadback) {
  EXPECT_EQ(program::target_window_bytes(321, 240), 1536u * 240u) << "rows padded to 256 bytes";
  struct Case {
    const char* what;
    const char* sidecar;
    void (*change)(TargetRun*);
    bool passes;
  };
  // Record 0 may even have lost its tracker, whereas the same change in record 2 fails. "The
  // target stays" repeats the record of B where A is due, so the values fit together but the move
  // did not happen.
  const Case cases[] = {
      {"as expected", kSidecar, [](TargetRun*) {}, true},
      {"a fifth snapshot", kSidecar, [](TargetRun* r) { r->section.snapshots = 5; }, false},
      {"snapshot 0 is not judged", kSidecar, [](TargetRun* r) { r->records[0].state = 2; }, true},
      {"a lost tracker", kSidecar, [](TargetRun* r) { r->records[2].state = 2; }, false},
      {"the focus 0.021 off", kSidecar, [](TargetRun* r) { r->records[1].focus_x = 0.751f; }, false},
      {"the target stays", kSidecar, [](TargetRun* r) { r->records[2] = r->records[1]; }, false},
      {"the phrase refused", kSidecar, [](TargetRun* r) { r->section.phrase_result = 10; }, false},
      {"zoom with two decimals", "{\"zoom\": 2.00, \"target\": true, \"target_track_id\": 7,}", [](TargetRun*) {},
       false},
      {"no sidecar", nullptr, [](TargetRun*) {}, false},
      {"another target in the sidecar", kSidecar, [](TargetRun* r) { r->section.snapshot_target_id = 3; }, false},
      {"a readback one byte over the window", kSidecar, [](TargetRun* r) { ++r->section.readback_largest; }, false},
      {"a readback before S", kSidecar, [](TargetRun* r) { r->section.readback_before = 4096; }, false},
      {"the first Tab on the same picture", kSidecar, [](TargetRun* r) { r->section.t_to_tab = 0; }, false},
      {"the first Tab 50 ms after T", kSidecar, [](TargetRun* r) { r->section.t_to_tab = 500'000; }, true},
      {"the first Tab later", kSidecar, [](TargetRun* r) { r->section.t_to_tab = 500'001; }, false},
      {"the view stayed", kSidecar, [](TargetRun* r) { r->section.moved_at_once = 0; }, false},
      {"no warm grid", kSidecar, [](TargetRun* r) { r->section.warm_grids = 0; }, false},
      {"the view at once on A", kSidecar, [](TargetRun* r) { r->section.tab_view_x = 0.27f; }, false},
  };
  for (const Case& k : cases) {
    auto run = std::make_unique<TargetRun>();
    target_run_init(run.get(), k.sidecar);
    k.change(run.get());
    Captured out;
    EXPECT_EQ(program::next_target_section_judge(out.out, run->section), k.passes) << k.what << ":\n" << out.str();
    // The files have to be gone whether the run passed or not. Otherwise the next row would find
    // them, and the row without a sidecar would read that of its neighbour.
    EXPECT_FALSE(exists(run->snapshot)) << k.what << ": the snapshot is deleted either way";
    EXPECT_FALSE(exists(run->sidecar)) << k.what << ": the sidecar is deleted either way";
    const std::string text = out.str();
    EXPECT_EQ(text.find("action 0 "), std::string::npos) << "snapshot 0 is printed nowhere";
  }
  auto run = std::make_unique<TargetRun>();
  target_run_init(run.get(), kSidecar);
  // Only the state is wrong in action 2. The line still shows the correct positions and the
  // correct target id and ends in WRONG, so the reader can see that the tracker was lost at the
  // right place.
  run->records[2].state = 2;
  Captured out;
  program::next_target_section_judge(out.out, run->section);
  EXPECT_NE(out.str().find("Next target, action 2 at 2.60 s: tracker LOST (0.270, 0.420) on neither; view (0.270, "
                           "0.420) zoom 2.0, audio focus 0.270; target id 3 (its object on A); 2 objects: [3 (0.27, "
                           "0.42)] [7 (0.73, 0.58)]  <- WRONG\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Next target: snapshot readback 0 bytes before S, 368640 at most (window 321x240: 368640), 0 "
                           "after (none held while playing)\n"),
            std::string::npos)
      << out.str();
  // The judge is run again after its first call deleted the files. The snapshot is reported as not
  // written, and the sidecar's target is wrong even though the id in the section is still 7.
  run->section.snapshot_written = 0;
  Captured none;
  EXPECT_FALSE(program::next_target_section_judge(none.out, run->section));
  EXPECT_NE(none.str().find("Next target: S at 4.2 s pressed: NOT WRITTEN (640x480), the sidecar's target 7 WRONG\n"),
            std::string::npos)
      << none.str();
}

// ---- the test switches' scenarios ----

TEST(ReportScenarioDispatch, SwitchesNameTheirScenarios) {
  using player::PlayerOpenConfig;
  using player::SelftestScenario;
  struct Case {
    const char* what;
    void (*set)(PlayerOpenConfig*);
    SelftestScenario scenario;
  };
  // One switch selects one scenario, and no switch selects none. Where two are set the order of
  // the choice matters: the DSP switch alone means the key hook, but together with the seek switch
  // the seek pair has to win.
  const Case cases[] = {
      {"seek", [](PlayerOpenConfig* c) { c->seek_scenario = 1; }, SelftestScenario::SeekPair},
      {"seek forward", [](PlayerOpenConfig* c) { c->seek_forward_scenario = 1; }, SelftestScenario::SeekSeries},
      {"seek micro", [](PlayerOpenConfig* c) { c->seek_micro_scenario = 1; }, SelftestScenario::SeekLadder},
      {"longform", [](PlayerOpenConfig* c) { c->longform_scenario = 1; }, SelftestScenario::LongSeeks},
      {"DSP alone", [](PlayerOpenConfig* c) { c->dsp_scenario = 1; }, SelftestScenario::KeyHook},
      {"DSP with its seeks",
       [](PlayerOpenConfig* c) {
         c->seek_scenario = 1;
         c->dsp_scenario = 1;
       },
       SelftestScenario::SeekPair},
      {"surround", [](PlayerOpenConfig* c) { c->surround_scenario = 1; }, SelftestScenario::ShiftKeys},
      {"HUD", [](PlayerOpenConfig* c) { c->hud_scenario = 1; }, SelftestScenario::DockPointer},
      {"volume", [](PlayerOpenConfig* c) { c->volume_scenario = 1; }, SelftestScenario::VolumeKeys},
      {"isolation", [](PlayerOpenConfig* c) { c->isolation_scenario = 1; }, SelftestScenario::InjectedKeys},
      {"neural", [](PlayerOpenConfig* c) { c->neural_scenario = 1; }, SelftestScenario::CompareKeys},
      {"paused quality", [](PlayerOpenConfig* c) { c->paused_quality_scenario = 1; }, SelftestScenario::PinAndCompare},
      {"neural reuse", [](PlayerOpenConfig* c) { c->neural_reuse_scenario = 1; }, SelftestScenario::Upscaler},
      {"quality", [](PlayerOpenConfig* c) { c->quality_scenario = 1; }, SelftestScenario::QualityLoad},
      {"telemetry", [](PlayerOpenConfig* c) { c->telemetry_scenario = 1; }, SelftestScenario::Quality},
      {"A-B loop", [](PlayerOpenConfig* c) { c->ab_loop_scenario = 1; }, SelftestScenario::SentenceLoop},
      {"none", [](PlayerOpenConfig*) {}, SelftestScenario::None},
  };
  for (const Case& k : cases) {
    PlayerOpenConfig c;
    // The defaults are filled in first, so a row's switch is the only one set; an uninitialised
    // configuration could hold others by chance.
    player::open_config_init(c);
    k.set(&c);
    EXPECT_EQ(player::selftest_scenario_of(c), k.scenario) << k.what;
  }
}

// ---- A-B loop and bookmarks ----

struct LoopRun {
  // Six turns of a passing run: three of a loop from 1 s to 2 s, then three of a sentence. The
  // section points into this object, so each test builds its own run in place.
  player::LoopWrapRecord turns[6]{};
  program::LoopSection section{};
  LoopRun() {
    for (int i = 0; i < 6; ++i) {
      player::LoopWrapRecord& t = turns[i];
      const bool sentence = i >= 3;
      // A sentence loop is the cue widened by 150 ms on both sides: a cue from 3 s to 4 s loops
      // from 2.85 s to 4.15 s.
      t.a = sentence ? 3 * kS - 1'500'000 : kS;
      t.b = sentence ? 4 * kS + 1'500'000 : 2 * kS;
      // The end is noticed 10 ms after B. The judge allows up to 20 ms past it and nothing before
      // it, as a turn before B would cut the loop short.
      t.wrap_time = t.b + 100'000;
      t.landing_latency = 40'000;
      t.landing_pts = t.a;
      t.landing_duration = 400'000;
      t.landed = 1;
      t.sentence = sentence ? 1 : 0;
      // The first turn of each loop cannot have its landing prepared, the other four can. That is
      // where pinned_turns = 4 comes from, and pinned_took has to reach the same number.
      t.cached = i == 0 || i == 3 ? 0 : 1;
      // The sound starts 20.9 us after A, just within the tolerance that the seeks have as well;
      // the fourth turn prints it as +0.021 ms.
      t.audio_media_time = t.a + 209;
      t.audio_delay = 20'000;
    }
    section.turns = turns;
    section.count = 6;
    section.done = 1;
    section.cue_index = 1;
    section.cue_start = 3 * kS;
    section.cue_end = 4 * kS;
    section.pinned_turns = 4;
    section.pinned_took = 4;
  }
};

// Checks the text of one turn, the limits turn by turn, and the sentence near the start of the
// clip.
TEST(ReportLoopSection, TurnsAndSentences) {
  {
    LoopRun run;
    Captured out;
    EXPECT_TRUE(program::loop_section_judge(out.out, run.section)) << out.str();
    EXPECT_NE(out.str().find("Loop turn 4 (sentence): [2.8500 s, 4.1500 s] B seen at 4.1600 s (10.00 ms past), landed "
                             "at 2.8500 s in 4.00 ms exact\n  sound from 2.850021 s (+0.021 ms from A), clock running "
                             "2.00 ms after the request; the landing waited for nothing\n"),
              std::string::npos)
        << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(LoopRun*);
    bool passes;
  };
  // A prepared landing has to take less than 5 ms: 50'000 units fail where the 40'000 of the good
  // run pass. The ends of a sentence loop are compared exactly, so one unit more at B is an error.
  const Case cases[] = {
      {"sound 21 us from A", [](LoopRun* r) { r->turns[0].audio_media_time = r->turns[0].a + 210; }, false},
      {"sound 20.9 us before A", [](LoopRun* r) { r->turns[0].audio_media_time = r->turns[0].a - 209; }, true},
      {"B seen 20 ms late", [](LoopRun* r) { r->turns[2].wrap_time = r->turns[2].b + 200'000; }, true},
      {"B seen before B", [](LoopRun* r) { r->turns[2].wrap_time = r->turns[2].b - 1; }, false},
      {"five turns", [](LoopRun* r) { r->section.count = 5; }, false},
      {"a pinned turn 5 ms late", [](LoopRun* r) { r->turns[4].landing_latency = 50'000; }, false},
      {"still looping", [](LoopRun* r) { r->section.loop_state = 2; }, false},
      {"a pinned turn without a staged landing", [](LoopRun* r) { r->section.pinned_took = 3; }, false},
      {"a sentence loop one unit wide", [](LoopRun* r) { r->turns[5].b += 1; }, false},
  };
  for (const Case& k : cases) {
    LoopRun run;
    k.change(&run);
    Captured out;
    EXPECT_EQ(program::loop_section_judge(out.out, run.section), k.passes) << k.what;
  }
  LoopRun early;
  // 0.1 s minus the 150 ms margin would be negative, so the loop has to begin at 0. The three
  // sentence turns are moved there, and A at one unit instead of 0 fails in the last check.
  early.section.cue_start = 1'000'000;  // a sentence at 0.1 s loops from 0
  for (int i = 3; i < 6; ++i) {
    early.turns[i].a = 0;
    early.turns[i].landing_pts = 0;
    early.turns[i].audio_media_time = 0;
  }
  EXPECT_TRUE(program::loop_section_judge(Captured().out, early.section));
  early.turns[4].a = 1;
  EXPECT_FALSE(program::loop_section_judge(Captured().out, early.section));
}

struct BookmarkRun {
  // The list, the jumps and the section that points to both are members of one object and are
  // filled in the constructor; the object is used where it was made.
  player::BookmarkList list{};
  player::BookmarkJump jumps[5]{};
  program::BookmarkSection section{};
  BookmarkRun() {
    const int64_t added[3] = {kS + 100'000, 25 * kS / 10, 4 * kS + 200'000};
    list.count = 3;
    // The jumps go to bookmarks 1, 2, 3, 2 and 3. Numbers count from 1, so a jump's target is
    // added[number - 1], and the landing is set to the same time.
    const uint32_t numbers[5] = {1, 2, 3, 2, 3};
    for (int k = 0; k < 3; ++k) list.positions[k] = section.added[k] = added[k];
    for (int j = 0; j < 5; ++j) {
      jumps[j] = player::BookmarkJump{numbers[j], added[numbers[j] - 1], 9, added[numbers[j] - 1], 400'000, 30'000, 1};
    }
    section.done = 1;
    section.list = &list;
    section.jumps = jumps;
    section.jump_count = 5;
    // Three captures: the pinned picture at 0, the one at 4 s, and the comparison of both. The
    // comparison has the left digest 3 of the second and the right digest 2 of the first, so each
    // half comes from its own picture.
    section.captures[0] = program::ScreenCapture{0, 4 * kS, 1, 2, 640, 352, 0};
    section.captures[1] = program::ScreenCapture{4 * kS, 4 * kS, 3, 4, 640, 352, 2};
    section.captures[2] = program::ScreenCapture{4 * kS, 4 * kS, 3, 2, 640, 352, 1};
    section.composites = 5;
  }
};

TEST(ReportBookmarkSection, PositionsJumpsAndComparison) {
  {
    BookmarkRun run;
    Captured out;
    EXPECT_TRUE(program::bookmark_section_judge(out.out, run.section)) << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(BookmarkRun*);
    bool passes;
  };
  // The first bookmark has to lie before 1.1 s: the time itself fails, one unit less passes. The
  // list and the record of what was added are changed together, so the two still agree and only
  // the time is judged.
  const Case cases[] = {
      {"a bookmark at 1.1 s", [](BookmarkRun* r) { r->list.positions[0] = r->section.added[0] = 11 * kS / 10; }, false},
      {"a bookmark at 1.0999999 s",
       [](BookmarkRun* r) { r->list.positions[0] = r->section.added[0] = 11 * kS / 10 - 1; }, true},
      {"jumps 1, 2, 3, 3, 2", [](BookmarkRun* r) { std::swap(r->jumps[3], r->jumps[4]); }, false},
      {"four jumps", [](BookmarkRun* r) { r->section.jump_count = 4; }, false},
      {"the pinned picture alike",
       [](BookmarkRun* r) {
         // With one left digest in all three captures, a comparison cannot show that it took its
         // halves from two pictures. The halves are exact and the run still has to fail, which the
         // text checked below explains.
         r->section.captures[1].digest_left = 1;
         r->section.captures[2].digest_left = 1;
       },
       false},
  };
  for (const Case& k : cases) {
    BookmarkRun run;
    k.change(&run);
    Captured out;
    EXPECT_EQ(program::bookmark_section_judge(out.out, run.section), k.passes) << k.what;
    if (std::strcmp(k.what, "the pinned picture alike") == 0) {
      EXPECT_NE(out.str().find(": exact (the two frames are alike); 5 composites\n"), std::string::npos) << out.str();
    }
  }
}

// The first flag stands for the ledger saved and loaded, the second for the clip opened again, and
// the last is the verdict so far. Each of them alone turns the result to false.
TEST(ReportBookmarksKept, ReopenFindsTheList) {
  player::BookmarkList before{};
  before.count = 2;
  before.positions[0] = kS;
  before.positions[1] = 2 * kS;
  player::BookmarkList after = before;
  Captured ok;
  EXPECT_TRUE(program::bookmarks_kept_judge(ok.out, true, true, before, after, true));
  EXPECT_EQ(ok.str(),
            "Bookmarks kept: ledger of 19472 bytes saved and loaded; opened again with 2 bookmark(s) as they "
            "were\n");
  Captured failed;
  // If the second opening did not succeed, the list passed for it does not count: the line says 0
  // bookmarks although after still holds two.
  EXPECT_FALSE(program::bookmarks_kept_judge(failed.out, true, false, before, after, true));
  EXPECT_EQ(failed.str(),
            "Bookmarks kept: ledger of 19472 bytes saved and loaded; opened again with 0 bookmark(s) "
            "DIFFERENT\n"
            "FAIL: bookmarks kept: opened again with the same bookmarks (0 of 2)\n");
  // The positions are compared to the unit, so a bookmark moved by 100 ns is a different one.
  after.positions[1] += 1;
  EXPECT_FALSE(program::bookmarks_kept_judge(Captured().out, true, true, before, after, true));
  EXPECT_FALSE(program::bookmarks_kept_judge(Captured().out, false, true, before, before, true));
  EXPECT_FALSE(program::bookmarks_kept_judge(Captured().out, true, true, before, before, false));
}

// ---- telemetry ----

TEST(ReportTelemetrySection, NeededPhraseRounding) {
  struct Case {
    int64_t p95;
    const char* phrase;
  };
  // Times are rounded to tenths of a millisecond with halves going up: 12.35 ms gives 12.4 and
  // 9.95 ms gives 10.0, with one more digit in front. 12.34 and 9.9499 ms go down.
  const Case cases[] = {{123'400, "Neural super-resolution needed 12.3 ms"},
                        {123'500, "Neural super-resolution needed 12.4 ms"},
                        {99'499, "Neural super-resolution needed 9.9 ms"},
                        {99'500, "Neural super-resolution needed 10.0 ms"}};
  for (const Case& k : cases) {
    char phrase[48];
    program::telemetry_needed_phrase(0, k.p95, phrase, sizeof phrase);
    EXPECT_STREQ(phrase, k.phrase) << k.p95;
  }
}

// Two logs, each in order of time, are merged into one. At time 20 both have an entry, and the
// worker's, kind 2, has to come first.
TEST(ReportTelemetrySection, MergeKeepsTheNewestWorkerFirstOnTies) {
  player::EventLogEntry p[3] = {{10, 1, 0, 0, 0, 0}, {20, 1, 0, 0, 0, 0}, {30, 1, 0, 0, 0, 0}};
  player::EventLogEntry w[2] = {{20, 2, 0, 0, 0, 0}, {25, 2, 0, 0, 0, 0}};
  player::EventLogEntry out[16];
  ASSERT_EQ(program::telemetry_merge_events(p, 3, w, 2, out), 5u);
  const int64_t times[5] = {10, 20, 20, 25, 30};
  const uint16_t kinds[5] = {1, 2, 1, 2, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].time, times[i]) << i;
    EXPECT_EQ(out[i].kind, kinds[i]) << i;
  }
  player::EventLogEntry many[20];
  for (int i = 0; i < 20; ++i) many[i] = player::EventLogEntry{i, 1, 0, 0, 0, 0};
  // The output has room for 16 entries. Of 20 the oldest four are left out, so it starts with time
  // 4 and ends with 19; keeping the first sixteen instead would lose the latest events.
  ASSERT_EQ(program::telemetry_merge_events(many, 16, many + 16, 4, out), 16u);
  EXPECT_EQ(out[0].time, 4) << "the newest sixteen of both";
  EXPECT_EQ(out[15].time, 19);
}

struct TelemetryRun {
  std::unique_ptr<player::EventLog> presentation{new player::EventLog};
  std::unique_ptr<player::EventLog> worker{new player::EventLog};
  // The texts are members because the readouts keep pointers to their characters. They have to
  // live as long as the section, and a copied run would still point into the original.
  std::string panel = "Quality · Edge-directed\nFrames · 120 shown\nLoudness · -23.0 LUFS, night +6 dB";
  std::string why = "Quality · Fast bilinear\nEdge-directed needed 12.4 ms of 16.7 ms";
  program::TelemetrySection section{};
  TelemetryRun() {
    player::event_log_init(presentation.get());
    player::event_log_init(worker.get());
    // The change of level is logged with the same 123'500 units that the section and the readouts
    // give as the 95th percentile. The row "another p95 logged" breaks this agreement and has to
    // fail.
    player::event_log_append(presentation.get(), 5 * kS, 4, 0, 1, 123'500, 0);
    player::event_log_append(worker.get(), 5 * kS, 3, 0, 0, 0, 0);
    for (uint32_t i = 0; i < 5; ++i) {
      program::TelemetryReadout& r = section.readouts[i];
      // The second readout alone answers why the quality changed. It is the one that carries the
      // explanation, and its text gives the 12.35 ms as 12.4 ms, following the rounding tested
      // above.
      const bool is_why = i == 1;
      r.text = is_why ? why.c_str() : panel.c_str();
      r.applied_level = is_why ? 2 : 1;
      r.kind = is_why ? 1 : 0;
      r.explains_change = is_why ? 1 : 0;
      r.level_left = 1;
      r.p95 = 123'500;
      r.budget = 166'667;
      r.frames_shown = 120;
    }
    section.count = 5;
    section.done = 1;
    section.presentation = presentation.get();
    section.worker = worker.get();
    section.first_tier_set = 1;
    section.first_tier_p95 = 123'500;
    // The value in the failing row below differs in one bit, 0x2, and that bit alone decides
    // whether the run counts as kept awake.
    section.execution_state = 0x80000003u;
    section.night_mode = 1;
  }
};

TEST(ReportTelemetrySection, ReadoutsAndRecorders) {
  {
    TelemetryRun run;
    Captured out;
    EXPECT_TRUE(program::telemetry_section_judge(out.out, run.section)) << out.str();
    EXPECT_NE(out.str().find("  the governor left Edge-directed at p95 12.35 ms (budget 16.67 ms): stated exactly\n"),
              std::string::npos)
        << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(TelemetryRun*);
  };
  // The quality line has to begin its line: one space in front of it is enough to fail. The other
  // rows each clear or alter one value and leave the texts as they are.
  const Case failing[] = {
      {"four readouts", [](TelemetryRun* r) { r->section.count = 4; }},
      {"a space before the quality line",
       [](TelemetryRun* r) {
         r->section.readouts[0].text =
             " Quality · Edge-directed\nFrames · 120 shown\nLoudness · -23.0 LUFS, night +6 dB";
       }},
      {"the exact statement suppressed", [](TelemetryRun* r) { r->section.readouts[1].suppressed = 1; }},
      {"the panel still shown", [](TelemetryRun* r) { r->section.panel_live = 1; }},
      {"no keep-awake", [](TelemetryRun* r) { r->section.execution_state = 0x80000001u; }},
      {"night mode off", [](TelemetryRun* r) { r->section.night_mode = 0; }},
      {"another p95 logged", [](TelemetryRun* r) { r->section.first_tier_p95 = 1; }},
  };
  for (const Case& k : failing) {
    TelemetryRun run;
    k.change(&run);
    Captured out;
    EXPECT_FALSE(program::telemetry_section_judge(out.out, run.section)) << k.what;
  }
  TelemetryRun empty;
  // An empty text is a readout without content, not a missing pointer. The judge has to say that
  // the loudness is missing and go on to print the rest.
  empty.section.readouts[0].text = "";
  Captured out;
  EXPECT_FALSE(program::telemetry_section_judge(out.out, empty.section));
  EXPECT_NE(out.str().find("Loudness in the panel: MISSING\n"), std::string::npos);
}

// ---- speed and frame steps ----

program::SpeedSection speed_run() {
  // Five phases at the speeds 1, 1.25, 2, 0.5 and 1, the tone measured at 1x and 2x, and five
  // single steps. The clock and the media time are carried from phase to phase.
  program::SpeedSection c{};
  c.done = 1;
  c.phase_count = 5;
  const float speeds[5] = {1.0f, 1.25f, 2.0f, 0.5f, 1.0f};
  int64_t clock = 0, media = 0;
  for (int i = 0; i < 5; ++i) {
    // The first phase lasts 4 s and the others 1.5 s. At 1.25x the clock's 1.5 s have to move the
    // media by 1.875 s, and at 0.5x by 0.75 s.
    const int64_t dt = i == 0 ? 4 * kS : 15 * kS / 10;
    c.phases[i] = program::SpeedPhase{speeds[i], clock, media, clock + dt, media + int64_t(double(dt) * speeds[i])};
    clock += dt;
    media += int64_t(double(dt) * speeds[i]);
  }
  c.tone_count = 2;
  // The frequency is kept as a sum over the windows: 20 * 440 over 20 windows is 440 Hz. At 2x it
  // has to be 440 as well, because a change of speed must leave the pitch alone.
  c.tones[0] = program::SpeedTone{1.0f, 20, 0, 0, 20 * 440.0, 0};
  c.tones[1] = program::SpeedTone{2.0f, 20, 2, 0, 20 * 440.0, 120'000};
  c.step_from = 80'000'000;
  // At 24 pictures a second three pictures last 1'250'000 units, which does not divide evenly, so
  // the steps are 416'667, 416'667 and 416'666. The order is three forward and two back, ending on
  // s1.
  const int64_t s1 = c.step_from + 416'667, s2 = s1 + 416'667, s3 = s2 + 416'666;
  const int64_t steps[5] = {s1, s2, s3, s2, s1};
  for (int i = 0; i < 5; ++i) c.steps[i] = steps[i];
  c.step_count = 5;
  c.steps_landed = 5;
  return c;
}

TEST(ReportSpeedSection, PhasesTonesAndSteps) {
  {
    Captured out;
    EXPECT_TRUE(program::speed_section_judge(out.out, speed_run())) << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(program::SpeedSection*);
    bool passes;
  };
  // At 1.25x an advance of 1.3 is 4% off and fails, 1.27 is 1.6% off and passes. The first phase
  // may be shorter than half a second, a later one may not. Steps of 400'000 are even among
  // themselves but belong to 25 pictures a second and fail.
  const Case cases[] = {
      {"1.25x advancing 1.3 times the clock",
       [](program::SpeedSection* c) {
         program::SpeedPhase& p = c->phases[1];
         p.media_end = p.media_start + (p.clock_end - p.clock_start) * 13 / 10;
       },
       false},
      {"1.25x advancing 1.27 times the clock",
       [](program::SpeedSection* c) {
         program::SpeedPhase& p = c->phases[1];
         p.media_end = p.media_start + (p.clock_end - p.clock_start) * 127 / 100;
       },
       true},
      {"a short first phase",
       [](program::SpeedSection* c) { c->phases[0].clock_end = c->phases[0].clock_start + 4'999'999; }, true},
      {"a short later phase",
       [](program::SpeedSection* c) {
         c->phases[2].clock_end = c->phases[2].clock_start + 4'999'999;
         // The media end is set to twice the shortened clock time, so the speed is still exactly 2
         // and the row fails for its length alone.
         c->phases[2].media_end = c->phases[2].media_start + 2 * 4'999'999;
       },
       false},
      {"432.0 Hz", [](program::SpeedSection* c) { c->tones[0].frequency_sum = 20 * 432.0; }, false},
      {"432.1 Hz", [](program::SpeedSection* c) { c->tones[0].frequency_sum = 20 * 432.1; }, true},
      {"one mark at 2x", [](program::SpeedSection* c) { c->tones[1].marks = 1; }, false},
      {"steps of 416,667 and 416,669",
       [](program::SpeedSection* c) {
         c->steps[0] = c->step_from + 416'667;
         c->steps[1] = c->steps[0] + 416'669;
         c->steps[2] = c->steps[1] + 416'669;
         // The second and third steps are two units longer than the first. That is more than the
         // rounding of one unit that a picture time can have.
         c->steps[3] = c->steps[1];
         c->steps[4] = c->steps[0];
       },
       false},
      {"steps of 400,000",
       [](program::SpeedSection* c) {
         c->steps[0] = c->step_from + 400'000;
         c->steps[1] = c->steps[0] + 400'000;
         c->steps[2] = c->steps[1] + 400'000;
         c->steps[3] = c->steps[1];
         c->steps[4] = c->steps[0];
       },
       false},
      {"four steps landed", [](program::SpeedSection* c) { c->steps_landed = 4; }, false},
      {"no tone heard", [](program::SpeedSection* c) { c->tone_count = 0; }, false},
      {"the pitch followed 2x", [](program::SpeedSection* c) { c->tones[1].frequency_sum = 20 * 880.0; }, false},
      {"19 tone windows", [](program::SpeedSection* c) { c->tones[0].windows = 19; }, false},
      {"a mark 12.0001 ms off the clock", [](program::SpeedSection* c) { c->tones[1].worst_mark = 120'001; }, false},
  };
  for (const Case& k : cases) {
    program::SpeedSection c = speed_run();
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::speed_section_judge(out.out, c), k.passes) << k.what << "\n" << out.str();
    // A failing judge names its condition.
    EXPECT_EQ(out.str().find("FAIL: speed: ") != std::string::npos, !k.passes) << k.what << "\n" << out.str();
  }
}

// ---- neural reuse and paused inspection ----

program::NeuralReuseSection reuse_run() {
  // Three phases over the same 100 tiles: without reuse, with exact reuse and with tolerant reuse.
  // The first two numbers of a row are tiles reused and computed, the third is the GPU time in
  // all.
  program::NeuralReuseSection c{};
  c.phases[0] = program::NeuralReusePhase{0, 100, 1'000'000, 100, 100, 0, {10, 20, 40, 60}};
  // 900'000 units over 100 measurements are 0.9 ms a picture against 1 ms without reuse. Exact
  // reuse has to be cheaper; 1'010'000 in the table below makes it 1.01 ms.
  c.phases[1] = program::NeuralReusePhase{15, 85, 900'000, 100, 100, 0, {10, 20, 40, 60}};
  c.phases[2] = program::NeuralReusePhase{30, 70, 950'000, 100, 100, 0, {10, 20, 40, 60}};
  c.done = 1;
  c.interval = 166'667;
  c.presented = 300;
  return c;
}

TEST(ReportNeuralReuseSection, ReuseCostAndDrops) {
  {
    Captured out;
    EXPECT_TRUE(program::neural_reuse_section_judge(out.out, reuse_run())) << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(program::NeuralReuseSection*);
    bool passes;
  };
  // Tolerant reuse needs at least 30%: 30 of 100 in the good run passes, while 299 of 1000 is
  // 29.9% and fails. A phase without reuse must not have reused even one tile, and tolerant reuse
  // must not drop more pictures than it.
  const Case cases[] = {
      {"tolerant 29.9 %",
       [](program::NeuralReuseSection* c) {
         c->phases[2].reused = 299;
         c->phases[2].computed = 701;
       },
       false},
      {"exact 0.01 ms dearer than off", [](program::NeuralReuseSection* c) { c->phases[1].gpu_total = 1'010'000; },
       false},
      {"off reusing", [](program::NeuralReuseSection* c) { c->phases[0].reused = 1; }, false},
      {"tolerant dropping more than off", [](program::NeuralReuseSection* c) { c->phases[2].dropped = 1; }, false},
  };
  for (const Case& k : cases) {
    program::NeuralReuseSection c = reuse_run();
    k.change(&c);
    Captured out;
    EXPECT_EQ(program::neural_reuse_section_judge(out.out, c), k.passes) << k.what;
    // The row is found by its name, because the text of the cost line is checked for this one
    // alone.
    if (std::strcmp(k.what, "exact 0.01 ms dearer than off") == 0) {
      EXPECT_NE(out.str().find(": NOT CHEAPER\n"), std::string::npos) << out.str();
    }
  }
}

program::PausedSection paused_run() {
  // Four key presses while paused, with five captures around them, one before the first and one
  // after each.
  program::PausedSection c{};
  c.update_count = 4;
  c.updates[0] = program::PausedUpdate{0, 1, 1, 1, 100'000, 90'000};
  c.updates[1] = program::PausedUpdate{1, 1, 1, 0, 300'000, 250'000};
  c.updates[2] = program::PausedUpdate{1, 0, 1, 0, 300'000, 250'000};
  // The last update is presented 499'999 units after its key, one unit under the limit of 50 ms;
  // 500'000 fails in the test below.
  c.updates[3] = program::PausedUpdate{1, 0, 0, 0, 499'999, 250'000};
  c.capture_count = 5;
  // The pairs are the digests of the left and right halves. From one capture to the next only one
  // half changes: left, right, right, left. This is how the judge can tell that a key acted on its
  // own side of the comparison.
  const uint64_t digests[5][2] = {{1, 2}, {3, 2}, {3, 4}, {3, 5}, {6, 5}};
  for (int j = 0; j < 5; ++j) {
    c.captures[j] = program::ScreenCapture{0, 0, digests[j][0], digests[j][1], 640, 352, 0};
  }
  c.refresh_landings = 1;
  return c;
}

TEST(ReportPausedSection, UpdatesAndHalves) {
  {
    Captured out;
    EXPECT_TRUE(program::paused_section_judge(out.out, paused_run(), true)) << out.str();
    EXPECT_NE(out.str().find("(C changed the right half: yes)"), std::string::npos);
    EXPECT_FALSE(program::paused_section_judge(out.out, paused_run(), false)) << "keeps a false flag";
  }
  program::PausedSection same = paused_run();
  // The fourth capture gets the right half of the third, as if the key C had changed nothing
  // there. The fifth is altered as well, because otherwise the last key would seem to have changed
  // the right half.
  same.captures[3].digest_right = same.captures[2].digest_right;
  same.captures[4].digest_right = same.captures[2].digest_right;
  Captured out;
  EXPECT_TRUE(program::paused_section_judge(out.out, same, true)) << "C leaving the right half is only reported";
  EXPECT_NE(out.str().find("(C changed the right half: no)"), std::string::npos);

  program::PausedSection late = paused_run();
  late.updates[3].presented_after = 500'000;
  EXPECT_FALSE(program::paused_section_judge(Captured().out, late, true)) << "50 ms after its key";
  program::PausedSection four = paused_run();
  // Without the fifth capture the summary cannot be made and is left out. The captures that exist
  // are still printed, numbered from 0, so the last one is Capture 3.
  four.capture_count = 4;
  Captured lines;
  EXPECT_FALSE(program::paused_section_judge(lines.out, four, true));
  EXPECT_EQ(lines.str().find("Paused inspection"), std::string::npos);
  EXPECT_NE(lines.str().find("Capture 3: 640x352 left 0000000000000003 right 0000000000000005\n"), std::string::npos);
}

// ---- scripted commands ----

// Ten cues of a second each, 0.5 s apart, on track 0.
struct CueStore {
  // The list refers to the array in the same object, so a store must stay in place. Tests keep it
  // next to the entries that use its times.
  subtitles::SubtitleCue cues[10]{};
  subtitles::SubtitleCueList list;
  CueStore() {
    subtitles::subtitle_cue_list_init(&list, 0xFFFF);
    for (int k = 0; k < 10; ++k) {
      // Cue k starts at 0.5 s + k * 1.5 s: cue 1 at 2 s, cue 2 at 3.5 s, cue 4 at 6.5 s and cue 9
      // at 14 s. With half a second between them no two are on screen together, so the expected
      // cue at any time is one or none.
      cues[k].start = int64_t(k) * 15 * kS / 10 + kS / 2;
      cues[k].end = cues[k].start + kS;
      cues[k].max_end = cues[k].end;
      cues[k].text = reinterpret_cast<const uint8_t*>("line");
      // The length counts the four letters without the closing zero, since the cue's text is bytes
      // with a length and not a C string.
      cues[k].text_length = 4;
    }
    list.cues = cues;
    list.count = 10;
  }
};

// An entry that landed on the 40 ms picture starting at `target` with the
// cue `cue` (or none) on screen.
program::CommandEntry landed_entry(voice::ActionCode action, int64_t target, int32_t cue, float volume, bool paused) {
  program::CommandEntry e{};
  e.intent.action = action;
  e.intent.result = voice::CommandResult::Ok;
  e.intent.target = target;
  e.took = 2'000;
  e.volume = volume;
  e.paused = paused ? 1 : 0;
  // A generation other than 0 marks an entry that sought. The plain entries leave it at 0, and a
  // test that sets it there makes a plain command fail.
  e.seek_generation = 2;
  e.landed = 1;
  e.landed_pts = target;
  e.landed_duration = 400'000;
  // The captions are those of the landing itself. With a negative cue the count is 0, and the id
  // stored after it has no meaning then.
  e.captions.time = target;
  e.captions.count = cue >= 0 ? 1 : 0;
  e.captions.cue_ids[0] = cue;
  return e;
}

program::CommandEntry plain_entry(voice::ActionCode action, voice::CommandResult result, float volume, bool muted,
                                  bool paused) {
  // An entry for a command that does not seek, or that was refused. Volume, mute and pause are the
  // state after it, so each one has to carry on what the earlier entries left.
  program::CommandEntry e{};
  e.intent.action = action;
  e.intent.result = result;
  e.took = 2'000;
  e.volume = volume;
  e.muted = muted ? 1 : 0;
  e.paused = paused ? 1 : 0;
  return e;
}

struct IntentsRun {
  CueStore store;
  program::CommandEntry entries[16]{};
  program::CommandsSection section{};
  IntentsRun() {
    using A = voice::ActionCode;
    using R = voice::CommandResult;
    // The volume runs 1.0, 0.95, 0.4, muted at 0.4, 0.4 and 0.45: muting keeps the volume, so that
    // unmuting finds it again. The two entries that follow are not carried out and leave it as it
    // is.
    entries[0] = plain_entry(A::VolumeDown, R::Ok, 0.95f, false, false);
    entries[1] = plain_entry(A::VolumeSet, R::Ok, 0.4f, false, false);
    entries[2] = plain_entry(A::Mute, R::Ok, 0.4f, true, false);
    entries[3] = plain_entry(A::Unmute, R::Ok, 0.4f, false, false);
    entries[4] = plain_entry(A::VolumeUp, R::Ok, 0.45f, false, false);
    entries[5] = plain_entry(A::SeekRelative, R::OutOfRange, 0.45f, false, false);
    entries[6] = plain_entry(A::None, R::Unknown, 0.45f, false, false);
    // The cue is the one active at its start (the second cue starts at 2 s
    // and is alone there).
    entries[7] = landed_entry(A::FindSubtitle, store.cues[1].start, 1, 0.45f, false);
    entries[8] = plain_entry(A::Pause, R::Ok, 0.45f, false, true);
    // A seek to 7 s lands within cue 4 and not at its start, so the captions on screen have to be
    // found by time. The clip was paused by the entry before and stays paused through the two
    // seeks.
    entries[9] = landed_entry(A::SeekRelative, 7 * kS, 4, 0.45f, true);  // cue 4 runs from 6.5 s
    entries[10] = landed_entry(A::FindSubtitle, store.cues[2].start, 2, 0.45f, true);
    entries[11] = plain_entry(A::Play, R::Ok, 0.45f, false, false);
    section.test = 29;
    section.entries = entries;
    section.count = 12;
    section.cues = &store.list;
    // The counts belong to the table above: 12 applied, of which entries 5 and 6 were not
    // understood and 10 were carried out, with three seeks in entries 7, 9 and 10.
    section.applied = 12;
    section.carried_out = 10;
    section.not_understood = 2;
    section.seeks = 3;
    section.volume = 0.45f;
    section.pill_composites = 11;
    section.gain_ramps = 4;
  }
};

// Checks a good run and then single changes to it. The volume is compared to the last float step,
// and the median time of a command has to stay under 1 ms.
TEST(ReportCommandsSection, IntentsTable) {
  {
    IntentsRun run;
    Captured out;
    EXPECT_TRUE(program::intents_section_judge(out.out, run.section, true)) << out.str();
    EXPECT_NE(out.str().find("Command 8 seek: target=2.0000s landed=2.0000s exact\n"), std::string::npos) << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(IntentsRun*);
  };
  const Case failing[] = {
      {"one entry too many", [](IntentsRun* r) { r->section.count = 13; }},
      {"a landing just before the cue",
       [](IntentsRun* r) { r->entries[7].landed_pts = r->store.cues[1].start - r->entries[7].landed_duration; }},
      {"a volume of 0.4500001", [](IntentsRun* r) { r->entries[4].volume = 0.4500001f; }},
      {"a median of 1 ms",
       [](IntentsRun* r) {
         // The change covers the unused entries after the twelfth as well; they are outside the
         // count and have no effect. 10'000 units are exactly 1 ms, which already fails.
         for (auto& e : r->entries) e.took = 10'000;
       }},
      {"a plain command that seeked", [](IntentsRun* r) { r->entries[0].seek_generation = 1; }},
      {"a gain ramp short", [](IntentsRun* r) { r->section.gain_ramps = 3; }},
  };
  for (const Case& k : failing) {
    IntentsRun run;
    k.change(&run);
    Captured out;
    EXPECT_FALSE(program::intents_section_judge(out.out, run.section, true)) << k.what;
    // A wrong number of entries must not stop the judge from printing them, since the lines show
    // which command was the extra one.
    if (std::strcmp(k.what, "one entry too many") == 0) {
      EXPECT_NE(out.str().find("Command 11 seek:"), std::string::npos) << "the entries are still judged and printed";
    }
    // The landing moves back by its own length of 40 ms, to 1.96 s, and the picture then ends
    // where the cue starts. The cue is not on it, so both the seek and the command are reported as
    // wrong.
    if (std::strcmp(k.what, "a landing just before the cue") == 0) {
      EXPECT_NE(out.str().find("Command 8 seek: target=2.0000s landed=1.9600s WRONG\nCommand 8: UNEXPECTED\n"),
                std::string::npos)
          << out.str();
    }
  }
}

TEST(ReportCommandsSection, FollowUpsTable) {
  using A = voice::ActionCode;
  using R = voice::CommandResult;
  // The store has to outlive the section, which points to its list. Here both are local to the
  // test, and the entries are a plain array that the section refers to in the same way.
  CueStore store;
  program::CommandEntry e[11];
  const int64_t c1 = store.cues[1].start, c2 = store.cues[2].start;
  e[0] = landed_entry(A::FindSubtitle, c1, 1, 1.0f, false);
  e[1] = landed_entry(A::FindSubtitle, c2, 2, 1.0f, false);
  // The action says what was done and the origin says which phrase asked for it: "the next one"
  // becomes a FindSubtitle that came from NextMatch. The judge checks both, as the last check of
  // this test shows.
  e[1].intent.origin = A::NextMatch;
  e[2] = landed_entry(A::FindSubtitle, c1, 1, 1.0f, false);
  e[2].intent.origin = A::PreviousMatch;
  e[3] = landed_entry(A::FindSubtitle, c2, 2, 1.0f, false);
  e[3].intent.origin = A::NthMatch;
  // Undo returns to 2.1 s, the step after it goes to 2.2 s and its repetition to 2.3 s. All three
  // lie inside cue 1, which runs from 2 s to 3 s, so the same cue is expected for them.
  e[4] = landed_entry(A::SeekAbsolute, c1 + 1'000'000, 1, 1.0f, false);
  e[4].intent.origin = A::Undo;
  e[5] = landed_entry(A::SeekRelative, c1 + 2'000'000, 1, 1.0f, false);
  e[6] = landed_entry(A::SeekRelative, c1 + 3'000'000, 1, 1.0f, false);
  e[6].intent.origin = A::Repeat;
  e[7] = landed_entry(A::ReplayCue, store.cues[3].start, 3, 1.0f, false);
  // Asking for a fifth match when there are fewer is refused. It has to leave the clip where it
  // was, so its generation stays 0; a later check sets it to 4 and fails.
  e[8] = plain_entry(A::FindSubtitle, R::OutOfRange, 1.0f, false, false);
  e[8].intent.origin = A::NthMatch;
  e[9] = plain_entry(A::CompareOn, R::Ok, 1.0f, false, false);
  e[10] = plain_entry(A::CompareOff, R::Ok, 1.0f, false, false);
  program::CommandsSection c{};
  c.test = 39;
  c.entries = e;
  c.count = 11;
  c.cues = &store.list;
  c.applied = 11;
  c.carried_out = 10;
  c.not_understood = 1;
  // Entries 0 to 7 sought, the refused one and the two comparison switches did not: 8 seeks.
  // Eleven applied are ten carried out and one not understood.
  c.seeks = 8;
  static const uint8_t kDot[256] = {0xC2, 0xB7};
  // The array is 256 bytes long but only the first two count, by the length given next. It is
  // static, so the pointer stays good for each judge call.
  c.search_text = kDot;
  c.search_length = 2;
  c.match_index = 1;
  c.comparison_pictures = 3;
  {
    Captured out;
    EXPECT_TRUE(program::followups_section_judge(out.out, c, true)) << out.str();
    EXPECT_NE(out.str().find("Follow-up 9 \"the fifth one\": FindSubtitle OutOfRange from NthMatch match 0\n"),
              std::string::npos)
        << out.str();
  }
  e[7].landed_pts = store.cues[3].start + 1;  // no cue starts inside the landed picture
  EXPECT_FALSE(program::followups_section_judge(Captured().out, c, true)) << "follow-up 8 without its cue";
  e[7] = landed_entry(A::ReplayCue, store.cues[3].start, 3, 1.0f, false);
  e[8].seek_generation = 4;
  EXPECT_FALSE(program::followups_section_judge(Captured().out, c, true)) << "the fifth one seeked";
  e[8].seek_generation = 0;
  e[8].intent.origin = A::None;
  EXPECT_FALSE(program::followups_section_judge(Captured().out, c, true)) << "the fifth one not from NthMatch";
}

TEST(ReportCommandsSection, QuoteSearch) {
  CueStore store;
  program::CommandEntry e[6];
  // The cue each quote should find, by number. The third and sixth are answered by the concept
  // search and the others by the phrase search, and the judge expects exactly this split.
  const uint32_t cues[6] = {2, 8, 9, 7, 5, 4};
  for (int i = 0; i < 6; ++i) {
    e[i] = landed_entry(voice::ActionCode::FindSubtitle, store.cues[cues[i]].start, int32_t(cues[i]), 1.0f, false);
    e[i].concept_answered = i == 2 || i == 5 ? 1 : 0;
    // The text is chosen from two string literals, which live for the whole program, so the entry
    // may keep the pointer. The report repeats it after the cue's time, here 14.000s for cue 9.
    e[i].status = e[i].concept_answered != 0 ? "Concept match: \"the river\"" : "Found: line";
  }
  program::CommandsSection c{};
  c.test = 32;
  c.entries = e;
  c.count = 6;
  c.cues = &store.list;
  c.seeks = 6;
  c.bar_submits = 3;
  c.subtitle_state = 1;
  c.subtitle_status = 1;
  c.subtitle_composites = 31;
  c.generated_glyphs = 1;
  {
    Captured out;
    EXPECT_TRUE(program::quote_section_judge(out.out, c, true)) << out.str();
    EXPECT_NE(out.str().find("Quote 3: cue 9 at 14.000s, landed=14.0000s in 0.0ms exact; cue: Concept match: \"the "
                             "river\"\n"),
              std::string::npos)
        << out.str();
  }
  // The landing is still right and only the way it was found is not. This has to fail, as the test
  // is about which search answers which quote.
  e[1].concept_answered = 1;  // the concept search answered where the phrase search was expected
  EXPECT_FALSE(program::quote_section_judge(Captured().out, c, true));
  e[1].concept_answered = 0;
  // Without a landing there is no time to print, and the line becomes NOT FOUND for the fifth
  // quote. The flag changed before has been put back, so this is the single fault.
  e[4].landed = 0;
  Captured out;
  EXPECT_FALSE(program::quote_section_judge(out.out, c, true));
  EXPECT_NE(out.str().find("Quote 5: NOT FOUND\n"), std::string::npos);
}

// ---- volume and isolation ----

TEST(ReportVolumeSection, RampsAndLevel) {
  // By position: volume, mute, ramps, largest step, peak and frames scaled. The step is a hair
  // above 1/960 and still passes, which leaves room for rounding, while 0.0011 fails.
  const program::VolumeSection good{0.9f, 0, 4, 0.0010417667f, 0.99f, 48'001};
  Captured out;
  EXPECT_TRUE(program::volume_section_judge(out.out, good, true));
  EXPECT_EQ(out.str().substr(0, 8), "Volume: ");
  struct Case {
    const char* what;
    void (*change)(program::VolumeSection*);
  };
  // 0.9000001 differs from 0.9 by a few float steps, so the final volume has to be exact. More
  // than 48'000 frames have to have been scaled, the same limit as for the DSP section.
  const Case failing[] = {
      {"0.9000001", [](program::VolumeSection* c) { c->volume = 0.9000001f; }},
      {"a step of 0.0011", [](program::VolumeSection* c) { c->largest_step = 0.0011f; }},
      {"a peak of 1.0", [](program::VolumeSection* c) { c->peak = 1.0f; }},
      {"three ramps", [](program::VolumeSection* c) { c->ramps = 3; }},
      {"48,000 frames", [](program::VolumeSection* c) { c->frames_scaled = 48'000; }},
      {"muted", [](program::VolumeSection* c) { c->muted = 1; }},
  };
  for (const Case& k : failing) {
    program::VolumeSection c = good;
    k.change(&c);
    EXPECT_FALSE(program::volume_section_judge(Captured().out, c, true)) << k.what;
  }
}

TEST(ReportIsolationSection, NothingGetsThrough) {
  // Passing here means that messages from the desktop had no effect: at least as many were dropped
  // as were posted, and none of them moved the clip, the window or the volume.
  program::IsolationSection good{};
  good.isolation_on = 1;
  good.posted = 30;
  good.dropped = 31;
  // In Win32 the answer 4 to WM_MOUSEACTIVATE refuses the activation and discards the click; 1
  // would activate the window, and a row below makes that fail.
  good.activation_answer = 4;
  good.volume = 0.8f;
  Captured out;
  EXPECT_TRUE(program::isolation_section_judge(out.out, good, true)) << "30 posted, 31 dropped";
  EXPECT_EQ(out.str(),
            "Isolation: on; desktop messages posted=30 dropped=31, WM_MOUSEACTIVATE answered 4; seeks=0 "
            "paused=0 fullscreen=0 quality=Auto bar=0 volume=80% foreground=0\n");
  struct Case {
    const char* what;
    void (*change)(program::IsolationSection*);
  };
  // The row past 32 bits adds 2^32 to the right answer, which leaves the low half equal to 4. It
  // passes only if the value is cut to 32 bits before it is compared, so the judge has to compare
  // the whole of it.
  const Case failing[] = {
      {"29 posted", [](program::IsolationSection* c) { c->posted = 29; }},
      {"fewer dropped than posted", [](program::IsolationSection* c) { c->dropped = 29; }},
      {"the window took the focus", [](program::IsolationSection* c) { c->foreground = 1; }},
      {"activated", [](program::IsolationSection* c) { c->activation_answer = 1; }},
      {"an answer past 32 bits", [](program::IsolationSection* c) { c->activation_answer = 4 + (int64_t(1) << 32); }},
      {"a seek", [](program::IsolationSection* c) { c->seeks = 1; }},
      {"a bar submit", [](program::IsolationSection* c) { c->bar_submits = 1; }},
      {"the volume moved", [](program::IsolationSection* c) { c->volume = 0.81f; }},
  };
  for (const Case& k : failing) {
    program::IsolationSection c = good;
    k.change(&c);
    Captured named;
    EXPECT_FALSE(program::isolation_section_judge(named.out, c, true)) << k.what;
    EXPECT_NE(named.str().find("FAIL: isolation: "), std::string::npos) << k.what << "\n" << named.str();
  }
}

// ---- track catalogue ----

// The nine-track fixture's table: video, four tones, two refused codecs,
// two text tracks, 5.1 on track 9.
std::vector<player::PlayerTrackEntry> nine_tracks() {
  std::vector<player::PlayerTrackEntry> t(9);
  // Ids count from 1 while the index counts from 0: the text tracks at i = 5 and 6 are tracks 6
  // and 7, and the refused ones are tracks 5 and 8. Refused tracks stay in the table and keep
  // their kind.
  for (uint32_t i = 0; i < 9; ++i) {
    player::PlayerTrackEntry& e = t[i];
    e = player::PlayerTrackEntry{};
    e.id = i + 1;
    e.kind = i == 0 ? 1 : (i == 5 || i == 6) ? 3 : 2;
    e.fourcc = e.kind == 2 ? 0x6D703461u : 0;
    e.channels = e.kind == 2 ? 2 : 0;
    e.rate = e.kind == 2 ? 48000 : 0;
    e.status = e.id == 5 || e.id == 8 ? player::kTrackRefusedByReader : player::kTrackUsable;
  }
  std::snprintf(t[1].language, sizeof t[1].language, "eng");
  std::snprintf(t[1].name, sizeof t[1].name, "Main");
  t[1].is_default = 1;
  // Track 4 is the one at 44100 Hz and track 9 the one with six channels. The run of track
  // switches below relies on both.
  t[3].rate = 44100;
  t[8].channels = 6;
  return t;
}

TEST(ReportTracksSection, ListingAndCatalogue) {
  std::vector<player::PlayerTrackEntry> t = nine_tracks();
  Captured out;
  // Only the first three tracks are passed, which is enough to show a video track, a named default
  // track and one without a name or language. 12'500 units print as 1.25 ms.
  program::track_listing_print(out.out, t.data(), 3, 12'500);
  EXPECT_EQ(out.str(),
            "Track 1: video selectable '' language=- 0 ch 0 Hz group 0\n"
            "Track 2: audio selectable 'mp4a' language=eng name=\"Main\" 2 ch 48000 Hz group 0 default\n"
            "Track 3: audio selectable 'mp4a' language=- 2 ch 48000 Hz group 0\n"
            "Embedded subtitles: read in 1.25 ms\n");
  EXPECT_TRUE(program::track_catalogue_expected(t.data(), 9));
  // One wrong channel count spoils the whole catalogue. The changed table is used again below,
  // where the verdict has to begin with the line about the catalogue.
  t[8].channels = 2;
  EXPECT_FALSE(program::track_catalogue_expected(t.data(), 9)) << "the ninth track in stereo";
  program::TracksSection c{};
  c.test = 23;
  c.tracks = t.data();
  c.track_count = 9;
  Captured verdict;
  EXPECT_FALSE(program::tracks_section_judge(verdict.out, c, true));
  EXPECT_EQ(verdict.str().find("Catalogue: UNEXPECTED\n"), 0u) << verdict.str();
}

struct SurroundTracksRun {
  // Owns all that its section points to. The vector's storage is on the heap, but the entries,
  // switches and tones are part of the object, so a run is used where it was made.
  std::vector<player::PlayerTrackEntry> tracks = nine_tracks();
  program::CommandEntry entries[4]{};
  program::TrackSwitch switches[4]{};
  program::SpliceTone tones[4]{};
  program::TracksSection section{};
  SurroundTracksRun() {
    // The switches form a chain from track 3 to 2, 4, 9 and back to 3. Each starts at the track
    // the one before ended on, which is why from is carried along at the end of the loop.
    const uint32_t to[4] = {2, 4, 9, 3};
    uint32_t from = 3;
    for (int i = 0; i < 4; ++i) {
      entries[i].intent.action = voice::ActionCode::SelectAudio;
      entries[i].intent.result = voice::CommandResult::Ok;
      entries[i].audio_track = to[i];
      entries[i].subtitle_track = 0xFFFFFFFFu;
      // The tone of each track, indexed by its id: 440 Hz for track 2, 660 for track 3, 880 for
      // track 4 and 550 for the rest. A splice has to go from the tone of the old track to that of
      // the new.
      const float tone_of[10] = {550, 550, 440, 660, 880, 550, 550, 550, 550, 550};
      switches[i] = program::TrackSwitch{from,
                                         to[i],
                                         10,
                                         20,
                                         int64_t(i + 1) * kS,
                                         uint64_t(i + 1) * 48000,
                                         30'000,
                                         1,
                                         to[i] == 4 ? 44100u : 48000u,
                                         to[i] == 9 ? 6u : 2u,
                                         uint8_t(to[i] != 9)};
      // The splice is measured at the frame where the switch happened. Frame (i + 1) * 48000 is
      // second i + 1 at 48000 Hz, the same place that the switch above gives as a time.
      tones[i] = program::SpliceTone{tone_of[from], tone_of[to[i]], 0.5f, uint64_t(i + 1) * 48000};
      from = to[i];
    }
    section.test = 23;
    section.tracks = tracks.data();
    section.track_count = 9;
    section.entries = entries;
    section.entry_count = 4;
    section.switches = switches;
    section.switch_count = 4;
    section.tones = tones;
    section.tone_count = 4;
    section.decoded_channels = 6;
    section.endpoint_channels = 2;
    section.marks_found = 30;
    // 1 ms is the most a mark may be off; 10'001 units fail in the table below.
    section.marks_worst = 10'000;
    section.cues_shown = 4;
    section.pill_composites = 21;
    section.presented = 201;
  }
};

TEST(ReportTracksSection, SurroundSwitches) {
  {
    SurroundTracksRun run;
    Captured out;
    EXPECT_TRUE(program::tracks_section_judge(out.out, run.section, true)) << out.str();
  }
  struct Case {
    const char* what;
    void (*change)(SurroundTracksRun*);
    bool passes;
  };
  // A tone may be nearly 40 Hz off, and 40 itself fails. Track 4 has to report its own 44100 Hz,
  // so 48000 there means that the format did not follow the switch.
  const Case cases[] = {
      {"a tone 39.9 Hz off", [](SurroundTracksRun* r) { r->tones[0].after += 39.9f; }, true},
      {"a tone 40 Hz off", [](SurroundTracksRun* r) { r->tones[0].after += 40.0f; }, false},
      {"track 4 at 48,000 Hz", [](SurroundTracksRun* r) { r->switches[1].rate = 48000; }, false},
      {"a cold switch",
       [](SurroundTracksRun* r) {
         r->switches[3].spliced = 0;
         // A switch that was not spliced has no tone to measure, so the tone count drops with it.
         // The judge must then not print a PCM line for it, which is checked after the loop's
         // verdict.
         r->section.tone_count = 3;
       },
       false},
      {"stereo decoded", [](SurroundTracksRun* r) { r->section.decoded_channels = 2; }, false},
      {"a mark 1.0001 ms off", [](SurroundTracksRun* r) { r->section.marks_worst = 10'001; }, false},
      {"a wrong audio track", [](SurroundTracksRun* r) { r->entries[2].audio_track = 3; }, false},
  };
  for (const Case& k : cases) {
    SurroundTracksRun run;
    k.change(&run);
    Captured out;
    EXPECT_EQ(program::tracks_section_judge(out.out, run.section, true), k.passes) << k.what << "\n" << out.str();
    if (std::strcmp(k.what, "a cold switch") == 0) {
      // The search starts at the line of Switch 4, so the PCM lines of the three earlier switches
      // do not count.
      EXPECT_EQ(out.str().find("  PCM:", out.str().find("Switch 4:")), std::string::npos) << "no PCM line";
    }
  }
}

// ---- fixtures, timing and the loopback transfer ----

program::FixtureSection fixture_run(uint32_t test) {
  // The smallest run that the fixture line accepts: 60 pictures and 96'000 frames at 48'000 Hz,
  // printed as 2.00 s of audio. Tests set the test number and add what that test needs.
  program::FixtureSection c{};
  c.test = test;
  c.presented = 60;
  c.pcm_frames = 96'000;
  c.sample_rate = 48'000;
  c.audio_state = 1;
  return c;
}

// Test 7: a dock that was drawn, paused over, sought with and left with
// no preview passes; each of its conditions alone fails it.
TEST(ReportFixturesSection, HudLineAndItsConditions) {
  program::FixtureSection hud = fixture_run(7);
  // The values stand at their limits: 30 presents or 9 while paused fail. The generation on screen
  // is one more than the seeks made, 3 after two seeks, which shows that the last seek is the one
  // displayed.
  hud.hud_presents = 31;
  hud.hud_paused_presents = 10;
  hud.seeks = 2;
  hud.generation_on_screen = 3;
  hud.reanchors = 1;
  {
    Captured out;
    EXPECT_TRUE(program::fixtures_section_judge(out.out, hud, true)) << out.str();
    EXPECT_EQ(out.str(), "HUD: presents=31 paused=10 seeks=2 rejected-seeks=0 lane=0\n");
  }
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, hud, false)) << "keeps a cleared flag";
  struct Case {
    const char* what;
    void (*change)(program::FixtureSection*);
  };
  // Where the number of seeks changes, the generation is changed with it to seeks + 1, so the row
  // fails for the count and not because the two disagree. One or two seeks pass; none or three do
  // not.
  const Case cases[] = {
      {"30 presents", [](program::FixtureSection* c) { c->hud_presents = 30; }},
      {"9 paused presents", [](program::FixtureSection* c) { c->hud_paused_presents = 9; }},
      {"no seek", [](program::FixtureSection* c) { c->seeks = 0, c->generation_on_screen = 1; }},
      {"three seeks", [](program::FixtureSection* c) { c->seeks = 3, c->generation_on_screen = 4; }},
      {"a rejected seek", [](program::FixtureSection* c) { c->rejected_seeks = 1; }},
      {"no re-anchor", [](program::FixtureSection* c) { c->reanchors = 0; }},
      {"a lane off zero", [](program::FixtureSection* c) { c->lane = 1e-7f; }},
      {"an older generation shown", [](program::FixtureSection* c) { c->generation_on_screen = 2; }},
      {"a preview left on screen", [](program::FixtureSection* c) { c->preview_shown = 1; }},
  };
  for (const Case& k : cases) {
    program::FixtureSection c = hud;
    k.change(&c);
    EXPECT_FALSE(program::fixtures_section_judge(Captured().out, c, true)) << k.what;
  }
  hud.seeks = 1;
  hud.generation_on_screen = 2;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, hud, true)) << "one seek";
}

TEST(ReportFixturesSection, FixtureLineAndRules) {
  {
    Captured out;
    // The flag goes in as false and true comes out. For this test the fixture line is the whole
    // verdict, so it does not carry on what the general checks decided.
    EXPECT_TRUE(program::fixtures_section_judge(out.out, fixture_run(31), false)) << "replaces the flag";
    EXPECT_EQ(out.str(), "Fixture: 60 pictures shown, 0 decoded as references only, 0 neither shown nor referenced and "
                         "not decoded; 2.00 s of audio at 48000 Hz, 0 samples indexed in 0 bytes\n");
  }
  program::FixtureSection c = fixture_run(31);
  c.pcm_frames = 95'520;  // 1.99 s
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, c, true));

  // An HDR run in HEVC with 10 bits at 3840x2160. Each of the 150 pictures has to be tone-mapped,
  // and with 20 ms for a picture the last one starts at 149 * 200'000 units, 2.98 s.
  program::FixtureSection hdr = fixture_run(33);
  hdr.width = 3840;
  hdr.height = 2160;
  hdr.hevc = hdr.ten_bit = 1;
  hdr.presented = 150;
  hdr.tone_mapped = 150;
  hdr.interval = 200'000;
  hdr.last_pts = 149 * 200'000;
  hdr.first_after_run = 1'000'000;
  hdr.clock_after_run = 1'000'000;
  hdr.pcm_frames = 480'000;
  hdr.wall_ms = 8'000;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, hdr, true));
  program::FixtureSection k = hdr;
  // The tone-mapped count and the last time are lowered along with the pictures, so the run agrees
  // with itself and only the number is too small.
  k.presented = k.tone_mapped = 149;
  k.last_pts = 148 * 200'000;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, k, true)) << "149 HDR pictures";
  k = hdr;
  // The first picture lies 0.1 ms after the clock, so it was shown too early. The good run has the
  // two equal, which is allowed.
  k.first_after_run = k.clock_after_run + 1'000;
  Captured before;
  EXPECT_FALSE(program::fixtures_section_judge(before.out, k, true));
  EXPECT_NE(before.str().find("(BEFORE IT)"), std::string::npos);

  // Test 4 needs exactly two bridged underruns: two pass even with a false flag going in, and
  // three fail with a true one.
  program::FixtureSection hiccup = fixture_run(4);
  hiccup.underruns_bridged = 2;
  hiccup.silence_frames = 100;
  hiccup.presented = 400;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, hiccup, false)) << "replaces the flag";
  hiccup.underruns_bridged = 3;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, hiccup, true));
  // Test 5 contains a pause, so the run has to take at least 3'700 ms by the wall clock; a
  // millisecond less means that the pause was cut short.
  program::FixtureSection pause = fixture_run(5);
  pause.reanchors = 1;
  pause.wall_ms = 3'699;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, pause, true));
  pause.wall_ms = 3'700;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, pause, true));

  // Whether tone mapping is right depends on the test: an ordinary one must not have any, without
  // a test it is not judged, and test 6 with its 10-bit clip passes with 72 pictures mapped.
  program::FixtureSection tone = fixture_run(1);
  tone.tone_mapped = 1;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, tone, true)) << "one tone-mapped picture";
  tone.test = 0;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, tone, true)) << "no test: HDR plays as it comes";
  tone.test = 6;
  tone.ten_bit = 1;
  tone.tone_mapped = 72;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, tone, true));

  program::FixtureSection http = fixture_run(0);
  http.http = 1;
  http.through_http = 1;
  http.range_requests = 2;
  // Twice the size of the file may be received, because ranges can be asked for again: 2'000 of
  // 1'000 bytes pass and 2'100 do not.
  http.served_size = 1'000;
  http.bytes_received = 2'000;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, http, true));
  http.bytes_received = 2'100;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, http, true)) << "2.1 times the bytes";
}


// ---- voice ----

// The nine phrases of the voice test as a passing run leaves them.
struct VoiceRun {
  // The section refers to the phrases and to the navigation in this same object. The navigation is
  // a chapter step from 20 s to 23 s, forward as the last phrase asks.
  voice::HeardCommand heard[9];
  program::VoiceNavigation navigation{1, 20 * kS, 23 * kS};
  program::VoiceSection section{};

  VoiceRun() {
    using voice::ActionCode;
    using voice::VoiceEventKind;
    struct Row {
      const char* text;
      VoiceEventKind kind;
      ActionCode action;
      uint8_t paused;
      float volume;
    };
    // Three times the name alone opens a window and the next phrase is taken in it; then come
    // three commands said in one breath with the name. Pause and volume are the state after each
    // phrase, so "quieter" leaves 0.95 and "volume up" 1.0 again.
    const Row rows[9] = {
        {"velio", VoiceEventKind::Listening, ActionCode::None, 0, 1.0f},
        {"pause", VoiceEventKind::WindowCommand, ActionCode::Pause, 1, 1.0f},
        {"velio", VoiceEventKind::Listening, ActionCode::None, 1, 1.0f},
        {"play", VoiceEventKind::WindowCommand, ActionCode::Play, 0, 1.0f},
        {"velio", VoiceEventKind::Listening, ActionCode::None, 0, 1.0f},
        {"quieter", VoiceEventKind::WindowCommand, ActionCode::VolumeDown, 0, 0.95f},
        {"volume up", VoiceEventKind::Command, ActionCode::VolumeUp, 0, 1.0f},
        {"pause", VoiceEventKind::Command, ActionCode::Pause, 1, 1.0f},
        {"next chapter", VoiceEventKind::Command, ActionCode::NextChapter, 1, 1.0f},
    };
    for (uint32_t i = 0; i < 9; ++i) {
      voice::HeardCommand& h = heard[i];
      h = voice::HeardCommand{};
      std::snprintf(h.text, sizeof h.text, "%s", rows[i].text);
      h.intent.action = rows[i].action;
      h.intent.result = voice::CommandResult::Ok;
      h.score = 1.25f;
      // The phrases are a second apart, the first at 2 s, which is the time the printed line
      // gives.
      h.time = int64_t(i + 2) * kS;
      h.volume_after = rows[i].volume;
      h.paused_after = rows[i].paused;
      h.kind = uint8_t(rows[i].kind);
    }
    program::VoiceSummary& v = section.summary;
    v.on = 1;
    v.sample_rate = 16000;
    v.frames_in = 384000;
    v.replay_finished = 1;
    // The utterances are accounted for in full: 3 commands, 3 names, 3 commands in a window and 2
    // ignored make 11.
    v.gate_utterances = 11;
    v.gate_commands = 3;
    v.gate_names = 3;
    v.gate_window_commands = 3;
    v.gate_ignored = 2;
    section.test = 35;
    section.heard = heard;
    section.heard_count = 9;
    section.navigations = &navigation;
    section.navigation_count = 1;
    section.cues_shown = 8;
    section.pill_composites = 300;
    section.last_cue = "Chapter 2";
    section.last_cue_length = 9;
    section.paused = 1;
  }
};

TEST(ReportVoiceSection, VoiceTestPhrases) {
  struct Case {
    const char* name;
    void (*change)(VoiceRun*);
    bool pass;
  };
  // Volumes are judged against each other and not against fixed values: record 5 has to be quieter
  // than record 3, and record 6 louder than record 5. For a phrase that only opens the window the
  // result does not matter, so Empty passes there.
  const Case cases[] = {
      {"as scheduled", [](VoiceRun*) {}, true},
      {"the wake word alone four times", [](VoiceRun* r) { r->section.summary.gate_names = 4; }, false},
      {"record 5 as loud as record 3", [](VoiceRun* r) { r->heard[5].volume_after = r->heard[3].volume_after; },
       false},
      {"record 6 no louder than record 5", [](VoiceRun* r) { r->heard[6].volume_after = r->heard[5].volume_after; },
       false},
      {"a chapter skipped backward", [](VoiceRun* r) { r->navigation.to = r->navigation.from - kS; }, false},
      {"a scene step", [](VoiceRun* r) { r->navigation.chapter = 0; }, false},
      {"two navigations", [](VoiceRun* r) { r->section.navigation_count = 2; }, false},
      {"ends playing", [](VoiceRun* r) { r->section.paused = 0; }, false},
      {"ends muted", [](VoiceRun* r) { r->section.muted = 1; }, false},
      {"eight phrases", [](VoiceRun* r) { r->section.heard_count = 8; }, false},
      {"replay unfinished", [](VoiceRun* r) { r->section.summary.replay_finished = 0; }, false},
      {"the pause not carried out", [](VoiceRun* r) { r->heard[1].paused_after = 0; }, false},
      {"the next chapter refused", [](VoiceRun* r) { r->heard[8].intent.result = voice::CommandResult::NotFound; },
       false},
      {"a listening result of any kind",
       [](VoiceRun* r) { r->heard[0].intent.result = voice::CommandResult::Empty; }, true},
      {"seven status cues", [](VoiceRun* r) { r->section.cues_shown = 7; }, false},
  };
  for (const Case& c : cases) {
    VoiceRun run;
    c.change(&run);
    EXPECT_EQ(program::voice_section_judge(Captured().out, run.section, true), c.pass) << c.name;
  }
  VoiceRun run;
  EXPECT_FALSE(program::voice_section_judge(Captured().out, run.section, false)) << "keeps a false flag";
}

TEST(ReportVoiceSection, LinesAsPrinted) {
  VoiceRun run;
  // A single phrase keeps the expected text short. The count of 4 belongs to the detector and is
  // printed apart from the 11 utterances of the gate.
  run.section.heard_count = 1;
  run.section.summary.detected = 4;
  {
    Captured out;
    run.section.test = 0;  // "--voice microphone" without a test: nothing judged
    EXPECT_TRUE(program::voice_section_judge(out.out, run.section, true));
    EXPECT_EQ(out.str(),
              "Voice: on (native 00000000), 16000 Hz; 384000 frames in, 4 utterances detected, 0 handed to the "
              "grammar, 0 too short, 0 with no command heard; recogniser: 0 accepted (0 as sentences), 0 filler, 0 "
              "no command alone, 0 distant, 0 ambiguous\n"
              "  heard \"velio\" at 2.00s (distance 1.25): Listening; None Ok; paused=0 muted=0 volume=1.00\n");
  }
  Captured out;
  // With a test number the same record is judged and fails, as eight phrases are missing. The two
  // lines about the gate and the status cues still have to be printed in full.
  run.section.test = 35;
  EXPECT_FALSE(program::voice_section_judge(out.out, run.section, true));
  const std::string text = out.str();
  EXPECT_NE(text.find("Wake word: 11 utterances, 3 commands in one breath, 3 names alone, 3 commands in a window, 2 "
                      "ignored, 0 windows expired\n"),
            std::string::npos);
  EXPECT_NE(text.find("Status cues: 8 shown, 300 composites with the pill, last: \"Chapter 2\"\n"), std::string::npos);
}


// ---- the anamorphic fixture ----

TEST(ReportAnamorphicSection, TheFixturesValues) {
  // The clip's stream and its container disagree on purpose, so the values in use show which of
  // them was believed: the aspect comes from the stream, 4:3, and the colour from the container.
  program::AnamorphicSection good{};
  good.coded_width = good.coded_height = 64;
  const uint32_t crop[4] = {0, 0, 60, 44};
  for (uint32_t i = 0; i < 4; ++i) good.crop[i] = crop[i];
  good.stream_sar[0] = good.sar[0] = good.renderer_sar[0] = 4;
  good.stream_sar[1] = good.sar[1] = good.renderer_sar[1] = 3;
  good.container_sar[0] = good.container_sar[1] = 1;
  good.sar_source = 1;
  // 60 cropped pixels at an aspect of 4:3 are shown 80 wide, by 44 high. The window of 640x352 is
  // eight times that, so the picture fills it without borders.
  good.shown_width = 80;
  good.shown_height = 44;
  good.stream_colour = program::ColourDescription{5, 6, 5, 0, 1, 1};
  good.container_colour = program::ColourDescription{1, 1, 1, 0, 1, 1};
  // Three fields of the description are packed into one number with the first in the top byte. The
  // container's 1, 1, 1 give this value; the stream's 5, 6, 5 would give the one used in the
  // failing row.
  good.colour = 1u << 24 | 1u << 16 | 1u;
  good.window_width = good.picture[2] = 640;
  good.window_height = good.picture[3] = 352;
  struct Case {
    const char* name;
    void (*change)(program::AnamorphicSection*);
    bool pass;
  };
  // With square pixels the 60x44 picture would be 480 wide at this height, with 80 pixels free on
  // either side: the letterboxed row describes just that. The container's primaries may differ, as
  // long as the colour in use is right.
  const Case cases[] = {
      {"as made", [](program::AnamorphicSection*) {}, true},
      {"the container's aspect in use", [](program::AnamorphicSection* c) { c->sar_source = 2; }, false},
      {"shown square", [](program::AnamorphicSection* c) { c->renderer_sar[0] = c->renderer_sar[1] = 1; }, false},
      {"letterboxed", [](program::AnamorphicSection* c) { c->picture[0] = 80, c->picture[2] = 480; }, false},
      {"a window a pixel narrow", [](program::AnamorphicSection* c) { c->window_width = 639; }, false},
      {"the stream's colour in use", [](program::AnamorphicSection* c) { c->colour = 5u << 24 | 6u << 16 | 5u; },
       false},
      {"the stream's range unknown", [](program::AnamorphicSection* c) { c->stream_colour.range_present = 0; }, false},
      {"the container's primaries not judged",
       [](program::AnamorphicSection* c) { c->container_colour.primaries = 2; }, true},
  };
  for (const Case& c : cases) {
    program::AnamorphicSection section = good;
    c.change(&section);
    EXPECT_EQ(program::anamorphic_section_judge(Captured().out, section, true), c.pass) << c.name;
  }
  Captured out;
  // A section that is fine in itself prints its line without a FAIL line and still returns the
  // false it was given.
  EXPECT_FALSE(program::anamorphic_section_judge(out.out, good, false)) << "keeps a false flag";
  EXPECT_EQ(out.str(), "Anamorphic: window 640x352, picture at (0,0) 640x352, renderer sample aspect 4:3\n");
  EXPECT_EQ(program::report_plan(34).sections[4], &program::report_anamorphic_section) << "after the voice";
}

TEST(ReportFixturesSection, PacingPlaysPausesAndSleeps) {
  // Played 6 s and paused 3.5 s exactly, the threads under their shares.
  program::FixtureSection c = fixture_run(53);
  // The counts and times stand at their limits: 100 pictures, 6 s played and 3.5 s paused.
  c.presented = 100;
  c.reanchors = 1;
  c.wait_allowed = 1;
  c.playing_time = 60'000'000;
  c.paused_time = 35'000'000;
  // The shares are strict: a fifth of the 60'000'000 units played is 12'000'000, and a twentieth
  // of the 35'000'000 paused is 1'750'000. Each value is one unit below. Index 0 is the
  // presentation thread and index 1 the worker.
  c.playing_cpu[0] = c.playing_cpu[1] = 11'999'999;
  c.paused_cpu[0] = c.paused_cpu[1] = 1'749'999;
  c.waits = c.worker_waits = 1;
  c.waits_settled = 3;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, c, true));
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, c, false)) << "the fixture line replaced the flag";
  struct Case {
    const char* what;
    void (*change)(program::FixtureSection*);
  };
  // Taking one unit off a time also lowers the share by a fraction of a unit, but not enough to
  // reach the CPU times above, so those rows fail for the time alone.
  const Case cases[] = {
      {"played 5.9999999 s", [](program::FixtureSection* k) { k->playing_time -= 1; }},
      {"paused under 3.5 s", [](program::FixtureSection* k) { k->paused_time -= 1; }},
      {"no re-anchor", [](program::FixtureSection* k) { k->reanchors = 0; }},
      {"99 pictures", [](program::FixtureSection* k) { k->presented = 99; }},
      {"a dropped picture", [](program::FixtureSection* k) { k->dropped = 1; }},
      {"presentation at 0.2 of playing", [](program::FixtureSection* k) { k->playing_cpu[0] = 12'000'000; }},
      {"worker at 0.05 of paused", [](program::FixtureSection* k) { k->paused_cpu[1] = 1'750'000; }},
      {"two settled waits", [](program::FixtureSection* k) { k->waits_settled = 2; }},
      {"no worker wait", [](program::FixtureSection* k) { k->worker_waits = 0; }},
  };
  for (const Case& e : cases) {
    program::FixtureSection k = c;
    e.change(&k);
    EXPECT_FALSE(program::fixtures_section_judge(Captured().out, k, true)) << e.what;
  }
  // A spinning presentation thread is not held to the CPU shares; the
  // platform's AV1 decoder may keep the worker busier while playing.
  program::FixtureSection spin = c;
  // Without permission to wait, the presentation thread may use all of its time and no waits are
  // asked for. The worker's values are untouched and still under their shares.
  spin.wait_allowed = 0;
  spin.playing_cpu[0] = spin.paused_cpu[0] = 60'000'000;
  spin.waits = spin.worker_waits = spin.waits_settled = 0;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, spin, true));
  program::FixtureSection av1 = c;
  av1.av1_platform = 1;
  // With this decoder the worker's limit while playing is 85% of the time: 51'000'000 of
  // 60'000'000 fails and one unit less passes.
  av1.playing_cpu[1] = 50'999'999;
  EXPECT_TRUE(program::fixtures_section_judge(Captured().out, av1, true));
  av1.playing_cpu[1] = 51'000'000;
  EXPECT_FALSE(program::fixtures_section_judge(Captured().out, av1, true));
}

// Three readouts that pass: picture A unlevelled, then A and B levelled, each
// grid the prediction itself; test 57's with the bars as its steps leave them.
struct HorizonRun {
  player::HorizonReadout r[player::kHorizonReadouts];
  program::AutoHorizonSection c;
};

// Pictures A and B, with and without the bars, drawn once: at -O0 under the
// sanitizers each takes about half a second, and the tables judge sixty runs.
const std::vector<uint8_t>& horizon_picture(bool b_picture, bool bars) {
  // The cache is static and has one slot for each of the four pictures, drawn on first use. A slot
  // is not changed after that, so the references and data pointers handed out stay good until the
  // program ends.
  static std::vector<uint8_t> drawn[2][2];
  std::vector<uint8_t>& picture = drawn[b_picture ? 1 : 0][bars ? 1 : 0];
  if (picture.empty()) program::horizon_test_picture(b_picture ? -6.0 : 4.5, bars, &picture);
  return picture;
}

void horizon_regrid(HorizonRun* run) {
  // The grid of each readout is predicted from its own level and region, so this has to run after
  // those are set and again after they change. Readout 2 shows picture B and the other two picture
  // A.
  const bool bars = run->c.crop_bars != 0;
  for (uint32_t k = 0; k < player::kHorizonReadouts; ++k) {
    program::horizon_grid_prediction(run->r[k], horizon_picture(k == 2, bars).data(), run->r[k].grid);
  }
  run->c.picture_a = horizon_picture(false, bars).data();
  run->c.picture_b = horizon_picture(true, bars).data();
}

HorizonRun horizon_run(bool bars) {
  HorizonRun run{};
  // The tilt of the picture in each readout: A leans by 4.5 degrees and B by -6. Levelling turns
  // the view by the opposite amount, so readout 1 has the level -4.5 and readout 2 the level 6.
  const double truths[] = {4.5, 4.5, -6.0};
  for (uint32_t k = 0; k < player::kHorizonReadouts; ++k) {
    player::HorizonReadout& r = run.r[k];
    r.time = int64_t(k == 0 ? 5 : k == 1 ? 28 : 58) * kS / 10;
    r.auto_level = r.locked = k > 0 ? 1 : 0;
    r.level = float(k == 0 ? 0.0 : -truths[k]);
    r.tilt = float(truths[k]);
    r.width = 1280;
    r.height = 704;
    r.lines_measured = 1;
    // Lines measured in the shown image lean by the full 4.5 degrees before levelling and by
    // almost nothing after it. The 0.1 left over is well inside the tolerance tested below.
    r.lines_angle = k == 0 ? 4.5f : 0.1f;
    r.lines_mass = 900.0f;
    r.region = render::PixelRect{0, 0, 640, 352};
    r.picture_in_valid = 1;
    // The shown image is twice the size of the clip, so bars of 40 rows cover 80 rows of it: the
    // picture runs from 80 to 624 where the clip's active rows run from 40 to 312.
    r.picture_in = perception::CropRect{0, bars && k < 2 ? 80u : 0u, 1280, bars && k < 2 ? 624u : 704u};
    if (bars) {
      r.bars_found = 1;
      r.active = perception::CropRect{0, 40, 640, 312};
    }
  }
  if (bars) {
    run.r[1].lines_angle = 3.0f;  // the bars' own edges hold the survey before the crop
    run.r[2].cropped = 1;
    // The crop lies two rows inside the active rows at the top and at the bottom, so no edge of a
    // bar can show. After it the picture fills the whole of the shown image.
    run.r[2].region = render::PixelRect{0, 42, 640, 310};
  }
  // The two pictures are still null here; horizon_regrid fills them in next, together with the
  // grids. The 60 pictures measured are the least that pass.
  run.c = program::AutoHorizonSection{uint8_t(bars ? 1 : 0), 1, run.r, player::kHorizonReadouts, 60, 64, 0, nullptr, nullptr};
  horizon_regrid(&run);
  return run;
}

TEST(ReportAutoHorizonSection, Boundaries) {
  for (const bool bars : {false, true}) {
    HorizonRun base = horizon_run(bars);
    // The run was returned by value, so its section may still point at the readouts of the object
    // inside horizon_run. It has to be pointed at its own array before a judge reads it.
    base.c.readouts = base.r;
    Captured out;
    EXPECT_TRUE(program::auto_horizon_judge(out.out, base.c)) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("Auto horizon at 0.50 s (truth +4.5 degrees): auto off, level +0.0, the horizon's tilt +4.50 "
                        "(not locked); shown 1280x704, its own lines at +4.50 (mass 900); grid worst cell 0.0 codes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Auto horizon: 60 pictures measured from 64 histogram readbacks"), std::string::npos);
    // The line about the bars belongs to test 57, so it has to be there with bars and must be
    // absent without them.
    EXPECT_EQ(text.find("  bars ") != std::string::npos, bars);
    if (bars) {
      EXPECT_NE(text.find("  bars found, active (0, 40)-(640, 312); view region (0, 42)-(640, 310), cropped; the shown "
                          "image has picture in (0, 0)-(1280, 704) of 1280x704\n"),
                std::string::npos)
          << text;
    }
  }
  struct Case {
    const char* what;
    bool bars;
    bool pass;
    void (*change)(HorizonRun*);
  };
  const Case cases[] = {
      {"two readouts", false, false, [](HorizonRun* h) { h->c.count = 2; }},
      {"scenario not at its end", false, false, [](HorizonRun* h) { h->c.valid = 0; }},
      {"59 pictures measured", false, false, [](HorizonRun* h) { h->c.pictures_measured = 59; }},
      {"a dropped picture", false, false, [](HorizonRun* h) { h->c.dropped = 1; }},
      {"a cell 23.9 codes off", false, true, [](HorizonRun* h) { h->r[1].grid[5] += 23.9f; }},
      {"a cell 24.1 codes off", false, false, [](HorizonRun* h) { h->r[1].grid[5] -= 24.1f; }},
      {"readout 0 levelled by 0.1", false, false, [](HorizonRun* h) { h->r[0].level = 0.1f; }},
      {"readout 0 with auto level on (a failed readout stays failed)", false, false, [](HorizonRun* h) { h->r[0].auto_level = 1; }},
      {"readout 0's lines 0.49 off", false, true, [](HorizonRun* h) { h->r[0].lines_angle = 4.99f; }},
      {"readout 0's lines 0.51 off", false, false, [](HorizonRun* h) { h->r[0].lines_angle = 3.99f; }},
      {"readout 0's lines not measured", false, false, [](HorizonRun* h) { h->r[0].lines_measured = 0; }},
      {"readout 1 not locked", false, false, [](HorizonRun* h) { h->r[1].locked = 0; }},
      {"readout 1 levelled 0.34 short", false, true, [](HorizonRun* h) { h->r[1].level = -4.16f; }},
      {"readout 1 levelled 0.36 short", false, false, [](HorizonRun* h) { h->r[1].level = -4.14f; }},
      {"readout 2's tilt 0.36 off", false, false, [](HorizonRun* h) { h->r[2].tilt = -5.64f; }},
      {"readout 2's lines at 0.34", false, true, [](HorizonRun* h) { h->r[2].lines_angle = -0.34f; }},
      {"readout 2's lines at 0.36", false, false, [](HorizonRun* h) { h->r[2].lines_angle = 0.36f; }},
      {"readout 1's lines at 3 without bars", false, false, [](HorizonRun* h) { h->r[1].lines_angle = 3.0f; }},
      {"readout 0 already cropped", true, false, [](HorizonRun* h) { h->r[0].cropped = 1; }},
      {"readout 0 with the bars hidden", true, false, [](HorizonRun* h) { h->r[0].picture_in.top = 76; }},
      {"readout 0 with the bars just shown", true, true, [](HorizonRun* h) { h->r[0].picture_in.top = 77; }},
      {"readout 1 cropped", true, false, [](HorizonRun* h) { h->r[1].cropped = 1; }},
      {"readout 2 not cropped", true, false, [](HorizonRun* h) { h->r[2].cropped = 0; }},
      {"readout 2 without bars found", true, false, [](HorizonRun* h) { h->r[2].bars_found = 0; }},
      {"active top 3 off", true, false, [](HorizonRun* h) { h->r[2].active.top = 43; }},
      {"active bottom 2 off", true, true, [](HorizonRun* h) { h->r[2].active.bottom = 310; }},
      {"view region above the active rows", true, false, [](HorizonRun* h) { h->r[2].region.top = 38; }},
      {"picture-in short of the right edge", true, false, [](HorizonRun* h) { h->r[2].picture_in.right = 1278; }},
      {"picture-in one short of the bottom", true, true, [](HorizonRun* h) { h->r[2].picture_in.bottom = 703; }},
      {"picture-in not valid", true, false, [](HorizonRun* h) { h->r[2].picture_in_valid = 0; }},
  };
  for (const Case& e : cases) {
    HorizonRun h = horizon_run(e.bars);
    // As in the passing run, the pointer is set before the change is applied, so a change to h.r
    // is what the judge sees.
    h.c.readouts = h.r;
    e.change(&h);
    // A region changed moves the prediction with it.
    if (std::strstr(e.what, "view region") != nullptr) horizon_regrid(&h);
    EXPECT_EQ(program::auto_horizon_judge(Captured().out, h.c), e.pass) << e.what;
  }
}

TEST(ReportAutoHorizonSection, GridFollowsTheLevel) {
  // The unlevelled grid of picture A misses the prediction once the view is
  // said to have levelled it by 4.5 degrees: the tilted horizon crosses the
  // middle cells.
  HorizonRun h = horizon_run(false);
  h.c.readouts = h.r;
  const std::vector<uint8_t>& a = horizon_picture(false, false);
  player::HorizonReadout levelled = h.r[0];
  // The grid remains that of the unlevelled view, and only the level it claims changes. If the
  // prediction ignored the level, the grid would still match it and the check below would fail.
  levelled.level = -4.5f;
  EXPECT_GT(program::horizon_grid_worst(levelled, a.data()), 0.5f);
  // The grid was filled by the same prediction from the same picture, so the distance is exactly
  // zero and not just small.
  EXPECT_EQ(program::horizon_grid_worst(h.r[0], a.data()), 0.0f);
}

TEST(ReportPlan, AutoHorizonSections) {
  // Tests 56 and 57 differ in whether the clip has bars, not in their report: both have the
  // auto-horizon section in second place.
  for (const uint32_t test : {56u, 57u}) {
    EXPECT_EQ(program::report_plan(test).sections[1], &program::report_auto_horizon_section) << test;
  }
}

}  // namespace
}  // namespace media::test
