/*
 * Turns the samples of one utterance into command text. Endpointer events reset the front end at
 * the start, feed it log-mel frames, and at the end run the decoder, which computes features,
 * scores whole words by time warping and, where that does not settle the matter, searches for a
 * sequence of words. Candidate text counts only when the command parser understands it against a
 * fixed probe context. The recogniser's frames, warping rows, segments and text buffer are reused
 * by each decode, so a result whose text lies in that buffer holds until the next one.
 */
#include "engine/voice/utterance_decoder.h"

#include <cstring>

#include "engine/voice/intent_parser.h"
#include "engine/voice/wake_gate.h"

namespace media::voice {

namespace {

constexpr int64_t kHour = 36000000000;  // 100 ns units
constexpr uint32_t kMaxWords = kRecognizerMaxSegments;
constexpr uint32_t kProbeTextCapacity = 96;
// Serves two tests: the wake word must start before this frame, and a custom wake segment must be
// at least this long.
constexpr uint32_t kWakeStartFrames = 12;

// Maps the filler id 65535 to slot 128, so that it fits the 129-entry score arrays; other ids must
// already be below 128.
uint32_t slot_of(uint16_t word_id) { return word_id == kFillerWordId ? kRecognizerFillerSlot : word_id; }

uint32_t length_of(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }

CommandIntent parse(const uint8_t* text, uint32_t length) {
  return command_parse(core::TextView{text, length}, recognizer_probe_context());
}

// The fixed probe context makes the answer depend on the words and not on what is playing.
bool understood(const uint8_t* text, uint32_t length) { return parse(text, length).result == CommandResult::Ok; }

// prefix + word + suffix into out (at most 96 bytes); false when longer.
bool compose(const char* prefix, const char* word, const char* suffix, uint8_t* out, uint32_t* length) {
  const uint32_t a = length_of(prefix), b = length_of(word), c = length_of(suffix);
  if (a + b + c > kProbeTextCapacity) return false;
  std::memcpy(out, prefix, a);
  std::memcpy(out + a, word, b);
  std::memcpy(out + a + b, suffix, c);
  *length = a + b + c;
  return true;
}

// Consecutive duplicates removed, missing and empty words skipped, at most 16.
uint32_t clean_words(WordTextView words, const char** out) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < words.count && count < kMaxWords; ++i) {
    const char* w = words.words[i];
    if (w == nullptr || w[0] == 0) continue;
    // Compares with the last word kept, so "ten ten minutes" becomes "ten minutes", while a word
    // that returns after a different one stays.
    if (count > 0 && std::strcmp(out[count - 1], w) == 0) continue;
    out[count++] = w;
  }
  return count;
}

int32_t pair_partner(const CommandRecognizer* r, uint32_t word) {
  for (uint32_t i = 0; i < r->pair_count; ++i) {
    if (r->pairs[i].short_word == word) return static_cast<int32_t>(r->pairs[i].long_word);
    if (r->pairs[i].long_word == word) return static_cast<int32_t>(r->pairs[i].short_word);
  }
  return -1;
}

// The empty string for a word without templates is harmless in a word list, because clean_words
// skips it.
const char* first_text_of(const CommandRecognizer* r, uint32_t word) {
  for (uint64_t i = 0; i < r->template_count; ++i) {
    if (r->templates[i].word_id == word) return r->templates[i].text;
  }
  return "";
}

// Refuses a bare direction word heard in the listening window. The match covers the whole text, so
// "go back" passes; comparing lengths first keeps memcmp inside the shorter strings.
bool window_refuses(const uint8_t* text, uint32_t length) {
  static const char* const kLone[] = {"back", "forward", "ahead", "אחורה", "קדימה"};
  for (const char* lone : kLone) {
    if (length == length_of(lone) && std::memcmp(text, lone, length) == 0) return true;
  }
  return false;
}

