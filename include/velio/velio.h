/* velio: the media engine's C interface.
 *
 * One header, C99 and C++ clean. Every record that crosses this interface has
 * a fixed little-endian layout with natural alignment on x86-64; most begin
 * with their own u32 size, which the engine checks before it reads anything
 * else. A few accept an older, shorter size and then read or write only as
 * many bytes as the caller's size says (named at each record).
 *
 * Ownership: the caller owns the engine's storage and every record it passes.
 * The engine copies each text it is given (paths, command texts, the wake
 * phrase, the subtitle path), so the caller's buffers are free again after
 * each call. Records handed to callbacks live on the engine's stack for the
 * duration of the call.
 *
 * Results: functions answer a MediaResult (below) unless stated. Each function
 * checks its arguments first (1, or 2 for storage and caller buffers), then the
 * engine's state and mode (3), then does the work; a call that fails a check
 * changes nothing.
 *
 * Times are signed 64-bit counts of 100 ns unless a field says otherwise.
 */
#ifndef VELIO_VELIO_H
#define VELIO_VELIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define MEDIA_API __attribute__((visibility("default")))
#else
#define MEDIA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_API_VERSION 17u
#define MEDIA_ENGINE_STORAGE_BYTES 1076672u
#define MEDIA_ENGINE_STORAGE_ALIGNMENT 64u
#define MEDIA_BITSTREAM_INSPECTOR_BYTES 9840u

/* ------------------------------------------------------------------------ */
/* Results                                                                  */

typedef uint32_t MediaResult;
enum {
  MEDIA_OK = 0,
  MEDIA_BAD_ARGUMENT = 1,      /* null pointer, wrong record size, value out of range */
  MEDIA_BAD_STORAGE = 2,       /* storage or caller buffer too small or misaligned */
  MEDIA_WRONG_STATE = 3,       /* not open, already open, or not served in this mode */
  MEDIA_UNAVAILABLE = 4,       /* the module, device, picture or feature is not there */
  MEDIA_OPEN_FAILED = 5,
  MEDIA_RUN_FAILED = 6,        /* failed while running or stepping */
  MEDIA_BUSY = 7,              /* a queue is full or a command was refused */
  MEDIA_NOTHING_AVAILABLE = 8  /* nothing to poll, or the media ended */
};

/* The engine lives in caller storage; the handle is that storage's address. */
typedef struct EngineHandle EngineHandle;

/* Caller storage of MEDIA_BITSTREAM_INSPECTOR_BYTES bytes, 8-byte aligned. */
typedef struct BitstreamInspector BitstreamInspector;

/* ------------------------------------------------------------------------ */
/* Configuration                                                            */

/* Module mask bits of MediaEngineConfig.modules; all six are set by default. */
enum {
  MEDIA_MODULE_VOICE = 1,
  MEDIA_MODULE_OVERLAYS = 2,
  MEDIA_MODULE_SUBTITLES = 4,
  MEDIA_MODULE_NEURAL_UPSCALING = 8,
  MEDIA_MODULE_CHAPTERS = 16,
  MEDIA_MODULE_TELEMETRY = 32, /* telemetry and perception */
  MEDIA_MODULE_ALL = 63
};

enum {
  MEDIA_MODE_PLAYER = 0, /* the engine owns its threads, a window and an audio endpoint */
  MEDIA_MODE_HOST = 1    /* the engine starts no thread; the host drives it */
};

enum {
  MEDIA_WAKE_WORD = 0,      /* the built-in wake word */
  MEDIA_WAKE_PUSH_TO_TALK = 1,
  MEDIA_WAKE_CUSTOM = 2     /* the phrase in wake_phrase */
};

enum {
  MEDIA_VOICE_OFF = 0,
  MEDIA_VOICE_MICROPHONE = 1, /* player mode */
  MEDIA_VOICE_LOOPBACK = 2,   /* player mode: the system's own output */
  MEDIA_VOICE_PUSHED = 3      /* host mode: media_engine_feed_voice */
};

enum {
  MEDIA_OUTPUT_OFFSCREEN = 1 /* output_flags bit 0: converted pictures go to shared textures */
};

enum {
  MEDIA_OUTPUT_RGBA8 = 0,
  MEDIA_OUTPUT_R10G10B10A2 = 1,
  MEDIA_OUTPUT_RGBA16F = 2
};

typedef struct MediaFrameInfo MediaFrameInfo;
typedef struct MediaPicture MediaPicture;
typedef struct MediaVideoPacket MediaVideoPacket;
typedef struct MediaAudioPacket MediaAudioPacket;

/* Host callbacks. Each gets the configured user pointer first and a record
 * that is valid only during the call; none may call open, close or destroy of
 * the same engine. */
/* Each frame record (player: presentation thread; host: stepping thread). Result ignored. */
typedef int64_t (*MediaFrameCallback)(void* user, const MediaFrameInfo* frame);
/* Host mode: each processed picture, before its frame record. Result ignored. */
typedef int64_t (*MediaPictureCallback)(void* user, const MediaPicture* picture);
/* Host mode: one access unit to decode; 0 when taken, any other value when it failed. */
typedef int64_t (*MediaVideoDecoderCallback)(void* user, const MediaVideoPacket* packet);
/* Host mode: one compressed sound packet; answers the frames written to `output`
 * (interleaved f32, the track's channels, at most `capacity_frames`); below 1 is none.
 * In host mode AAC and Opus are decoded by this callback only: without it such
 * tracks are passed over, so a file with video opens and plays silently, and a
 * sound-only file fails to open (MEDIA_OPEN_FAILED, no playable track). The player
 * mode decodes them itself. */
