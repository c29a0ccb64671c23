// Encoder detection against this machine's ffmpeg and against fake ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "clients/ffmpeg_encoders.hpp"
#include "config/assets.hpp"
#include "media_support.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// A fake ffmpeg: listings from files, smoke tests pass only for `passing`,
// and every call is appended to a log.
std::string fake_ffmpeg(const std::string& name, const std::string& encoders_exit, const std::string& passing) {
  auto log = media_test::dir() / (name + ".calls");
  // The script appends to its log, so a log left by an earlier run would spoil the call counts.
  fs::remove(log);
  // The shell takes the first branch that matches the joined arguments. A smoke test naming
  // `passing` exits 0, one for another encoder falls through to exit 1. The listing offers
  // h264_nvenc and h264_amf but not h264_qsv.
  auto script = media_test::write_script(
      name, "echo \"$*\" >> '" + log.string() + "'\n" +
                "case \"$*\" in\n"
                "  *-encoders*) printf ' V..... = Video\\n ------\\n V....D libx264   x\\n V..... h264_nvenc  n\\n"
                " V..... h264_amf  a\\n'; exit " + encoders_exit + " ;;\n"
                "  *-filters*) printf ' ... vpp_amf   V->V  x\\n ... zscale  V->V  x\\n ... tonemap  V->V  x\\n'; exit 0 ;;\n"
                "  *" + passing + "*) exit 0 ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");
  return script.string();
}

std::string calls_of(const std::string& name) {
  std::ifstream in(media_test::dir() / (name + ".calls"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EncoderDetect, ListedAndPassingHardwareEncoderWins) {
  auto program = fake_ffmpeg("ffmpeg_amf_passes", "0", "h264_amf");
  testing::internal::CaptureStderr();
  auto choice = ff::detect_encoders_with(program);
  auto lines = testing::internal::GetCapturedStderr();
  // After the backend come gpu_scale, true because vpp_amf is listed, and tonemap, true because
  // zscale and tonemap both are.
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Amf, true, true}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: h264_nvenc listed but failed smoke test; trying next\n"));
  EXPECT_THAT(lines, HasSubstr("encoder detect: using h264_amf (gpu scale: true, tonemap: true)\n"));
  EXPECT_THAT(calls_of("ffmpeg_amf_passes"), testing::Not(HasSubstr("h264_qsv")));  // not listed, not tried
}

TEST(EncoderDetect, FailingEncoderListingFallsBackWithoutListingFilters) {
  // The fake still prints its encoder list before exiting with 1, so the exit status alone must
  // cause the fallback.
  auto program = fake_ffmpeg("ffmpeg_encoders_fail", "1", "h264_amf");
  testing::internal::CaptureStderr();
  auto choice = ff::detect_encoders_with(program);
  auto lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Software, false, false}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: `ffmpeg -encoders` failed; using software"));
  EXPECT_THAT(calls_of("ffmpeg_encoders_fail"), testing::Not(HasSubstr("-filters")));
}

// The value " Yes " also checks that surrounding spaces and capitals do not matter.
TEST(EncoderDetect, GpuDisabledByEnvironmentStillReportsTonemap) {
  auto program = fake_ffmpeg("ffmpeg_env_off", "0", "h264_amf");
  ::setenv("BROLVEK_ENCODE_DISABLE_GPU", " Yes ", 1);
  testing::internal::CaptureStderr();
  auto choice = ff::detect_encoders_with(program);
  // The variable belongs to the whole process, so it is cleared right after detection; otherwise
  // later tests would run with the GPU disabled too.
  auto lines = testing::internal::GetCapturedStderr();
  ::unsetenv("BROLVEK_ENCODE_DISABLE_GPU");
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Software, false, true}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: using libx264 (GPU disabled by env)"));
  // "-c:v" appears only in smoke tests, so its absence shows that no encoder was tried.
  EXPECT_THAT(calls_of("ffmpeg_env_off"), testing::Not(HasSubstr("-c:v")));
}

// Counts the one-frame tests of an encoder in a fake's call log.
std::size_t tests_of(const std::string& name, const std::string& encoder) {
  const auto calls = calls_of(name);
  std::size_t n = 0;
  // Moving on by one character from each match finds the next one until npos. The listing calls
  // carry no "-c:v" and are not counted.
  for (auto at = calls.find("-c:v " + encoder); at != std::string::npos; at = calls.find("-c:v " + encoder, at + 1)) ++n;
  return n;
}

