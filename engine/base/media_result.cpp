/*
 * Gives failure stages their English names, and keeps and prints the record of the latest failure.
 * An open starts by clearing the record; storing a stage and code and setting a detail text then
 * fill separate fields, neither touching the other's. Formatting picks the most specific form the
 * record allows: the text first, then the code, then the bare stage name.
 */
#include "engine/base/media_result.h"

#include <cstdio>
#include <cstring>

#include "engine/base/utf8_text.h"

namespace media::core {

namespace {

constexpr const char* kPlaybackFailed = "playback failed";

const char* host_stage_name(uint32_t stage) {
  switch (stage) {
    case 1: return "invalid configuration";
    case 2: return "memory for the engine's arenas";
    case 3: return "the file could not be opened";
    case 4: return "the container reader could not start";
    case 5: return "the container could not be read";
    case 6: return "no track this engine can play";
    case 7: return "the video decoder could not be prepared";
    case 8: return "the audio path could not be prepared";
    case 9: return "the subtitle file could not be read";
    case 10: return "the voice module could not be prepared";
    case 11: return "the container failed during playback";
    case 12:
    case 13: return "the decode chain failed";
    case 14: return "audio conversion failed";
    default: return kPlaybackFailed;
  }
}

// Numbers missing from the switch, such as 10 or 25, fall to the default text, so a new stage
// prints as a plain failure until it gets a case here.
const char* player_stage_name(uint32_t stage) {
  switch (stage) {
    case 1: return "the file or URL could not be opened";
    case 2: return "memory, the container reader or the decoder could not start";
    case 3: return "the container could not be read";
    case 4: return "no usable video track (or, without video, no AAC sound)";
    case 5: return "the video stream's configuration is not decodable";
    case 6: return "the renderer could not start (GPU, window)";
    case 7: return "the GPU decoder refused the stream";
    case 8: return "a worker thread could not start";
    case 9: return "the audio decoder or output could not start";
    case 11: return "a packet could not be returned to the reader";
    case 14:
    case 15:
    case 16: return "audio output failed";
    case 17: return "the container failed during playback";
    case 18: return "a read failed during playback";
    case 19: return "AAC decoding failed";
    case 20: return "the video bitstream is not decodable";
    case 21: return "the picture size changed mid-stream";
    case 22:
    case 23:
    case 24: return "the decode chain failed";
    case 29: return "timestamps out of order or out of range";
    case 32: return "the stream reorders more pictures than the renderer holds";
    case 40: return "the platform's AV1 decoder could not be prepared";
    case 41: return "the platform's AV1 decoder failed";
    default: return kPlaybackFailed;
  }
}

}  // namespace

// The tables give one number different meanings: stage 3 is a file that could not be opened in
// host mode, but a container that could not be read in the player. The mode passed must be the one
// the stage was recorded under.
const char* open_stage_name(uint8_t host_mode, uint32_t stage) {
  return host_mode != 0 ? host_stage_name(stage) : player_stage_name(stage);
}

void last_error_clear(EngineLastError* error) {
  error->stage = 0;
  error->detail_code = 0;
  error->detail_present = 0;
  error->detail_text[0] = '\0';
}

// A non-empty detail text set since the last clear still takes precedence over this code when the
// record is formatted.
void last_error_store(EngineLastError* error, uint32_t stage, uint32_t detail_code) {
  error->stage = stage;
  error->detail_code = detail_code;
}

void last_error_set_detail(EngineLastError* error, const char* text) {
  error->detail_present = 1;
  error->detail_text[0] = '\0';
  if (text == nullptr) return;
  // The count stops at 159, which keeps the last byte for the terminator and reads no further into
  // a longer text.
  uint64_t length = 0;
  while (length < kLastErrorTextBytes - 1 && text[length] != '\0') ++length;
  std::memcpy(error->detail_text, text, length);
  error->detail_text[length] = '\0';
  // The cut is made by bytes and can split a character: one of three bytes starting at offset 158
  // keeps only its first byte, and this removes that remainder.
  text_truncate_utf8(error->detail_text, kLastErrorTextBytes);
}

void last_error_format(const EngineLastError* error, uint8_t host_mode, char* buffer, uint64_t buffer_size) {
  buffer[0] = '\0';
  if (error->stage == 0) return;
  const char* name = open_stage_name(host_mode, error->stage);
  const size_t size = static_cast<size_t>(buffer_size);
  int written = 0;
  if (error->detail_present != 0 && error->detail_text[0] != '\0') {
    written = std::snprintf(buffer, size, "open failed at stage %u (%s): %s", error->stage, name, error->detail_text);
  } else if (error->detail_code != 0) {
    // Host stage 3 with code 2 gives "stage 3 (the file could not be opened), code 0x00000002".
    written = std::snprintf(buffer, size, "stage %u (%s), code 0x%08x", error->stage, name, error->detail_code);
  } else {
    written = std::snprintf(buffer, size, "stage %u (%s)", error->stage, name);
  }
  // Only a negative result is an error. A result of `size` or more means the text was cut, which
  // is accepted and tidied below.
  if (written < 0) {
    buffer[0] = '\0';
    return;
  }
  text_truncate_utf8(buffer, buffer_size);
}

}  // namespace media::core