typedef int64_t (*MediaAudioDecoderCallback)(void* user, const MediaAudioPacket* packet,
                                             float* output, uint32_t capacity_frames);
/* Speech for custom wake phrases: mono f32 at 16,000 Hz into `output`; answers
 * the samples written. speed is -1 slow, 0 normal, +1 fast; voice_index runs
 * from 0 to speak_voice_count - 1. */
typedef int64_t (*MediaSpeakCallback)(void* user, const char* phrase, uint32_t voice_index,
                                      int32_t speed, float* output, uint32_t capacity_samples);

/* 176 bytes; the older 152-byte record (ending before parent_window) is
 * accepted and the rest taken as zero. Fill with media_engine_config_init. */
typedef struct MediaEngineConfig {
  uint32_t struct_size;        /* 176 or 152 */
  uint32_t modules;            /* MEDIA_MODULE_* mask, at most 63 */
  uint32_t wake_mode;          /* MEDIA_WAKE_* */
  char wake_phrase[32];        /* wake mode 2: UTF-8, 1 to 31 bytes, zero-terminated */
  uint32_t voice_input;        /* MEDIA_VOICE_*; 1 and 2 player only, 3 host only */
  uint32_t show_window;        /* player: non-zero shows and activates the window */
  uint32_t run_limit_seconds;  /* 0 no limit */
  MediaFrameCallback frame_callback;
  void* frame_user;
  const char* subtitle_path;   /* UTF-8, under 1,024 bytes; copied at create */
  MediaSpeakCallback speak_callback;
  void* speak_user;
  uint32_t speak_voice_count;
  uint32_t mode;               /* MEDIA_MODE_* */
  uint32_t sample_rate;        /* host: 0 (48,000) or 8,000 to 192,000 */
  uint32_t channels;           /* host: 0 (2), 1 or 2 */
  MediaPictureCallback picture_callback;
  void* picture_user;
  MediaVideoDecoderCallback video_decoder_callback;
  MediaAudioDecoderCallback audio_decoder_callback;
  void* decoder_user;          /* first argument of both decoder callbacks */
  /* The 152-byte record ends here. */
  void* parent_window;         /* player only: the window becomes a child of this one; on Linux an X
                                * window id with bit 40 set ((1ull << 40) | xid). A window that does
                                * not exist makes the open answer 1 with the reason in
                                * media_engine_last_error_text. With show_window or a parent and
                                * DISPLAY set, the window is an X11 one (VELIO_WINDOW_BACKEND=headless
                                * keeps it headless) */
  uint32_t output_width;       /* offscreen output: 16 to 8,192 */
  uint32_t output_height;      /* offscreen output: 16 to 8,192 */
  uint32_t output_flags;       /* MEDIA_OUTPUT_OFFSCREEN or 0 */
  uint32_t output_format;      /* MEDIA_OUTPUT_*; non-zero only with offscreen output */
} MediaEngineConfig;

/* 16 bytes; options of media_engine_open_ex. */
typedef struct MediaOpenOptions {
  uint32_t struct_size;          /* 16 */
  uint32_t reserved;
  const char* request_headers;   /* UTF-8 header lines for HTTP(S) range requests, under 4,096 bytes, or null */
} MediaOpenOptions;

/* 48 bytes; a host-mode sensor (media_engine_open_sensor). */
typedef struct MediaSensorConfig {
  uint32_t struct_size;        /* 48 */
  uint32_t width;              /* picture width, 0 for sound only */
  uint32_t height;
  uint32_t audio_rate;         /* rate of pushed sound */
  uint32_t audio_channels;     /* 0 none */
  float field_of_view;         /* horizontal, radians; 0 means pi / 2 */
  float mic_spacing;           /* metres; 0 means 0.2 */
  uint32_t sensor_flags;       /* bit 0 GPU conversion, bit 1 stabilisation on, bit 2 16-bit converter (with bit 0), bit 3 reserved */
  uint32_t gpu_output_width;   /* 0: the picture width */
  uint32_t gpu_output_height;  /* 0: the picture height */
  uint32_t reserved[2];
} MediaSensorConfig;

/* ------------------------------------------------------------------------ */
/* State and statistics                                                     */

/* 88 bytes, no size field. Player mode fills position, duration, paused,
 * muted, volume, speed and the frame counts, with zoom 1 and centre 0.5. */
typedef struct MediaState {
  int64_t position;
  int64_t duration;            /* 0 when unknown */
  uint32_t seek_generation;
  uint32_t paused;
  uint32_t muted;
  uint32_t tracking;           /* host target tracking state, 0 none */
  float volume;                /* linear gain 0 to 2 */
  float speed;
  float zoom;
  float center_x;              /* fraction of the width */
  float center_y;              /* fraction of the height */
  uint32_t audio_track_id;     /* 0 none */
  uint32_t audio_track_count;  /* at most 8 */
  char audio_language[4];      /* ISO 639 three letters, zero-padded */
  uint32_t frames_shown;
  uint32_t frames_dropped;
  uint32_t silence_frames;     /* frames media_engine_pump_audio filled with silence */
  uint32_t audio_saccade;
  uint32_t view_flags;         /* bits 0-1 quarter turns, bit 2 mirrored, bit 3 auto level, bit 4 black-bar crop */
  float level_degrees;
} MediaState;

