// One real ffmpeg run per argument-list shape, to prove the syntax.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_render.hpp"
#include "clients/ffmpeg_tool.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/assets.hpp"
#include "media_support.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;

namespace {

// The check is EXPECT because ASSERT needs a function that returns void. On failure the test is
// already marked failed and gets an empty ProbeInfo, so its later comparisons fail on zeros and
// empty strings instead of reading a missing value.
ff::ProbeInfo probe(const fs::path& path) {
  auto info = ff::probe_info(path.string());
  EXPECT_TRUE(info) << path << ": " << (info ? "" : info.error().text);
  return info ? *info : ff::ProbeInfo{};
}

// ASSERT returns from this helper alone, so a test that calls it runs on after a failed run, and
// its next probe then reports a second failure. The error text is read only when the run failed.
void run_ok(const ff::Args& args, double secs = 0) {
  auto done = clients::ffmpeg_run::run_ffmpeg(args, secs, nullptr);
  ASSERT_TRUE(done) << done.error().text;
}

// A render reads its graph from a file beside its output, gone afterwards.
void render_ok(ff::RenderGraphInput in, double secs) {
  // The input is taken by value, so naming the graph file here leaves the caller's copy alone. The
  // name follows the output, which keeps two renders with different outputs from sharing a graph
  // file.
  in.graph_script = in.output + ".graph";
  auto done = clients::ffmpeg_run::run_render(in, secs, nullptr);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_FALSE(fs::exists(in.graph_script));
}

// One software encode goes through size, frame rate and trimming at once. Width "-2" lets ffmpeg
// derive the width from the height, rounded to an even number: 1920 x 720 / 1080 = 1280. The rate
// halves from 60 to the cap of 30, and the length comes from the window's 0.3 s, not from the
// clip's 0.5 s.
TEST(ProxyRun, From1080p60To720p30) {
  auto src = media_test::av_clip("graph_1080p60_half.mp4", 0.5, 60, 1920, 1080);
  auto out = media_test::dir() / "graph_proxy.mp4";
  ff::ProxyParams p{.width = "-2", .height = 720, .fps_capped = true, .max_fps = 30, .keyframe_interval = 60,
                    .video_kbps = 1500};
  run_ok(ff::proxy_args(src.string(), out.string(), ff::EncoderBackend::Software, p, ff::TrimWindow{0.1, 0.3},
                        ff::PreviewIndex::Edited),
         0.3);
  auto info = probe(out);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.fps, 30.0);
  EXPECT_EQ(info.audio_codec, "aac");
  EXPECT_NEAR(info.duration_secs, 0.3, 0.1);
}

