// The decode session's state machine: configuration checks, the recycle
// rule, epochs, references, close, device removal and reopen, bitstream
// padding, and uploads. Requests are hand-made: the session's bookkeeping
// does not depend on what the slices decode to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/video/gpu_decoder_session.h"
#include "tests/core/test_support.h"

using namespace media;
using namespace media::platform;
using namespace media::video;

namespace {

// Holds all that one test needs: an arena, a device, a consumer fence, a session and the buffers
// behind a hand-made request. A test calls configure(), then passes request() to submit(), wait()s
// for the decode and hands the surface back with give_back(). The request points into this struct,
// so it stays usable only while the rig lives and until the next request() rewrites the same
// buffers. The tests keep each rig on the heap, at one address.
struct Rig {
  core::Arena arena;
  GpuDevice* device = nullptr;
  GpuFence* consumer = nullptr;
  GpuDecoderSession session;
  uint8_t sample[1024];
  DXVA_PicParams_H264 params;
  DXVA_Qmatrix_H264 qmatrix;
  GpuNalRange nal;
  uint64_t refs[16];
  input::SampleRecord record;

  // The results of the create calls are not checked here; a failure shows up in the test's own
  // configure step. The defaults go into the session first because config() starts from
  // session.config.
  Rig() {
    core::arena_construct(&arena);
    core::arena_init(&arena, 8 << 20);
    gpu_device_create(&device);
    // The fence starts at 0, so a surface returned with fence value 0 has nothing left to wait
    // for.
    gpu_fence_create(device, 0, &consumer);
    gpu_decoder_config_defaults(&session);
  }
  // The session goes first, while the device, fence and arena it was configured with still exist;
  // the arena goes last.
  ~Rig() {
    gpu_decoder_release(&session);
    gpu_release(consumer);
    gpu_release(device);
    core::arena_release(&arena);
  }
  // Works on a copy, so a test can spoil one field and leave the session's own configuration
  // alone. 176x144 is 11 by 9 macroblocks of 16, the same size that request() writes into the
  // picture parameters.
  GpuDecoderConfig config(uint32_t surfaces = 4) const {
    GpuDecoderConfig c = session.config;
    c.coded_width = 176;
    c.coded_height = 144;
    c.surface_count = surfaces;
    c.bitstream_bytes = 65536;
    return c;
  }
  GpuDecoderResult configure(uint32_t surfaces = 4) {
    return gpu_decoder_configure(&session, &arena, device, consumer, config(surfaces));
  }
  // One slice NAL unit of `size` bytes and type `type`, referencing `n` handles.
  GpuDecodeRequest request(uint32_t epoch, const uint64_t* handles = nullptr, uint32_t n = 0, uint32_t size = 40,
                           uint8_t type = 5) {
    // Refills the sample each time, which also undoes a header byte that an earlier table row
    // changed.
    std::memset(sample, 0x5A, sizeof sample);
    // The low five bits hold the NAL type, and 0x60 sets the reference bits while leaving the top,
    // forbidden bit clear. Type 5 gives 0x65, an IDR slice.
    sample[0] = uint8_t(0x60 | type);
    std::memset(&params, 0, sizeof params);
    // Sizes are stored in macroblocks minus one: (10 + 1) * 16 = 176 and (8 + 1) * 16 = 144. They
    // must agree with config(), or the session answers kGpuUnsupported.
    params.wFrameWidthInMbsMinus1 = 10;
    params.wFrameHeightInMbsMinus1 = 8;
    params.wBitFields = uint16_t((1u << kH264BitFrameMbsOnly) | (1u << kH264BitChromaFormatIdc));
    // 0xFF marks an unused entry. A zero would be read as index 0 into the handle list, which is
    // refused when no handle comes with it.
    std::memset(params.RefFrameList, 0xFF, 16);
    for (uint32_t k = 0; k < n; ++k) {
      // Entries are positions in `refs`, not surface numbers; the session puts the surface index
      // in its own copy of the parameters. `n` must not exceed 16, the length of both lists.
      params.RefFrameList[k] = uint8_t(k);
      refs[k] = handles[k];
    }
    // Sixteen in every entry is H.264's flat scaling matrix.
    std::memset(&qmatrix, 16, sizeof qmatrix);
    nal = GpuNalRange{0, size};
    record = input::SampleRecord{};
    record.pts = 400000;
    record.duration = 400000;
    record.size = size;
    // The pair 3 and 7 must appear again in the view below; a view with generation 8 is refused as
    // a mismatch.
    record.lease_index = 3;
    record.lease_generation = 7;
    record.epoch = epoch;
    GpuDecodeRequest r{};
    r.sample = record;
    r.view = BlockView{sample, 0, uint32_t(sizeof sample), 3, 7, 0};
    r.nal_ranges = &nal;
    r.nal_count = 1;
    r.reference_handles = refs;
    r.reference_count = n;
    r.h264_picture_params = &params;
    r.h264_qmatrix = &qmatrix;
    // Reference and output are separate holds on the surface. The first ends with
    // gpu_decoder_release_held_surface, the second with give_back(), and the surface is not reused
    // until both are gone.
    r.reference = 1;
    r.output = 1;
    return r;
  }
  GpuDecoderResult submit(const GpuDecodeRequest& r, DecodedFrame* f) { return gpu_decoder_submit_picture(&session, r, f); }
  uint64_t handle(const DecodedFrame& f) const { return gpu_surface_handle(f.surface_index, f.surface_generation); }
  // Plays the consumer returning a picture. The surface index, generation and epoch come from the
  // frame and the tag from the session's configuration; the fence value is the one the consumer
  // fence must reach before its use of the surface counts as over. A second return of the same
  // picture gives false.
  bool give_back(const DecodedFrame& f, uint64_t fence_value = 0) {
    return gpu_decoder_hold_surface(&session, SurfaceHold{f.surface_index, f.surface_generation, f.epoch,
                                                          session.config.return_tag, fence_value});
  }
  // Polls once a millisecond until the answer is something other than busy. Running out of time
  // returns kGpuBusy, so a test that expects kGpuOk fails on a stuck decode instead of hanging.
  GpuDecoderResult wait(const DecodedFrame& f) {
    GpuDecodeStatistics statistics;
    for (const auto end = test::wait_end(); test::before(end);) {
      const GpuDecoderResult r = gpu_decoder_poll_surface
(&session, handle(f), &statistics);
      if (r != kGpuBusy) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return kGpuBusy;
  }
};

// Each row starts from a valid configuration and breaks one field, so the refusal can come only
// from that field. A width of 184, for example, is 11.5 macroblocks.
TEST(GpuDecoderSession, ConfigurationChecks) {
  struct Row {
    const char* what;
    void (*change)(GpuDecoderConfig*);
  };
  const Row rows[] = {
      {"one surface", [](GpuDecoderConfig* c) { c->surface_count = 1; }},
      {"33 surfaces", [](GpuDecoderConfig* c) { c->surface_count = 33; }},
      {"H.264 width not a multiple of 16", [](GpuDecoderConfig* c) { c->coded_width = 184; }},
      {"H.264 ten bit", [](GpuDecoderConfig* c) { c->ten_bit = 1; }},
      {"bitstream 100 bytes", [](GpuDecoderConfig* c) { c->bitstream_bytes = 100; }},
      {"bitstream 257 MiB", [](GpuDecoderConfig* c) { c->bitstream_bytes = 257u << 20; }},
      {"equal tags", [](GpuDecoderConfig* c) { c->return_tag = c->producer_tag; }},
      {"kind 3", [](GpuDecoderConfig* c) { c->kind = 3; }},
  };
  for (const Row& row : rows) {
    // A new rig for each row keeps one row's outcome from affecting the next.
    auto rig = std::make_unique<Rig>();
    GpuDecoderConfig c = rig->config();
    row.change(&c);
    const uint64_t used = rig->arena.used;
    EXPECT_EQ(gpu_decoder_configure(&rig->session, &rig->arena, rig->device, nullptr, c), kGpuBadArgument) << row.what;
    // A refused configuration must leave the arena as it was, otherwise repeated attempts would
    // eat it up.
    EXPECT_EQ(rig->arena.used, used) << row.what;
  }
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(), kGpuOk);
  EXPECT_EQ(rig->configure(), kGpuBadArgument);  // already configured
  EXPECT_TRUE(gpu_decoder_config_matches(&rig->session, rig->device, rig->consumer, rig->config()));
  // The consumer fence is part of the match: the same device and settings with a null fence count
  // as different.
  EXPECT_FALSE(gpu_decoder_config_matches(&rig->session, rig->device, nullptr, rig->config()));
  // The texture is rounded up to 32 rows because the decoder asks for it.
  EXPECT_EQ(gpu_decoder_surface_texture(&rig->session, 0)->desc.height, 160u);
}

// Slice data goes into the bitstream buffer behind a three-byte start code and is padded to a
// multiple of 128. The test takes one size that fits exactly and one that is a byte over, then
// checks that faulty requests are turned away.
TEST(GpuDecoderSession, PaddingFeedbackAndRequestChecks) {
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(), kGpuOk);
  DecodedFrame f;
  ASSERT_EQ(rig->submit(rig->request(1, nullptr, 0, 125), &f), kGpuSubmitted);
  const SurfacePictureRecord& p = rig->session.pictures[f.surface_index];
  EXPECT_EQ(p.h264_slices[0].BSNALunitDataLocation, 0u);
  EXPECT_EQ(p.h264_slices[0].SliceBytesInBuffer, 128u);  // 3 + 125, already 128
  // The start code is 0, 0, 1, so its last byte sits at offset 2, just before the NAL header.
  EXPECT_EQ(p.upload_mapping[2], 1);
  // The request leaves this number at zero, so a nonzero value shows the session filled it in.
  EXPECT_NE(p.h264_params.StatusReportFeedbackNumber, 0u);
  EXPECT_EQ(p.h264_params.CurrPic, f.surface_index);
  // The request leaves the visible edge at zero, and the result is the full coded width.
  EXPECT_EQ(f.visible_right, 176);
  EXPECT_EQ(f.format, kFrameFormatNv12);
  EXPECT_EQ(rig->wait(f), kGpuOk);
  ASSERT_EQ(rig->submit(rig->request(1, nullptr, 0, 126), &f), kGpuSubmitted);
  // 3 + 126 = 129 bytes, one past 128, so the slice grows to the next multiple, 256.
  EXPECT_EQ(rig->session.pictures[f.surface_index].h264_slices[0].SliceBytesInBuffer, 256u);

