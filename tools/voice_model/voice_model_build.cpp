// velio_voice_model: the offline half of the command model builder. The
// driver (voice_model.py) renders the plan's speech with espeak-ng and sox;
// this program turns those renderings into the model's arrays with the
// engine's own front end (waveform_features), so the stored templates are
// exactly what the live recogniser would compute from the same audio.
//
//   velio_voice_model plan
//       prints "ROW CANDIDATES WHOLE" per model row: how many renderings to
//       make, and how many whole-word templates come first among them
//   velio_voice_model build MANIFEST OUT.bin [THREADS]
//       makes the model file from the renderings listed in MANIFEST
//   velio_voice_model words MANIFEST MODEL.bin [THREADS]
//       redoes the whole-word templates of the rows in MANIFEST and compares
//       their codes with those stored in MODEL.bin
//   velio_voice_model align MANIFEST [THREADS]
//       aligns each phrase of MANIFEST to its words with every row rendering
//       of MANIFEST as a template of its row, and prints a line per phrase:
//       its index and each word's first and last feature frame ("-": no path)
//
// MANIFEST lines: ROW <tab> CANDIDATE <tab> PATH of a 16 kHz mono f32 WAV file
// [<tab> MIX], or "phrase" <tab> INDEX <tab> PATH <tab> ROW,ROW,... for a
// command phrase said in one breath, whose words are those rows in order.
// MIX "white:SNR" mixes white noise SNR dB under the rendering (padded with
// 0.6 s of silence each side, as the held-out speech is) and takes the
// features of the audio the engine's endpointer hands on for it, noise edges
// included, as the live recogniser gets them; "-" or none keeps the
// rendering as it is. A phrase's features are those of the whole phrase as
// one utterance, normalised over it, as the live recogniser computes them.
// Every result depends only on the renderings and their order, never on the
// thread count: features are computed per rendering into its own slot and
// everything after that runs on one thread in a fixed order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "engine/voice/command_model.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/mel_features.h"
#include "engine/voice/template_matching.h"
#include "tools/voice_model/model_file.h"

namespace {

using namespace media::voice;

constexpr uint32_t kRows = kCommandModelVocabularyCount;
constexpr uint32_t kTargetTemplates = 2964;
constexpr uint32_t kTargetConnectedOnly = 2138;
constexpr uint64_t kTargetFrames = 137882;
constexpr uint32_t kDroppedFrames = 4;
constexpr uint32_t kMinFrames = 7;
constexpr uint32_t kMaxFrames = 152;
constexpr uint32_t kBits = 8;
constexpr uint32_t kLevels = 1u << kBits;
constexpr uint32_t kLloydRounds = 40;
constexpr float kInfinity = 1e30f;
// Validation renderings come from the plan's own settings; speech in other
// voices, and speech heard over noise, costs more, so a word's threshold
// stands this far above the dearest validation rendering (1.6 held every
// word of unseen voices in quiet but dropped "up" and "volume" heard over
// white noise 20 dB down).
constexpr float kThresholdHeadroom = 1.8f;
// And within these bounds: below the lower one a word said by an unseen voice
// is dropped from a phrase (which voids a phrase whose dropped word is a
// number), above the upper one a word is too easily heard in other speech.
constexpr float kThresholdLowest = 4.12f;
constexpr float kThresholdHighest = 7.69f;

// Whole-word, connected-only (before the remainder) and validation renderings
// per row class.
struct RowPlan {
  uint32_t whole;
  uint32_t connected;
  uint32_t validation;
};

enum RowClass { kEnglishWord, kHebrewWord, kWakeWord, kEnglishFiller, kBothFiller, kHebrewFiller };

RowClass row_class(uint32_t row) {
  if (row == 31) return kWakeWord;
  if (row < kCommandModelWordCount) return (row == 4 || row == 5 || row >= 32) ? kHebrewWord : kEnglishWord;
  if (row < 98) return kEnglishFiller;
  if (row < 108) return kBothFiller;
  return kHebrewFiller;
}

std::vector<RowPlan> make_row_plans() {
  const RowPlan by_class[] = {{6, 24, 4}, {18, 18, 6}, {48, 48, 8}, {2, 10, 0}, {2, 10, 0}, {6, 12, 0}};
  std::vector<RowPlan> plans(kRows);
  uint32_t connected = 0;
  for (uint32_t row = 0; row < kRows; ++row) {
    plans[row] = by_class[row_class(row)];
    connected += plans[row].connected;
  }
  // The rest of the connected-only templates go to the words, one each in row order.
  for (uint32_t i = 0; connected < kTargetConnectedOnly; ++i, ++connected) ++plans[i % kCommandModelWordCount].connected;
  return plans;
}

uint32_t candidates_for(const RowPlan& plan) {
  const uint32_t templates = plan.whole + plan.connected;
  return templates + plan.validation + templates / 4 + 4;
}

struct Rendering {
  uint32_t row;
  uint32_t candidate;
  std::string path;
  float noise_snr_db = 0.0f;  // 0: clean
  std::vector<uint32_t> words;  // a phrase's rows in order; empty: one row's rendering
  std::vector<FeatureFrame> features;  // empty: rejected by the front end
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "velio_voice_model: %s\n", message.c_str());
  std::exit(1);
}

uint32_t read_u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t read_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The f32 samples of a 16 kHz mono IEEE-float WAV file as sox writes it.
std::vector<float> read_float_wav(const std::string& path) {
  const std::vector<unsigned char> bytes = read_file(path);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    fail(path + ": not a WAV file");
  }
  bool format_ok = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = read_u32(&bytes[at + 4]);
    const size_t body = at + 8;
    if (body + size > bytes.size()) break;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
      uint16_t tag = read_u16(&bytes[body]);
      if (tag == 0xFFFE && size >= 26) tag = read_u16(&bytes[body + 24]);  // extensible: the sub-format
      format_ok = tag == 3 && read_u16(&bytes[body + 2]) == 1 && read_u32(&bytes[body + 4]) == kMelSampleRate &&
                  read_u16(&bytes[body + 14]) == 32;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if (!format_ok) fail(path + ": not 16 kHz mono 32-bit float");
      std::vector<float> samples(size / 4);
      std::memcpy(samples.data(), &bytes[body], samples.size() * 4);
      return samples;
    }
    at = body + size + (size & 1);
  }
  fail(path + ": no data chunk");
}

