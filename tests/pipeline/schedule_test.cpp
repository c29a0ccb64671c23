/*
 * Checks which earlier stages each pipeline stage waits for. stage_needs answers with positions in
 * the stage list, and needs_by_id turns them into ids so that the tests can compare sets by name,
 * checking on the way that a need points backwards. The order in which a list is written therefore
 * matters, and all_before takes whatever stands ahead of an id as the expected needs of a stage
 * that waits for everything.
 */
#include "pipeline/schedule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using pipeline::StageDef;

std::vector<StageDef> list_of(std::initializer_list<const char*> ids) {
  std::vector<StageDef> out;
  for (const char* id : ids) out.push_back(StageDef{id, id});
  return out;
}

// Each stage's needs by id.
std::map<std::string, std::set<std::string>> needs_by_id(const std::vector<StageDef>& stages, bool from_source) {
  const auto needs = pipeline::schedule::stage_needs(stages, from_source);
  std::map<std::string, std::set<std::string>> out;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The entry is made before the needs are read, so a stage that waits for nothing still
    // appears, with an empty set.
    auto& ids = out[std::string(stages[i].id)];
    for (auto j : needs[i]) {
      EXPECT_LT(j, i) << stages[i].id << " waits for a later stage";
      ids.insert(std::string(stages[j].id));
    }
  }
  return out;
}

// An id that the list lacks yields the whole list, since the loop then never breaks.
std::set<std::string> all_before(const std::vector<StageDef>& stages, std::string_view id) {
  std::set<std::string> out;
  for (const auto& s : stages) {
    if (s.id == id) break;
    out.insert(std::string(s.id));
  }
  return out;
}

TEST(StagePlan, SpeechAndTheMomentsRunBesideTheProxy) {
  const auto stages = list_of({"source_prep", "extract_audio", "peaks", "transcribe", "diarize", "detect", "edit",
                               "score", "shots", "faces", "active_speaker", "fetch_master", "render", "cleanup"});
  // operator[] adds an empty set for an unknown id, so an empty() check below means something only
  // for an id spelled as in the list.
  auto needs = needs_by_id(stages, true);
  EXPECT_TRUE(needs["source_prep"].empty());
  EXPECT_TRUE(needs["extract_audio"].empty());
  EXPECT_EQ(needs["transcribe"], (std::set<std::string>{"extract_audio"}));
  EXPECT_EQ(needs["diarize"], (std::set<std::string>{"extract_audio", "transcribe"}));
  // The moments come from the speech alone, not from the proxy.
  const std::set<std::string> speech{"extract_audio", "peaks", "transcribe", "diarize"};
  EXPECT_EQ(needs["detect"], speech);
  EXPECT_EQ(needs["score"], (std::set<std::string>{"extract_audio", "peaks", "transcribe", "diarize", "detect", "edit"}));
  for (const char* id : {"render", "cleanup"}) EXPECT_EQ(needs[id], all_before(stages, id)) << id;
  // The faces stage samples its frames beside the shot detection and waits for its cuts itself.
  EXPECT_EQ(needs["faces"], (std::set<std::string>{"source_prep", "peaks", "detect", "score"}));
  EXPECT_FALSE(needs["fetch_master"].contains("faces")) << "the master is looked up beside the pictures";

  // Sound cut from the proxy waits for it.
  EXPECT_EQ(needs_by_id(stages, false)["extract_audio"], (std::set<std::string>{"source_prep"}));
}

TEST(StagePlan, MissingStagesAreNotWaitedForAndTranscriptionsRunInOrder) {
  const auto clip = list_of({"source_prep", "extract_audio", "peaks", "transcribe", "diarize", "detect", "score",
                             "render", "cleanup"});
  auto needs = needs_by_id(clip, true);
  // This list has no edit stage, so edit drops out of the needs of score while the other five stay
  // as in the full list.
  EXPECT_EQ(needs["score"], (std::set<std::string>{"extract_audio", "peaks", "transcribe", "diarize", "detect"}));
  EXPECT_EQ(needs["render"], all_before(clip, "render"));

  const auto transcription = list_of({"fetch_media", "extract_audio", "transcribe", "diarize", "cleanup"});
  auto chain = needs_by_id(transcription, false);
  EXPECT_EQ(chain["extract_audio"], (std::set<std::string>{"fetch_media"}));
  EXPECT_EQ(chain["transcribe"], (std::set<std::string>{"extract_audio"}));
  EXPECT_EQ(chain["cleanup"], all_before(transcription, "cleanup"));
}

}  // namespace
