#pragma once
// The "input" argument of create_job and create_transcription, described once
// for the record layer: a source tagged by "type" ("url" or "file") and, for a
// Get Clips job, its pipeline configuration. The store takes the records read
// here; it never reads command input itself.
#include <string>
#include <utility>

#include "json/record.hpp"
#include "app/typed_command.hpp"
#include "store/job.hpp"

namespace json::record {

template <>
struct Describe<store::job::UrlVideoSource> {
  static constexpr auto get() {
    using T = store::job::UrlVideoSource;
    return record<T>("UrlVideoSource", field("url", &T::url), field("title", &T::title),
                     field("duration_secs", &T::duration_secs), field("width", &T::width),
                     field("height", &T::height), field("fps", &T::fps), field("thumbnail_url", &T::thumbnail_url),
                     field("extractor", &T::extractor));
  }
};

template <>
struct Describe<store::job::FileVideoSource> {
  static constexpr auto get() {
    using T = store::job::FileVideoSource;
    return record<T>("FileVideoSource", field("path", &T::path), field("file_name", &T::file_name),
                     field("duration_secs", &T::duration_secs), field("width", &T::width),
                     field("height", &T::height), field("fps", &T::fps),
                     field("file_size_bytes", &T::file_size_bytes));
  }
};

template <>
struct Describe<store::job::VideoSourceInput> {
  static constexpr auto get() {
    using namespace store::job;
    return tagged<VideoSourceInput>("VideoSourceInput", "type", alternative<UrlVideoSource>("url", "Url"),
                                    alternative<FileVideoSource>("file", "File"));
  }
};

template <>
struct Describe<store::job::CreateJobInput> {
  static constexpr auto get() {
    using T = store::job::CreateJobInput;
    return record<T>("CreateJobInput", field("source", &T::source), field("pipeline_config", &T::pipeline_config));
  }
};

// A link's thumbnail and extractor may be left out of a transcription's source.
template <>
struct Describe<store::job::UrlMediaSource> {
  static constexpr auto get() {
    using T = store::job::UrlMediaSource;
    return record<T>("UrlMediaSource", field("url", &T::url), field("title", &T::title),
                     field("duration_secs", &T::duration_secs), field("thumbnail_url", &T::thumbnail_url).or_default(),
                     field("extractor", &T::extractor).or_default());
  }
};

template <>
struct Describe<store::job::FileMediaSource> {
  static constexpr auto get() {
    using T = store::job::FileMediaSource;
    return record<T>("FileMediaSource", field("path", &T::path), field("file_name", &T::file_name),
                     field("duration_secs", &T::duration_secs), field("has_video", &T::has_video),
                     field("width", &T::width), field("height", &T::height), field("fps", &T::fps),
                     field("file_size_bytes", &T::file_size_bytes));
  }
};

template <>
struct Describe<store::job::MediaSourceInput> {
  static constexpr auto get() {
    using namespace store::job;
    return tagged<MediaSourceInput>("MediaSourceInput", "type", alternative<UrlMediaSource>("url", "Url"),
                                    alternative<FileMediaSource>("file", "File"));
  }
};

template <>
struct Describe<store::job::CreateTranscriptionInput> {
  static constexpr auto get() {
    using T = store::job::CreateTranscriptionInput;
    return record<T>("CreateTranscriptionInput", field("source", &T::source));
  }
};

}  // namespace json::record

// A transcription's input also comes as the array [source], and its source as
// ["url" or "file", the fields in order]: every form the record layer reads.
template <>
inline constexpr bool app::kTakesArrayForm<store::job::CreateTranscriptionInput> = true;
