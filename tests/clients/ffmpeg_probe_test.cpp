/*
 * Feeds hand-written ffprobe answers to the parsers and checks what they read from them, without
 * starting a tool or opening a media file. The parsers share one JSON format but differ in the
 * streams they insist on and in whether cover art counts as a picture, so several tests hand the
 * same answer to more than one of them. A refusal is checked by its error kind, and a missing
 * detail by its default or empty value. The plain index check reads a list of packets instead,
 * which first_packets builds from short text lines. The tests share no state.
 */
#include "clients/ffmpeg_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace ff = clients::ffmpeg;

namespace {

TEST(ProbeParse, VideoAndAudioStreamsAreFoundInAnyOrder) {
  const char* answer = R"({"streams":[
      {"codec_type":"audio","codec_name":"aac","duration":"9.0"},
      {"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"r_frame_rate":"30000/1001",
       "color_transfer":"smpte2084","sample_aspect_ratio":"4:3"}],
    "format":{"duration":"12.250","start_time":"-0.021","size":"1234","format_name":"mov,mp4"}})";
  // The sound comes first in the list, so a parser that took stream 0 for the picture would fail.
  // The duration is the format's 12.25 and not the sound's 9.0, and a start time below zero is
  // kept with its sign.
  auto info = ff::parse_probe_info(answer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->audio_codec, "aac");
  EXPECT_EQ(info->color_transfer, "smpte2084");
  // 30000 / 1001 is 29.97003.
  EXPECT_NEAR(info->fps, 29.97, 0.001);
  EXPECT_EQ(info->duration_secs, 12.25);
  EXPECT_NEAR(info->sample_aspect_ratio, 4.0 / 3.0, 1e-9);
  EXPECT_EQ(info->start_time, -0.021);
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);

  // With nothing but a stream type, text is empty and times are 0, but the pixel shape defaults to
  // 1.0, meaning square pixels, which leaves a width multiplied by it unchanged.
  auto video_only = ff::parse_probe_info(R"({"streams":[{"codec_type":"video"}]})");
  ASSERT_TRUE(video_only);
  EXPECT_EQ(video_only->audio_codec, "");
  EXPECT_EQ(video_only->sample_aspect_ratio, 1.0);
  EXPECT_EQ(video_only->start_time, 0.0);
  EXPECT_EQ(video_only->duration_secs, 0.0);
}

TEST(ProbeParse, RotationGivesTheShownSize) {
  struct Case {
    const char* stream_extra;
    int rotation;
  };
  // Angles are brought into 0 to 359, so -90 becomes 270 and "450", given as text, becomes 90.
  // 89.6 is rounded to the nearest quarter turn, while 45 is none and counts as 0. An entry
  // without a rotation is passed over for the next one. Side data wins over the older tag: -90
  // beside a tag of 90 gives 270. A tag that is no number gives 0.
  const Case cases[] = {
      {R"("side_data_list":[{"rotation":-90}])", 270},
      {R"("side_data_list":[{"rotation":90}])", 90},
      {R"("side_data_list":[{"rotation":-180}])", 180},
      {R"("side_data_list":[{"rotation":45}])", 0},
      {R"("side_data_list":[{"rotation":89.6}])", 90},
      {R"("side_data_list":[{"rotation":"450"}])", 90},
      {R"("side_data_list":[{"side_data_type":"x"},{"rotation":270}])", 270},
      {R"("tags":{"rotate":"90"})", 90},
      {R"("side_data_list":[{"rotation":-90}],"tags":{"rotate":"90"})", 270},
      {R"("tags":{"rotate":"abc"})", 0},
  };
  for (const auto& c : cases) {
    // The sound stream is there for parse_media_probe, which refuses an answer without one.
    std::string answer = std::string(R"({"streams":[{"codec_type":"video","width":640,"height":360,)") +
                         c.stream_extra + R"(},{"codec_type":"audio","codec_name":"aac"}]})";
    SCOPED_TRACE(answer);
    // Stored landscape, shown portrait after a quarter turn, by every probe.
    const bool portrait = c.rotation % 180 == 90;
    const std::uint32_t shown_w = portrait ? 360 : 640, shown_h = portrait ? 640 : 360;
    auto info = ff::parse_probe_info(answer);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rotation, c.rotation);
    EXPECT_EQ(info->width, shown_w);
    EXPECT_EQ(info->height, shown_h);
    auto video = ff::parse_video_probe(answer, "/v/phone.mp4");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->width, shown_w);
    EXPECT_EQ(video->height, shown_h);
    auto media = ff::parse_media_probe(answer, "/v/phone.mp4");
    ASSERT_TRUE(media);
    EXPECT_EQ(media->width, shown_w);
    EXPECT_EQ(media->height, shown_h);
  }
}