  struct Row {
    const char* what;
    GpuDecoderResult expected;
    void (*change)(GpuDecodeRequest*);
  };
  // Malformed requests are told apart from well-formed ones the session cannot decode: the former
  // give kGpuBadArgument, the latter kGpuUnsupported. In the sample-size row, the NAL range still
  // covers 40 bytes while the sample claims 10.
  const Row rows[] = {
      {"SPS inside the request", kGpuBadArgument, [](GpuDecodeRequest* r) { const_cast<uint8_t*>(r->view.data)[0] = 0x67; }},
      {"forbidden bit", kGpuBadArgument, [](GpuDecodeRequest* r) { const_cast<uint8_t*>(r->view.data)[0] = 0xE5; }},
      {"stale epoch", kGpuBadArgument, [](GpuDecodeRequest* r) { r->sample.epoch = 0; }},
      {"no time", kGpuBadArgument, [](GpuDecodeRequest* r) { r->sample.pts = kGpuTimeNone; }},
      {"ticket mismatch", kGpuBadArgument, [](GpuDecodeRequest* r) { r->view.ticket_generation = 8; }},
      {"NAL past the sample", kGpuBadArgument, [](GpuDecodeRequest* r) { r->sample.size = 10; }},
      {"no NAL units", kGpuBadArgument, [](GpuDecodeRequest* r) { r->nal_count = 0; }},
      {"visible edge past coded", kGpuBadArgument, [](GpuDecodeRequest* r) { r->visible_right = 177; }},
      {"reference index without handle", kGpuBadArgument,
       [](GpuDecodeRequest* r) { const_cast<DXVA_PicParams_H264*>(r->h264_picture_params)->RefFrameList[0] = 0; }},
      {"another size", kGpuUnsupported,
       [](GpuDecodeRequest* r) { const_cast<DXVA_PicParams_H264*>(r->h264_picture_params)->wFrameWidthInMbsMinus1 = 11; }},
      {"field picture", kGpuUnsupported,
       [](GpuDecodeRequest* r) { const_cast<DXVA_PicParams_H264*>(r->h264_picture_params)->wBitFields |= 1; }},
      {"10-bit", kGpuUnsupported,
       [](GpuDecodeRequest* r) { const_cast<DXVA_PicParams_H264*>(r->h264_picture_params)->bit_depth_luma_minus8 = 2; }},
  };
  // Two of the four surfaces are still out from the submissions above, but two are free, so a busy
  // answer cannot hide the expected error.
  for (const Row& row : rows) {
    // Rebuilding the request restores the rig's buffers, which some rows change through
    // const_cast.
    GpuDecodeRequest r = rig->request(1);
    row.change(&r);
    const uint64_t counter = rig->session.fence_counter;
    EXPECT_EQ(rig->submit(r, &f), row.expected) << row.what;
    // A refused request must not use up a fence value.
    EXPECT_EQ(rig->session.fence_counter, counter) << row.what;
  }
}

