// velio_convert IN --size WxH --format nv12|p010 [--matrix N] [--range tv|pc]
//   [--transfer N] [--primaries N] [--output WxH]
//   [--reconstruction bilinear|edge|neural] [--hdr-mode 0|1|2] [--host] --out OUT.rgba
// Converts one raw picture (tightly packed luma rows, then interleaved
// chroma rows; P010 samples in the high bits) through the conversion
// pipelines on the CPU GPU and writes the output texture's rows: RGBA8 for
// HDR mode 0, RGB10A2 words for mode 1 (PQ BT.2020), RGBA16F for mode 2
// (linear BT.709, 1.0 = 80 nits). Chroma is sited as in H.264 and HEVC.
// --host runs the host-picture converter instead (BT.709 limited-range SDR
// to RGBA8; "reconstruction" names the method it used).
// Prints {"width", "height", "reconstruction", "peak_nits", "gpu_ms"} and
// exits 0, or 1 with the reason on stderr.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/gpu_frame_converter.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/colour.h"
#include "engine/render/kernels/kernel_support.h"
#include "engine/render/neural_upscaler.h"
#include "tests/render/conversion_harness.h"
#include "tests/render/plane_upload.h"

using namespace media::platform;
using namespace media::render;

namespace {

// Returns the exit code 1, so every error can leave through "return fail(...)".
int fail(const std::string& why) {
  std::fprintf(stderr, "velio_convert: %s\n", why.c_str());
  return 1;
}

// Takes exactly "WxH" with both sides from 1 to 8192. In "1920x1080" the first strtoul stops at
// the x and the second must reach the end of the string. "1920x" fails because no digits follow.
// *w and *h are written only once everything has passed.
bool parse_size(const char* s, uint32_t* w, uint32_t* h) {
  char* end = nullptr;
  const unsigned long a = std::strtoul(s, &end, 10);
  if (end == s || *end != 'x') return false;
  const char* rest = end + 1;
  const unsigned long b = std::strtoul(rest, &end, 10);
  if (end == rest || *end != 0 || a == 0 || b == 0 || a > 8192 || b > 8192) return false;
  *w = uint32_t(a), *h = uint32_t(b);
  return true;
}

// Accepts 0 to 255 with nothing after the digits, and leaves *out alone on failure.
bool parse_number(const char* s, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end != 0 || v > 255) return false;
  *out = uint32_t(v);
  return true;
}

// Uses the same numbers as main's method variable; any other value reads as bilinear.
const char* method_name(uint32_t m) { return m == 2 ? "neural" : (m == 1 ? "edge" : "bilinear"); }