TEST(ProbeParse, FrameRates) {
  EXPECT_NEAR(*ff::parse_frame_rate("30000/1001"), 29.97, 0.001);
  EXPECT_EQ(ff::parse_frame_rate("25/1"), 25.0);
  EXPECT_EQ(ff::parse_frame_rate("25"), 25.0);
  // A rate of zero is a valid answer, but a zero divisor gives no rate at all. The cases below
  // show that the whole text must parse: a second slash, a leading space or a letter is refused.
  EXPECT_EQ(ff::parse_frame_rate("0/1"), 0.0);
  EXPECT_FALSE(ff::parse_frame_rate("0/0"));
  EXPECT_FALSE(ff::parse_frame_rate("1/2/3"));
  EXPECT_FALSE(ff::parse_frame_rate(" 25"));
  EXPECT_FALSE(ff::parse_frame_rate("x/1"));
}

TEST(ProbeParse, CoverArtIsNotAPictureForMediaProbes) {
  const char* mp3 = R"({"streams":[
      {"codec_type":"audio","codec_name":"mp3","duration":"61.5"},
      {"codec_type":"video","codec_name":"mjpeg","width":500,"height":500,"r_frame_rate":"90000/1",
       "disposition":{"attached_pic":1}}],
    "format":{"size":"N/A","format_name":"mp3"}})";
  // The cover's 500x500 and its rate of 90000 must not leak into the result, so width and fps stay
  // empty. A size of "N/A" is no number and reads as 0.
  auto media = ff::parse_media_probe(mp3, "/music/a song.mp3");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->file_name, "a song.mp3");
  EXPECT_FALSE(media->has_video);
  EXPECT_FALSE(media->width);
  EXPECT_FALSE(media->fps);
  EXPECT_EQ(media->duration_secs, 61.5);  // falls back to the audio stream
  EXPECT_EQ(media->file_size_bytes, 0u);
  EXPECT_EQ(media->format_name, "mp3");

  // The other parsers treat the same cover differently: the general and the video probe accept it
  // as the video stream, and the footage probe does not.
  auto info = ff::parse_probe_info(mp3);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->video_codec, "mjpeg");
  auto video = ff::parse_video_probe(mp3, "/music/a song.mp3");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->width, 500u);
  // Footage needs a moving picture: the cover is none.
  auto footage = ff::parse_footage_probe(mp3);
  ASSERT_FALSE(footage);
  EXPECT_EQ(footage.error().kind, error::ErrorKind::NoVideoStream);
}

// Packets as "stream pts duration flags" for a file with a picture (0) and a sound (1).
std::string first_packets(std::initializer_list<const char*> packets, const char* streams = nullptr) {
  std::string json = R"({"packets":[)";
  for (const char* p : packets) {
    unsigned stream = 0;
    double pts = 0, duration = 0;
    // Two flag characters and the closing zero; the %2s below keeps sscanf within that.
    char flags[3] = {};
    std::sscanf(p, "%u %lf %lf %2s", &stream, &pts, &duration, flags);
    // The text ends in "}" only after an earlier packet, so the first one gets no comma before it.
    if (json.back() == '}') json += ",";
    json += R"({"stream_index":)" + std::to_string(stream) + R"(,"pts_time":")" + std::to_string(pts) +
            R"(","duration_time":")" + std::to_string(duration) + R"(","flags":")" + flags + R"("})";
  }
  json += R"(],"streams":)";
  // Without a stream list of its own, a case gets a picture as stream 0 and a sound as stream 1,
  // whether or not it has packets for both.
  json += streams ? streams : R"([{"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio"}])";
  return json + "}";
}

