/*
 * Turns a string of phone names into 16 kHz mono float speech by driving a chain of resonators
 * with a glottal pulse and noise. formant_synthesise first has formant_segments parse the text
 * into timed segments through plan_phone, then fill_formants supplies resonances to segments
 * planned without any. The render loop glides from each segment to the next, retuning the filters
 * block by block, and the result is optionally reverberated and then scaled to a fixed peak. The
 * segment list and the reverberation delay lines live in FormantSynth and are overwritten by each
 * render, so one object cannot serve two renders at once.
 */
#include "engine/voice/formant_synth.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace media::voice {

namespace {

// These aliases fill the class column of the inventory. The class alone decides which segments
// plan_phone lays down, and a class without a case there makes the whole phone string fail.
constexpr PhoneClass C0 = PhoneClass::Vowel;
constexpr PhoneClass C1 = PhoneClass::Approximant;
constexpr PhoneClass C2 = PhoneClass::Nasal;
constexpr PhoneClass C3 = PhoneClass::Fricative;
constexpr PhoneClass C4 = PhoneClass::Stop;
constexpr PhoneClass C5 = PhoneClass::GlottalStop;
constexpr PhoneClass C6 = PhoneClass::Affricate;
constexpr PhoneClass C7 = PhoneClass::Aspirate;

}  // namespace