/* 64 bytes, no size field. */
typedef struct MediaStats {
  uint64_t arena_bytes;            /* capacity of the main arena */
  uint64_t arena_used;
  uint64_t module_arena_bytes;
  uint32_t modules;                /* the configured mask, filled even before any open */
  uint32_t threads;                /* engine threads running (host: 0) */
  uint32_t frames_shown;
  uint32_t frames_dropped;
  uint32_t frame_records;
  uint32_t frame_records_dropped;
  uint32_t commands;
  uint32_t commands_refused;
  uint32_t heard_ignored;
  uint32_t wake_templates;
} MediaStats;

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */

/* Operations of media_engine_post_control and the values each accepts. */
enum {
  MEDIA_CONTROL_SEEK = 1,           /* 0 to 31,622,400 s */
  MEDIA_CONTROL_PAUSE = 2,          /* exactly 0 or 1 */
  MEDIA_CONTROL_VOLUME = 3,         /* 0 to 2 */
  MEDIA_CONTROL_MUTE = 4,           /* exactly 0 or 1 */
  MEDIA_CONTROL_SPEED = 5,          /* 0.25 to 4 */
  MEDIA_CONTROL_FRAME_STEP = 6,     /* exactly 1 or -1 */
  MEDIA_CONTROL_SEEK_RELATIVE = 7,  /* -31,622,400 to 31,622,400 s */
  MEDIA_CONTROL_AUDIO_TRACK = 8,    /* a whole track id, 1 to 4,294,967,295 */
  MEDIA_CONTROL_SUBTITLE_TRACK = 9  /* a whole track id, or -1 (any negative) for off */
};

/* ------------------------------------------------------------------------ */
/* Events, frames and output textures                                       */

enum {
  MEDIA_EVENT_RUN_STARTED = 1,
  MEDIA_EVENT_STATE_CHANGED = 2,
  MEDIA_EVENT_POSITION = 3,
  MEDIA_EVENT_SEEK_LANDED = 4,
  MEDIA_EVENT_COMMAND_RESULT = 5,
  MEDIA_EVENT_FULL_SCREEN_REQUESTED = 6,
  MEDIA_EVENT_RUN_ENDED = 7
};

enum {
  MEDIA_RUN_END_OTHER = 0,
  MEDIA_RUN_END_STOPPED = 1,
  MEDIA_RUN_END_WINDOW_CLOSED = 2,
  MEDIA_RUN_END_FAILED = 3,
  MEDIA_RUN_END_RUN_LIMIT = 4
};

/* 80 bytes. Player mode emits every kind: RUN_STARTED and RUN_ENDED around each
 * run, STATE_CHANGED when pause, mute, volume or speed change (and once at the
 * start), POSITION every 0.1 s while playing, SEEK_LANDED, COMMAND_RESULT
 * for posted commands and controls, FULL_SCREEN_REQUESTED. Host mode emits
 * COMMAND_RESULT only: the host learns the rest from media_engine_state and the
 * frame records. `position` is INT64_MIN while no picture has been shown yet (the
 * first STATE_CHANGED of a run usually carries it). */
typedef struct MediaEvent {
  uint32_t struct_size;    /* 80: the caller sets it, the engine writes it back */
  uint32_t kind;           /* MEDIA_EVENT_* */
  int64_t clock;           /* engine clock when the event was made */
  int64_t position;        /* seek landed: where it landed */
  int64_t duration;
  int64_t target;          /* seek landed: the position asked for */
  uint32_t token;          /* command result: the caller's token */
  uint32_t result;         /* command result: 0 or 7; run ended: 6 when failed */
  uint32_t paused;
  uint32_t muted;
  float volume;
  float speed;
  uint32_t width;          /* run started: picture width (960 without a picture) */
  uint32_t height;         /* run started: picture height (540 without a picture) */
  uint32_t reason;         /* run ended: MEDIA_RUN_END_* */
  uint32_t dropped_before; /* events lost just before this one */
} MediaEvent;

/* 64 bytes, no size field; also the record of frame_callback. */
struct MediaFrameInfo {
  int64_t pts;
  int64_t time;            /* host: host time of the delivering call; player: engine clock at present */
  uint32_t sequence;
  uint32_t generation;     /* seek generation */
  float luma_mean;         /* 0 to 1, -1 not measured */
  float luma_peak;
  float changed;           /* fraction of points whose luma changed, -1 without a previous picture */
  float speech_presence;   /* 0 to 1, negative without sound analysis */
  float band_hz;           /* loudest octave band centre, -1 none */
  float band_db;           /* -144 none */
  uint32_t frame_flags;    /* bit 0 scene_cut valid, bit 1 luma fields measured */
  uint32_t band_index;     /* 0 to 9, 10 none */
  int64_t scene_cut;       /* -1 none */
};

/* 40 bytes; the older 32-byte form ends before texture_flags. */
typedef struct MediaOutputFrame {
  uint32_t struct_size;        /* 40 or 32 */
  uint32_t slot;               /* 0 to 2 */
  uint64_t ready_fence_value;  /* the texture is complete at this ready-fence value */
  int64_t pts;
  uint32_t generation;         /* changes whenever the textures are rebuilt */
  uint32_t sequence;
  uint32_t texture_flags;      /* the producer's flags (the transfer code: 1 BT.709, 16 PQ, 18 HLG) */
  uint32_t reserved;
} MediaOutputFrame;

/* 80 bytes; the older 72-byte form ends before color_space. Handles are the
 * platform's shareable handles widened to 64 bits. On Linux a texture handle is a
 * memfd descriptor: mapped, it holds a 4,096-byte header and then the pixels,
 * rows of width x 4 bytes (8 for RGBA16F) rounded up to 256. A fence handle packs
 * two descriptors: a memfd in the low 32 bits, whose first 8 bytes (one page
 * mapped shared) are the fence's value, and an eventfd in the high 32 bits that
 * is written on every signal. The engine signals the ready fence; the caller
 * signals the release fence by storing the value given to
 * media_engine_release_output_frame into its page (release order) and writing
 * 1 (a uint64_t) to its eventfd. The descriptors stay the engine's. */