TEST(ProbeParse, FilesThatFitAPlainIndex) {
  // Here the cover is stream 0 and the real picture stream 2, so a check that took the first video
  // stream would compare the wrong packets.
  const char* cover_first = R"([{"index":0,"codec_type":"video","disposition":{"attached_pic":1}},
      {"index":1,"codec_type":"audio"},{"index":2,"codec_type":"video"}])";
  // To fit, pictures must come in rising order and start together with the sound, at 0 or
  // elsewhere, as both at 0.066 show. A gap of 1.3 ms passes, while 23 ms does not. A dropped
  // sound packet is fine if it ends where the sound begins: -0.021333 + 0.021333 = 0. One from
  // -0.01 ends at 0.011333, inside the sound, and is refused, as are dropped pictures.
  const struct {
    const char* what;
    std::string answer;
    bool fits;
  } cases[] = {
      {"a whole packet of priming before the sound", first_packets({"0 0 0.033 K_", "1 -0.021333 0.021333 KD", "0 0.1 0.033 __", "1 0 0.021333 K_"}), true},
      {"pictures in the order shown", first_packets({"0 0.066 0.033 K_", "0 0.1 0.033 __", "1 0.066 0.021 K_"}), true},
      {"pictures stored out of order", first_packets({"0 0 0.033 K_", "0 0.1 0.033 __", "0 0.033 0.033 __", "1 0 0.021 K_"}), false},
      {"a part of a packet of priming left", first_packets({"1 -0.0013 0.021 K_", "0 0 0.033 K_"}), true},
      {"no sound at all", first_packets({"0 0 0.033 K_"}, R"([{"index":0,"codec_type":"video"}])"), true},
      {"a trimmed copy's hidden lead-in", first_packets({"0 -1.5 0.033 KD", "0 -1.4 0.033 _D", "0 0 0.033 __", "1 0 0.021 K_"}), false},
      {"a sound that starts late", first_packets({"0 0 0.033 K_", "1 0.5 0.021 K_"}), false},
      {"a picture that starts late", first_packets({"1 0 0.021 K_", "0 0.023 0.033 K_"}), false},
      {"priming that reaches into the sound", first_packets({"1 -0.01 0.021333 KD", "1 0 0.021 K_", "0 0 0.033 K_"}), false},
      {"a sound stream with no packet read", first_packets({"0 0 0.033 K_", "0 0.033 0.033 __"}), false},
      {"the cover is not the picture", first_packets({"0 0 0 K_", "2 0 0.033 K_", "1 0 0.021 K_"}, cover_first), true},
      {"no picture packet", first_packets({"1 0 0.021 K_"}), false},
      {"not an answer", "{", false},
  };
  // Missing evidence counts against a file: a listed sound without packets, no picture packet or
  // broken JSON all give false. A file that lists no sound stream has nothing to keep in step and
  // passes.
  for (const auto& c : cases) EXPECT_EQ(ff::parse_fits_plain_index(c.answer), c.fits) << c.what;
}

TEST(ProbeParse, MissingStreamsAndBadAnswers) {
  const char* silent = R"({"streams":[{"codec_type":"video","width":320,"height":240,"r_frame_rate":"0/0",
      "duration":"12.5"}],"format":{"size":"+42"}})";
  // This answer is refused only for its missing sound. The general and the video probe accept it
  // below, reading the rate "0/0" as 0.0 and the size "+42" as 42.
  auto media = ff::parse_media_probe(silent, "v.mp4");
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().kind, error::ErrorKind::NoAudioStream);
  auto info = ff::parse_probe_info(silent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fps, 0.0);
  EXPECT_EQ(info->duration_secs, 12.5);  // the stream's when the format has none
  EXPECT_EQ(info->video_duration_secs, 12.5);
  // The footage probe has to pass over both the sound and the cover to reach the third stream,
  // whose 64x48 shows that it was the one chosen.
  auto footage = ff::parse_footage_probe(
      R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","disposition":{"attached_pic":1}},
          {"codec_type":"video","width":64,"height":48,"duration":"3.5"}],"format":{"duration":"9"}})");
  ASSERT_TRUE(footage);
  EXPECT_EQ(footage->width, 64u);
  EXPECT_EQ(footage->duration_secs, 9.0);
  EXPECT_EQ(footage->video_duration_secs, 3.5);  // the picture's own, shorter than the sound
  auto video = ff::parse_video_probe(silent, "/x/v.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->file_size_bytes, 42u);
  EXPECT_EQ(video->fps, 0.0);

  auto audio_only = ff::parse_probe_info(R"({"streams":[{"codec_type":"audio"}]})");
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().kind, error::ErrorKind::NoVideoStream);
  // An empty object is valid JSON that lacks a video stream, whereas text that is not JSON gets a
  // kind of its own.
  EXPECT_EQ(ff::parse_video_probe("{}", "x").error().kind, error::ErrorKind::NoVideoStream);
  EXPECT_EQ(ff::parse_probe_info("not json").error().kind, error::ErrorKind::Json);

  // Wrong JSON types count as absent, never as failures.
  auto odd = ff::parse_media_probe(
      R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":"640","height":-1}],
          "format":{"duration":12,"size":"99999999999999999999999"}})",
      "o.mkv");
  // The width is text, the height is negative, the duration is a bare number where text is
  // expected, and the size overflows 64 bits. Each falls back to empty or 0 by itself, and the
  // video stream still counts as present.
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->has_video);
  EXPECT_FALSE(odd->width);
  EXPECT_FALSE(odd->height);
  EXPECT_EQ(odd->duration_secs, 0.0);
  EXPECT_EQ(odd->file_size_bytes, 0u);
}

}  // namespace