// No free surface, then recycling once the hold ends, the return comes and
// the fences pass; a generation at its end retires the surface.
TEST(GpuDecoderSession, RecycleRuleAndRetiredGenerations) {
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(2), kGpuOk);
  DecodedFrame a, b, c;
  ASSERT_EQ(rig->submit(rig->request(1), &a), kGpuSubmitted);
  ASSERT_EQ(rig->submit(rig->request(1), &b), kGpuSubmitted);
  // Both surfaces are taken, and a third picture gets busy, not an error: the caller may try again
  // later.
  EXPECT_EQ(rig->submit(rig->request(1), &c), kGpuBusy);
  ASSERT_EQ(rig->wait(a), kGpuOk);
  EXPECT_TRUE(rig->give_back(a));
  EXPECT_FALSE(rig->give_back(a));  // twice
  EXPECT_EQ(rig->submit(rig->request(1), &c), kGpuBusy);  // still a reference
  EXPECT_TRUE(gpu_decoder_release_held_surface(&rig->session, rig->handle(a)));
  ASSERT_EQ(rig->submit(rig->request(1), &c), kGpuSubmitted);
  // The other picture is still out, so only this surface can be reused. Its generation goes up by
  // one, which makes the old handle stale.
  EXPECT_EQ(c.surface_index, a.surface_index);
  EXPECT_EQ(c.surface_generation, a.surface_generation + 1);
  EXPECT_FALSE(gpu_decoder_release_held_surface(&rig->session, rig->handle(a)));  // stale handle

  auto rig2 = std::make_unique<Rig>();
  ASSERT_EQ(rig2->configure(2), kGpuOk);
  // Surface 0 has one generation left, 0xFFFFFFFE + 1 = 0xFFFFFFFF. Surface 1 is already at the
  // last value and would wrap to 0, so it is passed over from the start.
  ASSERT_TRUE(gpu_decoder_preset_generation(&rig2->session, 0, 0xFFFFFFFEu));
  ASSERT_TRUE(gpu_decoder_preset_generation(&rig2->session, 1, 0xFFFFFFFFu));
  DecodedFrame d;
  ASSERT_EQ(rig2->submit(rig2->request(1), &d), kGpuSubmitted);
  EXPECT_EQ(d.surface_index, 0u);
  EXPECT_EQ(d.surface_generation, 0xFFFFFFFFu);
  ASSERT_EQ(rig2->wait(d), kGpuOk);
  rig2->give_back(d);
  gpu_decoder_release_held_surface(&rig2->session, rig2->handle(d));
  EXPECT_EQ(rig2->submit(rig2->request(1), &d), kGpuBusy);  // both retired
}