uint32_t fnv1a(const std::string& text) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) h = (h ^ c) * 0x01000193u;
  return h;
}

struct Heard {
  std::vector<float> samples;
  uint32_t utterances = 0;
};

void collect_heard(void* context, const EndpointerEvent* event) {
  Heard* heard = static_cast<Heard*>(context);
  if (event->kind == EndpointerEventKind::UtteranceStart) ++heard->utterances;
  if (heard->utterances == 1 && event->samples != nullptr) {
    heard->samples.insert(heard->samples.end(), event->samples, event->samples + event->count);
  }
}

// The rendering as the live road hears it over noise: 0.6 s of silence each
// side, white noise (uniform, from a seeded generator) `snr_db` under the
// padded rendering's RMS level, then the engine's own endpointer, whose one
// utterance (pre-roll and closing silence included) is what the recogniser
// would get. Empty when the endpointer does not hear exactly one.
std::vector<float> heard_over_noise(const std::vector<float>& clean, float snr_db, uint32_t seed) {
  constexpr size_t kPad = 9600;
  std::vector<float> mixed(kPad, 0.0f);
  mixed.insert(mixed.end(), clean.begin(), clean.end());
  mixed.insert(mixed.end(), kPad, 0.0f);
  double power = 0.0;
  for (float v : mixed) power += static_cast<double>(v) * v;
  const double rms = std::sqrt(power / static_cast<double>(mixed.size()));
  // Uniform noise in [-1, 1] has an RMS of 1/sqrt(3).
  const double amplitude = rms * std::pow(10.0, -snr_db / 20.0) * std::sqrt(3.0);
  uint32_t state = seed | 1u;
  for (float& v : mixed) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v += static_cast<float>(amplitude * (state / 2147483647.5 - 1.0));
  }
  // The end of the audio counts as silence, so the last utterance ends.
  mixed.insert(mixed.end(), 4800, 0.0f);
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  if (!media::core::arena_init(&arena, 1 << 20)) fail("no memory for the endpointer");
  Endpointer endpointer;
  endpointer_construct(&endpointer);
  if (!endpointer_init(&endpointer, &arena, endpointer_config_speech())) fail("the endpointer does not start");
  Heard heard;
  SampleView view{mixed.data(), mixed.size()};
  endpointer_push(&endpointer, &view, &collect_heard, &heard);
  media::core::arena_release(&arena);
  if (heard.utterances != 1) heard.samples.clear();
  return heard.samples;
}

