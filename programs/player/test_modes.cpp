#include "programs/player/test_modes.h"

#include <cstring>
#include <iterator>

#include "programs/player/fault_injector.h"

namespace media::program {
namespace {

constexpr TestModeEntry kModes[] = {
    {1, "--test", 15},
    {2, "--test-trim", 15},
    {3, "--test-underrun", 15},
    {4, "--test-hiccup", 20},
    {5, "--test-pause", 15},
    {6, "--test-hdr", 15},
    {7, "--test-hud", 15},
    {8, "--test-seek", 15},
    {9, "--test-seek-forward", 15},
    {10, "--test-seek-micro", 15},
    {11, "--test-scrub", 15},
    {12, "--test-dsp", 15},
    {13, "--test-subtitles", 15},
    {14, "--test-subtitle-scrub", 15},
    {15, "--test-subtitle-overflow", 15},
    {16, "--test-subtitle-missing", 15},
    {17, "--test-resize", 15},
    {18, "--test-surround", 15},
    {19, "--test-surround71", 15},
    {20, "--test-neural", 15},
    {21, "--test-quality", 20},
    {22, "--test-longform", 40},
    {23, "--test-tracks-surround", 30},
    {24, "--test-device-loss", 15},
    {25, "--test-device-loss-paused", 15},
    {26, "--test-audio-loss", 15},
    {27, "--test-exclusive-steal", 15},
    {28, "--test-volume", 15},
    {29, "--test-intents", 15},
    {30, "--test-palette", 15},
    {31, "--test-fixture", 30},
    {32, "--test-fixture-search", 30},
    {33, "--test-fixture-hdr", 30},
    {34, "--test-anamorphic", 15},
    {35, "--test-voice", 28},
    {36, "--test-tracks", 30},
    {37, "--test-isolation", 15},
    {38, "--test-chapters", 25},
    {39, "--test-followups", 15},
    {40, "--test-neural-reuse", 25},
    {41, "--test-paused-quality", 20},
    {42, "--test-resume", 0},
    {43, "--test-speed", 25},
    {44, "--test-zoom", 20},
    {45, "--test-music", 30},
    {46, "--test-music-session", 0},
    {47, "--test-zoom-live", 25},
    {48, "--test-ab-loop", 25},
    {49, "--test-telemetry", 28},
    {50, "--test-bookmarks", 30},
    {51, "--test-tracking", 15},
    {52, "--test-saccade", 15},
    {53, "--test-pacing", 30},
    {54, "--test-rotation", 20},
    {55, "--test-window-stall", 10},
    {56, "--test-auto-horizon", 15},
    {57, "--test-crop-bars", 15},
    {58, "--test-next-target", 15},
    {59, "--test-vibrometry", 20},
    {60, "--test-vibrometry-chroma", 20},
    {61, "--test-stabilize", 16},
};
static_assert(std::size(kModes) == kTestModeCount);

struct PlanRow {
  TestMode test;
  InjectorPlan plan;
};

constexpr PlanRow kPlans[] = {
    {24, {kFaultRemoveDevice, 1500, 0}},
    {25, {kFaultRemoveDevice, 1700, 0}},
    {26, {kFaultInvalidateEndpoint, 800, 500}},
    {27, {kFaultStealEndpoint, 800, 500}},
    {37, {kFaultForeignInput, 1000, 0}},
};

}  // namespace

const TestModeEntry* test_mode_table() { return kModes; }

TestMode test_mode_from_option(const char* option) {
  if (option == nullptr) return kTestNone;
  for (const TestModeEntry& entry : kModes) {
    if (std::strcmp(entry.option, option) == 0) return entry.id;
  }
  return kTestNone;
}

const char* test_mode_option(TestMode mode) {
  return mode >= 1 && mode <= kTestModeCount ? kModes[mode - 1].option : nullptr;
}

bool test_injector_plan(TestMode mode, InjectorPlan* plan) {
  for (const PlanRow& row : kPlans) {
    if (row.test != mode) continue;
    *plan = row.plan;
    return true;
  }
  return false;
}

bool test_mode_has_audio_preset(TestMode mode) { return mode >= kTestDeviceLoss && mode <= kTestExclusiveSteal; }

}  // namespace media::program