// A reference shown to the consumer blocks its dependants until returned;
// the decode then waits on the GPU for the consumer's fence value.
TEST(GpuDecoderSession, ReferencesWaitForTheConsumer) {
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(), kGpuOk);
  DecodedFrame ref, p;
  ASSERT_EQ(rig->submit(rig->request(1), &ref), kGpuSubmitted);
  const uint64_t h = rig->handle(ref);
  // Busy although two or more surfaces are free: the reference is still with the consumer.
  EXPECT_EQ(rig->submit(rig->request(1, &h, 1), &p), kGpuBusy);
  ASSERT_TRUE(rig->give_back(ref, 5));
  // Accepted while the consumer fence is still at 0. The return is enough to submit; the wait for
  // value 5 moves to the GPU.
  ASSERT_EQ(rig->submit(rig->request(1, &h, 1), &p), kGpuSubmitted);
  EXPECT_EQ(rig->session.pictures[p.surface_index].h264_params.RefFrameList[0], ref.surface_index);
  // Gives the decode time to finish too early, so that the busy answer below means it is really
  // held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  GpuDecodeStatistics statistics;
  EXPECT_EQ(gpu_decoder_poll_surface(&rig->session, rig->handle(p), &statistics), kGpuBusy);
  gpu_fence_signal(rig->consumer, 5);
  EXPECT_EQ(rig->wait(p), kGpuOk);
  // The same surface twice in one list is a bad request.
  const uint64_t twice[2] = {h, h};
  rig->give_back(p);
  EXPECT_EQ(rig->submit(rig->request(1, twice, 2), &p), kGpuBadArgument);
}

