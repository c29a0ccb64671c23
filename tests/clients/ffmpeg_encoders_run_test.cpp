// Encoder detection against this machine's ffmpeg and against fake ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "clients/ffmpeg_encoders.hpp"
#include "media_support.hpp"

namespace ff = clients::ffmpeg;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// A fake ffmpeg: listings from files, smoke tests pass only for `passing`,
// and every call is appended to a log.
std::string fake_ffmpeg(const std::string& name, const std::string& encoders_exit, const std::string& passing) {
  auto log = media_test::dir() / (name + ".calls");
  fs::remove(log);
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
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Amf, true, true}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: h264_nvenc listed but failed smoke test; trying next\n"));
  EXPECT_THAT(lines, HasSubstr("encoder detect: using h264_amf (gpu scale: true, tonemap: true)\n"));
  EXPECT_THAT(calls_of("ffmpeg_amf_passes"), testing::Not(HasSubstr("h264_qsv")));  // not listed, not tried
}

TEST(EncoderDetect, FailingEncoderListingFallsBackWithoutListingFilters) {
  auto program = fake_ffmpeg("ffmpeg_encoders_fail", "1", "h264_amf");
  testing::internal::CaptureStderr();
  auto choice = ff::detect_encoders_with(program);
  auto lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Software, false, false}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: `ffmpeg -encoders` failed; using software"));
  EXPECT_THAT(calls_of("ffmpeg_encoders_fail"), testing::Not(HasSubstr("-filters")));
}

TEST(EncoderDetect, GpuDisabledByEnvironmentStillReportsTonemap) {
  auto program = fake_ffmpeg("ffmpeg_env_off", "0", "h264_amf");
  ::setenv("BROLVEK_ENCODE_DISABLE_GPU", " Yes ", 1);
  testing::internal::CaptureStderr();
  auto choice = ff::detect_encoders_with(program);
  auto lines = testing::internal::GetCapturedStderr();
  ::unsetenv("BROLVEK_ENCODE_DISABLE_GPU");
  EXPECT_EQ(choice, (ff::EncoderChoice{ff::EncoderBackend::Software, false, true}));
  EXPECT_THAT(lines, HasSubstr("encoder detect: using libx264 (GPU disabled by env)"));
  EXPECT_THAT(calls_of("ffmpeg_env_off"), testing::Not(HasSubstr("-c:v")));
}

TEST(EncoderDetect, ThisMachineEndsOnLibx264) {
  media_test::dir();  // the tool path needs the assets root
  testing::internal::CaptureStderr();
  auto choice = ff::encoder_choice();
  auto lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(choice.backend, ff::EncoderBackend::Software);
  EXPECT_FALSE(choice.gpu_scale);
  EXPECT_TRUE(choice.tonemap);  // Debian's ffmpeg has zscale and tonemap
  EXPECT_THAT(lines, HasSubstr("encoder detect: h264_nvenc listed but failed smoke test; trying next"));
  EXPECT_THAT(lines, testing::Not(HasSubstr("encoder detect: using")));
  EXPECT_EQ(ff::encoder_choice(), choice);  // stored: no second detection
}

}  // namespace