// name, class, F1 F2 F3, B1 B2 B3, ms, voicing, frication, centre, bandwidth,
// nasal, burst, voiced stop
const PhoneInfo phone_inventory[kPhoneCount] = {
    {"a", C0, 730.0f, 1300.0f, 2500.0f, 80.0f, 100.0f, 150.0f, 95.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"e", C0, 480.0f, 1850.0f, 2550.0f, 70.0f, 100.0f, 150.0f, 90.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"i", C0, 300.0f, 2250.0f, 3000.0f, 60.0f, 100.0f, 150.0f, 85.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"o", C0, 500.0f, 900.0f, 2450.0f, 70.0f, 90.0f, 150.0f, 90.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"u", C0, 330.0f, 800.0f, 2300.0f, 70.0f, 90.0f, 150.0f, 85.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"ae", C0, 690.0f, 1660.0f, 2490.0f, 80.0f, 100.0f, 150.0f, 110.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"E", C0, 580.0f, 1800.0f, 2500.0f, 70.0f, 100.0f, 150.0f, 90.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"I", C0, 400.0f, 1900.0f, 2550.0f, 70.0f, 100.0f, 150.0f, 70.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"O", C0, 600.0f, 920.0f, 2450.0f, 80.0f, 90.0f, 150.0f, 100.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"V", C0, 640.0f, 1190.0f, 2390.0f, 80.0f, 100.0f, 150.0f, 80.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"@", C0, 500.0f, 1500.0f, 2500.0f, 80.0f, 100.0f, 150.0f, 55.0f, 0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"U", C0, 450.0f, 1030.0f, 2380.0f, 70.0f, 90.0f, 150.0f, 70.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"o~", C0, 520.0f, 850.0f, 2400.0f, 120.0f, 100.0f, 150.0f, 120.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0},
    {"a~", C0, 700.0f, 1200.0f, 2500.0f, 120.0f, 100.0f, 150.0f, 120.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0},
    {"m", C2, 280.0f, 1000.0f, 2200.0f, 100.0f, 200.0f, 200.0f, 70.0f, 0.55f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0},
    {"n", C2, 280.0f, 1600.0f, 2600.0f, 100.0f, 200.0f, 200.0f, 65.0f, 0.55f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0},
    {"N", C2, 280.0f, 2000.0f, 2600.0f, 100.0f, 200.0f, 200.0f, 70.0f, 0.55f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0},
    {"l", C1, 360.0f, 1100.0f, 2800.0f, 80.0f, 120.0f, 200.0f, 60.0f, 0.75f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"j", C1, 280.0f, 2200.0f, 2950.0f, 60.0f, 100.0f, 200.0f, 55.0f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"w", C1, 300.0f, 650.0f, 2200.0f, 60.0f, 100.0f, 200.0f, 55.0f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"R", C1, 450.0f, 1200.0f, 2300.0f, 120.0f, 150.0f, 200.0f, 65.0f, 0.55f, 0.2f, 1300.0f, 900.0f, 0.0f, 0.0f, 0},
    {"r", C1, 350.0f, 1150.0f, 1600.0f, 80.0f, 120.0f, 150.0f, 60.0f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"f", C3, 300.0f, 1000.0f, 2300.0f, 100.0f, 150.0f, 200.0f, 95.0f, 0.0f, 0.3f, 4500.0f, 3500.0f, 0.0f, 0.0f, 0},
    {"v", C3, 250.0f, 1100.0f, 2300.0f, 100.0f, 150.0f, 200.0f, 65.0f, 0.5f, 0.15f, 4500.0f, 3500.0f, 0.0f, 0.0f, 0},
    {"s", C3, 300.0f, 1700.0f, 2600.0f, 100.0f, 150.0f, 200.0f, 105.0f, 0.0f, 0.65f, 5600.0f, 1600.0f, 0.0f, 0.0f, 0},
    {"z", C3, 250.0f, 1700.0f, 2600.0f, 100.0f, 150.0f, 200.0f, 75.0f, 0.45f, 0.35f, 5600.0f, 1600.0f, 0.0f, 0.0f, 0},
    {"S", C3, 300.0f, 1900.0f, 2500.0f, 100.0f, 150.0f, 200.0f, 110.0f, 0.0f, 0.7f, 3000.0f, 1500.0f, 0.0f, 0.0f, 0},
    {"Z", C3, 250.0f, 1900.0f, 2500.0f, 100.0f, 150.0f, 200.0f, 80.0f, 0.45f, 0.4f, 3000.0f, 1500.0f, 0.0f, 0.0f, 0},
    {"X", C3, 400.0f, 1300.0f, 2400.0f, 100.0f, 150.0f, 200.0f, 100.0f, 0.0f, 0.55f, 1500.0f, 1000.0f, 0.0f, 0.0f, 0},
    {"h", C7, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 55.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"p", C4, 250.0f, 900.0f, 2200.0f, 100.0f, 150.0f, 200.0f, 60.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1000.0f, 0},
    {"b", C4, 250.0f, 900.0f, 2200.0f, 100.0f, 150.0f, 200.0f, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1000.0f, 1},
    {"t", C4, 250.0f, 1700.0f, 2700.0f, 100.0f, 150.0f, 200.0f, 55.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 4000.0f, 0},
    {"d", C4, 250.0f, 1700.0f, 2700.0f, 100.0f, 150.0f, 200.0f, 45.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 3800.0f, 1},
    {"k", C4, 250.0f, 2000.0f, 2300.0f, 100.0f, 150.0f, 200.0f, 60.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2200.0f, 0},
    {"g", C4, 250.0f, 2000.0f, 2300.0f, 100.0f, 150.0f, 200.0f, 50.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2200.0f, 1},
    {"?", C5, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 35.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    {"ts", C6, 250.0f, 1700.0f, 2700.0f, 100.0f, 150.0f, 200.0f, 40.0f, 0.0f, 0.65f, 5600.0f, 1600.0f, 0.0f, 0.0f, 0},
    {"tS", C6, 250.0f, 1900.0f, 2500.0f, 100.0f, 150.0f, 200.0f, 40.0f, 0.0f, 0.7f, 3000.0f, 1500.0f, 0.0f, 0.0f, 0},
};

// f0, formant scale, tempo (replaced by the template tempo), breathiness,
// open quotient, jitter, shimmer, spectral tilt, intonation, reverberation
// time, reverberation mix, seed
const SpeakerVoice speaker_voices[kSpeakerVoiceCount] = {
    {110.0f, 1.0f, 1.0f, 0.05f, 0.6f, 0.01f, 0.04f, 0.4f, 1.0f, 0.35f, 0.25f, 11u},    // "Synth A"
    {210.0f, 1.13f, 1.0f, 0.12f, 0.65f, 0.01f, 0.04f, 0.3f, 1.0f, 0.0f, 0.25f, 23u},   // "Synth B"
    {92.0f, 0.94f, 1.0f, 0.04f, 0.55f, 0.01f, 0.04f, 0.55f, 1.0f, 0.6f, 0.3f, 37u},    // "Synth C"
    {240.0f, 1.2f, 1.0f, 0.15f, 0.7f, 0.01f, 0.04f, 0.25f, 1.0f, 0.0f, 0.25f, 41u},    // "Synth D"
    {150.0f, 1.06f, 1.0f, 0.09f, 0.63f, 0.01f, 0.04f, 0.35f, 1.0f, 0.45f, 0.2f, 53u},  // fifth
    {175.0f, 1.1f, 1.0f, 0.07f, 0.57f, 0.01f, 0.04f, 0.5f, 1.0f, 0.0f, 0.25f, 67u},    // sixth
};

namespace {

// NaN goes to the lower bound, so a broken voice still renders something.
float clamp_value(float value, float low, float high) {
  // The test is negated because value < low is false for NaN, which would then also pass the upper
  // check and be returned unchanged.
  if (!(value >= low)) return low;
  return value > high ? high : value;
}

// Sixteen samples make a millisecond, and a higher tempo shortens the result: 95 ms gives 1520
// samples at tempo 1 and 760 at tempo 2. The tempo must be above zero, which the clamp in
// formant_segments ensures.
uint32_t duration_samples(double ms, float tempo) { return static_cast<uint32_t>(std::lround(ms / tempo * 16.0)); }

// The fourth and fifth formants are the same for every phone. A positive f1 is what later marks a
// segment as having its own formants, so phones with zeros in the table must not rely on this
// call.
void set_formants(SynthSegment* segment, const PhoneInfo& phone) {
  segment->f1 = phone.f1;
  segment->f2 = phone.f2;
  segment->f3 = phone.f3;
  segment->f4 = 3500.0f;
  segment->f5 = 4500.0f;
  segment->b1 = phone.b1;
  segment->b2 = phone.b2;
  segment->b3 = phone.b3;
}

// Copies resonances only; voicing, noise amplitudes, duration and word stay those of the receiving
// segment.
void copy_formants(SynthSegment* to, const SynthSegment& from) {
  to->f1 = from.f1;
  to->f2 = from.f2;
  to->f3 = from.f3;
  to->f4 = from.f4;
  to->f5 = from.f5;
  to->b1 = from.b1;
  to->b2 = from.b2;
  to->b3 = from.b3;
}

SynthSegment* add_segment(FormantSynth* synth, uint8_t word, uint32_t duration) {
  // The null return is the only sign that the plan is full, so every caller has to pass the
  // failure on.
  if (synth->segment_count >= kSynthMaxSegments) return nullptr;
  SynthSegment* segment = &synth->segments[synth->segment_count++];
  *segment = SynthSegment{};  // every value 0: no formants, silent, unstressed
  segment->duration = duration;
  segment->word_index = word;
  return segment;
}

// Adds the segments of one phone; false when the 256 segments run out.
bool plan_phone(FormantSynth* synth, const PhoneInfo& phone, bool stressed, uint8_t word, float tempo) {
  // The unstressed length. Stress lengthens only the sustained classes below; stops, affricates,
  // aspirates and glottal stops ignore it.
  const uint32_t duration = duration_samples(phone.duration_ms, tempo);
  switch (phone.phone_class) {
    case PhoneClass::Vowel:
    case PhoneClass::Approximant:
    case PhoneClass::Nasal:
    case PhoneClass::Fricative: {
      // A stressed phone lasts 1.35 times as long: the 95 ms of "a" become 128.25 ms, or 2052
      // samples at tempo 1.
      SynthSegment* s =
          add_segment(synth, word, stressed ? duration_samples(phone.duration_ms * 1.35, tempo) : duration);
      if (s == nullptr) return false;
      set_formants(s, phone);
      s->voicing = phone.voicing;
      s->frication = phone.frication;
      s->frication_centre = phone.frication_centre;
      s->frication_bandwidth = phone.frication_bandwidth;
      s->nasal = phone.nasal;
      s->vowel = phone.phone_class == PhoneClass::Vowel ? 1 : 0;
      s->stress = stressed ? 1.0f : 0.0f;
      return true;
    }
    case PhoneClass::Stop:
    case PhoneClass::Affricate: {
      // A stop or affricate begins with a closure that is silent, or faintly voiced for a voiced
      // stop. If a later part does not fit, the closure stays in the list, and formant_segments
      // discards the whole plan.
      SynthSegment* closure = add_segment(synth, word, duration);
      if (closure == nullptr) return false;
      set_formants(closure, phone);
      closure->b1 = 150.0f;
      closure->voicing = phone.voiced_stop != 0 ? 0.12f : 0.0f;
      if (phone.phone_class == PhoneClass::Affricate) {
        // An affricate is released into 70 ms of its own frication, with no separate burst or
        // aspiration. At tempo 1, "ts" takes 640 + 1120 samples.
        SynthSegment* release = add_segment(synth, word, duration_samples(70.0, tempo));
        if (release == nullptr) return false;
        set_formants(release, phone);
        release->frication = phone.frication;
        release->frication_centre = phone.frication_centre;
        release->frication_bandwidth = phone.frication_bandwidth;
        release->release = 1;
        return true;
      }
      const bool voiced = phone.voiced_stop != 0;
      // A stop is released by a short noise burst centred on the phone's burst frequency. At tempo
      // 1, "d" is 720 + 96 samples, while "t" is 880 + 160 plus 560 of aspiration.
      SynthSegment* burst = add_segment(synth, word, duration_samples(voiced ? 6.0 : 10.0, tempo));
      if (burst == nullptr) return false;
      set_formants(burst, phone);
      burst->frication = voiced ? 0.35f : 0.6f;
      burst->frication_centre = phone.burst;
      burst->frication_bandwidth = 0.6f * phone.burst;
      burst->release = 1;
      if (!voiced) {
        // This segment gets no formants here, so f1 stays 0 and fill_formants gives it those of
        // the voiced sound that follows.
        SynthSegment* aspiration = add_segment(synth, word, duration_samples(35.0, tempo));
        if (aspiration == nullptr) return false;
        aspiration->aspiration = 0.45f;
      }
      return true;
    }
    // All amplitudes stay 0, so this is a timed silence. It still receives neighbouring formants
    // later, which keeps the glide out of it from starting at 0 Hz.
    case PhoneClass::GlottalStop: return add_segment(synth, word, duration) != nullptr;
    case PhoneClass::Aspirate: {
      SynthSegment* s = add_segment(synth, word, duration);
      if (s == nullptr) return false;
      s->aspiration = 0.6f;
      return true;
    }
  }
  return false;
}

// Segments planned without formants (aspiration, glottal stops) borrow them
// from a neighbour; aspiration prefers the voiced sound it leads into.
void fill_formants(FormantSynth* synth) {
  // Records which segments had formants before any are filled in, so that a borrowed set is never
  // taken for an original one and passed along a chain.
  bool had[kSynthMaxSegments];
  const int32_t count = static_cast<int32_t>(synth->segment_count);
  for (int32_t i = 0; i < count; ++i) had[i] = synth->segments[i].f1 > 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    if (had[i]) continue;
    SynthSegment* segment = &synth->segments[i];
    int32_t source = -1;
    if (segment->aspiration > 0.0f) {
      // Looks ahead over any distance, even across a word boundary, for a vowel or a sound voiced
      // above 0.5. In "t s a" the aspiration of "t" skips the "s" and takes the formants of "a". A
      // nasal at 0.55 qualifies, "v" at exactly 0.5 does not.
      for (int32_t j = i + 1; j < count && source < 0; ++j) {
        if (had[j] && (synth->segments[j].vowel != 0 || synth->segments[j].voicing > 0.5f)) source = j;
      }
    }
    // Otherwise the nearest earlier segment wins, then the nearest later one. Each search runs
    // only while source is still negative, so their order is their priority.
    for (int32_t j = i - 1; j >= 0 && source < 0; --j) {
      if (had[j]) source = j;
    }
    for (int32_t j = i + 1; j < count && source < 0; ++j) {
      if (had[j]) source = j;
    }
    if (source >= 0) {
      copy_formants(segment, synth->segments[source]);
    } else {
      // Reached only when no segment has formants of its own, as with a lone "h"; evenly spaced
      // neutral values stand in.
      segment->f1 = 500.0f;
      segment->f2 = 1500.0f;
      segment->f3 = 2500.0f;
      segment->f4 = 3500.0f;
      segment->f5 = 4500.0f;
      segment->b1 = 80.0f;
      segment->b2 = 100.0f;
      segment->b3 = 150.0f;
    }
  }
}

// A two-pole filter: a, b and c are its coefficients, y1 and y2 its last two outputs, the newer
// first.
struct Resonator {
  float a, b, c;
  float y1, y2;
};

// Derives the pole radius from the bandwidth and the pole angle from the frequency, capped at 7200
// Hz to stay below the 8000 Hz Nyquist limit. A centre of 5600 Hz at scale 1.5 would be 8400 and
// is held at 7200. The outputs y1 and y2 are left alone, so a running filter can be retuned
// without a restart.
void resonator_set(Resonator* r, float frequency, float bandwidth) {
  const double radius = std::exp(-std::numbers::pi * bandwidth / 16000.0);
  const double f = frequency < 7200.0f ? frequency : 7200.0f;
  r->b = static_cast<float>(2.0 * radius * std::cos(2.0 * std::numbers::pi * f / 16000.0));
  r->c = static_cast<float>(-radius * radius);
  // Makes the gain at 0 Hz exactly one, so that chaining resonators does not change the level of
  // the lowest frequencies.
  r->a = 1.0f - r->b - r->c;
}

inline float resonator_run(Resonator* r, float x) {
  const float y = r->a * x + r->b * r->y1 + r->c * r->y2;
  r->y2 = r->y1;
  r->y1 = y;
  return y;
}

// A state of 0 would stay 0 for ever, so the seeds must be nonzero.
inline uint32_t xorshift(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

// Keeps the top 24 bits, which a float holds exactly, and maps them to -1 up to just below 1.
inline float uniform(uint32_t* state) { return static_cast<float>(xorshift(state) >> 8) * (1.0f / 8388608.0f) - 1.0f; }

// Eases from 0 to 1 with zero slope at both ends: a quarter of the way gives 0.15625, halfway
// gives 0.5. The span must not be zero; the render loop keeps it at 1 or more.
inline float smoothstep(float k, float span) {
  float t = k / span;
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return (3.0f - 2.0f * t) * t * t;
}

inline float mix_value(float from, float to, float s) { return from + (to - from) * s; }

// One cycle of airflow for a phase in 0..1: a smooth rise to 1, a faster fall to 0, then closed.
// With an open quotient of 0.6 the peak is at 0.396 and the flow stops at 0.6. The fall is
// steepest at its end, which gives the differentiated source its sharp pulse.
float glottal_flow(float phase, float open_quotient) {
  const float rise = 0.66f * open_quotient;
  if (phase < rise) return (1.0f - std::cos(static_cast<float>(std::numbers::pi) * phase / rise)) * 0.5f;
  if (phase < open_quotient) {
    return std::cos((phase - rise) * (static_cast<float>(std::numbers::pi) * 0.5f) / (0.34f * open_quotient));
  }
  return 0.0f;
}

// Works in place: parallel feedback combs are averaged, passed through two all-passes in series
// and mixed with the dry signal. The tail rings into the trailing silence and is cut at count.
void reverberate(FormantSynth* synth, float* out, uint32_t count, float time, float mix) {
  if (time < 0.05f) time = 0.05f;
  mix = clamp_value(mix, 0.0f, 1.0f);
  float gains[kReverbCombCount];
  uint32_t at[kReverbCombCount] = {0, 0, 0, 0};
  for (uint32_t c = 0; c < kReverbCombCount; ++c) {
    // Chooses each loop gain so that the echo falls by 60 dB in the given time whatever the delay.
    // A delay of 1600 samples and a time of 1 s would give 10 to the power -0.3, about 0.5.
    gains[c] = static_cast<float>(std::pow(10.0, -3.0 * kReverbCombDelays[c] / (time * 16000.0)));
  }
  // Clears what the previous render left, since its tail would otherwise sound in this one.
  std::memset(synth->comb, 0, sizeof(synth->comb));
  std::memset(synth->allpass0, 0, sizeof(synth->allpass0));
  std::memset(synth->allpass1, 0, sizeof(synth->allpass1));
  uint32_t at0 = 0;
  uint32_t at1 = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const float dry = out[n];
    float sum = 0.0f;
    for (uint32_t c = 0; c < kReverbCombCount; ++c) {
      // The slot holds this comb's output from one full delay ago; it is read before the new
      // output replaces it.
      const float y = dry + gains[c] * synth->comb[c][at[c]];
      synth->comb[c][at[c]] = y;
      if (++at[c] == kReverbCombDelays[c]) at[c] = 0;
      sum += y;
    }
    float wet = sum * 0.25f;
    // Schroeder all-passes: y = -g x + x[n-D] + g y[n-D].
    float delayed = synth->allpass0[at0];
    float y = delayed - 0.5f * wet;
    synth->allpass0[at0] = wet + 0.5f * y;
    if (++at0 == kReverbAllpassDelays[0]) at0 = 0;
    wet = y;
    delayed = synth->allpass1[at1];
    y = delayed - 0.5f * wet;
    synth->allpass1[at1] = wet + 0.5f * y;
    if (++at1 == kReverbAllpassDelays[1]) at1 = 0;
    out[n] = (1.0f - mix) * dry + mix * y;
  }
}

}  // namespace