TEST(GpuDecoderSession, EpochsCloseAndFlush) {
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(), kGpuOk);
  DecodedFrame f;
  ASSERT_EQ(rig->submit(rig->request(1), &f), kGpuSubmitted);
  EXPECT_EQ(gpu_decoder_flush(&rig->session, 5), kGpuBusy);  // a picture is out
  EXPECT_EQ(gpu_decoder_close(&rig->session), kGpuBusy);
  // A refused close changes nothing: the session stays open and usable.
  EXPECT_TRUE(rig->session.open);
  ASSERT_TRUE(rig->give_back(f));
  // Epoch 4 is still allowed after the refused flush to 5, so a busy flush does not raise the
  // epoch. The picture was submitted as a reference and never released as one, so only the
  // consumer's hold blocks a flush.
  ASSERT_EQ(gpu_decoder_flush(&rig->session, 4), kGpuOk);
  EXPECT_EQ(rig->submit(rig->request(1), &f), kGpuBadArgument);  // older epoch
  ASSERT_EQ(rig->submit(rig->request(4), &f), kGpuSubmitted);
  DecodedFrame g = f;
  ASSERT_TRUE(rig->give_back(f));
  ASSERT_EQ(rig->submit(rig->request(4), &f), kGpuSubmitted);
  ASSERT_EQ(rig->wait(f), kGpuOk);
  ASSERT_EQ(gpu_decoder_flush(&rig->session, 5), kGpuBusy);
  // Raised without a flush: returns of epoch 4 stay acceptable.
  rig->session.current_epoch = 6;
  EXPECT_TRUE(rig->give_back(f));
  ASSERT_EQ(gpu_decoder_flush(&rig->session, 7), kGpuOk);
  f.epoch = 6;
  EXPECT_FALSE(rig->give_back(g));  // from before the flush
  EXPECT_EQ(gpu_decoder_close(&rig->session), kGpuOk);
  EXPECT_EQ(rig->session.device, nullptr);
}

TEST(GpuDecoderSession, DeviceRemovedThenReopen) {
  auto rig = std::make_unique<Rig>();
  ASSERT_EQ(rig->configure(), kGpuOk);
  DecodedFrame f;
  ASSERT_EQ(rig->submit(rig->request(1), &f), kGpuSubmitted);
  ASSERT_EQ(rig->wait(f), kGpuOk);
  gpu_device_inject_removal(rig->device, kHrDeviceRemoved);
  // The first call after the removal reports it and records the HRESULT; later submissions get the
  // plain kGpuFailed.
  EXPECT_EQ(rig->submit(rig->request(1), &f), kGpuDeviceRemoved);
  EXPECT_EQ(rig->session.last_hresult, kHrDeviceRemoved);
  EXPECT_EQ(rig->submit(rig->request(1), &f), kGpuFailed);
  EXPECT_EQ(gpu_decoder_flush(&rig->session, 2), kGpuBadArgument);  // failed until reopen
  EXPECT_EQ(gpu_decoder_close(&rig->session), kGpuOk);               // a surface is out, but the device is gone
  gpu_decoder_release(&rig->session);

  GpuDevice* fresh = nullptr;
  GpuFence* fence = nullptr;
  ASSERT_EQ(gpu_device_create(&fresh), kHrOk);
  ASSERT_EQ(gpu_fence_create(fresh, 0, &fence), kHrOk);
  EXPECT_EQ(gpu_decoder_reopen(&rig->session, fresh, fence, 0), kGpuBadArgument);  // below first_epoch
  // Reopening takes only a device, a fence and a first epoch; the rest of the configuration stays
  // with the session. The refused attempt with epoch 0 does not prevent this one.
  ASSERT_EQ(gpu_decoder_reopen(&rig->session, fresh, fence, 3), kGpuOk);
  ASSERT_EQ(rig->submit(rig->request(3), &f), kGpuSubmitted);
  EXPECT_EQ(rig->wait(f), kGpuOk);
  EXPECT_TRUE(rig->give_back(f));
  // Closing lets go of the device, so the test can then release its own fence and device before
  // the rig is destroyed.
  EXPECT_EQ(gpu_decoder_close(&rig->session), kGpuOk);
  gpu_release(fence);
  gpu_release(fresh);
}

