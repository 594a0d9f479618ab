// velio_subs render: the JSON line read by the system's JSON parser and the
// picture by numpy: grey where no cue is, the fill's near-white inside the
// caption band, the cue stacked above the bottom margin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/core/test_support.h"

namespace {

// The tool's exit code, and the one line of key=value figures that the Python check prints.
struct Rendered {
  int status = 0;
  std::string summary;
};

// Runs the tool; python prints the JSON keys' check and the picture's figures.
Rendered render(const std::string& srt_text, const std::string& args) {
  const std::string srt = media::test::temp_path("render.srt");
  const std::string ppm = media::test::temp_path("render.ppm");
  const std::string json = media::test::temp_path("render.json");
  std::ofstream(srt) << srt_text;
  // A picture left by an earlier run would otherwise be measured if the tool wrote none this time.
  std::remove(ppm.c_str());
  Rendered r;
  media::test::run_command(std::string(VELIO_SUBS_TOOL) + " render '" + srt + "' " + args + " --out '" + ppm +
                               "' > '" + json + "'",
                           &r.status);
  // The command yields a wait status; this turns it into the exit code that the tests compare.
  r.status = WEXITSTATUS(r.status);
  // The picture is split at its first three newlines only, so pixel bytes equal to a newline stay
  // in the raster. Ink is a pixel whose darkest channel is above 200, and top and bottom are -1
  // without any. Grey looks at the top third, rows 0 to 119 of 360, and allows one step either
  // side of 128. The print comes last, so a failed assertion leaves no figures.
  const std::string check =
      "import json,sys,numpy as np\n"
      "rows=[json.loads(l) for l in open(sys.argv[1]) if l.strip()]\n"
      "keys=['ready','cues','keys','instances','cells','resident','generated','evictions','failed','dropped',"
      "'missing_glyphs','rtl_lines','font_faces']\n"
      "assert len(rows)==1 and sorted(rows[0])==sorted(keys), rows\n"
      "d=open(sys.argv[2],'rb').read()\n"
      "parts=d.split(b'\\n',3)\n"
      "w,h=map(int,parts[1].split())\n"
      "p=np.frombuffer(parts[3],np.uint8).reshape(h,w,3).astype(int)\n"
      "ink=np.argwhere(p.min(axis=2)>200)\n"
      "top=int(ink[:,0].min()) if len(ink) else -1\n"
      "bottom=int(ink[:,0].max()) if len(ink) else -1\n"
      "grey=bool((abs(p[:h//3]-128)<=1).all())\n"
      "print(' '.join('%s=%s'%(k,rows[0][k]) for k in keys),'size=%dx%d'%(w,h),'grey=%d'%grey,'ink=%d'%len(ink),"
      "'top=%d'%top,'bottom=%d'%bottom)\n";
  const std::string script = media::test::temp_path("render_check.py");
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before Python opens it.
  std::ofstream(script) << check;
  int status = 0;
  r.summary = media::test::run_command(VELIO_SYSTEM_PYTHON " '" + script + "' '" + json + "' '" + ppm + "'", &status);
  std::remove(script.c_str());
  std::remove(srt.c_str());
  std::remove(ppm.c_str());
  std::remove(json.c_str());
  return r;
}

// The leading space makes the key match as a whole word, so callers put a space before the summary
// to reach the keys at its start. In " cues=2" the match is at 0 and the number at 0 + 4 + 2 = 6.
// A missing key gives -1.
int figure(const std::string& summary, const std::string& key) {
  const size_t at = summary.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atoi(summary.c_str() + at + key.size() + 2);
}

// The gap from 5 to 10 seconds is used below as a time with no cue, and the second cue mixes a
// Hebrew line with an English one.
const char kDocument[] =
    "1\n00:00:00,000 --> 00:00:05,000\nHello, world\n\n"
    "2\n00:00:10,000 --> 00:00:15,000\nשלום עולם\nand English\n\n";

TEST(VelioSubsRender, DrawsTheCueOverGreyAndSaysWhatItDid) {
  const Rendered r = render(kDocument, "--time 1 --size 640x360 --margin 20");
  ASSERT_EQ(r.status, 0) << r.summary;
  EXPECT_EQ(figure(" " + r.summary, "ready"), 1) << r.summary;
  EXPECT_EQ(figure(" " + r.summary, "cues"), 1);
  // "Hello, world" has eight different visible characters, so more than five keys holds even
  // though repeated letters share one.
  EXPECT_GT(figure(" " + r.summary, "keys"), 5);
  EXPECT_EQ(figure(" " + r.summary, "dropped"), 0);
  EXPECT_EQ(figure(" " + r.summary, "failed"), 0);
  EXPECT_EQ(figure(" " + r.summary, "missing_glyphs"), 0);
  EXPECT_GT(figure(" " + r.summary, "resident"), 5);
  EXPECT_NE(r.summary.find("size=640x360 grey=1"), std::string::npos) << r.summary;
  EXPECT_GT(figure(r.summary, "ink"), 100);
  // The caption ends above the margin and lies in the lower part.
  EXPECT_LE(figure(r.summary, "bottom"), 360 - 20);
  // Together with the bottom check this keeps the ink between rows 181 and 340 of 360.
  EXPECT_GT(figure(r.summary, "top"), 360 / 2);
}

TEST(VelioSubsRender, RightToLeftLinesAndExitCodes) {
  const Rendered two = render(kDocument, "--time 11 --size 640x360");
  ASSERT_EQ(two.status, 0) << two.summary;
  EXPECT_GE(figure(" " + two.summary, "rtl_lines"), 1) << two.summary;
  EXPECT_GE(figure(" " + two.summary, "font_faces"), 1);
  const Rendered none = render(kDocument, "--time 7 --size 320x180");
  EXPECT_EQ(none.status, 1) << none.summary;
  EXPECT_EQ(figure(" " + none.summary, "ready"), 0) << none.summary;
  // Zero rather than -1 shows that a picture was written and measured even though the tool exited
  // with 1.
  EXPECT_EQ(figure(none.summary, "ink"), 0);
  int status = 0;
  media::test::run_command(std::string(VELIO_SUBS_TOOL) + " render nofile --size 0x0 > /dev/null 2>&1", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