// --host: the host-picture converter, which takes BT.709 limited-range SDR
// pictures and gives RGBA8 (its reconstruction the one it chose).
int convert_host(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, bool ten,
                 uint32_t method, uint32_t matrix, uint32_t full, uint32_t transfer, uint32_t primaries,
                 uint32_t hdr_mode, const std::string& out) {
  // This converter is given no colour description, so a picture that differs from its fixed one is
  // refused here instead of being converted with the wrong colours.
  if (matrix != 1 || full != 0 || transfer != 1 || primaries != 1 || hdr_mode != 0) {
    return fail("--host converts BT.709 limited-range SDR pictures (matrix 1, range tv, transfer 1, primaries 1, hdr mode 0)");
  }
  // Static storage keeps the converter off the stack. One run converts one picture, so it is
  // opened once.
  static GpuFrameConverter c;
  gpu_frame_converter_init(&c);
  if (!gpu_frame_converter_open(&c, w, h, ow, oh, ten)) {
    char why[160];
    std::snprintf(why, sizeof why, "the host converter refused %ux%u to %ux%u (0x%08X): input 64..4096, output 16..8192",
                  w, h, ow, oh, c.last_hr);
    return fail(why);
  }
  // The last field asks for a method. The converter may use another, so the JSON reports
  // info.reconstruction and not this request.
  const GpuPictureControls controls{0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, method};
  gpu_frame_converter_set_picture_controls(&c, &controls);
  GpuFrameMeta meta{};
  // meta{} zeroes the fields, so a zoom of 1 and the picture's centre have to be set explicitly.
  meta.zoom = 1.0f, meta.centre_x = 0.5f, meta.centre_y = 0.5f, meta.orientation[0] = 1, meta.orientation[3] = 1;
  // Stays nonzero until a submit call replaces it, and only 0 lets the waiting loop run.
  uint32_t code = 2;
  if (ten) {
    // The bytes are copied into 16-bit storage so they can be passed on as samples. Row strides
    // are in bytes and plane offsets in samples: at 1920x1080 a row is 3840 bytes and chroma
    // starts at sample 2073600.
    std::vector<uint16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), raw.size());
    code = gpu_frame_converter_submit_p010(&c, samples.data(), 2 * w, samples.data() + size_t(w) * h, 2 * w, 0, &meta);
  } else {
    // This entry point takes U and V as separate planes, so the interleaved pairs are split. In a
    // 4x2 picture luma fills bytes 0 to 7, U is bytes 8 and 10, and V is bytes 9 and 11.
    std::vector<uint8_t> u(size_t(w / 2) * (h / 2)), v(u.size());
    const uint8_t* chroma = raw.data() + size_t(w) * h;
    for (size_t i = 0; i < u.size(); ++i) u[i] = chroma[2 * i], v[i] = chroma[2 * i + 1];
    code = gpu_frame_converter_submit(&c, raw.data(), w, u.data(), v.data(), w / 2, 0, &meta);
  }
  GpuImageInfo info{};
  bool done = false;
  for (int i = 0; code == 0 && !done && i < 120000; ++i) {  // at most about two minutes
    done = gpu_frame_converter_latest(&c, &info);
    if (!done) usleep(1000);
  }
  // A refused submit ends up here too, because the loop above does not run for it.
  if (!done) {
    gpu_frame_converter_close(&c);
    return fail("the host converter did not finish the picture");
  }
  std::FILE* f = std::fopen(out.c_str(), "wb");
  bool written = f != nullptr;
  // Rows in memory are row_pitch bytes apart, which can be more than the 4 bytes per pixel
  // written, so each row is written on its own. The converter stays open until the pixels have
  // been read.
  for (uint32_t y = 0; written && y < info.height; ++y) {
    written = std::fwrite(info.pixels + uint64_t(y) * info.row_pitch, 1, 4ull * info.width, f) == 4ull * info.width;
  }
  // Buffered data may reach the disk only at fclose, so its failure counts as a failed write.
  if (f != nullptr && std::fclose(f) != 0) written = false;
  const uint32_t width = info.width, height = info.height, used = info.reconstruction;
  const double gpu_ms = info.gpu_ms;  // -1 when the device could not time it
  gpu_frame_converter_close(&c);
  if (!written) return fail("cannot write " + out);
  // The peak is fixed at 0.0 because only SDR pictures get this far.
  std::printf("{\"width\": %u, \"height\": %u, \"reconstruction\": \"%s\", \"peak_nits\": 0.0, \"gpu_ms\": %.3f}\n",
              width, height, method_name(used), gpu_ms);
  return 0;
}

}  // namespace