TEST(GpuDecoderSession, UploadsIntoSurfaces) {
  for (uint8_t ten : {0, 1}) {
    // A configured session refuses a second configuration, so each bit depth gets its own rig.
    auto rig = std::make_unique<Rig>();
    GpuDecoderConfig c = rig->config();
    c.kind = kGpuKindUpload;
    c.coded_width = 1920;
    c.coded_height = 1080;
    c.ten_bit = ten;
    ASSERT_EQ(gpu_decoder_configure(&rig->session, &rig->arena, rig->device, nullptr, c), kGpuOk);
    // Odd sizes test the rounding of chroma: 1919 columns need 960 pairs, or 1920 samples a row,
    // and 7 rows need 4. In 8-bit that makes 1919 * 7 = 13433 luma and 1920 * 4 = 7680 chroma
    // bytes; ten-bit samples take two bytes each.
    const uint32_t w = 1919, h = 7, bpp = ten ? 2 : 1;
    std::vector<uint8_t> y(size_t(w) * bpp * h), uv(size_t(w + 1) * bpp * ((h + 1) / 2));
    // The planes use different steps, so swapping them would show. In 8-bit, each luma row starts
    // 1919 * 7 mod 256 = 121 higher than the one before, so a copy from the wrong row would show
    // too.
    for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = uint8_t(i * 13);
    CpuPicture picture{};
    picture.time = 10;
    picture.plane0 = y.data();
    picture.plane1 = uv.data();
    picture.pitch0 = w * bpp;
    picture.pitch1 = (w + 1) * bpp - 1;  // one byte short of the rounded-up row
    picture.width = w;
    picture.height = h;
    picture.output = 1;
    DecodedFrame f;
    EXPECT_EQ(gpu_decoder_upload_picture(&rig->session, picture, &f), kGpuBadArgument);
    picture.pitch1 = (w + 1) * bpp;
    ASSERT_EQ(gpu_decoder_upload_picture(&rig->session, picture, &f), kGpuSubmitted);
    // The visible edge follows the picture, not the coded width of 1920.
    EXPECT_EQ(f.visible_right, w);
    EXPECT_EQ(f.format, ten ? kFrameFormatP010 : kFrameFormatNv12);
    ASSERT_EQ(rig->wait(f), kGpuOk);
    GpuPlacedFootprint l0, l1;
    const uint8_t* p0 = gpu_texture_plane(gpu_decoder_surface_texture(&rig->session, f.surface_index), 0, &l0);
    const uint8_t* p1 = gpu_texture_plane(gpu_decoder_surface_texture(&rig->session, f.surface_index), 1, &l1);
    // Rows are compared one at a time because the surface has its own row pitch, while the source
    // rows are packed without gaps.
    for (uint32_t r = 0; r < h; ++r) ASSERT_EQ(0, std::memcmp(p0 + size_t(r) * l0.row_pitch, &y[size_t(r) * w * bpp], w * bpp));
    for (uint32_t r = 0; r < (h + 1) / 2; ++r) {
      ASSERT_EQ(0, std::memcmp(p1 + size_t(r) * l1.row_pitch, &uv[size_t(r) * (w + 1) * bpp], (w + 1) * bpp));
    }
    EXPECT_EQ(rig->submit(rig->request(1), &f), kGpuBadArgument);  // no decoding in kind 2
    rig->give_back(f);
  }
}

}  // namespace
