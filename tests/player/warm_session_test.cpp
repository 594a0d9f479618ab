// The warm holder's audio endpoint on the virtual endpoint: what a worker of
// the same format takes as it is, what another format makes again, and that
// a kept endpoint comes back empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "engine/player/warm_session.h"

using namespace media;
using namespace media::player;

namespace {

struct HolderDeleter {
  void operator()(WarmSession* w) const {
    warm_session_teardown(w);
    ::operator delete(w, std::align_val_t{64});
  }
};

std::unique_ptr<WarmSession, HolderDeleter> make_holder() {
  auto* w = static_cast<WarmSession*>(::operator new(sizeof(WarmSession), std::align_val_t{64}));
  warm_session_init(w);
  return std::unique_ptr<WarmSession, HolderDeleter>(w);
}

audio::AudioSinkConfig config_of(uint32_t rate, uint16_t channels) {
  return audio::AudioSinkConfig{rate, channels, 4, 1, 16384, 0, 0, nullptr, 1};
}

// Frames written into the endpoint's ring, as the worker writes them.
void write_frames(audio::Win32WasapiAudioSink* sink, uint32_t frames) {
  audio::AudioWriteRegion region{};
  ASSERT_EQ(sink->begin_write(frames, &region), 0);
  ASSERT_EQ(sink->commit_write(region.sequence, frames), 0);
}

}  // namespace

class WarmEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELIO_AUDIO_BACKEND", "virtual", 1); }
};

TEST_F(WarmEndpoint, SameFormatIsKeptAnotherIsMadeAgain) {
  auto w = make_holder();
  EXPECT_EQ(w->endpoint_request.rate, 48000u);
  EXPECT_EQ(w->endpoint_request.flags, 0x40002u);
  EXPECT_EQ(w->endpoint_open, 0);

  // The sequence of a folder session: format, same, another, the other again.
  struct Step {
    uint32_t rate;
    uint16_t channels;
    uint32_t kept, made;
  };
  const Step steps[] = {{48000, 2, 0, 1}, {48000, 2, 1, 1}, {16000, 1, 1, 2}, {16000, 1, 2, 2}, {48000, 2, 2, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rate);
    ASSERT_EQ(warm_session_endpoint_open(w.get(), config_of(step.rate, step.channels)), 0);
    EXPECT_EQ(w->endpoint_open, 1);
    EXPECT_EQ(w->counters.endpoint_kept, step.kept);
    EXPECT_EQ(w->counters.endpoint_made, step.made);
    audio::AudioSinkFormat f{};
    w->sink->format(&f);
    EXPECT_EQ(f.sample_rate, step.rate);
    EXPECT_EQ(f.channels, step.channels);
    // The ring comes from the holder's arena, which outlives the worker.
    const auto* base = static_cast<const uint8_t*>(w->arenas[kWarmEndpointArena].base);
    const uint8_t* ring = w->sink->ring.storage;
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(ring >= base && ring < base + kWarmEndpointArenaBytes);
    // A worker's sound, then its end: the next file finds the ring empty.
    write_frames(w->sink, 1024);
    EXPECT_EQ(audio::frame_ring_available(&w->sink->ring), 1024u);
    warm_session_endpoint_keep(w.get());
    EXPECT_EQ(w->endpoint_open, 1);
    EXPECT_EQ(audio::frame_ring_available(&w->sink->ring), 0u);
    EXPECT_EQ(w->sink->gain_source, nullptr);
  }

  // The end of the folder session closes it; the holder can open it again.
  warm_session_release(w.get());
  EXPECT_EQ(w->endpoint_open, 0);
  ASSERT_EQ(warm_session_endpoint_open(w.get(), config_of(48000, 2)), 0);
  EXPECT_EQ(w->counters.endpoint_made, 4u);
}

TEST_F(WarmEndpoint, AnEndpointThatCannotOpenIsNotKept) {
  auto w = make_holder();
  ASSERT_EQ(warm_session_endpoint_open(w.get(), config_of(48000, 2)), 0);
  warm_session_endpoint_keep(w.get());
  // Nine channels are refused by the sink: the old endpoint is gone, no
  // endpoint is marked open and nothing is counted.
  EXPECT_NE(warm_session_endpoint_open(w.get(), config_of(48000, 9)), 0);
  EXPECT_EQ(w->endpoint_open, 0);
  EXPECT_EQ(w->counters.endpoint_made, 1u);
  ASSERT_EQ(warm_session_endpoint_open(w.get(), config_of(48000, 2)), 0);
  EXPECT_EQ(w->counters.endpoint_made, 2u);
  EXPECT_EQ(w->counters.endpoint_kept, 0u);
}
