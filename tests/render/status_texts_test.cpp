// Status and explanation texts: number formats, the track label, the
// statistics panel and its fitting rule, the quality answer, event-log
// lines, the quality notice and the vibration readout.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/perception/vibrometry.h"
#include "engine/render/status_texts.h"
#include "engine/render/status_toast.h"

using namespace media::render;
using media::player::EventLogEntry;

namespace {

constexpr int64_t kSec = 10'000'000;

// Hands f a builder over a local buffer and copies exactly b.length bytes, so the result depends
// on the builder's own count and not on where a terminator lies.
template <typename F>
std::string build(F f) {
  char buffer[512];
  TextBuilder b;
  text_builder_init(&b, buffer, sizeof buffer);
  f(&b);
  return std::string(buffer, b.length);
}

// The call that fills out is an argument of the string constructor, so it has finished before the
// constructor reads out. With now left at 0 the expected lines carry no age; a later now adds one,
// as the last check of EventLines shows.
std::string line_of(const EventLogEntry& e, int64_t now = 0) {
  char out[256];
  return std::string(out, event_log_line_text(&e, now, out, sizeof out));
}

// The baseline that the panel and quality tests copy and then edit. Fields not set here stay zero
// through s{}, among them the event list, so the panel has no "Last" line until a test supplies
// entries.
StatsSnapshot full_snapshot() {
  StatsSnapshot s{};
  s.now = 100 * kSec;
  s.quality_level = kLevelEdge;
  s.gpu_time_measured = 1;
  s.p95 = 123'456;
  s.budget = 166'667;
  s.samples = 32;
  s.has_decision = 1;
  // The order is time, old level, new level, reason, measured time and frame budget. Made at 95 s
  // and read at 100 s, it prints as "5 s ago". Its 200'000 ticks exceed the 166'667 budget, which
  // selects the "over the whole frame" wording.
  s.decision = QualityDecision{95 * kSec, kLevelNeural, kLevelEdge, kReasonTooSlow, 200'000, 166'667};
  // The ratios scale the budget into the two switching limits: 0.85 × 166'667 is about 141'667
  // ticks (14.2 ms), and 0.55 × 166'667 is about 91'667 ticks (9.2 ms).
  s.high_ratio = 0.85f;
  s.low_ratio = 0.55f;
  s.has_picture = 1;
  s.codec_name = "HEVC";
  s.bit_depth = 10;
  s.colour_text = "PQ";
  s.picture_size[0] = 1920;
  s.picture_size[1] = 1080;
  s.picture_size[2] = 3840;
  s.picture_size[3] = 2160;
  s.zoom = 1.25f;
  s.has_audio = 1;
  s.sample_rate = 44100;
  s.channels = 6;
  s.output_channels = 2;
  s.downmix = 1;
  s.volume = 0.5f;
  s.speed = 1.5f;
  s.loudness_valid = 1;
  s.loudness = -23.04f;
  s.true_peak = -1.26f;
  s.night_mode = 1;
  s.night_gain = 3.0f;
  s.frames_shown = 1200;
  s.frames_dropped = 3;
  s.last_drop_cause = 4;
  // Reuse is a share of both counts: 3 / (3 + 1) prints as 75%.
  s.tiles_reused = 3;
  s.tiles_computed = 1;
  s.loop_set = 1;
  s.loop_start = 10 * kSec;
  s.loop_end = 15 * kSec;
  s.loop_turns = 2;
  return s;
}

// Splits a panel into its smallest pieces, at line feeds and at the spaced middle dot. Empty text
// gives one empty part, which the fitting test has to allow for.
std::vector<std::string> parts_of(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    size_t dot = text.find(" \xC2\xB7 ", start);
    // npos is the largest size_t, so the minimum picks the nearer separator, or the one that
    // exists when the other is absent. It is npos only when neither is left.
    size_t end = std::min(lf, dot);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    // A line feed is one byte. The other separator is four: a space, the two UTF-8 bytes of the
    // dot and a space.
    start = end + (end == lf ? 1 : 4);
  }
  return parts;
}

}  // namespace