typedef struct MediaOutputTextures {
  uint32_t struct_size;        /* 80 or 72 */
  uint32_t texture_count;      /* 3 */
  uint32_t width;
  uint32_t height;
  uint32_t dxgi_format;        /* 28 RGBA8, 24 R10G10B10A2, 10 RGBA16F */
  uint32_t generation;
  uint64_t texture_handles[3];
  uint64_t ready_fence_handle;   /* signalled by the engine */
  uint64_t release_fence_handle; /* signalled by the caller */
  uint32_t adapter_luid_low;
  uint32_t adapter_luid_high;
  uint32_t color_space;        /* 0 RGBA8, 12 PQ BT.2020 10-bit, 1 linear 16-bit float */
  float white_nits;            /* 203 for 10- and 16-bit, 0 for 8-bit */
} MediaOutputTextures;

/* ------------------------------------------------------------------------ */
/* Tracks, snapshots and budgets                                            */

/* 88 bytes. */
typedef struct MediaTrackInfo {
  uint32_t struct_size;    /* 88 */
  uint32_t track_id;       /* 0: the configuration's subtitle file */
  uint32_t track_kind;     /* 1 video, 2 audio, 3 text, 0 other */
  char codec[8];           /* zero-terminated tag such as "avc1" */
  char language[4];        /* ISO 639 three letters, then a zero byte */
  char name[30];           /* zero-terminated within the field */
  uint8_t reserved0[2];
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t width;
  uint32_t height;
  uint32_t supported;
  uint32_t selected;
  uint32_t is_default;
  uint32_t reserved1;
} MediaTrackInfo;

/* 552 bytes. */
typedef struct MediaSnapshotInfo {
  uint32_t struct_size;      /* 552 */
  uint32_t snapshot_number;
  uint32_t snapshot_result;  /* MediaResult of the snapshot */
  uint32_t snapshot_source;  /* 1 GPU image, 2 host planes, 3 player picture */
  uint32_t width;
  uint32_t height;
  int64_t pts;               /* -1 unknown */
  uint64_t frame_hash;       /* FNV-1a 64 over the 24-bit rows */
  char path[512];            /* BMP written; empty for memory snapshots */
} MediaSnapshotInfo;

/* 56 bytes; request and answer of media_engine_snapshot_to_memory. */
typedef struct MediaSnapshotMemory {
  uint32_t struct_size;      /* 56 */
  uint32_t pixel_format;     /* 1 RGBA, 2 BGRA; alpha 255 */
  void* buffer;              /* the caller's; written during the call only */
  uint64_t buffer_bytes;
  uint32_t stride;           /* bytes per row; 0 means width * 4 */
  uint32_t width;            /* filled by the engine from here on */
  uint32_t height;
  uint32_t reserved;
  int64_t pts;               /* -1 unknown */
  uint64_t frame_hash;
} MediaSnapshotMemory;

/* 16 bytes, no size field. */
typedef struct MediaModuleBudget {
  uint64_t bytes;
  uint32_t threads;
  uint32_t reserved;
} MediaModuleBudget;

/* ------------------------------------------------------------------------ */
/* Perception, voice and tensors                                            */

/* 32 bytes. */
typedef struct MediaEventCameraConfig {
  uint32_t struct_size;    /* 32 */
  float threshold;         /* log-intensity step, 0 to 2; 0 means 0.15 */
  uint32_t max_events;     /* per pixel and picture, 0 to 16; 0 means 4 */
  uint32_t raw;            /* 1 turns motion compensation off */
  uint32_t reserved[4];
} MediaEventCameraConfig;

/* 48 bytes. */
typedef struct MediaEventCameraStatus {
  uint32_t struct_size;    /* 48 */
  uint32_t enabled;
  uint32_t grid_width;
  uint32_t grid_height;
  uint32_t cell_size;      /* pixels per grid cell */
  uint32_t pictures;
  uint64_t events;
  uint64_t events_dropped;
  uint32_t reanchors;
  uint32_t last_events;
} MediaEventCameraStatus;

/* 16 bytes, one event of media_poll_event_spikes. */
typedef struct SpikeEventRecord {
  uint16_t x;              /* cell column */
  uint16_t y;              /* cell row */
  int8_t polarity;         /* +1 brighter, -1 darker */
  uint8_t value;           /* size of the change */
  uint16_t zero;
  int64_t time;            /* microseconds of media time */
} SpikeEventRecord;

/* 44 bytes. A NaN field takes its neutral value. */
typedef struct MediaPictureControls {
  uint32_t struct_size;    /* 44 */
  float brightness;        /* -0.5 to 0.5 */
  float contrast;          /* 0 to 2 */
  float saturation;        /* 0 to 2 */
  float gamma;             /* 0.5 to 2.5 */
  float lift;              /* 0 to 1 */
  float scale;             /* 1 to 8 */
  uint32_t reconstruction; /* 0 bilinear, 1 edge-directed, 2 neural */
  uint32_t reserved[3];
} MediaPictureControls;

