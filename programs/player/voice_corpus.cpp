/*
 * Builds the voice test's audio track: quiet repeatable noise with recorded clips added at fixed
 * times. voice_test_prepare fills the noise first, since that step overwrites the track, then
 * reads the main corpus and two side files from the same folder. Each clip is read in pieces,
 * matched by key against a schedule and added wherever the key is placed. One counter runs through
 * the three files, and the track is accepted only when it ends at exactly the number of scheduled
 * placements.
 */
#include "programs/player/voice_corpus.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/platform/files/files.h"

namespace media::program {

namespace {

// The name and key limits are also buffer sizes and are tested with "less than" before the bytes
// are read, so the longest name is 127 bytes. The main sample limit is exclusive too (79999 at
// most), while kSentenceSampleMost is itself allowed.
constexpr uint32_t kMainNameLimit = 128;
constexpr uint32_t kMainSampleLimit = 80000;
constexpr uint32_t kKeyLimit = 1024;
constexpr uint32_t kTextLimit = 512;
constexpr uint32_t kSentenceSampleMost = 143999;
constexpr uint32_t kChunk = 4096;

// A key may be listed twice: the single "pause" clip is added at 1.0 s and again at 3.6 s, and
// counts as two placements.
constexpr VoicePlacement kMain[] = {
    {"pause | en-us OneCore rate 0 pitch 0", 1.0},
    {"pause | en-us OneCore rate 0 pitch 0", 3.6},
    {"\xd7\xa0\xd7\x92\xd7\x9f | he OneCore rate 0 pitch 0", 6.5},  // "נגן", play
    {"quieter | en-us OneCore rate 0 pitch 0", 9.5},
    {"garden | en-us OneCore rate 0 pitch 0", 11.0},
};
constexpr VoicePlacement kSentences[] = {
    {"can you please pause the movie | en-us rate 0", 16.0},
};
constexpr VoicePlacement kWake[] = {
    {"velio | en-us OneCore rate 0 pitch 0", 2.5},
    {"velio | he OneCore rate 0 pitch 0", 5.5},
    {"velio | en-us OneCore rate 0 pitch 0", 8.5},
    {"velio turn up the volume a bit | en-us rate -1", 12.5},
    {"velio can you please pause the movie | en-us rate -1", 18.0},
    {"velio next chapter | en-us rate -1", 20.3},
};
static_assert(std::size(kMain) + std::size(kSentences) + std::size(kWake) == kVoicePlacements);

bool read_exact(std::FILE* file, void* out, uint64_t bytes) { return std::fread(out, 1, bytes, file) == bytes; }

// Little-endian whatever the host: bytes 10 27 00 00 give 0x2710, 10000. The top byte is widened
// to unsigned before the shift so that it cannot reach a sign bit.
bool read_u32(std::FILE* file, uint32_t* value) {
  uint8_t bytes[4];
  if (!read_exact(file, bytes, 4)) return false;
  *value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// Seeking past the end of a file can succeed, so a file cut short inside the text shows up only at
// the next read.
bool skip(std::FILE* file, uint32_t bytes) { return bytes == 0 || std::fseek(file, bytes, SEEK_CUR) == 0; }

// Adds samples [offset, offset + count) of an entry at every matching
// placement, cut at the end of the track.
void mix_range(float* track, const char* key, uint32_t key_length, const int16_t* samples, uint32_t offset,
               uint32_t count, VoiceSchedule schedule) {
  for (uint32_t p = 0; p < schedule.count; ++p) {
    const VoicePlacement& placement = schedule.placements[p];
    // The key read from the file has no terminator, hence the length comparison before memcmp.
    if (std::strlen(placement.key) != key_length || std::memcmp(placement.key, key, key_length) != 0) continue;
    uint64_t start = static_cast<uint64_t>(placement.time_s * kVoiceTrackRate);
    for (uint32_t i = 0; i < count && start + offset + i < kVoiceTrackSamples; ++i) {
      // Scales to -1.0 up to just under 1.0 (16384 becomes 0.5) and adds, so overlapping clips and
      // the noise sum without clamping.
      track[start + offset + i] += static_cast<float>(samples[i]) / 32768.0f;
    }
  }
}

// Kept apart from the mixing so that a clip read in several pieces is counted once, after its last
// piece.
void count_placements(uint32_t* placed, const char* key, uint32_t key_length, VoiceSchedule schedule) {
  for (uint32_t p = 0; p < schedule.count; ++p) {
    const char* candidate = schedule.placements[p].key;
    if (std::strlen(candidate) == key_length && std::memcmp(candidate, key, key_length) == 0) ++*placed;
  }
}

// Reads `count` samples in pieces and mixes each; false on a short read,
// after mixing what came.
bool read_and_mix(std::FILE* file, float* track, uint32_t* placed, const char* key, uint32_t key_length,
                  uint32_t count, VoiceSchedule schedule) {
  int16_t samples[kChunk];
  uint8_t bytes[kChunk * 2];
  for (uint32_t done = 0; done < count;) {
    // A clip of 10000 samples is read as 4096, 4096 and 1808, with `done` as the offset that joins
    // the pieces.
    uint32_t want = count - done < kChunk ? count - done : kChunk;
    uint64_t got = std::fread(bytes, 2, want, file);
    for (uint64_t i = 0; i < got; ++i) samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    mix_range(track, key, key_length, samples, done, static_cast<uint32_t>(got), schedule);
    if (got != want) return false;
    done += want;
  }
  count_placements(placed, key, key_length, schedule);
  return true;
}

// On success the caller owns the stream, placed just after the entry count, and must close it; on
// failure it is already closed.
std::FILE* open_with_magic(const char* path, const char magic[4], uint32_t* entries) {
  uint32_t os_error = 0;
  std::FILE* file = platform::files_open_stream_read(path, &os_error);
  if (file == nullptr) return nullptr;
  char found[4];
  if (!read_exact(file, found, 4) || std::memcmp(found, magic, 4) != 0 || !read_u32(file, entries)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

}  // namespace

VoiceSchedule voice_schedule_main() { return VoiceSchedule{kMain, static_cast<uint32_t>(std::size(kMain))}; }
VoiceSchedule voice_schedule_sentences() {
  return VoiceSchedule{kSentences, static_cast<uint32_t>(std::size(kSentences))};
}
VoiceSchedule voice_schedule_wake() { return VoiceSchedule{kWake, static_cast<uint32_t>(std::size(kWake))}; }

void voice_track_fill_noise(float* track) {
  // The fixed seed makes each call produce the same noise. The top 24 bits of x fit a float
  // exactly and map to -1 up to just under 1 before the scaling to 0.0003.
  uint32_t x = 777;
  for (uint32_t i = 0; i < kVoiceTrackSamples; ++i) {
    x = x * 1664525u + 1013904223u;
    // Single precision throughout, as the track is compared bit for bit.
    track[i] = (static_cast<float>(x >> 8) * 0x1p-23f - 1.0f) * 0.0003f;
  }
}

void voice_corpus_mix(float* track, uint32_t* placed, const char* key, uint32_t key_length, const int16_t* samples,
                      uint32_t sample_count, VoiceSchedule schedule) {
  mix_range(track, key, key_length, samples, 0, sample_count, schedule);
  count_placements(placed, key, key_length, schedule);
}

bool voice_corpus_read(const char* folder, const char* file_name, VoiceSchedule schedule, float* track,
                       uint32_t* placed) {
  char path[4096];
  // The names are joined without a separator, so the folder must end in one or be empty. A result
  // that would not fit is refused, not opened truncated.
  int n = std::snprintf(path, sizeof(path), "%s%s", folder, file_name);
  if (n <= 0 || static_cast<uint64_t>(n) >= sizeof(path)) return false;
  uint32_t entries = 0;
  std::FILE* file = open_with_magic(path, "MVS1", &entries);
  if (file == nullptr) return false;
  bool complete = true;
  char key[kKeyLimit];
  for (uint32_t e = 0; e < entries && complete; ++e) {
    uint32_t key_length = 0, text_length = 0, count = 0;
    // The && chain follows the record's layout, and the first failure ends the loop. Clips already
    // mixed stay in the track.
    complete = read_u32(file, &key_length) && key_length < kKeyLimit && read_exact(file, key, key_length) &&
               read_u32(file, &text_length) && text_length < kTextLimit && skip(file, text_length) &&
               read_u32(file, &count) && count <= kSentenceSampleMost &&
               read_and_mix(file, track, placed, key, key_length, count, schedule);
  }
  std::fclose(file);
  return complete;
}

bool voice_test_prepare(const char* main_corpus_path, float* track) {
  if (main_corpus_path == nullptr || track == nullptr) return false;
  voice_track_fill_noise(track);
  uint32_t placed = 0;
  uint32_t entries = 0;
  std::FILE* file = open_with_magic(main_corpus_path, "MVC1", &entries);
  if (file == nullptr) return false;
  bool complete = true;
  char name[kMainNameLimit];
  const VoiceSchedule main = voice_schedule_main();
  for (uint32_t e = 0; e < entries && complete; ++e) {
    uint32_t unused = 0, name_length = 0, count = 0;
    complete = read_u32(file, &unused) && read_u32(file, &name_length) && name_length < kMainNameLimit &&
               read_exact(file, name, name_length) && read_u32(file, &count) && count < kMainSampleLimit &&
               read_and_mix(file, track, &placed, name, name_length, count, main);
  }
  std::fclose(file);
  if (!complete) return false;

  // The side files sit in the main corpus's folder.
  char folder[4096];
  uint64_t length = std::strlen(main_corpus_path);
  uint64_t cut = length;
  while (cut > 0 && main_corpus_path[cut - 1] != '/' && main_corpus_path[cut - 1] != '\\') --cut;
  // Leaves room for the terminator. For "a/b/main.bin" cut is 4 and the folder "a/b/"; a bare file
  // name gives an empty folder, hence the working directory.
  if (cut >= sizeof(folder)) return false;
  std::memcpy(folder, main_corpus_path, cut);
  folder[cut] = '\0';
  // Equality catches both a missing clip (fewer than 12) and a scheduled key that occurs twice in
  // a file (more than 12).
  return voice_corpus_read(folder, "voice_sentences.bin", voice_schedule_sentences(), track, &placed) &&
         voice_corpus_read(folder, "voice_wake.bin", voice_schedule_wake(), track, &placed) &&
         placed == kVoicePlacements;
}

}  // namespace media::program