TEST(StatusTexts, NumberFormats) {
  // The pairs sit on the edges of each format. Milliseconds round half away from zero: 166'500
  // gives 16.7 and -1'500 gives -0.2. Ages truncate: 119.9 s is still "119 s ago", and 120 s turns
  // to minutes. A clock carries its rounding, so 59.996 s becomes 1:00.0, and a negative time
  // shows as zero. INT64_MIN has no positive counterpart in int64_t, so plain negation could not
  // format it.
  struct Case {
    std::string got, want;
  } cases[] = {
      {build([](TextBuilder* b) { text_append_number(b, 1234, 1); }), "123.4"},
      {build([](TextBuilder* b) { text_append_number(b, 5, 2); }), "0.05"},
      {build([](TextBuilder* b) { text_append_number(b, -5, 2); }), "-0.05"},
      {build([](TextBuilder* b) { text_append_number(b, INT64_MIN, 0); }), "-9223372036854775808"},
      {build([](TextBuilder* b) { text_append_ms(b, 166'450); }), "16.6 ms"},
      {build([](TextBuilder* b) { text_append_ms(b, 166'449); }), "16.6 ms"},
      {build([](TextBuilder* b) { text_append_ms(b, 166'500); }), "16.7 ms"},
      {build([](TextBuilder* b) { text_append_ms(b, -1'500); }), "-0.2 ms"},
      {build([](TextBuilder* b) { text_append_age(b, 9'000'000); }), "just now"},
      {build([](TextBuilder* b) { text_append_age(b, 1'199'000'000); }), "119 s ago"},
      {build([](TextBuilder* b) { text_append_age(b, 1'200'000'000); }), "2 min ago"},
      {build([](TextBuilder* b) { text_append_clock(b, 36'000'000'000); }), "1:00:00.0"},
      {build([](TextBuilder* b) { text_append_clock(b, 599'960'000); }), "1:00.0"},
      {build([](TextBuilder* b) { text_append_clock(b, 754'000'000); }), "1:15.4"},
      {build([](TextBuilder* b) { text_append_clock(b, -5); }), "0:00.0"},
      {build([](TextBuilder* b) { text_append_layout(b, 8); }), "7.1"},
      {build([](TextBuilder* b) { text_append_layout(b, 3); }), "3 ch"},
      {late_cause_text(6), "the display queue"},
      {late_cause_text(0), "nothing (the presentation thread was late)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  char label[64] = "Compare ";
  append_padded_decimal(label, 7, 3);
  EXPECT_STREQ(label, "Compare 007");
  char full[64];
  // Sixty characters in a 64-byte array leave room for three more and the terminator. The padded
  // decimal is therefore cut to "123", unlike text_append, which drops a piece whole.
  std::string fill(60, 'x');
  snprintf(full, sizeof full, "%s", fill.c_str());
  append_padded_decimal(full, 12345, 1);
  EXPECT_EQ(std::string(full), fill + "123");
  // A piece that does not fit is skipped whole; a shorter one still fits.
  char small[6];
  // Six bytes hold five characters and the terminator. After "ab" three are free, so "cdef" is
  // refused without a trace and "cde" fills the rest exactly.
  TextBuilder b;
  text_builder_init(&b, small, sizeof small);
  EXPECT_TRUE(text_append(&b, "ab"));
  EXPECT_FALSE(text_append(&b, "cdef"));
  EXPECT_TRUE(text_append(&b, "cde"));
  EXPECT_STREQ(small, "abcde");
}

TEST(StatusTexts, TrackLabel) {
  // The rows walk the fallbacks. A second language name is shown in brackets only if it differs
  // from the first, so English appears once. The code "fre" stands in when there is no language
  // name, and "Track 3" appears only when name, language and code are all missing. Channel counts
  // 1, 2 and 6 read as mono, stereo and 5.1.
  struct Case {
    bool audio;
    const char *name, *lang, *second, *code, *codec;
    uint32_t channels, number;
    std::string want;
  } cases[] = {
      {true, "Commentary", "Hebrew", "עברית", "he", "Opus", 2, 2, "Audio · Commentary · Hebrew (עברית) · Opus stereo"},
      {true, "", "English", "English", "en", "AAC", 6, 1, "Audio · English · AAC 5.1"},
      {true, "", nullptr, nullptr, nullptr, "AAC", 1, 3, "Audio · Track 3 · AAC mono"},
      {false, nullptr, nullptr, nullptr, "fre", nullptr, 0, 4, "Subtitles · fre"},
      {false, "Signs", nullptr, nullptr, nullptr, nullptr, 0, 4, "Subtitles · Signs"},
  };
  for (const Case& c : cases) {
    char out[128];
    uint32_t n = track_label_text(out, sizeof out, c.audio, c.name, c.lang, c.second, c.code, c.codec, c.channels,
                                  c.number);
    EXPECT_EQ(std::string(out, n), c.want);
  }
  // A null buffer must give length 0 even though the stated capacity is 8.
  EXPECT_EQ(track_label_text(nullptr, 8, true, "", "", "", "", "", 2, 1), 0u);
}

TEST(StatusTexts, StatsPanel) {
  StatsSnapshot s = full_snapshot();
  // Entries run from oldest to newest. The pause at 99 s is passed over, so "Last" must show the
  // loop wrap at 95 s, with its age taken from now at 100 s.
  EventLogEntry entries[3] = {
      {90 * kSec, media::player::kEventZoom, 0, 250, 0, 0},
      {95 * kSec, media::player::kEventLoopWrap, 0, 1, 0, 12 * kSec},
      {99 * kSec, media::player::kEventPause, 0, 0, 0, 0},  // not listed for "Last"
  };
  s.event_entries = entries;
  s.entry_count = 3;
  char out[1024];
  std::string text(out, stats_panel_text(&s, out, sizeof out));
  EXPECT_EQ(text,
            "Quality · Edge-directed (auto) · GPU 12.3 ms p95 of 16.7 ms\n"
            "Why · Neural needed 20.0 ms, over the whole 16.7 ms frame · 5 s ago\n"
            "Picture · HEVC 10-bit PQ 1920×1080 → 3840×2160 · zoom 1.3×\n"
            "Audio · 44.1 kHz 5.1 → stereo downmix · 50% · 1.50×\n"
            "Loudness · -23.0 LUFS · peak -1.3 dBTP · night +3.0 dB\n"
            "Frames · 1200 shown · 3 dropped (last waited for the display queue) · tile reuse 75%\n"
            "Loop · 0:10.0 – 0:15.0 · 2 turns\n"
            "Last · Loop turned back to 0:12.0 (1 turn) · 5 s ago");
  // Eight lines at most; composed into the toast's 384 bytes, the toast keeps
  // every line and byte of it.
  std::string fitted(out, stats_panel_text(&s, out, 385));
  ToastState t;
  toast_init(&t);
  toast_set_text(&t, media::core::text_view(fitted.data(), fitted.size()), 4, 0, kSec, 30.0f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.text), t.length), fitted);
  // Lines are separated and not ended by line feeds, so the line count is one more than the feeds.
  EXPECT_EQ(t.lines, 1u + std::count(fitted.begin(), fitted.end(), '\n'));
  EXPECT_GE(t.lines, 6u);

  // Each row edits the snapshot and names one line that must result. Values that say nothing new
  // are left out: volume 0.996 rounds to 100%, speed 1 is normal, and six channels into six need
  // no arrow. An unsupported track replaces the whole audio line, and -120 reads as silence.
  struct Variant {
    void (*edit)(StatsSnapshot*);
    std::string line;
  } variants[] = {
      {[](StatsSnapshot* v) { v->volume = 0.996f; v->speed = 1; v->downmix = 0; v->output_channels = 6; },
       "Audio · 44.1 kHz 5.1"},
      {[](StatsSnapshot* v) { v->muted = 1; v->sample_rate = 48000; v->channels = 8; v->downmix = 0; v->binaural = 1; v->speed = 1; },
       "Audio · 48 kHz 7.1 → binaural stereo · muted"},
      {[](StatsSnapshot* v) { v->audio_unsupported = 1; v->channels = 3; }, "Audio · this track cannot play here (3 ch)"},
      {[](StatsSnapshot* v) { v->has_audio = 0; }, "Audio · none"},
      {[](StatsSnapshot* v) { v->zoom = 1.0f; }, "Picture · HEVC 10-bit PQ 1920×1080 → 3840×2160"},
      {[](StatsSnapshot* v) { v->has_picture = 0; }, "Picture · none (music mode)"},
      {[](StatsSnapshot* v) { v->gpu_time_measured = 0; }, "Quality · Edge-directed (auto) · GPU time not measured"},
      {[](StatsSnapshot* v) { v->loudness = -120; v->true_peak = -120; v->night_gain = -2; },
       "Loudness · silence · night -2.0 dB"},
  };
  for (const Variant& v : variants) {
    // A fresh snapshot for each row keeps one edit from leaking into the next.
    StatsSnapshot c = full_snapshot();
    v.edit(&c);
    std::string panel(out, stats_panel_text(&c, out, sizeof out));
    // The added line feed makes the match reach the line's end, so an unwanted suffix such as a
    // leftover speed fails. It works because none of the wanted lines is the panel's last.
    EXPECT_NE(panel.find(v.line + "\n"), std::string::npos) << panel << "\n--- wanted: " << v.line;
  }
  // Silence with night mode off leaves nothing to report, so the line goes altogether, whereas the
  // night gain kept it alive in the variant above.
  StatsSnapshot silent = full_snapshot();
  silent.loudness = -120;
  silent.night_mode = 0;
  std::string panel(out, stats_panel_text(&silent, out, sizeof out));
  EXPECT_EQ(panel.find("Loudness"), std::string::npos);
  EXPECT_EQ(stats_panel_text(&silent, nullptr, 100), 0u);
}

TEST(StatusTexts, PanelLosesWholePieces) {
  StatsSnapshot s = full_snapshot();
  char out[1024];
  std::string full(out, stats_panel_text(&s, out, sizeof out));
  std::vector<std::string> all = parts_of(full);
  // The pieces of the uncut panel are the only ones a shorter panel may contain. A number or a
  // UTF-8 character cut in half would give a piece outside this set.
  std::set<std::string> known(all.begin(), all.end());
  // Steps of 7 sample capacities from 1 up to about the full size plus terminator, so cuts fall at
  // many different places within the pieces.
  for (uint32_t capacity = 1; capacity < full.size() + 2; capacity += 7) {
    std::string cut(out, stats_panel_text(&s, out, capacity));
    ASSERT_LT(cut.size(), capacity);
    // parts_of gives one empty part for empty text, which is not a known piece, so a capacity too
    // small for anything is skipped here.
    if (cut.empty()) continue;
    for (const std::string& part : parts_of(cut)) EXPECT_TRUE(known.count(part)) << capacity << ": " << part;
  }
}

TEST(StatusTexts, QualityAnswer) {
  StatsSnapshot s = full_snapshot();
  char out[512];
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Edge-directed since 5 s ago\n"
            "Neural super-resolution needed 20.0 ms per picture, over the whole 16.7 ms frame\n"
            "Now 12.3 ms per picture (p95)");
  // 150'000 ticks fit the 166'667 frame but pass the 85% limit of about 141'667, so the answer now
  // names the ratio and the 14.2 ms limit instead of the whole frame.
  s.decision.p95 = 150'000;
  s.decision.reason = kReasonTooSlow;
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Edge-directed since 5 s ago\n"
            "Neural super-resolution needed 15.0 ms per picture, over 85% of the 16.7 ms frame (14.2 ms)\n"
            "Now 12.3 ms per picture (p95)");
  // The opposite move: 5.0 ms is under the 55% limit of about 9.2 ms, so the text explains a step
  // up. The expected answer here has no "Now" line.
  s.decision = QualityDecision{95 * kSec, kLevelEdge, kLevelNeural, kReasonRoom, 50'000, 166'667};
  s.quality_level = kLevelNeural;
  s.quality_fixed = 1;
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Neural super-resolution since 5 s ago\n"
            "Edge-directed took 5.0 ms, under 55% of the 16.7 ms frame: room for the better tier");
  // Without a decision there is no time or reason to quote, so the second line falls back to the
  // current GPU time and frame. Once the GPU time is unmeasured too, further down, that line
  // disappears.
  s.has_decision = 0;
  s.quality_fixed = 0;
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Neural super-resolution has not changed\nGPU 12.3 ms per picture (p95) of a 16.7 ms frame");
  s.quality_fixed = 1;
  s.gpu_time_measured = 0;
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Neural super-resolution (fixed by hand) has not changed");
  // A missing picture takes precedence over the change history and the fixed setting, which is
  // still on here.
  s.has_picture = 0;
  EXPECT_EQ(std::string(out, quality_reason_text(&s, out, sizeof out)),
            "Quality · Neural super-resolution · no picture to convert (music mode)");
  std::string tier = build([&](TextBuilder* b) {
    upscaler_tier_text(b, &s, QualityDecision{0, 0, 2, kReasonNeuralImpossible, 0, 0}, false);
  });
  EXPECT_EQ(tier, "Neural cannot run: the picture is not enlarged");
}

TEST(StatusTexts, EventLines) {
  using namespace media::player;
  // Entries hold time, kind, two small arguments and two 64-bit values whose meaning depends on
  // the kind. A tier change packs old level in the high byte and new in the low: 0x0001 is Neural
  // to Edge, 0x0100 the reverse. Speed is in thousandths (1250 is 1.25×) and zoom in hundredths,
  // with 100 meaning off. An unknown kind such as 40 gives an empty line.
  struct Case {
    EventLogEntry e;
    std::string want;
  } cases[] = {
      {{0, kEventSeekRequested, 1, 0, 754'000'000, 0}, "Scrub to 1:15.4"},
      {{0, kEventSeekLanded, 0, 0, 10 * kSec, 123'400}, "Seek landed at 0:10.0 in 12.3 ms"},
      {{0, kEventSeekApplied, 1, 0, 0, 0}, "Seek (continued) to 0:00.0"},
      {{0, kEventSeekApplied, 3, 0, 0, 0}, "Queue seek to 0:00.0"},
      {{0, kEventTierChange, 0x0001, 0, 200'000, 0}, "Neural super-resolution → Edge-directed (GPU 20.0 ms)"},
      {{0, kEventTierChange, 0x0100, 1, 0, 0}, "Edge-directed → Neural super-resolution"},
      {{0, kEventDrop, 0x0101, 0, kSec, 0}, "Dropped the picture at 0:01.0 (waited for its GPU conversion)"},
      {{0, kEventSpeed, 0, 1250, 0, 0}, "Speed 1.25×"},
      {{0, kEventZoom, 0, 100, 0, 0}, "Zoom off"},
      {{0, kEventZoom, 0, 250, 0, 0}, "Zoom 2.5×"},
      {{0, kEventTrackRequested, 1, 2, 0, 0}, "Audio track 2 asked for"},
      {{0, kEventTrackSwitched, 1, 2, kSec, 0}, "Audio track 2 spliced in at 0:01.0"},
      {{0, kEventDeviceRecovered, 0, 0, 1'234'000, 0}, "GPU device rebuilt in 123.4 ms"},
      {{0, kEventLoopSet, 1, 0, kSec, 2 * kSec}, "Sentence loop 0:01.0 – 0:02.0"},
      {{0, kEventLoopWrap, 0, 1, 0, kSec}, "Loop turned back to 0:01.0 (1 turn)"},
      {{0, kEventLoopWrap, 0, 2, 0, kSec}, "Loop turned back to 0:01.0 (2 turns)"},
      {{0, kEventNightMode, 1, 0, 0, 0}, "Night mode on"},
      {{0, kEventBookmark, 3, 0, kSec, 0}, "Frame pinned at 0:01.0"},
      {{0, kEventBookmark, 1, 4, kSec, 0}, "Bookmark 4 at 0:01.0"},
      {{0, kEventBookmark, 2, 4, kSec, 0}, "Went to bookmark 4 at 0:01.0"},
      {{0, kEventNone, 0, 0, 0, 0}, event_kind_name(0)},
      {{0, 40, 0, 0, 0, 0}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(line_of(c.e), c.want);
  // The age is 200 - 5 = 195 s, which truncates to 3 minutes.
  EXPECT_EQ(line_of({5 * kSec, kEventLoopCleared, 0, 0, 0, 0}, 200 * kSec), "Loop cleared · 3 min ago");
}

TEST(StatusTexts, QualityNoticeAndVibration) {
  QualityGovernor g;
  quality_init(&g, quality_default_settings());
  ToastState t;
  toast_init(&t);
  quality_tier_toast(&t, nullptr, &g, true, kSec);  // no overlay: nothing set
  EXPECT_EQ(t.text_revision, 0u);

  VibrationReadout r;
  vibration_readout_init(&r);
  // The first call reports a change; the same arguments again report none.
  EXPECT_TRUE(vibration_readout_follow(&r, 3, 1, 0));
  EXPECT_FALSE(vibration_readout_follow(&r, 3, 1, 0));
  media::perception::VibrometryResult v{};
  v.vibration_hz = 12.34f;
  v.vibration_score = 0.8f;
  v.pulse_bpm = 71.6f;
  v.pulse_score = 0.5f;
  EXPECT_TRUE(vibration_status_update(&r, v, 10 * kSec, nullptr, nullptr));
  EXPECT_STREQ(r.text, "Vibration 12.3 Hz · pulse 72 BPM");
  EXPECT_FALSE(vibration_status_update(&r, v, 11 * kSec, nullptr, nullptr));  // within 2 s
  // Exactly 2 s after the accepted update at 10 s is late enough, even with unchanged text. The
  // refused call at 11 s did not restart the wait.
  EXPECT_TRUE(vibration_status_update(&r, v, 12 * kSec, nullptr, nullptr));
  v.vibration_hz = 1.2f;  // 72 per minute: the pulse itself
  v.pulse_bpm = 72.0f;
  // 1.2 Hz × 60 is 72 per minute, equal to the pulse, so only the pulse is shown. Time 5 s lies
  // before the last update at 12 s, and the 2 s wait must not hold back such a step.
  EXPECT_TRUE(vibration_status_update(&r, v, 5 * kSec, nullptr, nullptr));  // earlier: a seek back
  EXPECT_STREQ(r.text, "Pulse 72 BPM");
  v.pulse_score = 0;
  v.vibration_score = 0;
  EXPECT_FALSE(vibration_status_update(&r, v, 20 * kSec, nullptr, nullptr));
  // Only accepted updates count: those at 10, 12 and 5 s. The call at 20 s was late enough but had
  // both scores at zero.
  EXPECT_EQ(r.counter, 3u);
}
