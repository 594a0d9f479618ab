// The usage text of velio_player, 17 lines each ended by a line feed.
#pragma once

namespace media::program {

// The adjacent literals join into one string, and a line break in the output exists only where a
// literal ends in \n. player_main writes it with fputs, so the percent sign in "5 % steps" is
// plain text; as a printf format it would be read as a conversion. The figures for --http-slow
// repeat what serve_over_http sets: 15 ms of latency and 6,250 body bytes per ms, which is 6,250 x
// 8 x 1,000 = 50 Mbit/s, so the two places must change together. The Hebrew command example is
// multi-byte text in the source, so the file has to stay UTF-8.
inline constexpr char kPlayerUsageText[] =
    "Usage: velio_player file.mp4 [--test | --test-trim | --test-underrun | --test-pause | --test-hdr | --test-hud | --test-seek | --test-scrub | --test-dsp | --test-subtitles | --test-subtitle-scrub | --test-subtitle-overflow | --test-subtitle-missing | --test-resize | --test-surround | --test-surround71 | --test-neural | --test-longform | --test-device-loss | --test-device-loss-paused | --test-audio-loss | --test-volume | --test-intents | --test-palette | --test-fixture | --test-fixture-search | --test-fixture-hdr | --test-anamorphic | --test-voice corpus.bin | --expect-stage N] [--http | --http-slow]\n"
    "file.mp4 may also be an http:// or https:// URL. --http serves the file from a loopback HTTP range server and plays that\n"
    "URL; --http-slow adds 15 ms per response and a 50 Mbit/s cap.\n"
    "H.264 progressive I/P or HEVC Main/Main10 (SDR, PQ, HLG) + optional AAC-LC.\n"
    "Add --subtitles captions.srt (or .vtt) for native multilingual GPU subtitles; --test-subtitles runs the regression.\n"
    "Space or the centre button pauses/resumes; drag or click the timeline to seek. Tab/Enter selects controls; arrows seek 5 seconds.\n"
    "Home/End seeks to the ends; F11, F or Alt+Enter toggles fullscreen; Escape closes. Drag the top strip to move, the edges to resize.\n"
    "D cycles dialogue clarity (off/light/medium/strong); S toggles binaural headphone audio (initially off; on when 5.1 is folded to stereo).\n"
    "--surround auto|passthrough|stereo: 5.1 to a surround endpoint as is, or folded to stereo (binaural or ITU downmix).\n"
    "N toggles neural 2x luma reconstruction while upscaling (--neural starts with it on).\n"
    "Up/Down or the mouse wheel change the volume in 5 % steps, M mutes; the dock shows a volume pill that can be dragged.\n"
    "--command \"text\" gives one spoken-style command a second into playback, in English or Hebrew: \"volume 40\", \"mute\",\n"
    "\"rewind 30s\", \"go to 1:30\", \"pause\", \"find some words\" (jumps to the subtitle line containing them).\n"
    "/ (or Ctrl+F, Ctrl+K) opens the command bar in the window: type a command in English, Hebrew, Arabic, Chinese, Japanese,\n"
    "Spanish, French, German or Russian and press Enter; any other text is looked for in the subtitles. Escape dismisses it.\n"
    "Ctrl+Right / Ctrl+Left (or \"next video\", \"הסרטון הקודם\") play the next or previous file of the folder; a file\n"
    "opened again resumes where it was left (more than 15 s in and 60 s before the end), with its tracks.\n";

}  // namespace media::program