std::vector<Rendering> read_manifest(const std::string& path, uint32_t threads) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<Rendering> renderings;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Rendering r;
    std::string row, candidate;
    if (!std::getline(fields, row, '\t') || !std::getline(fields, candidate, '\t') || !std::getline(fields, r.path)) {
      fail("bad manifest line: " + line);
    }
    const size_t tab = r.path.find('\t');
    if (row == "phrase") {
      if (tab == std::string::npos) fail("a phrase without words in manifest: " + line);
      std::istringstream words(r.path.substr(tab + 1));
      r.path.resize(tab);
      for (std::string word; std::getline(words, word, ',');) {
        r.words.push_back(static_cast<uint32_t>(std::stoul(word)));
        if (r.words.back() >= kRows) fail("bad row in manifest: " + line);
      }
      if (r.words.empty()) fail("a phrase without words in manifest: " + line);
      r.row = r.words[0];
      r.candidate = static_cast<uint32_t>(std::stoul(candidate));
      renderings.push_back(std::move(r));
      continue;
    }
    if (tab != std::string::npos) {
      const std::string mix = r.path.substr(tab + 1);
      r.path.resize(tab);
      if (mix.rfind("white:", 0) == 0) {
        r.noise_snr_db = std::stof(mix.substr(6));
        if (!(r.noise_snr_db > 0.0f)) fail("bad noise in manifest: " + line);
      } else if (mix != "-") {
        fail("bad noise in manifest: " + line);
      }
    }
    r.row = static_cast<uint32_t>(std::stoul(row));
    r.candidate = static_cast<uint32_t>(std::stoul(candidate));
    if (r.row >= kRows) fail("bad row in manifest: " + line);
    renderings.push_back(std::move(r));
  }
  // The phrases come after every row's own renderings, in their order.
  std::stable_sort(renderings.begin(), renderings.end(), [](const Rendering& a, const Rendering& b) {
    if (a.words.empty() != b.words.empty()) return a.words.empty();
    if (!a.words.empty()) return a.candidate < b.candidate;
    return a.row != b.row ? a.row < b.row : a.candidate < b.candidate;
  });
  // Each rendering's features land in its own slot, so the thread count
  // changes only the speed.
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < threads; ++w) {
    workers.emplace_back([&renderings, w, threads] {
      std::vector<LogMelFrame> scratch(kFeatureMaxFrames);
      std::vector<FeatureFrame> frames(kFeatureMaxFrames);
      for (size_t i = w; i < renderings.size(); i += threads) {
        std::vector<float> samples = read_float_wav(renderings[i].path);
        if (renderings[i].noise_snr_db > 0.0f) {
          // Seeded by the rendering's place in the plan, never by its path, so
          // a build in another folder hears the same noise.
          const std::string place = std::to_string(renderings[i].row) + "|" + std::to_string(renderings[i].candidate);
          samples = heard_over_noise(samples, renderings[i].noise_snr_db, fnv1a(place));
        }
        const uint32_t n = samples.empty() ? 0
                                           : waveform_features({samples.data(), samples.size()}, scratch.data(),
                                                               frames.data());
        renderings[i].features.assign(frames.begin(), frames.begin() + n);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return renderings;
}

struct Choice {
  uint32_t row;
  uint32_t rendering;  // index into the renderings
  uint8_t connected_only;
  uint32_t front = 0;  // frames trimmed at the start
  uint32_t back = 0;   // frames trimmed at the end
};

uint32_t choice_frames(const std::vector<Rendering>& renderings, const Choice& c) {
  return static_cast<uint32_t>(renderings[c.rendering].features.size()) - c.front - c.back;
}

struct RowChoice {
  std::vector<uint32_t> whole, validation, connected, spare;
};

// The engine's own whole-word distance between two renderings; a pair the
// 2:1 length rule keeps apart counts as far.
float rendering_distance(const Rendering& a, const Rendering& b, std::vector<float>* rows) {
  constexpr float kFar = 1000.0f;
  const float d = template_dtw_distance(a.features[0].values, static_cast<uint32_t>(a.features.size()),
                                        b.features[0].values, static_cast<uint32_t>(b.features.size()), rows->data(),
                                        rows->data() + kFeatureMaxFrames + 1, 0.0f);
  return d < 0.0f ? kFar : d;
}

// The k most typical members of a group of renderings: greedy medoids by the
// whole-word distance, each step taking the member that lowers the group's
// summed distance to its nearest chosen member most (ties: the earlier one).
// Typical renderings match more unseen voices than whichever the plan's hash
// order happens to put first.
std::vector<uint32_t> medoids(const std::vector<Rendering>& renderings, const std::vector<uint32_t>& group,
                              uint32_t k) {
  const size_t g = group.size();
  std::vector<float> rows(2 * (kFeatureMaxFrames + 1));
  std::vector<float> distance(g * g, 0.0f);
  for (size_t a = 0; a < g; ++a) {
    for (size_t b = 0; b < g; ++b) {
      if (a != b) distance[a * g + b] = rendering_distance(renderings[group[a]], renderings[group[b]], &rows);
    }
  }
  std::vector<float> nearest(g, kInfinity);
  std::vector<uint8_t> taken(g, 0);
  std::vector<uint32_t> chosen;
  while (chosen.size() < k && chosen.size() < g) {
    size_t best = g;
    double best_sum = 0.0;
    for (size_t b = 0; b < g; ++b) {
      if (taken[b]) continue;
      double sum = 0.0;
      for (size_t a = 0; a < g; ++a) sum += std::min(nearest[a], distance[a * g + b]);
      if (best == g || sum < best_sum) {
        best = b;
        best_sum = sum;
      }
    }
    taken[best] = 1;
    for (size_t a = 0; a < g; ++a) nearest[a] = std::min(nearest[a], distance[a * g + best]);
    chosen.push_back(group[best]);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// The whole-word templates are the medoids of the row's first 2 x whole
// candidates that fit one (the wake word's English and Hebrew renderings,
// which alternate, each give half); after them, in plan order, the next
// usable renderings validate the thresholds, then come the connected-only
// templates; what is left may replace a connected-only one when the frame
// total needs longer templates. The pool is all that `words` renders, so it
// redoes the same choice.
std::vector<RowChoice> choose_rows(const std::vector<Rendering>& renderings, const std::vector<RowPlan>& plans,
                                   bool whole_only) {
  // Four pools per row: English or Hebrew half of the wake word (the other
  // rows use the first), clean or heard over noise; each pool that has
  // members gives an equal share of the row's whole-word templates, so a
  // word has templates for quiet rooms and for noisy ones alike.
  constexpr uint32_t kPools = 4;
  std::vector<RowChoice> rows(kRows);
  std::vector<std::vector<uint32_t>> pools(kRows * kPools);
  std::vector<uint32_t> rest;
  for (uint32_t i = 0; i < renderings.size(); ++i) {
    const Rendering& r = renderings[i];
    const uint32_t n = static_cast<uint32_t>(r.features.size());
    if (n < kMinFrames || !r.words.empty()) continue;
    const bool wake = row_class(r.row) == kWakeWord;
    if (r.candidate < 2 * plans[r.row].whole && n <= kMaxFrames) {
      const uint32_t pool = (wake ? r.candidate % 2 : 0) * 2 + (r.noise_snr_db > 0.0f ? 1 : 0);
      pools[r.row * kPools + pool].push_back(i);
    } else if (r.candidate >= 2 * plans[r.row].whole) {
      rest.push_back(i);
    }
  }
  for (uint32_t row = 0; row < kRows; ++row) {
    uint32_t filled = 0;
    for (uint32_t pool = 0; pool < kPools; ++pool) filled += pools[row * kPools + pool].empty() ? 0 : 1;
    std::vector<uint32_t> chosen;
    for (uint32_t pool = 0; pool < kPools && filled > 0; ++pool) {
      if (pools[row * kPools + pool].empty()) continue;
      const std::vector<uint32_t> share = medoids(renderings, pools[row * kPools + pool], plans[row].whole / filled);
      chosen.insert(chosen.end(), share.begin(), share.end());
    }
    std::sort(chosen.begin(), chosen.end());
    rows[row].whole = chosen;
    if (whole_only) continue;
    // The pools' other members come first among the rest, in plan order.
    for (uint32_t pool = 0; pool < kPools; ++pool) {
      for (uint32_t i : pools[row * kPools + pool]) {
        if (!std::binary_search(chosen.begin(), chosen.end(), i)) rows[row].spare.push_back(i);
      }
    }
    std::sort(rows[row].spare.begin(), rows[row].spare.end());
  }
  if (whole_only) return rows;
  // Validation renderings come from outside the pool, whose leftovers lie
  // close to the medoids and would set the thresholds too low.
  for (uint32_t i : rest) {
    RowChoice& c = rows[renderings[i].row];
    if (c.validation.size() < plans[renderings[i].row].validation) {
      c.validation.push_back(i);
    } else {
      c.spare.push_back(i);
    }
  }
  for (uint32_t row = 0; row < kRows; ++row) {
    RowChoice& c = rows[row];
    std::vector<uint32_t> order;
    order.swap(c.spare);
    std::sort(order.begin(), order.end());
    for (uint32_t i : order) (c.connected.size() < plans[row].connected ? c.connected : c.spare).push_back(i);
  }
  return rows;
}

// Frames first..last of a rendering: a whole-word rendering entire, or a
// word cut from a phrase (a connected-only template).
struct Cut {
  uint32_t rendering;
  uint32_t first;
  uint32_t last;
  float cost = 0.0f;  // a cut's mean cost per frame in its phrase's alignment
};

// A word said alone keeps a few quiet frames at each edge (the features'
// trim margin) that the same word inside a phrase lacks, so the alignment
// may enter and leave a template that many frames in.
constexpr uint32_t kAlignEdge = 2;
// A phrase whose words cost more than this per frame against their
// templates was said otherwise than its text reads (a voice that swallows a
// word, or spells one), so it gives no templates.
constexpr float kAlignMaxPhraseCost = 8.0f;

struct AlignedWord {
  uint32_t first;
  uint32_t last;
  float mean_cost;
};

// Forced alignment of a phrase to its known words: the cheapest way to
// explain every frame, in order, as the phrase's words, each matched by one
// of its row's templates in `by_row` with the column moves (0, 1, 2) and the
// 2:1 length rule of connected-word decoding; templates cut from the phrase
// itself are skipped. `segments` gets each word's first and last frame and
// mean cost per frame; false when no path exists.
bool align_phrase(const std::vector<Rendering>& renderings, const std::vector<std::vector<Cut>>& by_row,
                  uint32_t phrase_index, std::vector<AlignedWord>* segments) {
  const Rendering& phrase = renderings[phrase_index];
  const std::vector<FeatureFrame>& u = phrase.features;
  const uint32_t n = static_cast<uint32_t>(u.size());
  const uint32_t levels = static_cast<uint32_t>(phrase.words.size());
  if (n == 0) return false;
  // Per template of a level: its frames, and each cell's cost and start
  // frame for the previous and the current utterance frame.
  struct Cells {
    const FeatureFrame* t;
    uint32_t m;
    std::vector<float> cost[2];
    std::vector<uint32_t> start[2];
  };
  std::vector<std::vector<Cells>> level_cells(levels);
  for (uint32_t l = 0; l < levels; ++l) {
    for (const Cut& cut : by_row[phrase.words[l]]) {
      if (cut.rendering == phrase_index) continue;
      const uint32_t m = cut.last - cut.first + 1;
      level_cells[l].push_back(Cells{&renderings[cut.rendering].features[cut.first], m,
                                     {std::vector<float>(m, kInfinity), std::vector<float>(m, kInfinity)},
                                     {std::vector<uint32_t>(m, 0), std::vector<uint32_t>(m, 0)}});
    }
    if (level_cells[l].empty()) return false;
  }
  // The cheapest end of each level at each frame, with that word's start.
  std::vector<float> end_cost(uint64_t{levels} * n, kInfinity);
  std::vector<uint32_t> end_start(uint64_t{levels} * n, 0);
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t now = t & 1, before = now ^ 1;
    for (uint32_t l = 0; l < levels; ++l) {
      const float entry = l == 0 ? (t == 0 ? 0.0f : kInfinity) : (t == 0 ? kInfinity : end_cost[(l - 1) * n + t - 1]);
      for (Cells& c : level_cells[l]) {
        for (uint32_t j = 0; j < c.m; ++j) {
          float best = t == 0 ? kInfinity : c.cost[before][j];
          uint32_t from = c.start[before][j];
          for (uint32_t back = 1; back <= 2 && t > 0 && back <= j; ++back) {
            if (c.cost[before][j - back] < best) {
              best = c.cost[before][j - back];
              from = c.start[before][j - back];
            }
          }
          if (j <= kAlignEdge && entry < best) {
            best = entry;
            from = t;
          }
          c.cost[now][j] = best >= kInfinity ? kInfinity
                                             : best + media::voice::frame_distance(u[t].values, c.t[j].values);
          c.start[now][j] = from;
        }
        for (uint32_t j = c.m > kAlignEdge + 1 ? c.m - 1 - kAlignEdge : 0; j < c.m; ++j) {
          const uint32_t length = t - c.start[now][j] + 1;
          if (c.cost[now][j] < end_cost[l * n + t] && 2 * length >= c.m && 2 * c.m >= length) {
            end_cost[l * n + t] = c.cost[now][j];
            end_start[l * n + t] = c.start[now][j];
          }
        }
      }
    }
  }
  if (end_cost[(levels - 1) * n + n - 1] >= kInfinity) return false;
  segments->assign(levels, AlignedWord{0, 0, 0.0f});
  uint32_t last = n - 1;
  for (uint32_t l = levels; l-- > 0;) {
    const uint32_t first = end_start[l * n + last];
    if (l == 0 ? first != 0 : first == 0) return false;
    const float before = l == 0 ? 0.0f : end_cost[(l - 1) * n + first - 1];
    (*segments)[l] = {first, last, (end_cost[l * n + last] - before) / static_cast<float>(last - first + 1)};
    last = first - 1;
  }
  return true;
}

// How many of a row's connected-only templates are words cut from phrases:
// only English words, the wake word and English fillers are said in
// phrases. Fillers take half: a request's opener said joined ("can you")
// was heard as words of the vocabulary while its fillers were lone words
// only. The words take a quarter, enough for joined words ("turn up") to
// be heard; half of theirs, measured over the held-out grid heard over
// noise, let a short joined "mute" take "chapter" (one wrong result).
uint32_t cut_share(uint32_t row, const RowPlan& plan) {
  const RowClass c = row_class(row);
  if (c == kEnglishFiller) return plan.connected / 2;
  return c == kEnglishWord || c == kWakeWord ? plan.connected / 4 : 0;
}

// Each phrase's words cut where an alignment puts them, every phrase
// aligned into its own slot; entry r of the result lists row r's cuts in
// phrase order, and `aligned` gets how many phrases aligned within the cost
// bound.
std::vector<std::vector<Cut>> align_phrases(const std::vector<Rendering>& renderings,
                                            const std::vector<std::vector<Cut>>& by_row, uint32_t threads,
                                            uint32_t* aligned) {
  std::vector<uint32_t> phrases;
  for (uint32_t i = 0; i < renderings.size(); ++i) {
    if (!renderings[i].words.empty()) phrases.push_back(i);
  }
  std::vector<std::vector<AlignedWord>> segments(phrases.size());
  std::vector<uint8_t> ok(phrases.size(), 0);
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (size_t p = w; p < phrases.size(); p += threads) {
        ok[p] = align_phrase(renderings, by_row, phrases[p], &segments[p]);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<std::vector<Cut>> cuts(kRows);
  *aligned = 0;
  for (size_t p = 0; p < phrases.size(); ++p) {
    if (!ok[p]) continue;
    double cost = 0.0;
    uint32_t frames = 0;
    for (const AlignedWord& a : segments[p]) {
      cost += static_cast<double>(a.mean_cost) * (a.last - a.first + 1);
      frames += a.last - a.first + 1;
    }
    if (cost > kAlignMaxPhraseCost * frames) continue;
    ++*aligned;
    const Rendering& r = renderings[phrases[p]];
    for (uint32_t w = 0; w < r.words.size(); ++w) {
      const AlignedWord& a = segments[p][w];
      const uint32_t length = a.last - a.first + 1;
      if (length >= kMinFrames && length <= kMaxFrames) {
        cuts[r.words[w]].push_back({phrases[p], a.first, a.last, a.mean_cost});
      }
    }
  }
  return cuts;
}

// Words said alone align a phrase only roughly: a joined word sounds unlike
// its lone form, most of all the short unstressed ones ("the", "a", "to").
// So the phrases are aligned twice: first to the whole-word templates, then
// to those and to the first pass's cuts of the other phrases (a row's first
// two shares of them); each row's share is then filled with the second
// pass's cheapest cuts (ties: the earlier phrase), the ones most like the
// row's other joined forms, and kept in phrase order.
std::vector<std::vector<Cut>> cut_phrases(const std::vector<Rendering>& renderings, const std::vector<RowPlan>& plans,
                                          const std::vector<RowChoice>& rows, uint32_t threads) {
  std::vector<std::vector<Cut>> by_row(kRows);
  for (uint32_t row = 0; row < kRows; ++row) {
    for (uint32_t i : rows[row].whole) {
      by_row[row].push_back({i, 0, static_cast<uint32_t>(renderings[i].features.size()) - 1});
    }
  }
  uint32_t aligned = 0;
  const std::vector<std::vector<Cut>> first = align_phrases(renderings, by_row, threads, &aligned);
  for (uint32_t row = 0; row < kRows; ++row) {
    const size_t share = std::min<size_t>(first[row].size(), 2 * cut_share(row, plans[row]));
    by_row[row].insert(by_row[row].end(), first[row].begin(), first[row].begin() + share);
  }
  std::vector<std::vector<Cut>> cuts = align_phrases(renderings, by_row, threads, &aligned);
  uint32_t taken = 0, phrases = 0;
  for (const Rendering& r : renderings) phrases += r.words.empty() ? 0 : 1;
  for (uint32_t row = 0; row < kRows; ++row) {
    std::vector<Cut>& c = cuts[row];
    std::stable_sort(c.begin(), c.end(), [](const Cut& a, const Cut& b) { return a.cost < b.cost; });
    c.resize(std::min<size_t>(c.size(), cut_share(row, plans[row])));
    std::sort(c.begin(), c.end(), [](const Cut& a, const Cut& b) { return a.rendering < b.rendering; });
    taken += static_cast<uint32_t>(c.size());
  }
  std::fprintf(stderr, "velio_voice_model: %u of %u phrases aligned, %u cut templates\n", aligned, phrases, taken);
  return cuts;
}

std::vector<Choice> choose_templates(const std::vector<Rendering>& renderings, const std::vector<RowPlan>& plans,
                                     std::vector<RowChoice>* rows, const std::vector<std::vector<Cut>>& cuts) {
  for (uint32_t row = 0; row < kRows; ++row) {
    const RowChoice& c = (*rows)[row];
    if (c.whole.size() < plans[row].whole || c.validation.size() < plans[row].validation ||
        c.connected.size() + cuts[row].size() != plans[row].connected) {
      fail("row " + std::to_string(row) + ": too few usable renderings");
    }
  }
  auto capped = [&renderings](uint32_t i) {
    return std::min<uint32_t>(static_cast<uint32_t>(renderings[i].features.size()), kMaxFrames);
  };
  uint64_t total = 0;
  for (uint32_t row = 0; row < kRows; ++row) {
    for (uint32_t i : (*rows)[row].whole) total += renderings[i].features.size();
    for (uint32_t i : (*rows)[row].connected) total += capped(i);
    for (const Cut& cut : cuts[row]) total += cut.last - cut.first + 1;
  }
  // Too few frames: swap in the spare with the largest gain over its row's
  // shortest connected-only template until the total is reached.
  while (total < kTargetFrames) {
    int64_t best_gain = 0;
    uint32_t best_row = 0, best_spare = 0, best_slot = 0;
    for (uint32_t row = 0; row < kRows; ++row) {
      RowChoice& c = (*rows)[row];
      if (c.connected.empty()) continue;
      uint32_t slot = 0;
      for (uint32_t s = 1; s < c.connected.size(); ++s) {
        if (capped(c.connected[s]) < capped(c.connected[slot])) slot = s;
      }
      for (uint32_t s = 0; s < c.spare.size(); ++s) {
        const int64_t gain = static_cast<int64_t>(capped(c.spare[s])) - capped(c.connected[slot]);
        if (gain > best_gain) {
          best_gain = gain;
          best_row = row;
          best_spare = s;
          best_slot = slot;
        }
      }
    }
    if (best_gain <= 0) fail("the renderings cannot reach the frame total");
    RowChoice& c = (*rows)[best_row];
    std::swap(c.connected[best_slot], c.spare[best_spare]);
    total += static_cast<uint64_t>(best_gain);
  }
  std::vector<Choice> choices;
  for (uint32_t row = 0; row < kRows; ++row) {
    for (uint32_t i : (*rows)[row].whole) choices.push_back({row, i, 0});
    for (uint32_t i : (*rows)[row].connected) {
      Choice c{row, i, 1};
      const uint32_t n = static_cast<uint32_t>(renderings[i].features.size());
      for (uint32_t k = kMaxFrames; k < n; ++k) ++((k - kMaxFrames) % 2 == 0 ? c.back : c.front);
      choices.push_back(c);
    }
    for (const Cut& cut : cuts[row]) {
      const uint32_t n = static_cast<uint32_t>(renderings[cut.rendering].features.size());
      choices.push_back({row, cut.rendering, 1, cut.first, n - 1 - cut.last});
    }
  }
  // Too many: trim the longest connected-only template by one edge frame at a
  // time, end and start in turn.
  while (total > kTargetFrames) {
    int64_t longest = -1;
    for (uint32_t t = 0; t < choices.size(); ++t) {
      if (choices[t].connected_only && choice_frames(renderings, choices[t]) > kMinFrames &&
          (longest < 0 || choice_frames(renderings, choices[t]) > choice_frames(renderings, choices[longest]))) {
        longest = t;
      }
    }
    if (longest < 0) fail("the connected-only templates cannot be trimmed to the frame total");
    Choice& c = choices[longest];
    ++(c.back <= c.front ? c.back : c.front);
    --total;
  }
  return choices;
}

struct Packed {
  std::vector<ModelTemplateEntry> templates;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> codes;
  std::vector<float> dequantisation;  // 6 x 256
  std::vector<float> thresholds;      // 52
};

// The cepstra (values 0..5) of every frame of every template, in order.
std::vector<float> template_cepstra(const std::vector<Rendering>& renderings, const std::vector<Choice>& choices) {
  std::vector<float> values;
  for (const Choice& c : choices) {
    const std::vector<FeatureFrame>& f = renderings[c.rendering].features;
    for (uint32_t j = c.front; j < f.size() - c.back; ++j) {
      for (uint32_t k = 0; k < kModelCepstra; ++k) values.push_back(f[j].values[k]);
    }
  }
  return values;
}

// Lloyd's scalar quantiser per coefficient: 256 levels started at the
// quantiles of the sorted values, refined over cells of the sorted array.
std::vector<float> design_levels(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  std::vector<double> levels(kLevels);
  for (uint32_t i = 0; i < kLevels; ++i) levels[i] = values[std::min(n - 1, static_cast<size_t>((i + 0.5) * n / kLevels))];
  for (uint32_t round = 0; round < kLloydRounds; ++round) {
    size_t begin = 0;
    for (uint32_t i = 0; i < kLevels; ++i) {
      size_t end = n;
      if (i + 1 < kLevels) {
        const double edge = 0.5 * (levels[i] + levels[i + 1]);
        end = std::lower_bound(values.begin() + begin, values.end(), static_cast<float>(edge)) - values.begin();
      }
      if (end > begin) levels[i] = (prefix[end] - prefix[begin]) / static_cast<double>(end - begin);
      begin = end;
    }
  }
  std::vector<float> out(kLevels);
  for (uint32_t i = 0; i < kLevels; ++i) out[i] = static_cast<float>(levels[i]);
  std::sort(out.begin(), out.end());
  return out;
}

uint8_t nearest_code(const float* levels, float v) {
  const float* at = std::lower_bound(levels, levels + kLevels, v);
  if (at == levels) return 0;
  if (at == levels + kLevels) return kLevels - 1;
  const uint32_t upper = static_cast<uint32_t>(at - levels);
  return static_cast<uint8_t>(v - levels[upper - 1] <= levels[upper] - v ? upper - 1 : upper);
}

// How well frame j is rebuilt from its neighbours by the unpacking's linear
// interpolation.
float interpolation_error(const float* values, uint64_t j) {
  float e = 0.0f;
  for (uint32_t k = 0; k < kModelCepstra; ++k) {
    const float d = values[j * kModelCepstra + k] -
                    0.5f * (values[(j - 1) * kModelCepstra + k] + values[(j + 1) * kModelCepstra + k]);
    e += d * d;
  }
  return e;
}

float frame_distance(const int8_t* t, float scale, const FeatureFrame& u) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < kFeatureValueCount; ++k) {
    const float d = u.values[k] - t[k] * scale;
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The mean cost per utterance frame of the cheapest alignment of the whole
// utterance to the whole template, with the column moves (0, 1, 2) and the
// 2:1 length rule of connected-word decoding: what a segment of this word
// costs when the utterance holds the word alone. Negative when no path.
float segment_cost(const std::vector<FeatureFrame>& u, const RecognizerTemplate& t, float scale) {
  const uint32_t n = static_cast<uint32_t>(u.size());
  const uint32_t m = t.frame_count;
  if (2 * n < m || 2 * m < n) return -1.0f;
  std::vector<float> previous(m, kInfinity), current(m, kInfinity);
  previous[0] = frame_distance(t.data, scale, u[0]);
  for (uint32_t i = 1; i < n; ++i) {
    for (uint32_t j = 0; j < m; ++j) {
      float best = previous[j];
      if (j >= 1) best = std::min(best, previous[j - 1]);
      if (j >= 2) best = std::min(best, previous[j - 2]);
      current[j] = best >= kInfinity ? kInfinity : best + frame_distance(t.data + j * kFeatureValueCount, scale, u[i]);
    }
    std::swap(previous, current);
  }
  return previous[m - 1] >= kInfinity ? -1.0f : previous[m - 1] / static_cast<float>(n);
}

CommandModel model_view(const Packed& p, const DecodeParameters& parameters) {
  CommandModel m;
  m.vocabulary = command_model_vocabulary();
  m.vocabulary_count = kRows;
  m.templates = p.templates.data();
  m.template_count = p.templates.size();
  m.keep_mask = p.mask.data();
  m.keep_mask_size = p.mask.size();
  m.codes = p.codes.data();
  m.codes_size = p.codes.size();
  m.dequantisation = p.dequantisation.data();
  m.dequantisation_count = p.dequantisation.size();
  m.bits_per_code = kBits;
  m.parameters = parameters;
  m.parameters.word_thresholds = p.thresholds.data();
  m.parameters.word_threshold_count = p.thresholds.size();
  return m;
}

// Thresholds from renderings that are not templates: for each validation
// rendering of a word, its cheapest segment cost over the word's unpacked
// templates; the word's threshold is the largest of those, with headroom.
void set_thresholds(Packed* p, const std::vector<Rendering>& renderings, const std::vector<RowChoice>& rows) {
  const DecodeParameters parameters = command_model_default_parameters();
  const CommandModel model = model_view(*p, parameters);
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  if (!media::core::arena_init(&arena, 4 << 20)) fail("no memory for the unpacking");
  RecognizerTemplateView unpacked{};
  if (!command_model_unpack(&model, &arena, {nullptr, 0}, &unpacked)) fail("the packed model does not unpack");
  for (uint32_t word = 0; word < kCommandModelWordCount; ++word) {
    float threshold = 0.0f;
    for (uint32_t v : rows[word].validation) {
      float cheapest = -1.0f;
      for (uint64_t t = 0; t < unpacked.count; ++t) {
        if (unpacked.templates[t].word_id != word) continue;
        const float cost = segment_cost(renderings[v].features, unpacked.templates[t], parameters.feature_scale);
        if (cost >= 0.0f && (cheapest < 0.0f || cost < cheapest)) cheapest = cost;
      }
      if (cheapest < 0.0f) fail("word " + std::to_string(word) + ": a validation rendering aligns with no template");
      threshold = std::max(threshold, cheapest);
    }
    p->thresholds[word] = std::clamp(threshold * kThresholdHeadroom, kThresholdLowest, kThresholdHighest);
  }
  media::core::arena_release(&arena);
}

Packed pack(const std::vector<Rendering>& renderings, const std::vector<Choice>& choices) {
  Packed p;
  const std::vector<float> values = template_cepstra(renderings, choices);
  const uint64_t frames = values.size() / kModelCepstra;
  std::vector<uint8_t> keep(frames, 1);
  // The interior frames that interpolate best are not stored; never two
  // neighbours, so each is rebuilt from stored frames.
  std::vector<std::pair<float, uint64_t>> interior;
  uint64_t start = 0;
  for (const Choice& c : choices) {
    const uint32_t f = choice_frames(renderings, c);
    for (uint32_t j = 1; j + 1 < f; ++j) interior.push_back({interpolation_error(values.data(), start + j), start + j});
    start += f;
  }
  std::sort(interior.begin(), interior.end());
  uint32_t dropped = 0;
  for (const auto& [error, j] : interior) {
    if (dropped == kDroppedFrames) break;
    if (!keep[j - 1] || !keep[j + 1]) continue;
    keep[j] = 0;
    ++dropped;
  }
  if (dropped != kDroppedFrames) fail("too few interior frames to drop");

  for (const Choice& c : choices) {
    p.templates.push_back({static_cast<uint16_t>(c.row), static_cast<uint8_t>(choice_frames(renderings, c)),
                           c.connected_only});
  }
  p.mask.assign((frames + 7) / 8, 0);
  for (uint64_t j = 0; j < frames; ++j) p.mask[j / 8] |= static_cast<uint8_t>(keep[j] << (j % 8));
  p.dequantisation.resize(kModelCepstra * kLevels);
  for (uint32_t k = 0; k < kModelCepstra; ++k) {
    std::vector<float> column;
    for (uint64_t j = 0; j < frames; ++j) {
      if (keep[j]) column.push_back(values[j * kModelCepstra + k]);
    }
    const std::vector<float> levels = design_levels(column);
    std::copy(levels.begin(), levels.end(), p.dequantisation.begin() + k * kLevels);
  }
  for (uint64_t j = 0; j < frames; ++j) {
    if (!keep[j]) continue;
    for (uint32_t k = 0; k < kModelCepstra; ++k) {
      p.codes.push_back(nearest_code(&p.dequantisation[k * kLevels], values[j * kModelCepstra + k]));
    }
  }
  p.thresholds.assign(kCommandModelWordCount, 0.0f);
  return p;
}

void check_counts(const Packed& p) {
  const CommandModel model = model_view(p, command_model_default_parameters());
  uint64_t frames = 0, kept = 0;
  if (!command_model_validate(&model, {nullptr, 0}, &frames, &kept)) fail("the packed model is not valid");
  uint32_t whole = 0;
  for (const ModelTemplateEntry& t : p.templates) whole += t.connected_only ? 0 : 1;
  std::fprintf(stderr, "velio_voice_model: %zu templates (%u whole-word), %llu frames, %llu kept, mask %zu, codes %zu\n",
               p.templates.size(), whole, static_cast<unsigned long long>(frames),
               static_cast<unsigned long long>(kept), p.mask.size(), p.codes.size());
  if (p.templates.size() != kTargetTemplates || p.templates.size() - whole != kTargetConnectedOnly ||
      frames != kTargetFrames || kept != kTargetFrames - kDroppedFrames || p.mask.size() != 17236 ||
      p.codes.size() != 827268) {
    fail("the model misses the asserted counts");
  }
}

int run_build(const std::string& manifest, const std::string& out, uint32_t threads) {
  const std::vector<RowPlan> plans = make_row_plans();
  const std::vector<Rendering> renderings = read_manifest(manifest, threads);
  std::vector<RowChoice> rows = choose_rows(renderings, plans, false);
  const std::vector<std::vector<Cut>> cuts = cut_phrases(renderings, plans, rows, threads);
  // The cuts take the places of the row's last own renderings, which
  // become spares.
  for (uint32_t row = 0; row < kRows; ++row) {
    RowChoice& c = rows[row];
    const size_t own = plans[row].connected - std::min<size_t>(cuts[row].size(), plans[row].connected);
    while (c.connected.size() > own) {
      c.spare.push_back(c.connected.back());
      c.connected.pop_back();
    }
    std::sort(c.spare.begin(), c.spare.end());
  }
  const std::vector<Choice> choices = choose_templates(renderings, plans, &rows, cuts);
  Packed p = pack(renderings, choices);
  check_counts(p);
  set_thresholds(&p, renderings, rows);
  ModelFile file{p.templates, p.mask, p.codes, p.dequantisation, p.thresholds};
  if (!model_file_write(out, file)) fail("cannot write " + out);
  return 0;
}

// Whole-word templates are never trimmed and never swapped, so a row's are
// fixed by its own renderings alone; their codes are compared with the
// stored model's under its own table and keep mask.
int run_words(const std::string& manifest, const std::string& model_path, uint32_t threads) {
  ModelFile file;
  if (!model_file_read(model_path, &file)) fail("cannot read the model " + model_path);
  const std::vector<RowPlan> plans = make_row_plans();
  const std::vector<Rendering> renderings = read_manifest(manifest, threads);
  const std::vector<RowChoice> rows = choose_rows(renderings, plans, true);
  uint64_t frame = 0, code = 0;
  uint32_t compared = 0, differing = 0;
  std::vector<uint32_t> next_whole(kRows, 0);
  for (const ModelTemplateEntry& t : file.templates) {
    const RowChoice& row = rows[t.vocabulary_row];
    const bool redone = !t.connected_only && !row.whole.empty();
    const uint32_t which = redone ? next_whole[t.vocabulary_row]++ : 0;
    for (uint32_t j = 0; j < t.frame_count; ++j, ++frame) {
      if (((file.mask[frame / 8] >> (frame % 8)) & 1u) == 0) continue;
      if (redone) {
        if (which >= row.whole.size() || renderings[row.whole[which]].features.size() != t.frame_count) {
          std::fprintf(stderr, "row %u: whole-word template %u differs in length\n", t.vocabulary_row, which);
          return 1;
        }
        const FeatureFrame& f = renderings[row.whole[which]].features[j];
        for (uint32_t k = 0; k < kModelCepstra; ++k) {
          ++compared;
          if (nearest_code(&file.dequantisation[k * kLevels], f.values[k]) != file.codes[code + k]) ++differing;
        }
      }
      code += kModelCepstra;
    }
  }
  std::printf("{\"codes_compared\": %u, \"codes_differing\": %u}\n", compared, differing);
  return compared > 0 && differing == 0 ? 0 : 1;
}

// The alignment the cuts come from, on its own: every row rendering is a
// template, so a test can say words alone and joined and check the word
// boundaries the alignment finds.
int run_align(const std::string& manifest, uint32_t threads) {
  const std::vector<Rendering> renderings = read_manifest(manifest, threads);
  std::vector<std::vector<Cut>> by_row(kRows);
  for (uint32_t i = 0; i < renderings.size(); ++i) {
    const Rendering& r = renderings[i];
    if (r.words.empty() && !r.features.empty()) {
      by_row[r.row].push_back({i, 0, static_cast<uint32_t>(r.features.size()) - 1});
    }
  }
  std::vector<AlignedWord> segments;
  for (uint32_t i = 0; i < renderings.size(); ++i) {
    if (renderings[i].words.empty()) continue;
    std::printf("%u", renderings[i].candidate);
    if (align_phrase(renderings, by_row, i, &segments)) {
      for (const AlignedWord& a : segments) std::printf(" %u-%u", a.first, a.last);
    } else {
      std::printf(" -");
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "plan" && argc == 2) {
    const std::vector<RowPlan> plans = make_row_plans();
    for (uint32_t row = 0; row < kRows; ++row) std::printf("%u %u %u\n", row, candidates_for(plans[row]), plans[row].whole);
    return 0;
  }
  if ((command == "build" || command == "words") && (argc == 4 || argc == 5)) {
    const uint32_t threads = argc == 5 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[4]))) : 1;
    return command == "build" ? run_build(argv[2], argv[3], threads) : run_words(argv[2], argv[3], threads);
  }
  if (command == "align" && (argc == 3 || argc == 4)) {
    return run_align(argv[2], argc == 4 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[3]))) : 1);
  }
  std::fprintf(stderr,
               "usage: velio_voice_model plan | build MANIFEST OUT.bin [THREADS] | words MANIFEST MODEL.bin [THREADS] | "
               "align MANIFEST [THREADS]\n");
  return 2;
}
