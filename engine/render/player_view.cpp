/*
 * Puts a player view into its starting state and takes it down again. Initialisation zeroes the
 * whole record first, then runs the constructors of its parts and writes the defaults for which
 * zero would be wrong or have another meaning. Destruction stops the perception thread before the
 * presenter goes, and releases the window last.
 */
#include "engine/render/player_view.h"

#include <new>

#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_upscale.h"
#include "engine/render/quality_governor.h"

namespace media::render {

void view_pick_point_reset(ViewPick* pick) {
  pick->mode = 0;
  // Points are fractions of the picture, so 0.5 is its middle.
  pick->point_x = 0.5f;
  pick->point_y = 0.5f;
  pick->second_x = 0.5f;
  pick->second_y = 0.5f;
  pick->flags = 0;
}

void player_view_part_init(PlayerView* view) { renderer_core_construct(&view->core); }

void player_view_init(PlayerView* view, const RendererCore* core) {
  // An outside core is never given in this system: the view always uses its own.
  (void)core;
  // Must come before everything else here, since it overwrites the whole record. It constructs
  // over whatever the memory held and runs no destructor, so a view in use has to go through
  // player_view_destroy first.
  new (view) PlayerView();  // every field zero, null or false
  player_view_part_init(view);
  conversion_view_construct(&view->conversion, quality_default_settings());
  view_pick_point_reset(&view->pick);
  perception::flow_state_construct(&view->flow);
  analysis_readback_construct(&view->analysis);
  view_pass_state_construct(&view->view_pass);
  view_tracking_construct(&view->tracking);
  view->followed_x = 0.5f;
  view->followed_y = 0.5f;
  view->track_id = -1;
  // Zero is a valid media time, so an unset time needs this marker; the zeroed record would read
  // as the very start.
  view->track_time = kPresenterTimeNone;
  view->track_measure_time = kPresenterTimeNone;
  perception::flow_result_array_init(view->flow_results, 2);
  perception::perception_link_construct(&view->perception_link);
  view->track_zoom = 1.0f;
  view->track_centre_x = 0.5f;
  view->track_centre_y = 0.5f;
  view->content_measured = -1.0f;
  view->content_centre_x = 0.5f;
  view->content_centre_y = 0.5f;
  view->content_scale = 1.0f;
  perception::vibrometry_state_init(&view->vibrometry);
  view->event_setting = EventCameraSetting{0.15f, 4, 1};
  stabiliser_view_construct(&view->stabiliser);
  view->stabilised_x = 0.5f;
  view->stabilised_y = 0.5f;
  view->ready_cues.display_time = kPresenterTimeNone;
  subtitles::subtitle_renderer_construct(&view->subtitles);
  view->subtitle_draws = 0;
  view->first_subtitle_draw = 0;
  view->subtitle_draws_at_recreate = 0;
  video::DecodedFrame none{};
  none.pts = kPresenterTimeNone;
  view->still_frame = none;
  view->still_request_time = kPresenterTimeNone;
  stabiliser_view_construct(&view->still_stabiliser);
  view->still_stabilised_x = 0.5f;
  view->still_stabilised_y = 0.5f;
  view->sound_played_time = kPresenterTimeNone;
  paused_updates_construct(&view->paused_updates);
  for (FrameTimeProbeEntry& e : view->probe) frame_time_probe_construct(&e);
  // Slot 0 is a real slot, so having none has to be written out, here and for the presenting and
  // loop wrap slots below.
  view->probe_pending = kNoSlot;
  view->last_shown_pass_kind = 1;
  for (PresentSlot& s : view->slots) present_slot_construct(&s);
  present_queue_construct(&view->queue);
  platform::event_construct(&view->wake_event);
  output_ring_construct(&view->output_ring);
  view->dpi = 96;
  view->dpi_scale = 1.0f;
  view->presenting_slot = kNoSlot;
  view->presenting_buffer = 0;
  // Starts at the last buffer so that the next one, counting round, is 0: with 3 buffers, 2 is
  // followed by 0.
  view->last_buffer = kBackBuffers - 1;
  // In units of 100 ns this is 16.67 ms, or about 60 refreshes a second, which stands until
  // another value is stored.
  view->refresh_period = 166667;
  view->worst_late_pts = kPresenterTimeNone;
  view->late_pts = kPresenterTimeNone;
  view->ui_position = kPresenterTimeNone;
  for (ConversionTimingEntry& e : view->conversion_log) conversion_timing_construct(&e);
  view->pending_pts = kPresenterTimeNone;
  view->pending_first_seen = kPresenterTimeNone;
  view->pending_start = kPresenterTimeNone;
  view->seek_request_time = kPresenterTimeNone;
  view->seek_target = kPresenterTimeNone;
  landed_record_construct(&view->seek_landed);
  view->keep_target = kPresenterTimeNone;
  view->queue_reset = 1;
  view->queue_reset_pts = kPresenterTimeNone;
  view->reset_time = kPresenterTimeNone;
  view->last_shown_pts = kPresenterTimeNone;
  view->earliest_pts = kPresenterTimeNone;
  view->pinned_pts = kPresenterTimeNone;
  view->loop_wrap_slot = kNoSlot;
  landed_record_construct(&view->reset_landed);
  view->dock_enabled = 1;
  view->neural_enabled = 1;
  view->pipeline_buffers_enabled = 1;
  overlays_init(view);
  view_window_construct(&view->win);
  view_controls_construct(&view->controls);
}

void player_view_destroy(PlayerView* view) {
  // Comes first so that no perception job is still running when the presenter's buffers are torn
  // down. The link is cleared next, and the hand-off functions take a null link as having no
  // perception thread.
  perception::perception_thread_stop(&view->perception_link);
  view->win.perception = nullptr;
  presenter_destroy(view);
  output_ring_destroy(&view->output_ring);
  presenter_upscaler_release(view);
  // Its thread and GPU objects go before the device does.
  subtitles::subtitle_renderer_stop(&view->subtitles);
  presenter_release_renderer(view);
  overlays_destroy(view);
  gpu_conversion_pipelines_release(&view->core.conversion);
  // The window outlasts everything above that drew into it.
  view_window_release(&view->win);
}

}  // namespace media::render
