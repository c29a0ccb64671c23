#pragma once
// The desktop notification at the end of a completed or failed job: a title
// and a body from the "notify." catalogue keys in the interface language.
// Cancelled jobs and jobs ended by the application's exit raise none.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "error/error.hpp"
#include "i18n/i18n.hpp"
#include "store/job.hpp"

namespace pipeline::notify {

struct Failure {
  std::string stage;  // the id of the stage that failed
  error::UserMessage message;
};

// Completed when `failure` is empty; a completed run may carry a notice
// (the message the user reads beside its clips), told after the body.
struct JobOutcome {
  std::optional<Failure> failure;
  std::optional<i18n::Msg> notice;
};

struct Notification {
  std::string title;
  std::string body;
};

// Shows a notification; the product's is the desktop notification service.
using NotifySink = std::function<void(const std::string& title, const std::string& body)>;

// The setting that holds the support address named in failure notifications.
inline constexpr std::string_view kSupportEmailSetting = "support_email";
inline constexpr std::string_view kDefaultSupportEmail = "support@brolvek.app";

// At most n characters (code points): a longer text keeps n - 1 and gets "…".
std::string ellipsize(std::string_view text, std::size_t n);

// The texts of the notification. Store failures fall back: no video title
// ("your video"), no clip count (0), the default support address.
Notification job_notification(db::Db& db, std::string_view video_id, std::string_view job_id,
                              store::job::JobKind kind, const JobOutcome& outcome, i18n::Locale locale);

// Builds the texts in the current interface language and hands them to `sink`;
// nothing here fails or reaches the job.
void notify_job_finished(const NotifySink& sink, db::Db& db, std::string_view video_id, std::string_view job_id,
                         store::job::JobKind kind, const JobOutcome& outcome);

}  // namespace pipeline::notify