TEST(ProxyRun, CpuTonemapChain) {
  auto plain = media_test::av_clip("graph_sdr.mp4", 0.5);
  // The stream copy leaves the encoded pictures as they are and changes only the colour tags, so a
  // small SDR clip can pass for an HDR one.
  auto hdr = media_test::make("graph_hdr.mp4", {"-i", plain.string(), "-c", "copy", "-color_trc", "smpte2084",
                                                "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
  // This checks the premise. Had the tag been lost in the copy, the last expectation of this test
  // would hold without any tone mapping.
  ASSERT_EQ(probe(hdr).color_transfer, "smpte2084");
  auto out = media_test::dir() / "graph_tonemapped.mp4";
  ff::ProxyParams p{.width = "-2", .height = 120, .video_kbps = 500, .hdr_tonemap = true};
  run_ok(ff::proxy_args(hdr.string(), out.string(), ff::EncoderBackend::Software, p, std::nullopt, ff::PreviewIndex::Edited));
  auto info = probe(out);
  EXPECT_EQ(info.height, 120u);
  EXPECT_NE(info.color_transfer, "smpte2084");
}

// Every packet's stream, times, size and flags, as ffprobe lists them.
std::string packets(const fs::path& path) {
  // The limit of 60'000 is in milliseconds. Each line comes out as
  // stream_index,pts,dts,duration,size,flags, and shown_packets relies on that order.
  auto run = ff::run_captured(config::assets::tool_path("ffprobe").string(),
                              {"-v", "error", "-show_entries", "packet=stream_index,pts,dts,duration,size,flags", "-of",
                               "csv=p=0", path.string()},
                              60'000);
  EXPECT_TRUE(run && run->success());
  std::istringstream lines(run ? run->out : "");
  std::vector<std::string> sorted;
  for (std::string line; std::getline(lines, line);) sorted.push_back(line);
  // Two files may interleave sound and picture differently and still hold the same packets.
  // Grouping by stream removes that difference, and the stable sort keeps each stream's own order,
  // which is part of what is compared. Only the first character is looked at, enough for stream
  // indexes 0 to 9.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  std::string all;
  for (const auto& line : sorted) all += line + "\n";
  return all;
}

// A file's index box ("moov") and where it starts; empty when it has none.
struct Index {
  std::string bytes;
  std::size_t at = 0;
  // A view into bytes, so it holds only while that buffer stays in place.
  std::string_view moov;
  // MP4 numbers are stored with the highest byte first: 00 00 01 2C gives 300. The cast to
  // unsigned keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
  // The caller must make sure that pos + 4 lies within bytes.
  std::uint32_t u32(std::size_t pos) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[pos + i]);
    return v;
  }
};

Index index_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Index index;
  // A file that cannot be opened gives no bytes, so the walk below does not start and moov stays
  // empty.
  index.bytes.assign(std::istreambuf_iterator<char>(in), {});
  // Top-level boxes up to the index; the tables are searched inside it only.
  auto& at = index.at;
  // A box begins with a four-byte size and a four-byte type, and the size includes these eight
  // bytes. Adding it therefore lands on the next box: a 32-byte box at 0 leads to offset 32. A
  // size below 8 still moves on by 8, so the loop reaches an end.
  while (at + 8 <= index.bytes.size() && index.bytes.compare(at + 4, 4, "moov") != 0)
    at += std::max<std::uint32_t>(index.u32(at), 8);
  if (at + 8 <= index.bytes.size()) index.moov = std::string_view(index.bytes).substr(at, index.u32(at));
  return index;
}

// The chunk count of each track, from the chunk offset tables in the file's index.
std::vector<std::uint32_t> chunk_counts(const fs::path& path) {
  const auto index = index_of(path);
  std::vector<std::uint32_t> counts;
  // The match s points at the box's type. Four bytes later come version and flags, and four after
  // those the number of entries, hence s + 8. Since s counts from the start of moov and u32 from
  // the start of the file, index.at is added.
  for (auto s = index.moov.find("stco"); s != std::string_view::npos; s = index.moov.find("stco", s + 4))
    counts.push_back(index.u32(index.at + s + 8));
  return counts;
}

bool has_edit_list(const fs::path& path) {
  const auto index = index_of(path);
  // Without this check a file with no index at all would pass for one that merely has no edit
  // list.
  EXPECT_FALSE(index.moov.empty()) << path;
  return index.moov.find("elst") != std::string_view::npos;
}

// What a reader shows of `packets`' lines: each as "stream,pts,size,flags", and
// `dropped` counts those it drops (flag "D"). Decoding times are left out:
// without an edit list they count from another origin, in the same order; so
// are durations, which the times between packets give, but for the last
// sound's, whose padding only an edit list can cut.
struct Shown {
  std::string packets;
  int dropped = 0;
};

Shown shown_packets(const std::string& all) {
  std::istringstream lines(all);
  Shown shown;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    // A line with fewer than six fields cannot be a full packet, and skipping it keeps the lookups
    // of fields 4 and 5 in range.
    if (fields.size() < 6) continue;
    if (fields[5].find('D') != std::string::npos) {
      ++shown.dropped;
      continue;
    }
    // For example "0,512,0,512,900,K__" becomes "0,512,900,K__", while a line whose flags are "KD"
    // only raises the dropped count.
    shown.packets += fields[0] + "," + fields[1] + "," + fields[4] + "," + fields[5] + "\n";
  }
  return shown;
}