// An exact, case-sensitive match: "s" and "S" are different phones, and "t" does not match "ts".
// An empty name finds nothing.
const PhoneInfo* phone_find(TextView name) {
  for (const PhoneInfo& phone : phone_inventory) {
    const size_t length = std::strlen(phone.name);
    if (length == name.size && std::memcmp(phone.name, name.data, length) == 0) return &phone;
  }
  return nullptr;
}

bool phone_known(TextView name) {
  // Drops one stress mark just as the parser does, so both accept the same spellings. A bare mark
  // leaves an empty name and is unknown, and so is the word separator.
  if (name.size > 0 && name.data[0] == '\'') name = TextView{name.data + 1, name.size - 1};
  return phone_find(name) != nullptr;
}

// Builds the timed plan. Any unknown phone, too many words or a full segment list fails the whole
// string and leaves no segments.
bool formant_segments(FormantSynth* synth, TextView phones, const SpeakerVoice& voice) {
  synth->segment_count = 0;
  synth->word_count = 0;
  synth->total_samples = 0;
  const float tempo = clamp_value(voice.tempo, 0.4f, 2.5f);
  uint32_t word = 0;
  bool word_has_phones = false;
  uint64_t at = 0;
  while (at < phones.size) {
    if (phones.data[at] == ' ') {
      ++at;
      continue;
    }
    uint64_t end = at;
    while (end < phones.size && phones.data[end] != ' ') ++end;
    TextView token{phones.data + at, end - at};
    at = end;
    // The separator must stand alone between spaces. It advances the word only after a phone, so
    // leading, doubled and trailing bars create no empty words: "h a | | t |" has two words.
    if (token.size == 1 && token.data[0] == '|') {
      if (word_has_phones) {
        ++word;
        word_has_phones = false;
      }
      continue;
    }
    const bool stressed = token.data[0] == '\'';
    if (stressed) token = TextView{token.data + 1, token.size - 1};
    const PhoneInfo* phone = phone_find(token);
    // The word limit is tested before planning, because the renderer indexes its word arrays by
    // this number.
    if (phone == nullptr || word >= kSynthMaxWords ||
        !plan_phone(synth, *phone, stressed, static_cast<uint8_t>(word), tempo)) {
      synth->segment_count = 0;
      return false;
    }
    word_has_phones = true;
  }
  if (synth->segment_count == 0) return false;
  // After a trailing separator, word already equals the number of finished words, so one is added
  // only when the last word is still open.
  synth->word_count = word + (word_has_phones ? 1 : 0);
  fill_formants(synth);
  // Lengthens only the last vowel of the string by a fifth, even when consonants follow it: 1520
  // samples become 1824.
  for (uint32_t i = synth->segment_count; i-- > 0;) {
    if (synth->segments[i].vowel != 0) {
      synth->segments[i].duration = static_cast<uint32_t>(std::lround(synth->segments[i].duration * 6.0 / 5.0));
      break;
    }
  }
  // Summed in 64 bits so that a length beyond the 32-bit field is detected instead of wrapping.
  uint64_t total = kSynthLeadSamples + kSynthTrailSamples;
  for (uint32_t i = 0; i < synth->segment_count; ++i) total += synth->segments[i].duration;
  if (total > UINT32_MAX) {
    synth->segment_count = 0;
    return false;
  }
  synth->total_samples = static_cast<uint32_t>(total);
  return true;
}