/* 64 bytes; a picture pushed with media_engine_ingest_video_frame. */
typedef struct MediaVideoFrame {
  uint32_t struct_size;    /* 64 */
  uint32_t pixel_format;   /* 1 8-bit luma + interleaved CbCr, 2 16-bit likewise, 3 RGBA */
  uint32_t width;
  uint32_t height;
  const void* plane0;
  const void* plane1;      /* formats 1 and 2 */
  uint32_t stride0;
  uint32_t stride1;
  int64_t time;
  float inertial_x;        /* one inertial sample taken with the picture */
  float inertial_y;
  float inertial_z;
  uint32_t frame_flags;    /* bit 0 the inertial values are present */
} MediaVideoFrame;

/* 96 bytes; the older 80-byte form ends before converter_extra. */
typedef struct MediaGpuImage {
  uint32_t struct_size;    /* 96 or 80 */
  uint32_t width;
  uint32_t height;
  float converter_value_a; /* the converter's own values, passed on unchanged */
  uint64_t converter_value_b;
  int64_t pts;             /* -1 none */
  uint32_t sequence;
  uint32_t image_flags;    /* bit 0 neural, bit 1 edge-directed, bit 4 stabilisation */
  uint32_t region[4];      /* picture region used, pixels */
  float gpu_ms;
  float converter_value_c;
  float roll;              /* radians */
  uint32_t quarter_turns;
  uint32_t mirrored;
  uint32_t reserved;
  uint32_t converter_extra[4];
} MediaGpuImage;

/* 2,608 bytes; a 16 x 16 grid, cell i = row * 16 + column. */
typedef struct MediaSaliencyGrid {
  uint32_t struct_size;    /* 2,608 */
  uint32_t salient_cells;
  int64_t time;
  uint16_t mask[16];       /* bit (i % 16) of word (i / 16): score of cell i at least 64 */
  uint8_t score[256];
  uint8_t flow_valid[256];
  float vx[256];           /* fraction of the picture width */
  float vy[256];           /* fraction of the picture height */
} MediaSaliencyGrid;

/* 48 bytes. */
typedef struct MediaTensorRequest {
  uint32_t struct_size;    /* 48 */
  uint32_t tensor_width;
  uint32_t tensor_height;
  uint32_t tensor_channels;
  uint32_t element_format; /* 1 or 2 */
  uint32_t tensor_layout;
  uint32_t region_mode;    /* 0 target or zoom, 1 view, 2 whole picture, 3 region below */
  uint32_t request_flags;  /* 0 or 1 */
  float region[4];         /* left, top, right, bottom as fractions (mode 3) */
} MediaTensorRequest;

/* 48 bytes. */
typedef struct MediaTensorInfo {
  uint32_t struct_size;    /* 48 */
  uint32_t region_mode;
  float region[4];         /* sampled region, pixels of the visible picture */
  int64_t pts;             /* -1 unknown */
  uint64_t tensor_bytes;
  uint32_t target_id;
  uint32_t tensor_flags;
} MediaTensorInfo;

/* 64 bytes; one object of MediaFrameTelemetry. */
typedef struct MediaTelemetryObject {
  uint32_t track_id;
  uint32_t object_flags;   /* bit 0 approaching, bit 1 expanding, bit 2 the tracked target */
  float x;                 /* fractions of the picture */
  float y;
  float width;
  float height;
  float velocity_x;
  float velocity_y;
  float time_to_contact;
  float expansion_rate;
  float ratio;
  uint32_t extra[3];
  uint32_t age;            /* pictures */
  uint32_t reserved;
} MediaTelemetryObject;

/* 472 bytes; the shorter forms 112, 136, 400 and 448 receive that many bytes. */
typedef struct MediaFrameTelemetry {
  uint32_t struct_size;        /* 112, 136, 400, 448 or 472 */
  uint32_t telemetry_flags;
  int64_t time;                /* last analysed picture, -1 none */
  uint32_t analysed_pictures;
  float ego_motion_x;
  float ego_motion_y;
  float valid_cell_fraction;
  float expansion_rate;
  float time_to_contact;       /* seconds, -1 none */
  float expansion_focus_x;
  float expansion_focus_y;
  float salient_fraction;
  float sound_direction;       /* -1 to 1, 0 without estimate */
  float sound_level_db;        /* -144 without estimate */
  uint32_t reserved0;
  int64_t sound_time;          /* -1 none */
  uint32_t sound_estimates;
  uint32_t audio_saccades;
  float view_zoom;
  float view_center_x;
  float view_center_y;
  float view_roll;             /* radians, 0 without stabilisation */
  float horizon_row;           /* -1 none */
  float horizon_x;             /* -1 none */
  float auto_level_degrees;
  uint32_t crop_left;          /* the 112-byte form ends here */
  uint32_t crop_top;
  uint32_t crop_right;
  uint32_t crop_bottom;
  float level_degrees;
  uint64_t reserved1;          /* the 136-byte form ends here */
  uint32_t object_count;       /* 0 to 4 */
  uint32_t target_object_id;
  MediaTelemetryObject objects[4]; /* the 400-byte form ends here */
  float vibration_hz;          /* -1 none */
  float vibration_strength;
  float vibration_amplitude;
  uint32_t vibration_signal;
  float pulse_per_minute;      /* -1 none */
  float pulse_strength;
  uint32_t pulse_signal;
  float vibrometry_window_seconds;
  float vibrometry_region[4];  /* x0, y0, x1, y1; the 448-byte form ends here */
  uint32_t region_follows_target;
  float visual_motion_x;
  float visual_motion_y;
  float visual_motion_rotation;
  uint32_t visual_motion_matched;
  uint32_t visual_motion_inliers;
} MediaFrameTelemetry;

/* ------------------------------------------------------------------------ */
/* Host callback records                                                    */

