/*
 * Turns one picture's description and the view's state into the constant block of the conversion
 * kernels. The order matters: the fitted output size and the visible region come first, the
 * quality level depends on both, and the view transform and the micro-motion history follow from
 * the region. Peak timing, the analysis counter and the history's stamps advance for new pictures
 * only, so a redraw of the same picture has to pass new_picture as false.
 */
#include "engine/render/conversion_setup.h"

#include <cmath>
#include <cstring>

#include "engine/render/kernels/kernel_support.h"
#include "engine/render/presenter_fit.h"

namespace media::render {

using kernels::float_bits;

void stabiliser_view_construct(StabiliserView* v) { *v = StabiliserView{0.0f, 0.0f, 0.0f, 0}; }

void conversion_view_construct(ConversionView* view, const QualitySettings& settings) {
  // Zero is the wanted start for whatever is not set below: no target size, no upscaler, and a
  // history whose valid flag is clear, so the first new micro-motion picture restarts it.
  std::memset(view, 0, sizeof *view);
  view->orientation.base = Orientation{1, 0, 0, 1};
  view->zoom = 1.0f, view->centre_x = 0.5f, view->centre_y = 0.5f;
  quality_init(&view->governor, settings);
  view->contrast = 1.0f, view->saturation = 1.0f, view->gamma = 1.0f, view->micro = 1.0f;
  view->reconstruction_setting = 1;
  view->chroma_filter = 1;
}

void conversion_setup(ConversionView* view, ConversionSetup* out, const ConversionFrame& frame,
                      uint32_t coded_width, uint32_t coded_height, int64_t now, bool new_picture,
                      const StabiliserView& stabiliser) {
  std::memset(out, 0, sizeof *out);
  Parameters& p = out->parameters;
  out->level = kLevelEdge;
  const ViewOrientation* o = &view->orientation;
  const bool swaps = orientation_swaps_axes(o);
  // Output size: the display aspect fitted into the target.
  const PixelRect crop{frame.crop[0], frame.crop[1], frame.crop[2], frame.crop[3]};
  // An empty or inverted crop counts as 0, since the unsigned difference would otherwise wrap to a
  // huge size.
  const uint32_t cw = crop.right > crop.left ? crop.right - crop.left : 0;
  const uint32_t ch = crop.bottom > crop.top ? crop.bottom - crop.top : 0;
  const uint64_t display = display_size_from_aspect(cw, ch, frame.pixel_aspect);
  uint32_t dw = uint32_t(display), dh = uint32_t(display >> 32);
  if (swaps) std::swap(dw, dh);
  const uint64_t fitted = presenter_fit_size(dw, dh, view->target_width, view->target_height,
                                             view->allocation_width, view->allocation_height);
  out->output_width = uint32_t(fitted), out->output_height = uint32_t(fitted >> 32);
  // Region and enlargement.
  const bool stabilising = stabiliser.active != 0;
  PixelRect region = view_visible_region(crop, view->zoom, view->centre_x, view->centre_y, stabilising);
  view->last_region = region;
  const bool transform = !orientation_is_identity(o) || stabilising;
  uint32_t rw = region.right - region.left, rh = region.bottom - region.top;
  // The unturned size is kept for source-side uses; rw and rh are swapped below so that they
  // compare with the output's axes.
  const uint32_t urw = rw, urh = rh;
  if (swaps) std::swap(rw, rh);
  // Neither axis may shrink and at least one must grow: 1280x720 to 1920x1080 enlarges, an equal
  // size does not.
  const bool enlarging = out->output_width >= rw && out->output_height >= rh &&
                         (out->output_width > rw || out->output_height > rh);
  const bool neural_possible = view->neural_exists != 0 && enlarging && !transform &&
                               2 * urw <= view->neural_max_width && 2 * urh <= view->neural_max_height;
  // The governor is told before its level is read, because the call may change it; the check after
  // it still keeps neural from being used where it is not possible.
  quality_set_neural_possible(&view->governor, neural_possible, now);
  uint8_t level = view->governor.level;
  if (level == kLevelNeural && !neural_possible) level = kLevelEdge;
  out->level = level;
  out->neural = level == kLevelNeural ? 1 : 0;
  // HDR peak timing.
  const uint32_t transfer = (frame.colour >> 16) & 0xFF;
  float peak_dt = 0.0f;
  uint32_t peak_flags = 0;
  // A redraw leaves the interval at 0 and the stored time alone. After a reset the first HDR
  // picture only sets the time base and later ones measure from it, so times 10000000 and 10400000
  // give 0.04 s.
  if (new_picture && (transfer == 16 || transfer == 18)) {
    if (view->peak_reset != 0) {
      view->peak_reset = 0;
      view->peak_time = frame.time;
      peak_flags = 1;
    } else if (frame.time > view->peak_time) {
      peak_dt = float(double(frame.time - view->peak_time) / 1e7);
      view->peak_time = frame.time;
    }
  }
  p.width = out->output_width, p.height = out->output_height;
  p.codedWidth = coded_width, p.codedHeight = coded_height;
  p.left = region.left, p.top = region.top, p.right = region.right, p.bottom = region.bottom;
  // For example 0x09100109 unpacks to matrix 9, full range 1, transfer 16 and primaries 9, a PQ
  // picture.
  p.matrixId = frame.colour & 0xFF;
  p.fullRange = (frame.colour >> 8) & 1;
  p.tenBit = view->ten_bit != 0 ? 1 : 0;
  p.primaries = frame.colour >> 24;
  p.transfer = transfer;
  p.peakMode = 0;
  p.fixedPeakBits = float_bits(1000.0f);
  p.targetBits = float_bits(203.0f);
  // Neural maps to 2, edge to the view's own setting and bilinear to 0; the bilinear level also
  // drops sharpening, filtered chroma and the reconstruct flag below.
  p.reconstruction = level == kLevelNeural ? 2 : (level == kLevelEdge ? view->reconstruction_setting : 0);
  p.sharpnessBits = level == kLevelBilinear ? 0 : float_bits(view->sharpness);
  p.noiseBits = float_bits(0.02f);
  p.chromaMode = view->chroma_filter != 0 && level != kLevelBilinear ? 1 : 0;
  p.peakDtBits = float_bits(peak_dt);
  p.peakFlags = peak_flags;
  p.filterFlags = (view->comparison_split != 0 ? kFilterComparison : 0) |
                  (level == kLevelBilinear ? kFilterDither : kFilterDither | kFilterReconstruct);
  if (new_picture && view->auto_level != 0) p.filterFlags |= kFilterHistogram;
  if (view->shared_output != 0 && view->hdr_output_mode != 0) {
    p.filterFlags &= ~kFilterDither;
    p.filterFlags |= view->hdr_output_mode == 1 ? kFilterHdrOutput : kFilterHdrOutput | kFilterHdrLinear;
  }
  if (new_picture) {
    // With throttling on, block statistics run for new pictures 0, 4, 8 and so on. The counter
    // advances while throttling is off too.
    const bool due = view->analysis_throttle == 0 || view->analysis_counter % 4 == 0;
    ++view->analysis_counter;
    if (due) p.filterFlags |= kFilterBlockStats;
  }
  if (transform) {
    double A[2][2], t[2];
    view_roll_transform(o, out->output_width, out->output_height, urw, urh, A, t);
    double m[4] = {A[0][0], A[0][1], A[1][0], A[1][1]}, tx = t[0], ty = t[1];
    if (stabilising) {
      const double c = std::cos(stabiliser.angle), s = std::sin(stabiliser.angle);
      const double a0 = m[0], a1 = m[1], b0 = m[2], b1 = m[3];
      // The rotation multiplies from the left, so the stabiliser turns source positions after the
      // view's own mapping has produced them.
      m[0] = a0 * c - b0 * s, m[1] = a1 * c - b1 * s;
      m[2] = a0 * s + b0 * c, m[3] = a1 * s + b1 * c;
      // As printed the translation lands the output centre on the crop's
      // corner when the stabiliser rests; the kernel's positions start at
      // the region's corner, so the crop's centre is added.
      const double x = tx - urw / 2.0, y = ty - urh / 2.0;
      // The offset from the region's centre is rotated, then placed at the crop's centre plus the
      // shift. With angle 0, a region equal to the crop and x_shift 0.01 on a 1920-pixel crop, tx
      // grows by 19.2.
      tx = cw / 2.0 + cw * double(stabiliser.x_shift) + x * c - y * s;
      ty = ch / 2.0 + ch * double(stabiliser.y_shift) + x * s + y * c;
      p.left = crop.left, p.top = crop.top, p.right = crop.right, p.bottom = crop.bottom;
    }
    p.viewM0 = float_bits(float(m[0])), p.viewM1 = float_bits(float(m[1]));
    p.viewM2 = float_bits(float(m[2])), p.viewM3 = float_bits(float(m[3]));
    p.viewT0 = float_bits(float(tx)), p.viewT1 = float_bits(float(ty));
    p.filterFlags |= kFilterView;
  }
  // Picture controls and the micro-motion history.
  const bool neutral = view->brightness == 0.0f && view->contrast == 1.0f && view->saturation == 1.0f &&
                       view->gamma == 1.0f && !(view->lift > 0.0f);
  const uint32_t c = neutral ? 0 : kPictureControls;
  MicroHistory& h = view->history;
  const bool micro = view->micro > 1.0f && uint64_t(h.surface_width) * h.surface_height >=
                                               uint64_t(out->output_width) * out->output_height;
  if (!micro) {
    p.pictureFlags = c;
  } else {
    // A history fits only the layout it was written for: a change of generation, size, gain or
    // region makes it unusable.
    const bool valid = h.valid != 0 && h.generation == view->view_generation && h.width == out->output_width &&
                       h.height == out->output_height && h.configuration == view->micro &&
                       h.region.left == region.left && h.region.top == region.top &&
                       h.region.right == region.right && h.region.bottom == region.bottom;
    if (valid && new_picture && frame.time > h.time) {
      p.pictureFlags = kPictureMicroWrite | kPictureMicroRead | c;
      h.time = frame.time;
    } else if (valid) {
      // A redraw, or a picture not later than the stored one, reads the history without writing
      // it, so one picture does not enter it twice.
      p.pictureFlags = kPictureMicroRead | c;
    } else if (new_picture) {
      // Only a new picture may start a history. A redraw without a valid one takes the last branch
      // and is shown without micro-motion.
      p.pictureFlags = kPictureMicroRestart | kPictureMicroWrite | kPictureMicroRead | c;
      h.generation = view->view_generation, h.width = out->output_width, h.height = out->output_height;
      h.configuration = view->micro, h.region = region, h.time = frame.time, h.valid = 1;
    } else {
      p.pictureFlags = c;
    }
    if (valid || new_picture) ++view->history_uses;
  }
  p.brightnessBits = float_bits(view->brightness), p.contrastBits = float_bits(view->contrast);
  p.saturationBits = float_bits(view->saturation), p.gammaBits = float_bits(view->gamma);
  p.liftBits = float_bits(view->lift), p.microBits = float_bits(view->micro);
  // The caller gets the visible region even when the stabiliser has widened the kernel's region to
  // the whole crop.
  out->region = region;
}

}  // namespace media::render