// Returns the number of samples written, or 0 on failure. With too little capacity, out is
// untouched and word_count is 0, but synth->total_samples already holds the length needed.
uint32_t formant_synthesise(FormantSynth* synth, const SpeakerVoice& voice, TextView phones, float* out,
                            uint32_t capacity, SynthWordSpan* spans, uint32_t span_capacity, uint32_t* word_count) {
  if (word_count != nullptr) *word_count = 0;
  if (out == nullptr || !formant_segments(synth, phones, voice)) return 0;
  const uint32_t total = synth->total_samples;
  if (capacity < total) return 0;
  std::memset(out, 0, sizeof(float) * total);

  const float f0 = clamp_value(voice.f0, 50.0f, 500.0f);
  const float scale = clamp_value(voice.formant_scale, 0.7f, 1.5f);
  const float open_quotient = clamp_value(voice.open_quotient, 0.3f, 0.85f);
  const float tilt = clamp_value(voice.spectral_tilt, 0.0f, 0.95f);
  const float intonation = voice.intonation;
  // Multiplying by an odd constant never turns a nonzero seed into 0, so only seed 0 needs a
  // replacement. Jitter draws from its own generator, so the pitch cycles do not shift the noise
  // sequence; the same inputs give the same noise.
  uint32_t noise_state = voice.seed == 0 ? 1u : voice.seed * 0x9E3779B1u;
  uint32_t jitter_state = (voice.seed * 0x85EBCA77u + 1285419409u) | 1u;

  Resonator formants[5] = {};
  Resonator nasal = {};
  Resonator frication = {};
  resonator_set(&nasal, 270.0f * scale, 100.0f);

  const uint32_t spoken = total - kSynthLeadSamples - kSynthTrailSamples;
  const float inverse_spoken = 1.0f / static_cast<float>(spoken);
  float phase = 0.0f;
  float jitter_factor = 1.0f;
  float shimmer_factor = 1.0f;
  float previous_flow = 0.0f;
  float tilted = 0.0f;
  float stress_level = 0.0f;
  float frication_centre = 0.0f;
  float frication_bandwidth = 0.0f;
  // The first segment moves in from its own formants with every amplitude at 0.
  SynthSegment previous = synth->segments[0];
  previous.voicing = 0.0f;
  previous.aspiration = 0.0f;
  previous.frication = 0.0f;
  uint32_t position = kSynthLeadSamples;
  uint32_t word_first[kSynthMaxWords];
  uint32_t word_end[kSynthMaxWords];
  for (uint32_t w = 0; w < kSynthMaxWords; ++w) word_first[w] = word_end[w] = 0;

  for (uint32_t index = 0; index < synth->segment_count; ++index) {
    const SynthSegment& segment = synth->segments[index];
    const float duration = static_cast<float>(segment.duration);
    // Formants glide over 40% of the segment, at most 560 samples (35 ms), while amplitudes settle
    // within half of it, at most 96 samples (6 ms). A 1520-sample vowel is capped on both. Release
    // segments glide over a fixed 48 samples.
    float transition = 0.4f * duration < 560.0f ? 0.4f * duration : 560.0f;
    if (transition < 1.0f) transition = 1.0f;
    if (segment.release != 0) transition = 48.0f;
    float attack = 0.5f * duration < 96.0f ? 0.5f * duration : 96.0f;
    if (attack < 1.0f) attack = 1.0f;
    // Kept from the last segment with frication, so that after an "s" the fading hiss in the next
    // vowel still has its own tuning.
    if (segment.frication > 0.0f) {
      frication_centre = segment.frication_centre;
      frication_bandwidth = segment.frication_bandwidth;
    }
    const float stress_target = segment.vowel != 0 ? segment.stress : 0.0f;
    if (segment.word_index < kSynthMaxWords) {
      // An end of 0 means the word has not been seen yet. That works because the end stored below
      // includes a segment's nonzero duration.
      if (word_end[segment.word_index] == 0) word_first[segment.word_index] = position;
      word_end[segment.word_index] = position + segment.duration;
    }
    for (uint32_t k0 = 0; k0 < segment.duration; k0 += kSynthBlockSamples) {
      // Controls are taken at the start of a block and held through it, which spares an exp and a
      // cos per filter per sample. A segment's first block has s and sa at 0, so it continues
      // exactly from the previous targets.
      const float s = smoothstep(static_cast<float>(k0), transition);
      const float sa = smoothstep(static_cast<float>(k0), attack);
      resonator_set(&formants[0], mix_value(previous.f1, segment.f1, s) * scale, mix_value(previous.b1, segment.b1, s));
      resonator_set(&formants[1], mix_value(previous.f2, segment.f2, s) * scale, mix_value(previous.b2, segment.b2, s));
      resonator_set(&formants[2], mix_value(previous.f3, segment.f3, s) * scale, mix_value(previous.b3, segment.b3, s));
      resonator_set(&formants[3], mix_value(previous.f4, segment.f4, s) * scale, 250.0f);
      resonator_set(&formants[4], mix_value(previous.f5, segment.f5, s) * scale, 300.0f);
      const float nasal_mix = mix_value(previous.nasal, segment.nasal, s);
      const float voicing = mix_value(previous.voicing, segment.voicing, sa);
      const float aspiration = mix_value(previous.aspiration, segment.aspiration, sa);
      const float frication_amplitude = mix_value(previous.frication, segment.frication, sa);
      const bool fricated = frication_amplitude > 0.0f && frication_centre > 0.0f;
      if (fricated) resonator_set(&frication, frication_centre * scale, frication_bandwidth * scale);
      const uint32_t block_end =
          k0 + kSynthBlockSamples < segment.duration ? k0 + kSynthBlockSamples : segment.duration;
      for (uint32_t k = k0; k < block_end; ++k, ++position) {
        const float progress = static_cast<float>(position - kSynthLeadSamples) * inverse_spoken;
        // Follows the stress target with a time constant of 800 samples (50 ms), so the pitch
        // accent swells and fades without a step.
        stress_level += (stress_target - stress_level) * 0.00125f;
        // The pitch declines from 8% above f0 to 8% below it, and full stress adds 12%. For f0 110
        // and intonation 1, unstressed pitch runs from 118.8 Hz to 101.2 Hz, and the final drop
        // below takes the end to about 91 Hz.
        float pitch =
            f0 * (1.0f + (0.08f - 0.16f * progress) * intonation) * (1.0f + 0.12f * intonation * stress_level);
        if (progress > 0.85f) pitch *= 1.0f - (progress - 0.85f) * 0.1f * intonation / 0.15f;
        phase += pitch * jitter_factor / 16000.0f;
        // Jitter and shimmer are redrawn only when a glottal cycle completes, so period and
        // loudness vary between cycles and not within one.
        if (phase >= 1.0f) {
          phase -= std::floor(phase);
          jitter_factor = 1.0f + uniform(&jitter_state) * voice.jitter;
          shimmer_factor = 1.0f + uniform(&jitter_state) * voice.shimmer;
        }
        const float flow = glottal_flow(phase, open_quotient);
        // The change in flow, not the flow itself, excites the tract; the next line but one
        // softens it with a one-pole low-pass set by tilt.
        const float source = (flow - previous_flow) * shimmer_factor * 8.0f;
        previous_flow = flow;
        tilted = (1.0f - tilt) * source + tilt * tilted;
        // The sum of two uniform values has variance 2/3; the factor, the square root of 1.5,
        // brings it to 1.
        const float noise = (uniform(&noise_state) + uniform(&noise_state)) * 1.2247449f;
        // Breath noise is multiplied by the flow and so pulses with the open glottis, whereas
        // aspiration noise runs steadily and needs no voicing.
        float excitation = (flow * voice.breathiness * noise + tilted) * voicing + aspiration * 0.08f * noise;
        // Runs even for sounds that are not nasal, so its state follows the signal and is ready
        // when a nasal fades in.
        const float nasal_out = resonator_run(&nasal, excitation);
        if (nasal_mix > 0.0f) excitation = (1.0f - nasal_mix) * excitation + nasal_mix * nasal_out;
        float y = excitation;
        for (Resonator& r : formants) y = resonator_run(&r, y);
        if (fricated) {
          const float fresh = (uniform(&noise_state) + uniform(&noise_state)) * 1.2247449f;
          // Frication has its own resonator and is added after the formant chain, so the formants
          // do not colour it.
          y += resonator_run(&frication, fresh) * frication_amplitude * 0.05f;
        }
        out[position] = y;
      }
    }
    previous = segment;
  }

  if (voice.reverberation_time > 0.0f) {
    reverberate(synth, out, total, voice.reverberation_time, voice.reverberation_mix);
  }
  // Scaling comes after the reverberation, which changes the peak. The largest magnitude becomes
  // 0.5; an all-zero result, such as a lone glottal stop, or one with an infinite peak is left as
  // it is.
  float peak = 0.0f;
  for (uint32_t n = 0; n < total; ++n) {
    const float magnitude = std::fabs(out[n]);
    if (magnitude > peak) peak = magnitude;
  }
  if (peak > 0.0f && std::isfinite(peak)) {
    const float gain = 0.5f / peak;
    for (uint32_t n = 0; n < total; ++n) out[n] *= gain;
  }
  if (spans != nullptr) {
    // Spans are sample positions in out, lead included, with the end exclusive. The list stops at
    // span_capacity, but word_count reports every word, so a caller can tell that some did not
    // fit.
    for (uint32_t w = 0; w < synth->word_count && w < span_capacity; ++w)
      spans[w] = SynthWordSpan{word_first[w], word_end[w]};
  }
  if (word_count != nullptr) *word_count = synth->word_count;
  return total;
}

}  // namespace media::voice