/* 72 bytes, to video_decoder_callback. */
struct MediaVideoPacket {
  const uint8_t* data;         /* length-prefixed NAL units */
  uint32_t size;
  uint32_t nal_length_size;
  const uint8_t* config;       /* avcC or hvcC body */
  uint32_t config_size;
  uint32_t video_codec;        /* 1 H.264, 2 HEVC */
  int64_t pts;
  int64_t dts;
  int64_t duration;
  uint32_t epoch;              /* seek generation */
  uint32_t packet_flags;       /* bit 0 key frame, bit 1 discontinuity */
  uint32_t width;
  uint32_t height;
};

/* 56 bytes, to audio_decoder_callback. */
struct MediaAudioPacket {
  const uint8_t* data;
  uint32_t size;
  uint32_t reserved0;
  const uint8_t* config;
  uint32_t config_size;
  uint32_t audio_codec;        /* 4 AAC, 5 Opus */
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t packet_flags;       /* 2 first packet after a reset or seek */
  uint32_t reserved1;
  int64_t pts;
};

/* 120 bytes, to picture_callback. */
struct MediaPicture {
  int64_t pts;
  int64_t duration;
  uint32_t generation;
  uint32_t sequence;
  uint32_t width;              /* cropped */
  uint32_t height;
  const uint8_t* plane_y;      /* null when the picture has no planes in memory: pictures of the
                                * host's decoder or of GPU decoding are on the GPU path; take them
                                * from the output textures (MEDIA_OUTPUT_OFFSCREEN) instead */
  const uint8_t* plane_u;
  const uint8_t* plane_v;
  uint32_t stride_y;
  uint32_t stride_uv;
  uint32_t picture_flags;      /* bit 0 planes valid, 1 host-decoded, 2 first after open or seek, 3 tracking, 4 in the output ring */
  float zoom;
  float center_x;
  float center_y;
  const char* subtitle_text;   /* null when none */
  const char* banner_text;     /* null when none */
  float stabilization_roll;
  uint32_t quarter_turns;
  uint32_t mirrored;
  float level_roll;
  float fill_scale;
  uint32_t reserved;
};

/* ------------------------------------------------------------------------ */
/* Probe and bitstream inspector                                            */

/* 240 bytes; one track of MediaProbeResult. */
typedef struct MediaProbeTrack {
  uint32_t track_id;
  uint32_t kind;               /* 0 other, 1 video, 2 audio, 3 text */
  char type_code[8];
  char description[64];
  uint32_t playable;
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t reserved;
  int64_t duration;
  char language[4];
  char reason[124];            /* why the track does not play, empty when it plays */
} MediaProbeTrack;

/* 4,024 bytes. */
typedef struct MediaProbeResult {
  uint32_t struct_size;        /* 4,024 */
  uint32_t container_kind;
  uint32_t playable;
  uint32_t track_count;        /* at most 16 */
  int64_t duration;
  char message[160];
  MediaProbeTrack tracks[16];
} MediaProbeResult;

/* 60 bytes. */
typedef struct MediaInspectResult {
  uint32_t struct_size;        /* 60 */
  uint32_t frame_index;
  uint32_t slice_bytes;
  uint32_t slice_count;
  uint32_t frame_type;         /* 1 I, 2 P, 3 B, 0 no slice */
  uint32_t inspect_flags;      /* bit 0 random access, 1 parameter set, 2 cut score >= 0.5, 3 burst, 4 QP known, 5 candidate resolved */
  int32_t qp;                  /* -1 unknown */
  float complexity;
  float intra_ratio;
  float class_ratio;
  float cut_score;
  uint32_t width;
  uint32_t height;
  uint32_t cut_frame_index;
  float cut_confidence;
} MediaInspectResult;

/* ------------------------------------------------------------------------ */
/* Functions                                                                */

/* Version, configuration and storage. */
MEDIA_API uint32_t media_api_version(void); /* 17 */
MEDIA_API uint64_t media_engine_storage_bytes(void); /* 1,076,672 */
MEDIA_API uint64_t media_engine_storage_alignment(void); /* 64 */
/* Writes all 176 bytes of the defaults (modules 63, show_window 1, 48,000 Hz, 2 channels); null is ignored. */
MEDIA_API void media_engine_config_init(MediaEngineConfig* config);
/* Checks the configuration, then the storage, and builds the engine in it; *out receives the storage address.
 * 0, 1 or 2; a refusal writes nothing. The storage is borrowed until media_engine_destroy; the record and its
 * texts are copied and free again on return. */
MEDIA_API MediaResult media_engine_create(const MediaEngineConfig* config, void* storage, uint64_t storage_bytes,
                                          EngineHandle** out);
/* Closes an open engine and destroys every part; the storage stays the caller's. Null is ignored. Until the
 * next media_engine_create on it, every call on the storage answers 3 (those that answer nothing do nothing). */
MEDIA_API void media_engine_destroy(EngineHandle* engine);
/* Bytes of the main arena an open of this configuration commits; 0 when it cannot be sized. */
MEDIA_API uint64_t media_query_arena_budget(const MediaEngineConfig* config);

/* Last error and cancellation. */
/* The stage of the latest failure (0 none); its OS or HRESULT detail goes to *detail when given. */
MEDIA_API uint32_t media_engine_last_error(const EngineHandle* engine, uint32_t* detail);
/* The latest failure as UTF-8 text, cut on whole sequences; empty when none. 0 or 1. */
MEDIA_API MediaResult media_engine_last_error_text(const EngineHandle* engine, char* buffer, uint64_t buffer_size);
/* Asks an open in progress on another thread to stop; any thread. */
MEDIA_API void media_engine_cancel_open(EngineHandle* engine);