TEST(TrimCopyRun, StoresASecondPerChunkAndKeepsEveryPacket) {
  auto src = media_test::av_clip("graph_chunks.mp4", 6.0, 30);
  auto out = media_test::dir() / "graph_chunks_copy.mp4";
  // Edit lists are kept here, so decoding times and durations should survive too, and the test can
  // compare whole packet lines rather than just the shown part.
  run_ok(ff::trim_copy_args(src.string(), out.string(), std::nullopt, ff::PreviewIndex::Edited), 6.0);
  // 180 pictures and about 280 sounds, each its own chunk when interleaved packet by packet.
  for (auto n : chunk_counts(src)) EXPECT_GT(n, 100u);
  const auto counts = chunk_counts(out);
  // One offset table per track, picture and sound. At about a second per chunk, 6 s needs some 6
  // chunks in each, and the limit of 8 leaves room for uneven ends.
  ASSERT_EQ(counts.size(), 2u);
  for (auto n : counts) EXPECT_LE(n, 8u);
  EXPECT_EQ(packets(out), packets(src));
}

// Pictures stored out of order and AAC's priming packet are what the edit
// lists of an ordinary copy carry; a plain copy keeps them in step without
// (though only files whose pictures come in order are copied so).
TEST(TrimCopyRun, APlainCopyKeepsEveryShownPacketWithoutEditLists) {
  // "-bf 2" allows two B-frames in a row, and these are stored after the later picture they refer
  // to. That order is what makes fits_plain_index refuse the file.
  auto src = media_test::make("graph_bframes.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  ASSERT_TRUE(has_edit_list(src));
  EXPECT_FALSE(ff::fits_plain_index(src));
  EXPECT_TRUE(ff::fits_plain_index(media_test::av_clip("graph_plain_src.mp4", 1.0)));
  auto out = media_test::dir() / "graph_bframes_plain.mp4";
  // The arguments are built for a plain index although fits_plain_index has just refused this
  // source. The copy itself is under test here, not the choice of when to use it.
  run_ok(ff::trim_copy_args(src.string(), out.string(), std::nullopt, ff::PreviewIndex::Plain), 3.0);
  EXPECT_FALSE(has_edit_list(out));
  const auto source = shown_packets(packets(src));
  const auto copy = shown_packets(packets(out));
  EXPECT_EQ(source.dropped, 1);  // the sound's priming
  EXPECT_EQ(copy.dropped, 0);
  EXPECT_EQ(copy.packets, source.packets);

  // Nor does a copy cut with its lead-in hidden by an edit list.
  auto cut = media_test::make("graph_bframes_cut.mp4", {"-ss", "1.5", "-i", src.string(), "-c", "copy"});
  EXPECT_FALSE(ff::fits_plain_index(cut));
}

TEST(ProxyRun, APlainTranscodeShowsWhatAnEditedOneShows) {
  auto src = media_test::av_clip("graph_plain_src.mp4", 1.0);
  ff::ProxyParams p{.width = "-2", .height = 120, .video_kbps = 300};
  // Indexed by the bool plain: 0 holds the edited output and 1 the plain one.
  Shown shown[2];
  for (const auto index : {ff::PreviewIndex::Edited, ff::PreviewIndex::Plain}) {
    const bool plain = index == ff::PreviewIndex::Plain;
    auto out = media_test::dir() / (plain ? "graph_plain_proxy.mp4" : "graph_edited_proxy.mp4");
    run_ok(ff::proxy_args(src.string(), out.string(), ff::EncoderBackend::Software, p, std::nullopt, index), 1.0);
    EXPECT_EQ(has_edit_list(out), !plain);
    shown[plain] = shown_packets(packets(out));
  }
  EXPECT_EQ(shown[0].dropped, 1);  // the sound's priming, hidden by the edit list
  EXPECT_EQ(shown[1].dropped, 0);
  // Packet sizes are part of the comparison, so both runs must also encode the same pictures and
  // sound to the same number of bytes.
  EXPECT_EQ(shown[1].packets, shown[0].packets);
}

TEST(TrimCopyRun, SourceWithSubtitlesAndADashedName) {
  auto av = media_test::av_clip("graph_trim_av.mp4", 1.0);
  auto subs = media_test::write_text("graph_trim.srt", "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n");
  // A SubRip track cannot be copied as it is into an MP4, so the trim succeeds only when its
  // arguments do not copy that track.
  auto mkv = media_test::make("graph_trim_subs.mkv", {"-i", av.string(), "-i", subs.string(), "-map", "0", "-map", "1",
                                                      "-c", "copy"});
  auto old = fs::current_path();
  // Only a relative name can begin with a dash, as an absolute path begins with its root. The test
  // therefore works from inside the media directory.
  fs::current_path(media_test::dir());
  fs::copy_file(mkv, "-subs.mkv", fs::copy_options::overwrite_existing);
  auto done = clients::ffmpeg_run::run_ffmpeg(ff::trim_copy_args("-subs.mkv", "-trimmed.mp4", ff::TrimWindow{0, 0.5}, ff::PreviewIndex::Plain),
                                               0.5, nullptr);
  // The directory is restored before the ASSERT, which would otherwise leave the test on failure
  // with the whole process still in the media directory.
  fs::current_path(old);
  ASSERT_TRUE(done) << done.error().text;
  auto info = probe(media_test::dir() / "-trimmed.mp4");
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.audio_codec, "aac");
}