TEST(EncoderDetect, FailedSmokeTestsAreRememberedPerFfmpegBuild) {
  const auto memory = media_test::dir() / "probe-memory" / "encoder-probes.json";
  // Starting without a memory file makes the first detection test h264_nvenc for real.
  fs::remove(memory);
  auto program = fake_ffmpeg("ffmpeg_remembers", "0", "h264_amf");
  const ff::EncoderChoice amf{ff::EncoderBackend::Amf, true, true};

  testing::internal::CaptureStderr();
  // The first call tests h264_nvenc and records its failure in the file; the second reads it there
  // and goes straight on to h264_amf.
  EXPECT_EQ(ff::detect_encoders_with(program, memory), amf);
  EXPECT_EQ(ff::detect_encoders_with(program, memory), amf);
  auto lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tests_of("ffmpeg_remembers", "h264_nvenc"), 1u) << "the failure is not tried again";
  EXPECT_EQ(tests_of("ffmpeg_remembers", "h264_amf"), 2u) << "a passing encoder is tested every time";
  EXPECT_THAT(lines, HasSubstr("encoder detect: h264_nvenc failed its smoke test earlier with this ffmpeg; not tried again\n"));

  // Another ffmpeg build, and an old failure, are tried again.
  std::ofstream(program, std::ios::app) << "# rebuilt\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(ff::detect_encoders_with(program, memory), amf);
  EXPECT_EQ(tests_of("ffmpeg_remembers", "h264_nvenc"), 2u);
  // Taken after the script was changed, since the record written below must match the present
  // build; then only its age can cause the retry.
  const auto identity = ff::program_identity(program);
  ASSERT_FALSE(identity.empty());
  // 60 seconds past kProbeMemorySecs, so the record has expired.
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() - ff::kProbeMemorySecs - 60;
  std::ofstream(memory, std::ios::trunc) << R"({"ffmpeg":")" << identity << R"(","failed":{"h264_nvenc":)" << old << "}}";
  EXPECT_EQ(ff::detect_encoders_with(program, memory), amf);
  EXPECT_EQ(tests_of("ffmpeg_remembers", "h264_nvenc"), 3u);
  // Without a memory nothing is skipped.
  EXPECT_EQ(ff::detect_encoders_with(program), amf);
  // The four tests of h264_nvenc are the first run, the changed build, the expired record and the
  // call without a memory.
  EXPECT_EQ(tests_of("ffmpeg_remembers", "h264_nvenc"), 4u);
  // Ends the capture begun after the rebuild; GoogleTest allows one stderr capture at a time, so
  // an open one would break the next test.
  testing::internal::GetCapturedStderr();
}

// Whatever this machine offers: the chosen encoder encodes a frame, the log
// names a hardware choice (and only a hardware one), and the choice is kept.
TEST(EncoderDetect, ThisMachinesChoiceEncodesAndIsKept) {
  media_test::dir();  // the tool path needs the assets root
  // Detection logs only when it runs and its result is kept, so the capture must surround the
  // first encoder_choice call of the process.
  testing::internal::CaptureStderr();
  auto choice = ff::encoder_choice();
  auto lines = testing::internal::GetCapturedStderr();
  std::string command = "'" + config::assets::tool_path("ffmpeg").string() + "'";
  // Single quotes stop the shell from splitting or expanding an argument; this holds as long as
  // none contains a single quote.
  for (const auto& arg : ff::encoder_smoke_test_args(choice.backend)) command += " '" + arg + "'";
  EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  const bool hardware = choice.backend != ff::EncoderBackend::Software;
  EXPECT_EQ(lines.find("encoder detect: using " + std::string(ff::encoder_name(choice.backend))) != std::string::npos,
            hardware)
      << lines;
  // A GPU scaler goes with a hardware backend, so a software choice must not claim one.
  if (!hardware) EXPECT_FALSE(choice.gpu_scale);
  EXPECT_TRUE(choice.tonemap);  // Debian's ffmpeg has zscale and tonemap
  EXPECT_EQ(ff::encoder_choice(), choice);  // stored: no second detection
}

}  // namespace