// Step 9 with custom wake templates: the segment's frames against every
// whole-word template; the wake templates must win clearly.
bool custom_wake_confirmed(CommandRecognizer* r, const WordSegment& segment) {
  const DecodeParameters& p = r->parameters;
  // last_frame is inclusive: frames 3 to 14 make 12, which just reaches the minimum.
  const uint32_t length = uint32_t{segment.last_frame} - segment.first_frame + 1;
  if (length < kWakeStartFrames) return false;
  const float threshold = p.wake_accept_threshold > 0.0f ? p.wake_accept_threshold : p.accept_threshold;
  float bound = 1.001f * (1.0f + p.margin) * threshold;
  float wake = -1.0f;
  float other = -1.0f;
  // The frames lie one after another as 12 floats each, so a segment can be handed to the distance
  // function as a plain pointer into the utterance.
  const float* u = r->frames[segment.first_frame].values;
  for (uint64_t k = 0; k < r->template_count; ++k) {
    const RecognizerTemplate& t = r->templates[k];
    if (t.connected_only) continue;
    const float d = template_dtw_distance(u, length, r->features[k], t.frame_count, r->dtw_rows,
                                          r->dtw_rows + kFeatureMaxFrames + 1, bound);
    if (d < 0.0f) continue;
    // Filler templates compete as rivals too, since whatever is not the wake word falls under
    // other.
    float& best = t.word_id == static_cast<uint32_t>(p.wake_word_id) ? wake : other;
    if (best < 0.0f || d < best) best = d;
    if (d < bound) bound = d;
  }
  if (wake < 0.0f || wake > threshold) return false;
  // With a margin of 0.1 and a wake distance of 1.0, the nearest rival must be at 1.1 or farther.
  // Without a rival the threshold alone decides.
  return other < 0.0f || other - wake >= wake * p.margin;
}

// Books the final status once and stores the result as the last one. TooLong and NoFeatures fall
// to the default because command_recognizer_decode has already counted them.
void finish(CommandRecognizer* r, RecognitionResult* out) {
  RecognizerCounters& c = r->counters;
  if (out->wake_word_heard) ++c.wake_word_heard;
  switch (out->status) {
    case RecognitionStatus::Accepted: ++c.accepted; break;
    case RecognitionStatus::NoMatch: ++c.no_match; break;
    case RecognitionStatus::Ambiguous: ++c.ambiguous; break;
    case RecognitionStatus::Filler: ++c.filler; break;
    case RecognitionStatus::NotCommand: ++c.not_command; break;
    default: break;
  }
  r->last = *out;
}

}  // namespace

// Places playback in the middle of a 24-hour title at half volume, so that relative seeks and
// volume steps have room in both directions and do not fail for lack of it.
CommandContext recognizer_probe_context() {
  CommandContext context;
  command_context_init(&context);
  context.duration = 24 * kHour;
  context.position = 12 * kHour;
  context.volume = 0.5f;
  context.seekable = 1;
  context.has_subtitles = 1;
  context.chapters = 1;
  context.scenes = 1;
  return context;
}

uint32_t join_words(const char* const* words, uint32_t first, uint32_t end, uint8_t* out, uint32_t capacity) {
  uint32_t length = 0;
  for (uint32_t i = first; i < end; ++i) {
    const uint32_t n = length_of(words[i]);
    const uint32_t gap = i > first ? 1 : 0;
    // Reserves the terminator at every step: "volume" and "up" need 6 + 1 + 2 + 1 = 10 bytes, so
    // capacity 10 succeeds with length 9 and capacity 9 returns 0.
    if (length + gap + n + 1 > capacity) return 0;
    if (gap) out[length++] = ' ';
    std::memcpy(out + length, words[i], n);
    length += n;
  }
  if (length + 1 > capacity) return 0;
  out[length] = 0;
  return length;
}

// Tells whether leaving this word out could alter a command, by trying it inside rewind sentences.
// It matters when the seek target moves against the same sentence without it, or when it is
// understood before "seconds" but not alone after "rewind", as a number needing its unit would be.
// Sentences that do not fit the probe buffer or are not understood prove nothing.
bool word_changes_meaning(const char* word) {
  struct Frame {
    const char* prefix;
    const char* suffix;
    const char* probe;
  };
  static const Frame kFrames[] = {
      {"rewind ", "", "rewind"}, {"rewind 1 ", "", "rewind 1"}, {"rewind ", " minute", "rewind minute"}};
  uint8_t text[kProbeTextCapacity];
  uint32_t length = 0;
  for (const Frame& f : kFrames) {
    if (!compose(f.prefix, word, f.suffix, text, &length)) continue;
    const CommandIntent with = parse(text, length);
    if (with.result != CommandResult::Ok) continue;
    const CommandIntent probe = parse(reinterpret_cast<const uint8_t*>(f.probe), length_of(f.probe));
    // Both parses use the same probe position, so their targets can be compared directly.
    if (with.target != probe.target) return true;
  }
  if (!compose("rewind ", word, " seconds", text, &length) || !understood(text, length)) return false;
  return !compose("rewind ", word, "", text, &length) || !understood(text, length);
}