// Parses and checks the arguments, reads the picture, then either hands over to convert_host or
// records the conversion itself and writes the output texture.
int main(int argc, char** argv) {
  std::string in, out, format, reconstruction = "bilinear";
  uint32_t w = 0, h = 0, ow = 0, oh = 0, matrix = 1, transfer = 1, primaries = 1, hdr_mode = 0, full = 0;
  bool host = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // Tested first because it is the one option without a value. The next branch stops any other
    // option that comes last, which is why the branches below can read argv[++i] without a check.
    if (a == "--host") {
      host = true;
    } else if (!has_value && a.rfind("--", 0) == 0) {
      return fail("missing value for " + a);
    } else if (a == "--size") {
      if (!parse_size(argv[++i], &w, &h)) return fail("bad --size");
    } else if (a == "--output") {
      if (!parse_size(argv[++i], &ow, &oh)) return fail("bad --output");
    } else if (a == "--format") {
      format = argv[++i];
    } else if (a == "--matrix") {
      if (!parse_number(argv[++i], &matrix)) return fail("bad --matrix");
    } else if (a == "--transfer") {
      if (!parse_number(argv[++i], &transfer)) return fail("bad --transfer");
    } else if (a == "--primaries") {
      if (!parse_number(argv[++i], &primaries)) return fail("bad --primaries");
    } else if (a == "--range") {
      const std::string r = argv[++i];
      if (r != "tv" && r != "pc") return fail("bad --range");
      full = r == "pc" ? 1 : 0;
    } else if (a == "--reconstruction") {
      reconstruction = argv[++i];
    } else if (a == "--hdr-mode") {
      if (!parse_number(argv[++i], &hdr_mode) || hdr_mode > 2) return fail("bad --hdr-mode");
    } else if (a == "--out") {
      out = argv[++i];
    } else if (in.empty() && a.rfind("--", 0) != 0) {
      in = a;
    } else {
      // A second file name also lands here, since in is already set.
      return fail("unknown argument " + a);
    }
  }
  // parse_size never gives 0, so a zero width means --size was not given.
  if (in.empty() || out.empty() || w == 0) return fail("IN, --size and --out are needed");
  if (format != "nv12" && format != "p010") return fail("--format is nv12 or p010");
  // Chroma has half the width and half the height, so an odd size would not divide evenly in the
  // size sums below.
  if ((w & 1) != 0 || (h & 1) != 0) return fail("4:2:0 pictures have an even size");
  uint32_t method = 0;
  if (reconstruction == "edge") {
    method = 1;
  } else if (reconstruction == "neural") {
    method = 2;
  } else if (reconstruction != "bilinear") {
    return fail("--reconstruction is bilinear, edge or neural");
  }
  // Without --output the picture keeps its own size.
  if (ow == 0) ow = w, oh = h;
  const bool ten = format == "p010";
  std::ifstream file(in, std::ios::binary);
  const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Luma plus half as much chroma, at one or two bytes a sample: 1920x1080 needs 3110400 bytes as
  // NV12 and 6220800 as P010. A file that cannot be opened leaves raw empty and is reported as
  // holding 0 bytes.
  const uint64_t expected = uint64_t(w) * h * 3 / 2 * (ten ? 2 : 1);
  if (raw.size() != expected) return fail("IN holds " + std::to_string(raw.size()) + " bytes, not " + std::to_string(expected));

  if (host) return convert_host(raw, w, h, ow, oh, ten, method, matrix, full, transfer, primaries, hdr_mode, out);

  const uint32_t out_format =
      hdr_mode == 1 ? kFormatR10G10B10A2Unorm : (hdr_mode == 2 ? kFormatR16G16B16A16Float : kFormatR8G8B8A8Unorm);
  velio_test::ConversionHarness hs;
  GpuQueryHeap* stamps = nullptr;
  GpuResource* ticks = nullptr;
  uint32_t hr = velio_test::harness_open(&hs, w, h, ten ? kFormatP010 : kFormatNv12, ow, oh, out_format,
                                         cpu_simd_level());
  if (hr == kHrOk) hr = gpu_timestamp_query_heap_create(hs.device, 2, &stamps);
  // Sixteen bytes hold the two 64-bit timestamps. Each set-up step runs only if the one before
  // succeeded, so hr keeps the first failure.
  if (hr == kHrOk) hr = gpu_create_buffer(hs.device, kGpuHeapReadback, 16, kStateCopyDest, &ticks);
  if (hr != kHrOk) return fail("device setup failed");
  velio_test::upload_planes(hs.picture, raw.data(), raw.size());
  Parameters p{};
  // right and bottom at the coded size, with the other edges left at zero by p{}, select the whole
  // picture.
  p.width = ow, p.height = oh, p.codedWidth = w, p.codedHeight = h, p.right = w, p.bottom = h;
  p.matrixId = matrix, p.fullRange = full, p.tenBit = ten ? 1 : 0, p.primaries = primaries, p.transfer = transfer;
  // These fields carry floats as their bit patterns, so the values go through float_bits and not
  // through a plain conversion to an integer.
  p.fixedPeakBits = kernels::float_bits(1000.0f), p.targetBits = kernels::float_bits(203.0f);
  p.reconstruction = method, p.noiseBits = kernels::float_bits(0.02f), p.chromaMode = 1;
  p.filterFlags = (method != 0 ? 3u : 2u);
  // Both HDR modes drop the dither flag. 768 is 256 + 512, so mode 2 sets the bit mode 1 sets and
  // one more.
  if (hdr_mode != 0) p.filterFlags = (p.filterFlags & ~kFilterDither) | (hdr_mode == 1 ? 256u : 768u);
  bool converted = false;
  // The neural method needs a pass before the conversion, so its command list is recorded here.
  // The other methods leave recording and running to harness_convert.
  if (method == 2) {
    // The upscaler's picture of the whole input, read by the conversion in
    // place of interpolated luma (heap slots 3: written, 4: read).
    NeuralUpscaler up;
    neural_upscaler_construct(&up);
    GpuResource* upscaled = nullptr;
    const GpuViewDesc plain{0, 0, 0, 0, 0};
    hr = neural_upscaler_create(&up, hs.device, hs.queue, &kNeuralUpscalerWeights, w, h, cpu_simd_level());
    // The upscaler doubles each side into a single 16-bit float channel: a 1920x1080 input needs a
    // 3840x2160 texture.
    if (hr == kHrOk) hr = gpu_create_texture2d(hs.device, 2 * w, 2 * h, kFormatR16Float, 0, &upscaled);
    if (hr == kHrOk) hr = gpu_create_unordered_access_view(hs.heap, 3, upscaled, nullptr);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(hs.heap, 4, upscaled, &plain);
    if (hr != kHrOk) return fail("the neural upscaler could not be made");
    const GpuTable neural{hs.heap, 4};
    converted = gpu_command_list_reset(hs.list, hs.allocator) == kHrOk;
    if (converted) {
      gpu_cmd_set_descriptor_heaps(hs.list, hs.heap);
      // Taken before the upscaler, with its partner after the conversion, so gpu_ms covers both
      // passes.
      gpu_cmd_end_query(hs.list, stamps, 0);
      neural_upscaler_record(&up, hs.list, GpuTable{hs.heap, 0}, GpuTable{hs.heap, 3}, 0, 0, w, h, ten);
      // The upscaler writes the texture and the conversion reads it, so the writes must be
      // finished and the state changed in between. The later barrier puts the texture back in its
      // first state.
      gpu_cmd_barrier(hs.list, upscaled, kStateUnorderedAccess, kStateNonPixelShaderResource);
      gpu_conversion_record(&hs.set, hs.list, GpuTable{hs.heap, 0}, GpuTable{hs.heap, 2}, p, &neural);
      gpu_cmd_barrier(hs.list, upscaled, kStateNonPixelShaderResource, kStateUnorderedAccess);
      gpu_cmd_end_query(hs.list, stamps, 1);
      // Has to be recorded before the list runs, because it is what copies both timestamps into
      // the buffer read below.
      gpu_cmd_resolve_query(hs.list, stamps, 0, 2, ticks, 0);
      converted = velio_test::harness_run(&hs);
    }
    neural_upscaler_release(&up);
    gpu_release(upscaled);
  } else {
    converted = velio_test::harness_convert(&hs, p, stamps, ticks);
  }
  if (!converted) return fail("the conversion did not run");
  uint64_t t[2];
  std::memcpy(t, ticks->memory, 16);
  float peak_signal = 0.0f;
  std::memcpy(&peak_signal, hs.set.peak->memory + kPeakSmoothed, 4);
  const bool hdr = transfer == 16 || transfer == 18;
  // The peak is stored as a PQ signal, and the linear value is a fraction of 10000 nits: 1.0 gives
  // 10000 and 0.5 about 92. For other transfers the output says 0.0.
  const double peak_nits = hdr ? double(kernels::pq_to_linear(kernels::F1(peak_signal)).v) * 10000.0 : 0.0;
  GpuPlacedFootprint fp;
  const uint8_t* rows = gpu_texture_plane(hs.output, 0, &fp);
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) return fail("cannot write " + out);
  // Bytes of real pixels in a row, which depend on the output format: at 1920 wide, 7680 for RGBA8
  // and 15360 for RGBA16F. Stepping by row_pitch skips any padding between rows.
  const uint64_t row = uint64_t(fp.width) * gpu_format_element_bytes(fp.format);
  bool written = true;
  // After one short write the && stops further fwrite calls, and the error is reported once the
  // file is closed.
  for (uint32_t y = 0; y < fp.height; ++y) written = written && std::fwrite(rows + uint64_t(y) * fp.row_pitch, 1, row, f) == row;
  if (std::fclose(f) != 0 || !written) return fail("cannot write " + out);
  // Here the method is the one asked for. The timestamps count nanoseconds, so dividing by 1e6
  // gives milliseconds.
  std::printf("{\"width\": %u, \"height\": %u, \"reconstruction\": \"%s\", \"peak_nits\": %.1f, \"gpu_ms\": %.3f}\n", ow,
              oh, reconstruction.c_str(), peak_nits, double(t[1] - t[0]) / 1e6);
  // Both were made on the harness's device, so they are released before the harness is closed.
  gpu_release(ticks);
  gpu_release(stamps);
  velio_test::harness_close(&hs);
  return 0;
}
