/*
 * Sorts every heard or typed text into command, listening, window command or ignored, and strips
 * the wake word from what it passes on. The filter copies the current word, matches it at the
 * start of the text, then lets the modes and the listening window decide. A wake word said alone
 * opens the window, and the next text that the filter takes as a command in that mode closes it.
 * Settings may arrive from another thread, so modes and flags are atomics and the word is swapped
 * between two buffers.
 */
#include "engine/voice/wake_gate.h"

namespace media::voice {

namespace {

constexpr uint8_t kHebrewWord[10] = {0xD7, 0x95, 0xD7, 0x9C, 0xD7, 0x99, 0xD7, 0x90, 0xD7, 0x95};  // וליאו
constexpr char kLatinWord[5] = {'v', 'e', 'l', 'i', 'o'};

bool is_separator(uint8_t b) {
  switch (b) {
    case '\t': case ' ': case '!': case ',': case '-': case '.': case ':': case ';': case '?':
      return true;
    default:
      return false;
  }
}

// Bytes outside A-Z pass unchanged, among them the bytes of multi-byte UTF-8 letters, so a custom
// phrase in another script must match byte for byte.
uint8_t lower_ascii(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

uint64_t skip_separators(TextView text, uint64_t at) {
  while (at < text.size && is_separator(text.data[at])) ++at;
  return at;
}

// After a word that ends at `at`: a separator or the end must follow; then
// the separators are skipped and the rest is returned.
bool finish_word(TextView text, uint64_t at, TextView* rest) {
  // Guards against a longer word that merely begins with the wake word: "velios" stops here at the
  // 's', while "velio, pause" goes on and leaves "pause".
  if (at < text.size && !is_separator(text.data[at])) return false;
  at = skip_separators(text, at);
  *rest = TextView{text.data + at, text.size - at};
  return true;
}

// One whole copy of the current word; retries when a change overtook it.
uint64_t read_word(const WakeGate* gate, uint8_t* out) {
  for (;;) {
    const uint64_t generation = gate->word_generation.load();
    const WakeGateWord& word = gate->words[generation & 1];
    uint64_t length = word.length.load();
    // Bounds the copy to the caller's array; a length out of range reads as the built-in word.
    if (length >= kWakeWordCapacity) length = 0;
    for (uint64_t i = 0; i < length; ++i) out[i] = word.bytes[i].load();
    // A change writes into the other buffer, and this one is rewritten only by a second change,
    // after the first has raised the generation. An unchanged generation therefore proves that the
    // copy is not mixed from two words.
    if (gate->word_generation.load() == generation) return length;
  }
}

}  // namespace

const char* voice_event_kind_name(uint32_t kind) {
  switch (kind) {
    case 0: return "Command";
    case 1: return "Listening";
    case 2: return "WindowCommand";
    case 3: return "Ignored";
    default: return "?";
  }
}

bool wake_mode_settings(uint32_t mode, WakeModeSettings* out) {
  switch (mode) {
    case kWakeModeBuiltIn: *out = WakeModeSettings{1, 0, 0}; return true;
    case kWakeModePushToTalk: *out = WakeModeSettings{0, 1, 0}; return true;
    case kWakeModeCustom: *out = WakeModeSettings{1, 0, 1}; return true;
    default: return false;
  }
}

void wake_gate_init(WakeGate* gate, const WakeGateConfig& config, WakeGateCallback callback, void* context) {
  gate->sample_rate = config.sample_rate;
  gate->window_ms = config.window_ms;
  gate->wake_word_required.store(config.wake_word_required, std::memory_order_relaxed);
  gate->push_to_talk.store(config.push_to_talk, std::memory_order_relaxed);
  gate->callback = callback;
  gate->context = context;
  // Widened to 64 bits before multiplying: 300,000 ms at 16,000 Hz gives 4,800,000,000, more than
  // 32 bits hold, and then 4,800,000 samples.
  gate->window_samples = static_cast<uint64_t>(config.window_ms) * config.sample_rate / 1000;
  gate->window_deadline = 0;
  gate->window_open.store(0, std::memory_order_relaxed);
  gate->talking.store(0, std::memory_order_relaxed);
  for (WakeGateWord& word : gate->words) {
    for (std::atomic<uint8_t>& b : word.bytes) b.store(0, std::memory_order_relaxed);
    word.length.store(0, std::memory_order_relaxed);
  }
  gate->word_generation.store(0);
  gate->texts_seen = 0;
  gate->commands = 0;
  gate->listening = 0;
  gate->window_commands = 0;
  gate->ignored = 0;
  gate->windows_expired = 0;
}

bool wake_gate_set_word(WakeGate* gate, TextView text) {
  uint64_t begin = 0;
  uint64_t end = text.size;
  while (begin < end && (text.data[begin] == ' ' || text.data[begin] == '\t')) ++begin;
  while (end > begin && (text.data[end - 1] == ' ' || text.data[end - 1] == '\t')) --end;
  const uint64_t length = end - begin;
  if (length > kWakeWordCapacity - 1) return false;
  // Blanks are refused rather than stored as length 0, which would silently select the built-in
  // word.
  if (length == 0 && text.size > 0) return false;
  // Writes the buffer that readers of the current generation do not use,
  // then publishes it.
  const uint64_t generation = gate->word_generation.load();
  WakeGateWord& word = gate->words[(generation + 1) & 1];
  // The whole buffer is written, with zeros after the word, so nothing of an earlier, longer word
  // stays behind.
  for (uint64_t i = 0; i < kWakeWordCapacity; ++i) {
    word.bytes[i].store(i < length ? lower_ascii(text.data[begin + i]) : 0);
  }
  word.length.store(length);
  // Must come after the bytes and the length: from this store on, readers pick the new buffer.
  gate->word_generation.store(generation + 1);
  return true;
}

void wake_gate_set_modes(WakeGate* gate, uint8_t wake_word_required, uint8_t push_to_talk) {
  gate->wake_word_required.store(wake_word_required != 0, std::memory_order_relaxed);
  gate->push_to_talk.store(push_to_talk != 0, std::memory_order_relaxed);
  // A window opened under the old modes must not let a text through under the new ones.
  gate->window_open.store(0, std::memory_order_relaxed);
}

bool wake_gate_apply_mode(WakeGate* gate, uint32_t mode, TextView phrase) {
  WakeModeSettings settings;
  if (!wake_mode_settings(mode, &settings)) return false;
  if (settings.uses_phrase) {
    // The empty phrase is tested here because wake_gate_set_word would accept it as a request for
    // the built-in word. Setting the word is the step that can fail, so it precedes the modes and
    // a refusal leaves both as they were.
    if (phrase.size == 0 || !wake_gate_set_word(gate, phrase)) return false;
  } else if (!wake_gate_set_word(gate, TextView{nullptr, 0})) {
    return false;
  }
  wake_gate_set_modes(gate, settings.wake_word_required, settings.push_to_talk);
  return true;
}

void wake_gate_set_talking(WakeGate* gate, uint8_t talking) {
  gate->talking.store(talking != 0, std::memory_order_relaxed);
}

bool wake_word_is_default(TextView text, TextView* rest) {
  *rest = text;
  const uint64_t at = skip_separators(text, 0);
  const uint64_t left = text.size - at;
  if (left >= 5) {
    bool same = true;
    for (uint64_t i = 0; i < 5 && same; ++i) same = lower_ascii(text.data[at + i]) == kLatinWord[i];
    // A spelling that matches but runs on into a longer word ends the search with false, and
    // `rest` keeps the whole text set at the top.
    if (same) return finish_word(text, at + 5, rest);
  }
  if (left >= 10) {
    bool same = true;
    for (uint64_t i = 0; i < 10 && same; ++i) same = text.data[at + i] == kHebrewWord[i];
    if (same) return finish_word(text, at + 10, rest);
  }
  return false;
}

VoiceEventKind wake_gate_filter(WakeGate* gate, TextView text, uint64_t speech_start, uint64_t speech_end,
                                TextView* command) {
  ++gate->texts_seen;
  uint8_t word[kWakeWordCapacity];
  const uint64_t length = read_word(gate, word);
  TextView rest = text;
  bool found = false;
  if (length > 0) {
    const uint64_t at = skip_separators(text, 0);
    if (text.size - at >= length) {
      bool same = true;
      // The stored word is already lower-case, so folding the text's side is enough. With the word
      // "nova", "Nova, pause" matches four bytes and leaves "pause".
      for (uint64_t i = 0; i < length && same; ++i) same = lower_ascii(text.data[at + i]) == word[i];
      if (same) found = finish_word(text, at + length, &rest);
    }
    if (!found) rest = text;
  } else {
    found = wake_word_is_default(text, &rest);
  }

  VoiceEventKind kind;
  // This mode is tested first, so it wins when push-to-talk is set as well.
  if (gate->wake_word_required.load(std::memory_order_relaxed)) {
    bool open = gate->window_open.load(std::memory_order_relaxed) != 0;
    // Only the start of speech counts, and the deadline itself is still inside. With a deadline of
    // 160,000, speech from 160,000 passes however long it lasts, and speech from 160,001 finds the
    // window expired.
    if (open && gate->window_deadline < speech_start) {
      gate->window_open.store(0, std::memory_order_relaxed);
      open = false;
      ++gate->windows_expired;
    }
    if (!found) {
      if (open) {
        // The window is good for one command; the next text needs the wake word again.
        gate->window_open.store(0, std::memory_order_relaxed);
        kind = VoiceEventKind::WindowCommand;
        *command = text;
      } else {
        kind = VoiceEventKind::Ignored;
        *command = text;
      }
    } else if (rest.size > 0) {
      // A command given together with the wake word also uses up a window left open by an earlier
      // one.
      gate->window_open.store(0, std::memory_order_relaxed);
      kind = VoiceEventKind::Command;
      *command = rest;
    } else {
      // Counted from the end of speech, so a long utterance does not eat into the window. Saying
      // the wake word alone again moves the deadline on: an end at 32,000 with 128,000 window
      // samples gives 160,000.
      gate->window_deadline = speech_end + gate->window_samples;
      gate->window_open.store(1, std::memory_order_relaxed);
      kind = VoiceEventKind::Listening;
      *command = TextView{text.data + text.size, 0};
    }
  } else if (gate->push_to_talk.load(std::memory_order_relaxed)) {
    // The wake word is optional here but still stripped when spoken. An ignored text is handed
    // back whole.
    const bool talking = gate->talking.load(std::memory_order_relaxed) != 0;
    kind = talking ? VoiceEventKind::Command : VoiceEventKind::Ignored;
    *command = talking ? rest : text;
  } else {
    // With neither mode set every text is a command, and a wake word said alone becomes a command
    // with an empty text.
    kind = VoiceEventKind::Command;
    *command = rest;
  }
  switch (kind) {
    case VoiceEventKind::Command: ++gate->commands; break;
    case VoiceEventKind::Listening: ++gate->listening; break;
    case VoiceEventKind::WindowCommand: ++gate->window_commands; break;
    case VoiceEventKind::Ignored: ++gate->ignored; break;
  }
  return kind;
}

VoiceEventKind wake_gate_filter_ms(WakeGate* gate, TextView text, uint64_t time_ms, TextView* command) {
  const uint64_t position = time_ms * gate->sample_rate / 1000;
  // A typed text has no duration, so one position serves as start and end: 2,500 ms at 16,000 Hz
  // is sample 40,000.
  return wake_gate_filter(gate, text, position, position, command);
}

void wake_gate_on_text(void* context, TextView text, const UtteranceInfo* info) {
  WakeGate* gate = static_cast<WakeGate*>(context);
  TextView command{nullptr, 0};
  const VoiceEventKind kind = wake_gate_filter(gate, text, info->speech_start, info->speech_end, &command);
  // Ignored texts are counted by the filter but go no further. `command` is a view into `text` and
  // lives no longer than its bytes.
  if (kind != VoiceEventKind::Ignored && gate->callback != nullptr) gate->callback(gate->context, kind, command, info);
}

}  // namespace media::voice