// Finds a run of neighbouring words that the parser understands, trying the earliest start first
// and the longest run for each start. Three words are tried as 0-3, 0-2, 0-1, 1-3, 1-2, 2-3;
// sixteen give at most 136 runs. Returns 0 with out untouched when nothing fits.
uint32_t words_to_command_text(WordTextView words, uint8_t* out, uint32_t capacity) {
  const char* list[kMaxWords];
  const uint32_t count = clean_words(words, list);
  uint8_t joined[kCommandTextLimit + 1];
  for (uint32_t a = 0; a < count; ++a) {
    for (uint32_t b = count; b > a; --b) {
      const uint32_t length = join_words(list, a, b, joined, sizeof(joined));
      if (length == 0 || !understood(joined, length)) continue;
      for (uint32_t i = 0; i < count; ++i) {
        // Dropping a word that carries an amount would run a different command, so the whole text
        // is given up at once instead of trying another run.
        if ((i < a || i >= b) && word_changes_meaning(list[i])) return 0;
      }
      // Asks for one byte beyond the text and its terminator.
      if (length + 2 > capacity) return 0;
      std::memcpy(out, joined, length + 1);
      return length;
    }
  }
  return 0;
}

void command_recognizer_on_event(void* context, const EndpointerEvent* event, VoiceTextBuffer* text) {
  CommandRecognizer* r = static_cast<CommandRecognizer*>(context);
  if (event->kind == EndpointerEventKind::UtteranceStart) {
    mel_front_end_reset(&r->front_end);
    r->log_mel_frames = 0;
    r->too_many_frames = 0;
    r->segment_count = 0;
    const WakeGate* gate = r->wake_gate;
    // The window is judged at the start of speech, so a command begun before the deadline keeps
    // its window rights even if it ends after it.
    r->in_window = gate != nullptr && gate->window_open.load(std::memory_order_relaxed) &&
                   event->position <= gate->window_deadline;
  }
  // The start event falls through to here as well, so samples it carries are fed after the reset.
  if (event->kind != EndpointerEventKind::UtteranceEnd) {
    if (!r->built || event->samples == nullptr || event->count == 0) return;
    const uint32_t room = kFeatureMaxFrames - r->log_mel_frames;
    r->log_mel_frames += mel_front_end_feed(&r->front_end, SampleView{event->samples, event->count},
                                            r->log_mel + r->log_mel_frames, room);
    // Stays set until the next start, so an utterance that outgrew the buffer is refused instead
    // of being matched by its beginning.
    if (r->front_end.frames_dropped > 0) r->too_many_frames = 1;
    return;
  }
  RecognitionResult result;
  command_recognizer_decode(r, &result);
  // Without an accepted text the caller's buffer keeps its former content and length.
  if (result.status != RecognitionStatus::Accepted || result.text == nullptr) return;
  const uint32_t length = length_of(result.text);
  text->length = 0;
  text->overflow = 0;
  // A text that does not fit is reported as overflow with length 0, never cut, since a shortened
  // command could mean something else.
  if (length > kVoiceTextCapacity) {
    text->overflow = 1;
    return;
  }
  std::memcpy(text->bytes, result.text, length);
  text->length = length;
}

RecognitionResult* command_recognizer_decode(CommandRecognizer* r, RecognitionResult* out) {
  *out = recognition_result_fresh();
  if (!r->built) return out;
  ++r->counters.utterances_decoded;
  if (r->too_many_frames) {
    out->status = RecognitionStatus::TooLong;
    ++r->counters.too_long;
    finish(r, out);
    return out;
  }
  const uint32_t n = cepstral_features(r->log_mel, r->log_mel_frames, r->frames);
  if (n == 0) {
    out->status = RecognitionStatus::NoFeatures;
    ++r->counters.no_features;
    finish(r, out);
    return out;
  }
  return command_recognizer_decode_features(r, n, out);
}