/* Open, run and close. */
MEDIA_API MediaResult media_engine_open(EngineHandle* engine, const char* path); /* media_engine_open_ex without options */
/* Opens a UTF-8 path or an http:// or https:// URL in either mode. 0, 1, 3 or 5. */
MEDIA_API MediaResult media_engine_open_ex(EngineHandle* engine, const char* path, const MediaOpenOptions* options);
MEDIA_API void media_sensor_config_init(MediaSensorConfig* config); /* zeroes it and sets the size; null is ignored */
/* Host mode: opens a sensor that the host feeds with pictures and sound. 0, 1, 3, 4 or 5. */
MEDIA_API MediaResult media_engine_open_sensor(EngineHandle* engine, const MediaSensorConfig* config);
/* Player mode: runs the presentation loop on the calling thread until the run ends. 0, 1, 3 or 6. */
MEDIA_API MediaResult media_engine_run(EngineHandle* engine);
/* Player mode: ends media_engine_run; any thread, before or during the run. */
MEDIA_API void media_engine_stop(EngineHandle* engine);
/* Host mode: advances to the host time, drains commands and pulls samples. 0, 1, 3, 6 or 8.
 * Host time is any steady clock of the host's in 100 ns units; the first step after an
 * open is media time 0 at its host time, and a seek lands its target at the host time of
 * the latest step. Without sound
 * the media time runs with host time (times the speed); with sound it follows the frames
 * media_engine_pump_audio delivered, anchored at the host times given there. */
MEDIA_API MediaResult media_engine_step(EngineHandle* engine, int64_t host_time);
MEDIA_API MediaResult media_engine_close(EngineHandle* engine); /* 0, 1 or 3; the engine can be opened again */
MEDIA_API MediaResult media_engine_state(EngineHandle* engine, MediaState* state); /* 0, 1 or 3 */
MEDIA_API MediaResult media_engine_stats(EngineHandle* engine, MediaStats* stats); /* 0, 1 or 3 */
/* 0 none, 1 the engine's CPU decoder, 2 the host's decoder, 3 GPU decoding. */
MEDIA_API uint32_t media_query_video_decoder(EngineHandle* engine);

/* Commands and controls. */
/* Queues a text command (under 232 bytes); its result comes back as an event with the token. 0, 1, 3 or 7. */
MEDIA_API MediaResult media_engine_post_command(EngineHandle* engine, const char* text, uint32_t token);
/* Queues a MEDIA_CONTROL_* operation. 0, 1, 3 or 7. */
MEDIA_API MediaResult media_engine_post_control(EngineHandle* engine, uint32_t op, double value, uint32_t token);
/* Understands and carries out a text command (under 232 bytes, as queued ones) on the calling thread. 0, 1, 3 or 7. */
MEDIA_API MediaResult media_engine_command(EngineHandle* engine, const char* text);
/* Treats the text as heard speech: it passes the wake gate first. 0, 1, 3 or 7. */
MEDIA_API MediaResult media_engine_hear(EngineHandle* engine, const char* text);
MEDIA_API void media_engine_set_talk(EngineHandle* engine, uint32_t on); /* push-to-talk held (non-zero) or released */
/* Sets the MEDIA_WAKE_* mode and, for mode 2, the phrase; applies now and to later opens. 0 or 1. */
MEDIA_API MediaResult media_engine_set_wake(EngineHandle* engine, uint32_t mode, const char* phrase);
MEDIA_API uint32_t media_wake_word_hearable(const char* phrase); /* 1 when the phrase can serve as a wake phrase */

/* Events, frames and output textures. */
MEDIA_API MediaResult media_engine_poll_event(EngineHandle* engine, MediaEvent* event); /* oldest event; 0, 1, 3 or 8 */
MEDIA_API MediaResult media_engine_poll_frame(EngineHandle* engine, MediaFrameInfo* frame); /* oldest frame record; 0, 1, 3 or 8 */
/* Takes the newest ready output texture. 0, 1, 3 or 8. */
MEDIA_API MediaResult media_engine_acquire_output_frame(EngineHandle* engine, MediaOutputFrame* frame);
/* Gives an acquired texture back; the caller signals the release fence with the value. 0, 1 or 3. */
MEDIA_API MediaResult media_engine_release_output_frame(EngineHandle* engine, uint32_t slot, uint64_t release_fence_value);
/* Describes the shared output textures and fences. 0, 1, 3 or 8. */
MEDIA_API MediaResult media_engine_query_output_textures(EngineHandle* engine, MediaOutputTextures* textures);
/* Asks for a new output size (16 to 8,192 a side). 0, 1 or 3. */
MEDIA_API MediaResult media_engine_resize_output(EngineHandle* engine, uint32_t width, uint32_t height);

/* Tracks, snapshots and budgets. */
MEDIA_API MediaResult media_engine_track_count(EngineHandle* engine, uint32_t* count); /* 0, 1 or 3 */
MEDIA_API MediaResult media_engine_track_info(EngineHandle* engine, uint32_t index, MediaTrackInfo* info); /* 0, 1 or 3 */
/* Sets the folder for snapshots (under 512 bytes; null or empty: the default). 0 or 1. */
MEDIA_API MediaResult media_engine_set_snapshot_folder(EngineHandle* engine, const char* folder);
/* Writes a BMP snapshot and its sidecar, optionally under the given file name. */
MEDIA_API MediaResult media_engine_save_snapshot(EngineHandle* engine, const char* file_name);
/* Copies the current picture into the caller's buffer as 32-bit pixels. In host mode this
 * and media_engine_save_snapshot take the GPU output's image when one is configured, else
 * the picture's planes; pictures without planes (the host's decoder, GPU decoding) and no
 * GPU output make both answer 4. */
