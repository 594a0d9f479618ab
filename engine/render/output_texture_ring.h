// The output texture ring: three shared textures handed from the engine's
// producer (the presentation thread, or the host's thread in host mode) to
// the host's consumer thread without locks. The producer claims a free
// texture whose consumer fence has passed, renders into it, signals the
// shared producer fence and publishes it as the newest; the host acquires
// the newest, waits on its producer fence value, and releases it with the
// consumer fence value at which its own GPU work will be done. Only the
// newest picture is offered: a newer publication takes back an older one
// nobody acquired.
//
// Entry states: free -> being written (claim) -> ready (publish) -> acquired
// (host) -> free (release). Threads: the producer calls claim, publish,
// create and release of textures; the host calls acquire, release and query.
// States and the newest word change only by exchange and compare-and-swap;
// entry data is written before the release store of "ready" and read after
// the acquiring compare-and-swap.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

enum OutputEntryState : uint32_t {
  kEntryFree = 0,
  kEntryReady = 1,
  kEntryAcquired = 2,
  kEntryWriting = 3,
  kEntryReleasing = 4,  // the host's release between winning the entry and storing its fence value
};

struct OutputRingEntry {
  std::atomic<uint32_t> state;       // OutputEntryState
  std::atomic<uint64_t> consumer_value;  // written again once the consumer fence reaches it
  std::atomic<uint64_t> handle;      // the texture's shared handle
  int64_t presentation_time;         // 100 ns; producer writes before "ready"
  uint64_t producer_value;
  uint32_t sequence;
  uint32_t flags;
};

struct OutputTextureRing {
  OutputRingEntry entries[3];
  platform::GpuResource* textures[3];
  platform::GpuFence* producer_fence;
  platform::GpuFence* consumer_fence;
  std::atomic<uint64_t> producer_handle;
  std::atomic<uint64_t> consumer_handle;
  uint64_t producer_counter;     // producer only
  uint64_t publication_counter;  // producer only
  uint8_t output_mode;           // 1 RGB10A2, 2 RGBA16F, else RGBA8
  std::atomic<uint64_t> newest;  // producer fence value x 4 + entry index; 0 none
  std::atomic<uint32_t> generation;
  uint32_t width, height;
  uint64_t adapter_luid;
  int32_t last_hresult;
  uint32_t last_written;         // producer only: the entry claimed last
  uint32_t dropped;              // producer only: pictures dropped for want of a free entry
};

struct OutputRingFrame {
  uint32_t index;
  uint32_t generation;
  uint32_t sequence;
  uint32_t flags;
  uint64_t producer_value;  // wait for this on the producer fence before reading
  int64_t presentation_time;
};

struct OutputRingTextures {
  uint64_t textures[3];
  uint64_t producer_fence;
  uint64_t consumer_fence;
  uint32_t width, height;
  uint32_t generation;
  uint32_t format;  // DXGI: 24, 10 or 28
  uint64_t adapter_luid;
};

// Every field zero (no textures, no fences).
void output_ring_construct(OutputTextureRing* ring);
// The shared producer and consumer fences (value 0) and their handles; only
// with a device and while there are none. False with the HRESULT kept.
bool output_ring_create_fences(OutputTextureRing* ring, platform::GpuDevice* device);
// Three shared textures of 1..8192 x 1..8192 in the mode's format (existing
// ones are dropped first); entries free, newest none, generation raised.
bool output_ring_create_textures(OutputTextureRing* ring, platform::GpuDevice* device, uint32_t width,
                                 uint32_t height, uint8_t output_mode, uint32_t resource_flags);
// Producer: takes an entry for writing (from the one after the last written,
// each once: free and its consumer fence passed). False, counted in
// `dropped`, when none qualifies.
bool output_ring_claim(OutputTextureRing* ring, uint32_t* index);
// Producer, after submitting the commands that render into entry `index`:
// signals the producer fence on `queue` and publishes the entry as the
// newest; a still-ready older newest goes back to free. False (the entry
// freed) when the signal fails or the index is not a claimed entry.
bool output_ring_publish(OutputTextureRing* ring, platform::GpuQueue* queue, uint32_t index,
                         int64_t presentation_time, uint32_t flags);
// Host: the newest ready entry, at most 4 tries. False when there is none or
// the host holds it already.
bool output_ring_acquire(OutputTextureRing* ring, OutputRingFrame* out);
// Host: gives an acquired entry back with the consumer fence value its GPU
// work will signal. False (nothing changed) for an index of 3 or more or an
// entry not acquired.
bool output_ring_release(OutputTextureRing* ring, uint32_t index, uint64_t consumer_value);
// Host: the handles and description; false when textures or fences are
// missing or the generation changed while the record was filled.
bool output_ring_query_textures(OutputTextureRing* ring, OutputRingTextures* out);
// Producer: drops the textures (generation raised, newest none); the fences stay.
void output_ring_release_textures(OutputTextureRing* ring);
// Drops textures and fences; counters back to 0.
void output_ring_destroy(OutputTextureRing* ring);

}  // namespace media::render