// Decides over the n feature frames already in r->frames. The single-word result is built first
// and stands unless the connected search finds a text entitled to replace it. An n of 0 or beyond
// the buffer returns status None and leaves the counters and the last result alone.
RecognitionResult* command_recognizer_decode_features(CommandRecognizer* r, uint32_t n, RecognitionResult* out) {
  *out = recognition_result_fresh();
  if (!r->built || n == 0 || n > kFeatureMaxFrames) return out;
  const DecodeParameters& p = r->parameters;
  out->feature_frames = n;
  const float* u = r->frames[0].values;
  float* row_a = r->dtw_rows;
  float* row_b = r->dtw_rows + kFeatureMaxFrames + 1;

  // 3. Whole-word scores, each word's bound shrinking to its best so far.
  float scores[kRecognizerWordSlots];
  const char* texts[kRecognizerWordSlots];
  for (uint32_t i = 0; i < kRecognizerWordSlots; ++i) {
    scores[i] = -1.0f;
    texts[i] = nullptr;
  }
  const float top = p.wake_accept_threshold > p.accept_threshold ? p.wake_accept_threshold : p.accept_threshold;
  // A rival beyond (1 + margin) times the threshold cannot make an acceptable best word ambiguous,
  // so its exact distance is not needed. With threshold 2.0 and margin 0.1 the bound is 2.2022,
  // slightly above the 2.2 that matters.
  const float bound0 = 1.001f * (1.0f + p.margin) * top;
  for (uint64_t k = 0; k < r->template_count; ++k) {
    const RecognizerTemplate& t = r->templates[k];
    if (t.connected_only) continue;
    const uint32_t i = slot_of(t.word_id);
    const float bound = scores[i] >= 0.0f && scores[i] < bound0 ? scores[i] : bound0;
    const float d = template_dtw_distance(u, n, r->features[k], t.frame_count, row_a, row_b, bound);
    // An abandoned comparison returns at least its bound, so it cannot displace a better score of
    // the same word. As a word's first score it may be stored, but then lies above the thresholds.
    if (d >= 0.0f && (scores[i] < 0.0f || d < scores[i])) {
      scores[i] = d;
      texts[i] = t.text;
    }
  }
  int32_t best = best_word_index(scores, -1, -1);
  int32_t second = best_word_index(scores, best, -1);

  // 5. A confusable pair settles between its two words.
  bool undecided = false;
  if (best >= 0 && best != static_cast<int32_t>(kRecognizerFillerSlot)) {
    const int32_t other = pair_partner(r, static_cast<uint32_t>(best));
    // The partner must have a score of its own, because it may become the best word and its score
    // is then tested.
    if (other >= 0 && scores[other] >= 0.0f) {
      const int32_t chosen = confusable_pair_decide(r, r->frames, n, static_cast<uint32_t>(best),
                                                    static_cast<uint32_t>(other), false);
      if (chosen < 0) {
        undecided = true;
      } else {
        const int32_t old = best;
        best = chosen;
        // Leaves both words of the pair out of the second place, so the partner just ruled out
        // cannot make the result ambiguous. A third word still can: with mute 0.8, unmute 1.0 and
        // next 0.9, choosing unmute leaves next as second with a negative gap.
        second = best_word_index(scores, chosen, chosen == other ? old : other);
        out->decided_by_pair = 1;
      }
    }
  }

  // 6, 7. The single-word decision.
  const bool filler_best = best == static_cast<int32_t>(kRecognizerFillerSlot);
  // Outside the score arrays the filler is reported by its word id, not by slot 128.
  out->best_word = best < 0 ? -1 : filler_best ? kFillerWordId : best;
  out->best_score = best >= 0 ? scores[best] : -1.0f;
  out->second_word = second < 0 ? -1 : second == static_cast<int32_t>(kRecognizerFillerSlot) ? kFillerWordId : second;
  out->second_score = second >= 0 ? scores[second] : -1.0f;
  out->text = best >= 0 ? texts[best] : nullptr;
  const bool wake_model = p.wake_word_id >= 0;
  const bool best_is_wake = wake_model && best == p.wake_word_id;
  const float threshold = best_is_wake && p.wake_accept_threshold > 0.0f ? p.wake_accept_threshold : p.accept_threshold;
  if (best < 0 || out->best_score < 0.0f || out->best_score > threshold) {
    out->status = RecognitionStatus::NoMatch;
  } else if (filler_best) {
    out->status = RecognitionStatus::Filler;
  } else if (undecided) {
    out->status = RecognitionStatus::Ambiguous;
  } else if (out->second_score >= 0.0f && out->second_score - out->best_score < out->best_score * p.margin) {
    out->status = RecognitionStatus::Ambiguous;
  } else {
    out->status = RecognitionStatus::Accepted;
    if (best_is_wake) {
      out->wake_word_heard = 1;
    } else {
      const char* single[1] = {out->text};
      // Uses the recogniser's text buffer as scratch space; out->text keeps pointing to the
      // template's own text.
      if (words_to_command_text(WordTextView{single, 1}, r->text, kRecognizerTextCapacity) == 0) {
        out->status = RecognitionStatus::NotCommand;
      }
    }
  }

  // 8. Connected decoding, when the single word did not settle it.
  const bool accepted = out->status == RecognitionStatus::Accepted;
  // A custom phrase's templates are long enough to match the start of a
  // phrase-and-command utterance as a whole word, which would leave the
  // command unheard: the connected search decides whether words follow it.
  const bool try_connected = !accepted || (!best_is_wake && wake_model) || (best_is_wake && r->custom_wake_templates);
  // A negative language minimum means the default. The language is known only after the search, so
  // the lower of the two admits the utterance here and the chosen language's own minimum is
  // applied at the end.
  const uint32_t english_min = p.english_minimum_frames < 0 ? p.default_minimum_frames
                                                             : static_cast<uint32_t>(p.english_minimum_frames);
  const uint32_t hebrew_min = p.hebrew_minimum_frames < 0 ? p.default_minimum_frames
                                                           : static_cast<uint32_t>(p.hebrew_minimum_frames);
  uint32_t minimum = english_min < hebrew_min ? english_min : hebrew_min;
  // A wake word lifts the length requirement later on, so with a wake model utterances from 60
  // frames up are searched even if both minimums are higher.
  if (wake_model && minimum > 60) minimum = 60;
  if (!try_connected || p.filler_cost == 0.0f || r->connected_scratch == nullptr || n < minimum) {
    finish(r, out);
    return out;
  }
  uint32_t language = 0;
  const uint32_t segments = connected_word_decode_by_language(
      r->frames, n, r->templates, r->template_count, r->features, p.filler_cost, p.word_entry_penalty,
      r->connected_scratch, r->segments, kRecognizerMaxSegments, &language, p.beam);
  r->segment_count = segments;
  const bool hebrew = language == kLanguageHebrew;
  float factor = hebrew ? p.hebrew_factor : p.english_factor;
  // A negative factor selects the default; a factor of 0 switches off the cost tests below.
  if (factor < 0.0f) factor = p.default_language_factor;

  // 9. The wake word at the start.
  bool heard = false;
  uint32_t first_word = 0;
  if (wake_model && segments > 0) {
    const WordSegment& s0 = r->segments[0];
    const RecognizerTemplate& t0 = r->templates[s0.template_index];
    if (t0.word_id == static_cast<uint32_t>(p.wake_word_id) && s0.first_frame < kWakeStartFrames) {
      bool ok = true;
      if (factor > 0.0f) {
        // With factor 1.2 and a word threshold of 1.5, the segment may cost up to 1.8 per frame.
        ok = s0.mean_cost <= factor * command_model_word_threshold(&p, static_cast<uint32_t>(p.wake_word_id));
      }
      if (ok && r->custom_wake_templates) ok = custom_wake_confirmed(r, s0);
      if (ok) {
        heard = true;
        first_word = 1;
      }
    }
  }

  // 10. The word list.
  const char* list[kMaxWords];
  uint32_t list_count = 0;
  bool void_result = false;
  bool pair_decided = false;
  for (uint32_t i = first_word; i < segments && !void_result; ++i) {
    const WordSegment& s = r->segments[i];
    const RecognizerTemplate& t = r->templates[s.template_index];
    // Also skips a wake segment that failed the test above or occurs later, so its text does not
    // enter the command.
    if (t.word_id == kFillerWordId || (wake_model && t.word_id == static_cast<uint32_t>(p.wake_word_id))) continue;
    const char* text = t.text;
    const int32_t other = pair_partner(r, t.word_id);
    if (other >= 0) {
      const uint32_t length = uint32_t{s.last_frame} - s.first_frame + 1;
      // Judges the pair on the segment's own frames and lets connected-only templates take part,
      // unlike the whole-word pass.
      const int32_t chosen =
          confusable_pair_decide(r, r->frames + s.first_frame, length, t.word_id, static_cast<uint32_t>(other), true);
      if (chosen < 0) continue;
      pair_decided = true;
      if (chosen == other) text = first_text_of(r, static_cast<uint32_t>(other));
    }
    if (factor > 0.0f && s.mean_cost > factor * command_model_word_threshold(&p, t.word_id)) {
      // A badly matched word is normally dropped, but if it could change the amount, as an unclear
      // number in a rewind would, the entire connected result is void.
      if (word_changes_meaning(text)) void_result = true;
      continue;
    }
    if (list_count < kMaxWords) list[list_count++] = text;
  }

  // 11. The connected text.
  uint32_t length = 0;
  if (!void_result && list_count > 0) {
    if (heard) {
      const char* wake_text = r->templates[r->segments[0].template_index].text;
      const uint32_t wake_length = length_of(wake_text);
      if (wake_length + 1 < kRecognizerTextCapacity) {
        // Writes the command behind the space reserved for the wake text, which is filled in only
        // on success. A wake text of 5 bytes puts the command at offset 6 with 506 bytes of room.
        const uint32_t rest = words_to_command_text(WordTextView{list, list_count}, r->text + wake_length + 1,
                                                    kRecognizerTextCapacity - 1 - wake_length);
        if (rest > 0) {
          std::memcpy(r->text, wake_text, wake_length);
          r->text[wake_length] = ' ';
          length = wake_length + 1 + rest;
        }
      }
    } else {
      length = words_to_command_text(WordTextView{list, list_count}, r->text, kRecognizerTextCapacity);
    }
  }
  // Inside the window no wake word vouches for the speech, so the rule is stricter: all listed
  // words together must be understood, not just a run of them, and a lone direction word is
  // refused.
  if (length > 0 && r->in_window && r->window_text_check && !heard) {
    const char* cleaned[kMaxWords];
    const uint32_t count = clean_words(WordTextView{list, list_count}, cleaned);
    uint8_t joined[kCommandTextLimit + 1];
    const uint32_t joined_length = join_words(cleaned, 0, count, joined, sizeof(joined));
    if (joined_length == 0 || !understood(joined, joined_length) || window_refuses(r->text, length)) {
      length = 0;
      ++r->counters.connected_window_refused;
    }
  }
  if (length > 0) {
    const uint32_t m = hebrew ? hebrew_min : english_min;
    uint32_t m_window = m;
    // The window can only lower the minimum. With a wake model, a language minimum of 80 and a
    // window minimum of 40, an utterance of 65 frames is taken inside the window and refused
    // outside it.
    if (r->in_window && r->window_minimum_frames > 0 && r->window_minimum_frames < m) m_window = r->window_minimum_frames;
    // A heard wake word replaces even an accepted single word, whatever the length; otherwise the
    // connected text may only fill in where the single word failed.
    const bool take = heard || (out->status != RecognitionStatus::Accepted && n >= m_window);
    if (take) {
      if (!heard && n < m) ++r->counters.connected_by_window;
      r->text[length] = 0;
      out->status = RecognitionStatus::Accepted;
      out->text = reinterpret_cast<const char*>(r->text);
      out->connected = 1;
      // Counts the listed words without the wake word, before duplicates and words outside the
      // chosen run are removed, so it can exceed the words in the text. The best word and the
      // scores still describe the single-word pass.
      out->word_count = list_count;
      out->wake_word_heard = heard ? 1 : 0;
      if (pair_decided) out->decided_by_pair = 1;
      ++r->counters.connected_accepted;
    }
  }
  // Runs after the connected result has had its chance to change the status, so the utterance is
  // counted under its final one.
  finish(r, out);
  return out;
}

}  // namespace media::voice