MEDIA_API MediaResult media_engine_snapshot_to_memory(EngineHandle* engine, MediaSnapshotMemory* snapshot);
MEDIA_API MediaResult media_query_snapshot(EngineHandle* engine, MediaSnapshotInfo* info); /* the last file snapshot; 0, 1, 3 or 8 */
/* Bytes and threads of one module (a single MEDIA_MODULE_* bit). 0 or 1. */
MEDIA_API MediaResult media_query_module_budget(uint32_t module, MediaModuleBudget* budget);

/* Perception and view (host mode unless noted). */
MEDIA_API MediaResult media_engine_set_auto_crop(EngineHandle* engine, uint32_t on); /* black-bar crop */
MEDIA_API MediaResult media_engine_set_auto_level(EngineHandle* engine, uint32_t on); /* automatic horizon level */
/* Quarter turns (modulo 4) and a manual level of -15 to 15 degrees; switches automatic level off. */
MEDIA_API MediaResult media_engine_set_orientation(EngineHandle* engine, uint32_t quarter_turns, float level_degrees);
MEDIA_API MediaResult media_engine_set_picture_controls(EngineHandle* engine, const MediaPictureControls* controls); /* GPU converter controls */
MEDIA_API void media_picture_controls_init(MediaPictureControls* controls); /* neutral controls; null is ignored */
MEDIA_API MediaResult media_engine_set_stabilization(EngineHandle* engine, uint32_t on); /* both modes */
MEDIA_API MediaResult media_engine_set_audio_saccade(EngineHandle* engine, uint32_t on); /* turn the view towards sound */
/* Configures the event camera (both modes); null switches it off. */
MEDIA_API MediaResult media_engine_set_event_camera(EngineHandle* engine, const MediaEventCameraConfig* config);
MEDIA_API void media_event_camera_config_init(MediaEventCameraConfig* config); /* defaults; null is ignored */
MEDIA_API MediaResult media_query_event_camera(EngineHandle* engine, MediaEventCameraStatus* status); /* both modes */
/* Takes up to `capacity` spike records, oldest first; *count receives how many. Both modes. */
MEDIA_API MediaResult media_poll_event_spikes(EngineHandle* engine, SpikeEventRecord* buffer, uint32_t capacity,
                                              uint32_t* count);
MEDIA_API MediaResult media_engine_track_object(EngineHandle* engine, uint32_t target); /* 0: the next target in view */
MEDIA_API MediaResult media_query_gpu_image(EngineHandle* engine, MediaGpuImage* image); /* newest converted image */
MEDIA_API MediaResult media_query_frame_telemetry(EngineHandle* engine, MediaFrameTelemetry* telemetry);
MEDIA_API MediaResult media_query_saliency_grid(EngineHandle* engine, MediaSaliencyGrid* grid);

/* Tensors. */
MEDIA_API uint64_t media_tensor_bytes(const MediaTensorRequest* request); /* 0 for an invalid request */
MEDIA_API void media_tensor_request_init(MediaTensorRequest* request); /* 224 x 224 x 3, format 1; null is ignored */
/* Samples a foveated region of the current picture into the caller's buffer (both modes). */
MEDIA_API MediaResult media_export_foveated_tensor(EngineHandle* engine, const MediaTensorRequest* request, void* buffer,
                                                   uint64_t buffer_bytes, MediaTensorInfo* info);

/* Host input. */
/* Pushes 16 kHz mono f32 speech (voice input 3). */
MEDIA_API MediaResult media_engine_feed_voice(EngineHandle* engine, const float* samples, uint32_t count);
MEDIA_API MediaResult media_engine_ingest_video_frame(EngineHandle* engine, const MediaVideoFrame* frame); /* one sensor picture */
/* Pushes sensor sound: format 1 interleaved f32, 2 interleaved s16; time negative when unknown. */
MEDIA_API MediaResult media_engine_ingest_audio_samples(EngineHandle* engine, const void* samples, uint32_t sample_format,
                                                        uint32_t frames, int64_t time);
/* Renders processed sound into the host's interleaved f32 buffer and anchors the clock to host time. */
MEDIA_API MediaResult media_engine_pump_audio(EngineHandle* engine, float* output, uint32_t frames, int64_t host_time);
MEDIA_API MediaResult media_engine_attach_subtitles(EngineHandle* engine, const char* path); /* SubRip or WebVTT file */

/* Without an engine. */
/* Builds an inspector in caller storage for codec 1 H.264 or 2 HEVC from its avcC or hvcC bytes; option overrides the NAL length size. */
MEDIA_API MediaResult media_bitstream_inspector_init(BitstreamInspector* inspector, int32_t codec, const uint8_t* config,
                                                     uint32_t config_size, uint32_t option);
/* Measures one length-prefixed access unit. 0 picture found, 1, 3 not initialised, 8 no picture. */
MEDIA_API MediaResult media_inspect_bitstream_packet(BitstreamInspector* inspector, const uint8_t* packet, uint32_t size,
                                                     MediaInspectResult* result);
/* Names a local file's container and tracks and says whether and why not it plays. 0, 1 or 5. */
MEDIA_API MediaResult media_probe(const char* path, MediaProbeResult* result);

#ifdef __cplusplus
}
#endif

#endif /* VELIO_VELIO_H */
