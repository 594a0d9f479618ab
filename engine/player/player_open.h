// The player open: turns a constructed PlayerSession into an open player.
// It commits the arenas, opens the file or URL, reads the container header,
// builds the track table and chooses the tracks, prepares the video and
// audio set-up, the subtitles, the GPU decoder and the wait objects, starts
// the "media worker" and waits until it is ready, then freezes the arenas.
//
// Runs on the caller's thread (the C interface's player open or the player
// program). The threads it starts read the session only after their start.
// While it waits for bytes it sleeps on the source (at most 10 ms a time,
// never spinning); the header wait is bounded by 20 s, each configuration
// read by 10 s, the worker's start by 10 s.
#pragma once
#include <cstdint>

#include "engine/player/player_session.h"

namespace media::player {

inline constexpr uint32_t kAudioCannotPlay = 0xA0000AACu;
inline constexpr uint32_t kOpenCancelled = 0x80004004u;     // E_ABORT
inline constexpr uint32_t kSubtitleFileSize = 0x800700DFu;  // the file is empty or above 8 MiB
inline constexpr uint32_t kSubtitleReadFailed = 0x80004005u;
inline constexpr uint32_t kSubtitleCuesFailed = 0x8007000Du;
inline constexpr uint64_t kSidecarMaxBytes = 8ull << 20;

// `path`: UTF-8, a local path or a URL beginning "http://" or "https://"
// (the scheme in any case). `config` is copied into the session first and
// only the copy is read afterwards (its pointers stay the caller's until
// the call returns; the cancel flag may be set from any thread meanwhile).
// true: the session is open, the worker waits for run, the arenas are
// frozen. false: the session's stage and detail say why (core::PlayerStage
// 1-8 and 32), or no stage for a clock, arena or freeze failure. After
// either result the caller closes the session.
bool player_open(PlayerSession* session, const char* path, const PlayerOpenConfig* config);

// Reads each configuration range of `track` through the active source
// (1..65,536 bytes each, each poll bounded by 10,000 ms). Video: feeds the
// session's H.264 or HEVC parameter-set parser. Audio: one range of 2..64
// bytes copied into `buffer` (the session's audio configuration when null),
// its length into `*length` (may be null). false when the track lists no
// range, a range is out of bounds, a read fails or times out, or the parser
// refuses a set.
bool player_read_config_ranges(PlayerSession* session, const input::TrackInfo* track, bool is_video,
                               uint8_t* buffer, uint32_t* length);

// "http://" or "https://" at the start, compared without case.
bool player_path_is_url(const char* path);

// The title of a path or URL: its file name after the last '/' or '\'; for
// a URL the userinfo, query and fragment are dropped first. Cut to fit
// `capacity` (with its NUL) without splitting a UTF-8 sequence; empty when
// the name is not UTF-8. With `drop_extension` the part from the last '.'
// of the name goes too. Returns the bytes written before the NUL.
uint64_t player_title_from_path(const char* path, char* out, uint64_t capacity, bool drop_extension);

// The media's name for snapshot sidecars: a local path as it is; a URL's
// scheme, host and path without its userinfo, query and fragment. Cut like
// the title; empty when not UTF-8. Returns the bytes written before the NUL.
uint64_t player_media_name_from_path(const char* path, char* out, uint64_t capacity);

// The notice for an audio track that is present but cannot play here
// (audio state 2): "Audio · 8-channel AAC cannot play here · picture only",
// naming Opus for an Opus track. 0 and an empty text when the audio state is
// not 2. Returns the bytes written before the NUL.
uint64_t player_audio_refusal_text(const PlayerSession* session, char* out, uint64_t capacity);

}  // namespace media::player