TEST(AnalysisRun, SceneDetectionFindsTheCut) {
  // One second of plain red joined to one second of a moving pattern gives a single hard cut at
  // 1000 ms.
  auto cut = media_test::make("graph_cut.mp4",
                              {"-f", "lavfi", "-i", "color=red:size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                               "testsrc2=size=160x120:rate=25:duration=1", "-filter_complex",
                               "[0:v][1:v]concat=n=2:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast"});
  auto run = ff::run_captured(config::assets::tool_path("ffmpeg").string(),
                              ff::scene_detect_args(cut.string(), 0.3f, 144, std::nullopt, 0), 30'000);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->success()) << run->err;
  std::vector<std::int64_t> cuts;
  // The times are read from ffmpeg's error output, and lines without a time are passed over.
  std::istringstream lines(run->err);
  for (std::string line; std::getline(lines, line);)
    if (auto ms = ff::parse_pts_time(line)) cuts.push_back(*ms);
  ASSERT_EQ(cuts.size(), 1u);
  // 40 ms is one frame at 25 frames a second.
  EXPECT_NEAR(cuts[0], 1000, 40);

  // The range from 500 to 1500 ms still contains the cut at 1000 ms, so a time must be printed.
  auto ranged = ff::run_captured(config::assets::tool_path("ffmpeg").string(),
                                 ff::scene_detect_args(cut.string(), 0.3f, 144, ff::MsRange{500, 1500}, 1), 30'000);
  ASSERT_TRUE(ranged && ranged->success());
  EXPECT_THAT(ranged->err, testing::HasSubstr("pts_time:"));  // counted from the seek point
}

TEST(AnalysisRun, ExtractAudioWritesBothRates) {
  auto src = media_test::av_clip("graph_audio_src.mp4", 1.0);
  auto speech = media_test::dir() / "graph.audio.wav", peaks = media_test::dir() / "graph.peaks.wav";
  // A single run writes both files, so its arguments carry two outputs with their own sample
  // rates.
  run_ok(ff::extract_audio_args(src.string(), speech.string(), peaks.string()), 1.0);
  auto s = ff::ffprobe_json(speech.string());
  auto p = ff::ffprobe_json(peaks.string());
  ASSERT_TRUE(s && p);
  EXPECT_THAT(*s, testing::HasSubstr("\"sample_rate\": \"16000\""));
  EXPECT_THAT(*p, testing::HasSubstr("\"sample_rate\": \"48000\""));
}

TEST(RenderRun, SegmentsOutOfSourceOrderKeepTheirLength) {
  auto src = media_test::av_clip("graph_render_src.mp4", 4.0);
  ff::RenderGraphInput in;
  in.source = src.string();
  in.output = (media_test::dir() / "graph_reversed.mp4").string();
  // Two pieces of one second each, the later one first. A seek to 2.5 s, the first piece's start,
  // would skip the footage of the second and leave the result about a second short.
  in.segments = {{2.5, 3.5, std::nullopt}, {0.5, 1.5, std::nullopt}};
  in.video_kbps = 500;
  render_ok(in, 2.0);
  auto info = probe(in.output);
  EXPECT_NEAR(info.duration_secs, 2.0, 0.15);
}

TEST(RenderRun, WatermarkAndSubtitlesWithAnApostropheAndASpace) {
  auto src = media_test::av_clip("graph_quote_src.mp4", 1.0);
  // The apostrophe and the space reach ffmpeg in two ways: as whole arguments for the output, and
  // inside the graph text for the logo, the subtitles and the font directory, where they need
  // escaping.
  fs::create_directories(media_test::dir() / "it's a dir");
  auto logo = media_test::make("it's a dir/logo's mark.png", {"-f", "lavfi", "-i", "color=white:size=16x16", "-frames:v", "1"});
  auto ass = media_test::write_text("it's a dir/cap's.ass",
                                    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
                                    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Alignment\n"
                                    "Style: Default,DejaVu Sans,20,&H00FFFFFF,2\n\n"
                                    "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                                    "Dialogue: 0,0:00:00.00,0:00:01.00,Default,hi\n");
  ff::RenderGraphInput in;
  in.source = src.string();
  in.output = (media_test::dir() / "it's a dir/out put.mp4").string();
  in.segments = {{0.0, 0.5, "scale=160:120"}};
  in.video_filter = ff::ass_filter(ass.string(), (media_test::dir() / "it's a dir").string());
  in.overlays = {{logo.string(), "format=rgba", "x=4:y=4"}};
  // The source clip doubles as the music. It becomes input 1, since the source itself is input 0,
  // and the music entry below refers to it by that number.
  in.extra_inputs = {{ff::ExtraInputKind::Looped, 0, src.string()}};
  in.audio.music = {{"volume=0.5", 1, 0, 0.5, 100}};
  in.video_kbps = 300;
  render_ok(in, 0.5);
  auto info = probe(in.output);
  EXPECT_EQ(info.width, 160u);
  EXPECT_EQ(info.audio_codec, "aac");
}

TEST(RenderRun, OverlayWhoseNameLooksLikeAnImageSequence) {
  auto src = media_test::av_clip("graph_pattern_src.mp4", 1.0);
  auto white = media_test::make("pattern_white.png", {"-f", "lavfi", "-i", "color=white:size=16x16", "-frames:v", "1"});
  // "%d" would make the image reader look for logo0.png, logo1.png, ...
  const auto logo = media_test::dir() / "logo%d.png";
  // The odd name is made by a file copy, because ffmpeg's image writer would also read "%d" as a
  // pattern and write a numbered file.
  fs::copy_file(white, logo, fs::copy_options::overwrite_existing);
  ff::RenderGraphInput in;
  in.source = src.string();
  in.output = (media_test::dir() / "graph_pattern.mp4").string();
  in.segments = {{0.0, 0.5, std::nullopt}};
  in.overlays = {{logo.string(), "format=rgba", "x=4:y=4"}};
  in.video_kbps = 300;
  render_ok(in, 0.5);
  EXPECT_NEAR(probe(in.output).duration_secs, 0.5, 0.15);
}

}  // namespace
