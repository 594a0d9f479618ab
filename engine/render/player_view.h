// PlayerView: the presenter's record inside the player session. Everything
// player mode needs to show pictures in a window or hand them to a host:
// the renderer core, conversion set-up, slots and queue, pacing, timing
// records, view state and the shared output ring. Constructed in place when
// the session is constructed (long before any open) and torn down when it is
// destroyed; it holds no heap memory of its own, and every GPU object in it
// is created by the renderer initialisation (presenter_device.h).
//
// Threads: the presentation thread owns every field; the output ring is
// shared with the host's thread through its atomics (output_texture_ring.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/render/analysis_readback.h"
#include "engine/perception/motion_flow.h"
#include "engine/perception/perception_thread.h"
#include "engine/perception/vibrometry.h"
#include "engine/render/audio_visual.h"
#include "engine/render/command_palette.h"
#include "engine/render/control_dock.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/conversion_setup.h"
#include "engine/render/neural_upscaler.h"
#include "engine/render/paused_updates.h"
#include "engine/render/output_texture_ring.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_queue.h"
#include "engine/render/presenter_timing.h"
#include "engine/render/screen_capture.h"
#include "engine/render/status_texts.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"
#include "engine/render/view_pass.h"
#include "engine/render/view_transform.h"
#include "engine/render/window_thread.h"
#include "engine/subtitles/subtitle_layout.h"

namespace media::platform {
class GpuPresentTarget;  // gpu_present_target.h
}

