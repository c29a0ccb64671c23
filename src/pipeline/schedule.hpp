#pragma once
// Which stages of a job may run side by side. Each stage waits only for the
// earlier stages whose output it reads: the working proxy is made while the
// speech is extracted, transcribed and told apart, the moments are found,
// edited and scored from the speech alone, and the Full HD master is looked
// up while the pictures are analysed. The faces stage samples its frames
// beside the shot detection and waits for the cuts itself. The render and
// the clean-up, and any stage this table does not know, wait for everything
// before them.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "pipeline/context.hpp"
#include "pipeline/pipeline.hpp"

namespace pipeline::schedule {

// For each stage of `stages`, the indices of the earlier stages it waits
// for. `speech_from_source`: extract_audio reads the source file, not the proxy.
// `pictures_from_source`: the picture stages and the render read the source
// file, not the proxy; "source_prep" then only hands the preview over to the
// background maker (pipeline/preview.hpp), so the run ends with its clips.
std::vector<std::vector<std::size_t>> stage_needs(std::span<const StageDef> stages, bool speech_from_source,
                                                  bool pictures_from_source = false);

// Where a clip job's speech can be cut from without the proxy: a source file
// (a local one, or a link's download) that is there, has sound and will be transcoded (its proxy is cut at
// exactly the window's start, as the audio is), while no proxy exists yet.
// None otherwise: the audio then comes from the proxy, as the editor's does.
std::optional<context::SpeechSource> speech_source(context::JobRunContext& ctx);

// Before a clip job's stages run: removes the video's analyses, or the job's
// own outputs, made for another window of the source than the one this job
// will see (see pipeline/timeline.hpp). Failures are logged; the job goes on.
void settle_timeline(context::JobRunContext& ctx);

// Where a clip job's pictures can be read without the proxy, at either
// quality: the same file and stretch as the speech, when the original can
// stand in for the proxy as the clips' master. None otherwise.
std::optional<context::PictureSource> picture_source(context::JobRunContext& ctx);

// The product's plan: settles the timeline, sets the context's speech source and answers the needs.
std::vector<std::vector<std::size_t>> plan_job(context::JobRunContext& ctx);

}  // namespace pipeline::schedule