namespace media::render {

struct ViewPart;  // view_part.h

// Pick and follow state of the view: the picked point and a second point
// (fractions of the picture), the mode (0 none) and its flags.
struct ViewPick {
  uint32_t mode;
  float point_x, point_y;
  float second_x, second_y;
  uint32_t flags;
};

// Present flags (set while a present waits, cleared when a picture is presented or dropped).
inline constexpr uint8_t kPresentSlotBusy = 1;      // conversion or loop copy not complete
inline constexpr uint8_t kPresentNoBuffer = 2;      // no back buffer or output texture free
inline constexpr uint8_t kPresentLatency = 4;       // the frame-latency object is not signalled
inline constexpr uint8_t kPresentStillDrawing = 8;  // the present reported the GPU still drawing

// The frame presented callback's record.
struct PresentedFrameInfo {
  int64_t pts;
  int64_t duration;
  int64_t time;          // engine clock of the present
  int64_t measure_time;  // -1 without a measurement
  uint32_t generation;
  float measures[3];
  uint16_t measures_valid;
};

// What the event camera runs with: its change threshold, a count and a flag.
struct EventCameraSetting {
  float threshold;
  uint32_t count;
  uint8_t flag;
};

// A window one view leaves for the next: its handle (0 none), whether it
// is in full screen and the rectangle to restore when leaving it.
struct WindowHandover {
  platform::WindowHandle window;
  uint8_t full_screen;
  platform::WindowRect restore_rect;
};

struct PlayerView {
  // 1. Renderer core.
  RendererCore core;
  // 2. The window drawn into and its flags.
  uint64_t target_window;
  uint8_t host_child;
  uint8_t visual_drawn;
  uint8_t host_paused_drawn;
  uint32_t visual_draws;
  // 4. The neural upscaler, its output (twice the largest region) and its counters.
  NeuralUpscaler upscaler;
  platform::GpuResource* upscaled;  // R16_FLOAT
  uint32_t upscaled_width, upscaled_height;
  uint32_t upscale_count;
  uint64_t upscale_fence;  // presentation fence value of the last upscaling conversion
  uint32_t upscale_tiles_reused, upscale_tiles_computed;
  // 5. Conversion set-up with the quality governor, orientation, zoom and picture controls.
  ConversionView conversion;
  // 6. GPU timing and analysis buffers.
  platform::GpuQueryHeap* timestamp_heap;  // 32 timestamps
  platform::GpuResource* timestamp_readback;  // 256 bytes
  uint64_t* timestamp_mapping;
  uint64_t timestamp_frequency;
  platform::GpuResource* block_stats_readback;  // 17,280 bytes
  uint8_t* block_stats_mapping;
  platform::GpuResource* luma_tiles;           // 16 x 130,560 bytes
  platform::GpuResource* luma_tiles_readback;
  uint8_t* luma_tiles_mapping;
  // 6a. Picture analysis readback and its records (analysis_readback.h).
  AnalysisReadback analysis;
  // 6b. Per-pass view services: statistics, cuts, GPU times (view_pass.h).
  ViewPassState view_pass;
  // 7. Pick and follow state.
  ViewPick pick;
  // 8. Motion flow.
  perception::FlowState flow;
  // 9. Tracking state.
  float followed_x, followed_y;
  int32_t track_id;
  int64_t track_time, track_measure_time;
  // 10. The two published perception results, and the "media perception"
  // thread's link they come through (the window's `perception` points here
  // while the thread runs).
  perception::FlowResult flow_results[2];
  perception::PerceptionLink perception_link;
  // 12. View values of the tracking and content.
  float track_zoom, track_centre_x, track_centre_y;
  uint32_t pick_resets;
  float content_measured, content_centre_x, content_centre_y, content_scale;  // measured -1: not yet
  // 13. Vibrometry and the micro-motion tile statistics (16 x 16,128 bytes).
  perception::VibrometryState vibrometry;
  uint8_t vibrometry_reset_done;
  platform::GpuResource* micro_motion;
  platform::GpuResource* micro_motion_readback;
  uint8_t* micro_motion_mapping;
  // 14. Stabilisation switch and the stabiliser's view of the picture being converted.
  uint8_t stabilise_requested, stabilise_applied, stabilise_reset;
  uint32_t stabilise_generation;
  StabiliserView stabiliser;
  float stabilised_x, stabilised_y;
  uint32_t steadied_count;  // pictures presented through a stabiliser view
  // 15. Event camera settings: the packed word (low 16 bits its sequence,
  // bit 16 enabled, bit 17 the flag, bits 18..22 the count, the high 32 the
  // f32 threshold) and what was applied of it.
  EventCameraSetting event_setting;
  uint64_t event_setting_word;
  uint16_t event_setting_applied;
  uint8_t event_camera_open, event_camera_enabled, event_setting_changed;
  // 16. Pacing and overlay state.
  uint8_t paused_before;
  uint32_t conversions_by_kind[3];
  uint32_t comparison_pictures;  // pictures converted for the split (original | enhanced) view
  uint32_t extra_pass_count;
  float extra_pass_strength;
  uint64_t cue_hash;
  uint8_t shown_cues[2048];  // 16,384 bits
  uint32_t newly_shown_cues;
  ShownCueRecord ready_cues;  // of the last present
  // The subtitle renderer (its layout thread and glyph atlas) and the
  // composites it drew cues into.
  subtitles::SubtitleRenderer subtitles;
  uint32_t subtitle_draws;
  int64_t first_subtitle_draw;  // clock of the first composite that drew a cue; 0 none
  uint32_t subtitle_draws_at_recreate;  // `subtitle_draws` when the renderer was last rebuilt
  // 17 to 19, with the overlay parts of 1 (presenter_overlays.h). The dock
  // with its last drawn copy and its ticks; the palette and the toast with
  // their raster renderers and the toast's own arena; the dock's and the
  // audio visual's pipelines; the visual's feed and meters; the vibration
  // readout. Presentation thread, but for what the raster threads share
  // through their renderers.
  DockState dock;
  DockState dock_last_drawn;  // the values the last drawn frame showed
  TimelineMarks timeline_marks;
  Bookmarks bookmarks;
  PaletteState palette;
  PaletteRenderer palette_renderer;
  ToastState toast;
  StatusRenderer status_renderer;
  core::Arena status_arena;  // the toast's 4 MiB, committed by the open
  OverlayPipeline hud_pipeline;
  OverlayPipeline visual_pipeline;
  VisualFeed visual_feed;
  VisualMeters visual_meters;
  float visual_gain;  // output volume as a linear gain, 0 when muted
  uint8_t visual_muted, visual_feed_valid;
  uint8_t music_mode;  // sound without a picture: the visual fills the window
  VibrationReadout vibration_readout;
  uint8_t palette_enabled;
  uint8_t palette_drawn, toast_drawn;  // drawn open / visible by the last frame
  uint32_t toast_drawn_revision;       // the laid-out revision the last frame drew
  uint32_t palette_draws, toast_draws;
  uint32_t volume_pill_draws;      // composites whose dock showed the volume pill
  uint32_t status_cues_shown;      // toast texts drawn once their own raster was laid out
  uint32_t status_cue_revision;    // the laid-out revision last counted
  uint32_t quality_cues_shown;     // quality notices asked of the toast (a change, or the N key)
  // Frames presented with the dock drawn: all, while paused, past the middle.
  uint32_t dock_frames, dock_paused_frames, dock_late_frames;
  // 20. The dock callback, the last shown picture and the still.
  void (*dock_callback)(void* context, uint32_t code, uint64_t a, uint64_t b);
  void* dock_context;
  platform::GpuResource* last_shown;  // allocation size, output format
  uint32_t last_shown_width, last_shown_height;
  uint32_t last_shown_region[4];
  uint32_t last_shown_view_generation;
  uint8_t last_shown_pass_kind;  // the conversion pass that made it (the probe's entries name it)
  // Its picture's crop, and whether it was made in a pick or follow mode
  // and steadied: the overlay redraws cut the view's region from it.
  uint32_t last_shown_crop[4];
  uint8_t last_shown_picked, last_shown_stabilised;
  uint8_t last_shown_through;  // it holds a picture as drawn through the newest zoom change
  platform::GpuResource* still;  // decoder format
  video::DecodedFrame still_frame;
  uint32_t still_generation;
  // The stabiliser's view and the steadied centre the still's picture was
  // converted with: a re-render or capture of the still keeps that view,
  // whatever later pictures were steadied to.
  StabiliserView still_stabiliser;
  float still_stabilised_x, still_stabilised_y;
  platform::GpuCommandAllocator* still_allocator;
  platform::GpuCommandList* still_list;
  uint64_t still_fence;
  int64_t still_request_time;
  uint8_t still_requested, still_in_flight, still_valid, still_dirty, still_dirty_deferred;
  // The updates of the picture made while paused (paused_updates.h).
  PausedUpdateLog paused_updates;
  // 21. Frame-time probe.
  FrameTimeProbeEntry probe[kProbeEntries];
  uint32_t probe_pending;  // 16 none
  uint64_t probe_fence;
  uint32_t probe_count;
  uint8_t probe_armed;
  // 22. Captures (presenter_capture.h). The snapshot readback: made and
  // released by the snapshot thread while the state is 0, read by the
  // presentation thread after it saw 1. The tensor buffers: made by the
  // requesting thread in state 3, recorded into by the presentation thread
  // after it saw 1; `tensor_buffers_fence` is the presentation fence value
  // after which no copy writes them (all ones while one is being recorded).
  platform::GpuResource* snapshot_readback;
  uint8_t* snapshot_mapped;
  uint32_t snapshot_width, snapshot_height;
  uint64_t snapshot_bytes, snapshot_largest;
  platform::GpuPlacedFootprint snapshot_footprint;
  std::atomic<uint8_t> snapshot_capture_state;
  uint64_t snapshot_fence;
  SnapshotCaptureResult snapshot_result;
  platform::GpuResource* tensor_buffer;
  platform::GpuResource* tensor_readback;
  uint8_t* tensor_mapped;
  uint64_t tensor_capacity;  // pixels
  std::atomic<uint32_t> tensor_capture_state;
  TensorCaptureRequest tensor_request;
  uint64_t tensor_fence;
  std::atomic<uint64_t> tensor_buffers_fence;
  TensorCaptureResult tensor_result;
  uint8_t tensor_result_valid;
  std::atomic<uint32_t> tensor_requests;  // accepted so far (relaxed: a count, nothing is published by it)
  // 23. The shader-visible descriptor heap (2n + 39).
  platform::GpuDescriptorHeap* descriptor_heap;
  // 24. Slots and queue.
  PresentSlot slots[kPresentSlots];
  PresentQueue queue;
  // 26. Wake event, the target window-mode presents show on, and the output mode.
  platform::Event wake_event;
  platform::GpuPresentTarget* present_target;  // borrowed: outlives the presenter
  uint8_t window_thread_mode;
  uint32_t window_state;
  uint8_t offscreen;
  uint32_t offscreen_width, offscreen_height;
  uint8_t output_format;  // 0 RGBA8, 1 RGB10A2, 2 RGBA16F
  // 27. Shared output textures.
  OutputTextureRing output_ring;
  // 28. Window and size state.
  uint32_t dpi;
  float dpi_scale;
  uint32_t alloc_width, alloc_height;  // every slot texture's size
  uint32_t last_size_width, last_size_height;
  uint32_t pending_width, pending_height;
  uint8_t resize_pending;
  uint32_t resize_count;
  uint8_t redraw_requested, redraw_now, probe_redraw;
  uint32_t displayed_rect[4];  // x, y, width, height
  // The picture's sample aspect as the open gives it (numerator low 32 bits,
  // denominator high); the conversion shapes every picture by it.
  uint64_t sample_aspect;
  uint32_t target_width, target_height;
  uint32_t decoder_surface_count;
  uint32_t descriptor_increment;
  // 29. Counters and pacing.
  uint32_t block_stats_count, extra_pass_total, periodic_count;
  uint32_t presented_count, late_drop_count, refused_count, stale_drop_count, hdr_count, converted_count;
  uint32_t late_shown_count;  // pictures shown past their time because nothing newer was due
  uint32_t carried_count;
  uint32_t presenting_slot;  // 16 none
  uint32_t presenting_buffer;
  uint32_t last_buffer;      // offscreen: the output texture used last
  uint8_t present_flags;
  uint8_t frame_changed, region_changed;
  uint32_t generation, landed_generation;
  int64_t late_pts, late_by;
  uint8_t late_by_media, late_flags;
  int64_t refresh_period;
  int64_t worst_late_pts, worst_lateness;
  uint8_t worst_late_flags;
  int64_t wake_deadline;
  uint8_t wake_precise, wake_frame_waiting, wake_idle;
  int64_t idle_interval;
  int64_t last_ui_tick, ui_position, last_redraw;
  uint32_t controls_only_images;  // overlay-only redraws while paused
  uint32_t swap_chain_resizes;    // buffers the swap chain resized (the view's own count: resize_count)
  int64_t presented_due;
  uint32_t blits_changed_fit, blits_cropped, comparison_draws;
  // What the present being made shows of the newest zoom change: 0 nothing
  // of it, 1 the picture at hand through it, 2 a picture converted with it.
  uint8_t zoom_present_kind;
  // The first quality tier change the presentation log took, with its p95.
  uint32_t first_tier_set;
  uint64_t first_tier_p95;
  // 30. Conversion timing log and pacing timing log.
  ConversionTimingEntry conversion_log[kTimingLogEntries];
  uint32_t conversion_log_count;
  int64_t pending_pts, pending_first_seen, pending_start;
  TimingLogEntry timing_log[kTimingLogEntries];
  uint32_t timing_count;
  // 31. Seek state.
  int64_t seek_request_time, seek_target;
  LandedRecord seek_landed;
  uint8_t seek_pending, seek_transition;
  // The generation whose keyframe preview the worker has sent (0 none): it
  // sends nothing after it until the next seek, so the preview is shown
  // without waiting for the pictures a reorder wait would hold it for.
  uint32_t preview_sent_generation;
  // The media time the sound device has played of the current generation
  // (kPresenterTimeNone unknown); the pass's fallback when the clock gives
  // no answer.
  int64_t sound_played_time;
  uint8_t keep_landing_converted;  // the newest kept queue's head covers its target
  uint32_t keep_from_generation;
  int64_t keep_target;
  uint8_t queue_reset;
  int64_t queue_reset_pts;
  uint8_t reset_hold;
  uint32_t upscale_width, upscale_height;
  int64_t last_device_poll, reset_time;
  int64_t last_shown_pts, last_shown_duration;
  uint32_t last_shown_transfer;
  int64_t earliest_pts;
  uint32_t earliest_generation;
  // 33. Comparison's pinned picture.
  platform::GpuResource* pinned_texture;
  uint8_t pinned_valid;
  uint32_t pinned_width, pinned_height;
  int64_t pinned_pts;
  uint8_t comparison_mode;  // 2: the pinned picture beside the live one
  // The self-tests' screen captures (screen_capture.h).
  ScreenCaptureLog screen_captures;
  platform::GpuCommandAllocator* keep_allocator;
  platform::GpuCommandList* keep_list;
  uint64_t keep_fence;
  // 34. Loop copies (the slots' loop fence values refer to it).
  platform::GpuFence* loop_fence;
  uint32_t loop_wrap_slot;  // 16 none
  // The A-B loop frame cache (loop_frame_cache.h): copies of the first
  // pictures shown after A, made on the copy queue behind the loop fence.
  platform::GpuResource* cache_textures[kLoopCacheEntries];
  LoopCacheEntry cache_entries[kLoopCacheEntries];
  uint32_t cache_count;
  uint8_t loop_set, cache_complete;
  int64_t loop_a, loop_b;
  uint32_t cache_generation;
  platform::GpuQueue* copy_queue;
  uint64_t loop_fence_value;
  platform::GpuCommandAllocator* copy_allocators[2];
  platform::GpuCommandList* copy_lists[2];
  uint64_t copy_fence_values[2];  // copy list 0 carries the first cached picture, list 1 the others
  uint64_t cache_fence;           // presentation fence value after which every cached copy is made
  uint32_t wrap_generation;
  int64_t wrap_pts;
  uint32_t wraps_prepared, wraps_with_held_slot, requeue_count, requeue_refused;
  // 35. First-present timings, and whether the window's creation clears and
  // presents once (presenter_first_present) when it is shown.
  int64_t first_present_time, first_present_total;
  uint32_t first_present_flush;  // the compositor flush's HRESULT after it
  uint8_t first_present_wanted;
  // 36. Reset landed record.
  LandedRecord reset_landed;
  // 37. Overlay enables.
  uint8_t dock_enabled, neural_enabled, pipeline_buffers_enabled;
  // The open configuration asked for periodic tracking analysis.
  uint8_t tracking_analysis;
  // 38. Frame presented callback and the presenter's flags.
  void (*frame_presented)(void* context, const PresentedFrameInfo& info);
  void* frame_presented_context;
  uint8_t picture_shown, present_pending, dock_drawn, dock_drawn_last, paused;
  int32_t last_hresult;
  uint8_t decoder_surfaces_bound, ten_bit_surfaces;
  // 39. The window, its input and the view's setters (window_thread.h,
  // window_input.h, view_transform.h); the device's rebuilds (held_rerender.h).
  ViewWindow win;
  ViewControls controls;
  uint32_t device_epoch;
  uint8_t first_frame_after_recreate;
  // 40. Target tracking on the analysis pictures (view_pass.h).
  ViewTracking tracking;
  // 41. Window hand-over between the files of a folder session (presentation
  // thread, between runs). The open sets `adopt` from its configuration;
  // presenter_create draws in that window instead of making one when it is
  // still a window with a client area, and sets `same_window`. With
  // `give_window_away` set before the close, the window outlives the view,
  // unbound, and `handover` says what was left.
  WindowHandover adopt;
  uint8_t same_window;
  uint8_t give_window_away;
  WindowHandover handover;
  // 42. The folder session's kept part (view_part.h; borrowed, null without
  // one): presenter_create adopts its renderer, the close stores this view's
  // into it. `renderer_kept` and `slots_kept` say what this view took.
  ViewPart* part;
  uint8_t renderer_kept, slots_kept;
  // The palette's and the toast's text renderers the overlays draw with: the
  // view's own, or a part's that outlive the view; `text_arena` is the
  // arena a lent renderer is started over (null: the overlays' own).
  TextRenderer* palette_text;
  TextRenderer* status_text;
  core::Arena* text_arena;
};

// Constructs the record in place with its defaults. `core` names an outside
// renderer core to use instead of the view's own; it is always null here.
void player_view_init(PlayerView* view, const RendererCore* core);
// Clears the renderer core.
void player_view_part_init(PlayerView* view);
// Mode 0, both points (0.5, 0.5), flags cleared.
void view_pick_point_reset(ViewPick* pick);
// Tears down in order: presenter, output ring, upscaler, renderer, the
// overlays' raster threads and the toast's arena, conversion pipelines. Harmless on a view whose
// presenter never existed; construction can run again afterwards.
void player_view_destroy(PlayerView* view);

}  // namespace media::render
