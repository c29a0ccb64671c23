/*
 * Checks how screenshots are vetted and sent with a support message. An image is told by its first
 * bytes, bounded in size and accepted only if the user chose it; then it goes through a slot
 * request, an upload and a confirmation. A failure with one image does not stop the rest: it is
 * logged to standard error and returned with a name and message for the user. The tests read these
 * two outputs beside the requests the test server recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/support/attachments.hpp"
#include "servers/support_server.hpp"
#include "support_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using commands::support::MAX_ATTACHMENT_BYTES;

class SupportAttachments : public support_test::SupportApp {
 protected:
  // A ticket "t1" whose first message is "m1" at the test service.
  void SetUp() override {
    SupportApp::SetUp();
    server.add_ticket({{"id", "t1"}, {"kind", "bug"}, {"subject", "s"}, {"status", "open"}, {"created_at", "c"},
                       {"last_message_at", "l"}});
  }

  // The standard error written while uploading; what was left out goes to `unattached`.
  std::string upload(const std::vector<std::string>& paths) {
    // Capturing starts just before the upload and ends right after it, so the returned text holds
    // only what this upload wrote.
    testing::internal::CaptureStderr();
    unattached = commands::support::upload_attachments(app, {server.base_url(), "tok"}, "t1", "m1", paths);
    return testing::internal::GetCapturedStderr();
  }

  // "name: message" of each screenshot left out, in order.
  std::vector<std::string> left_out() const {
    std::vector<std::string> out;
    for (const auto& u : unattached) out.push_back(u.name + ": " + u.message);
    return out;
  }

  // Replaced by each call of upload(), so it describes the latest one only.
  std::vector<commands::support::Unattached> unattached;

  test_servers::SupportServer server;
};

}  // namespace

TEST(SupportImages, KindsAreToldByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  // Accepted signatures stand beside the same bytes cut one short, which must not match: PNG needs
  // all 8 bytes, JPEG 3 and WebP 12. The four bytes between "RIFF" and "WEBP" are a size and may
  // hold any value.
  const std::vector<Case> cases = {
      {support_test::kPng, "image/png"},
      {std::string("\x89PNG\r\n\x1A", 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"RIFF\1\2\3\4WEBP", "image/webp"},
      {"RIFF\1\2\3\4WEB", std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89", std::nullopt},
      {"BM\0\0\0\0", std::nullopt},
      {"%PDF-1.7", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::support::image_mime_type(c.bytes), c.type) << c.bytes;
}

TEST_F(SupportAttachments, SizesAreBoundedBeforeTheFileIsRead) {
  // The PNG sample is 16 bytes long, so 16 + (MAX - 16) lands exactly on the limit, which is still
  // accepted. The file below has one filler byte more, MAX + 1 in all, and is the smallest one
  // refused.
  const auto at_limit = image("limit.png", support_test::kPng + std::string(MAX_ATTACHMENT_BYTES - 16, 'x'));
  auto accepted = commands::support::check_attachment(at_limit);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->size(), MAX_ATTACHMENT_BYTES);

  const auto over = image("over.png", support_test::kPng + std::string(MAX_ATTACHMENT_BYTES - 15, 'x'));
  EXPECT_EQ(commands::support::check_attachment(over).error(),
            error::invalid_input(i18n::with(i18n::msg("error.support.attachmentTooLarge"), "max", 5)));
  EXPECT_EQ(commands::support::check_attachment(image("empty.png", "")).error(),
            error::invalid_input(i18n::msg("error.support.attachmentEmpty")));
  // A folder exists but cannot be read as a file, so it gets the same answer as a missing path.
  for (const auto& unreadable : {(dir.path() / "missing.png").string(), dir.path().string()}) {
    auto refused = commands::support::check_attachment(unreadable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, error::ErrorKind::NotFound);
    EXPECT_TRUE(refused.error().text.starts_with("support attachment unreadable: ")) << refused.error().text;
    EXPECT_EQ(error::classify(refused.error()).msg.key, "error.support.attachmentUnreadable");
  }

  // An ordinary 4K screenshot is over the limit: the user is told so, by name.
  upload({over, at_limit});
  // The file at the limit is still sent although the one before it was refused.
  EXPECT_EQ(left_out(), std::vector<std::string>{"over.png: Attachments must be under 5 MB."});
  EXPECT_EQ(server.uploads().size(), 1u);
  // Backslashes count as separators too, so the user sees a bare file name and not the folders
  // above it.
  EXPECT_EQ(commands::support::attachment_name("C:\\Users\\me\\shot 1.png"), "shot 1.png");
}

TEST_F(SupportAttachments, AFileIsReadOnlyUpToTheLimitPlusOneByte) {
  const auto big = image("big.png", support_test::kPng + std::string(3 * MAX_ATTACHMENT_BYTES, 'x'));
  // The file is 3 * MAX + 16 bytes long, but one byte past the limit is enough to know that it is
  // too large, so the rest need not be held in memory.
  const auto head = commands::support::read_at_most(big, MAX_ATTACHMENT_BYTES + 1);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), MAX_ATTACHMENT_BYTES + 1);
  EXPECT_TRUE(head->starts_with(support_test::kPng));
  // A bound larger than the file is not an error; the whole content comes back.
  EXPECT_EQ(commands::support::read_at_most(image("small.png", support_test::kPng), 100).value(), support_test::kPng);
}

TEST_F(SupportAttachments, OnlyFilesTheUserChoseAreRead) {
  const auto chosen = image("chosen.png", support_test::kPng);
  // The false keeps this image out of the user's choices while the file itself exists and is a
  // valid PNG, so only the missing choice can refuse it.
  const auto other = image("other.png", support_test::kPng, false);
  fs::create_symlink(other, dir.path() / "link.png");
  EXPECT_TRUE(commands::support::chosen_by_user(app, chosen).has_value());
  // An image not chosen, a link to it, the bare name of a chosen one, and a path that goes through
  // "..". A matching file name is not enough: the bare "chosen.png" is refused although the full
  // path is accepted.
  for (const auto& path : {other, (dir.path() / "link.png").string(), std::string("chosen.png"),
                           (dir.path() / "sub" / ".." / "other.png").string()}) {
    auto refused = commands::support::chosen_by_user(app, path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_TRUE(refused.error().text.starts_with("support attachment unreadable")) << path;
  }

  const auto err = upload({other});
  EXPECT_NE(err.find("support: an attachment was not uploaded: not found: support attachment unreadable"),
            std::string::npos)
      << err;
  EXPECT_EQ(left_out(), std::vector<std::string>{"other.png: That image could not be opened."});
  // The refusal comes before any contact with the service, so not even a slot was requested.
  EXPECT_TRUE(server.received().empty());
}

TEST_F(SupportAttachments, EachImageGoesThroughSlotUploadAndConfirmationInOrder) {
  // The content is PNG despite the .jpg name; the upload below must be typed by the bytes, as
  // image/png.
  const auto png_named_jpg = image("photo.jpg", support_test::kPng);
  // Created first so that it is among the user's choices, then removed, as when a file disappears
  // between choosing and sending.
  const auto missing = image("gone.png", support_test::kPng);
  fs::remove(missing);
  const auto text = image("notes.png", "just text, not an image");
  const auto gif = image("anim.gif", support_test::kGif);

  const auto err = upload({png_named_jpg, missing, text, gif, png_named_jpg});

  const auto uploads = server.uploads();
  // Five paths minus the missing file and the text file leave three uploads. The photo is listed
  // twice and sent twice, each time under its own attachment id.
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].content_type, "image/png");
  EXPECT_EQ(uploads[0].bytes, support_test::kPng);
  EXPECT_EQ(uploads[1].content_type, "image/gif");
  EXPECT_EQ(uploads[2].content_type, "image/png");
  EXPECT_NE(uploads[0].attachment_id, uploads[2].attachment_id);

  const std::string line = "support: an attachment was not uploaded: ";
  std::size_t lines = 0;
  // Counts the log lines by searching again from one character past each match.
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_NE(err.find(line + "not found: support attachment unreadable"), std::string::npos) << err;
  EXPECT_NE(err.find(line + "invalid input: Attachments must be a PNG, JPEG, WebP or GIF image."), std::string::npos)
      << err;
  // The user is told which screenshots stayed behind and why.
  EXPECT_EQ(left_out(), (std::vector<std::string>{"gone.png: That image could not be opened.",
                                                  "notes.png: Attachments must be a PNG, JPEG, WebP or GIF image."}));

  // Slot, confirmation per image, in list order; the upload goes to the other host without the token.
  std::vector<std::string> calls;
  for (const auto& r : server.received()) calls.push_back(r.method + " " + r.target);
  // Each slot request is followed by the confirmation of that same attachment before the next slot
  // is asked for. The two images left out cause no request, so the ids run a1, a2, a3 without a
  // gap.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "POST /support/tickets/t1/messages/m1/attachments", "POST /support/tickets/t1/attachments/a1",
                       "POST /support/tickets/t1/messages/m1/attachments", "POST /support/tickets/t1/attachments/a2",
                       "POST /support/tickets/t1/messages/m1/attachments", "POST /support/tickets/t1/attachments/a3"}));
  // The upload address is not the support service itself, so the user's token must not be sent
  // along.
  for (const auto& put : server.upload_requests()) EXPECT_FALSE(put.headers.contains("authorization"));
}

TEST_F(SupportAttachments, ARefusedUploadStaysUnconfirmedAndTheNextImageIsTried) {
  const auto first = image("first.png", support_test::kPng);
  server.refuse_uploads(403);
  const auto err = upload({first, first});
  EXPECT_NE(err.find("support: an attachment was not uploaded: internal error: attachment upload: the upload was "
                     "refused (403)"),
            std::string::npos)
      << err;
  // The same image is given twice, and the second upload is attempted although the first was
  // refused.
  EXPECT_EQ(server.upload_requests().size(), 2u);
  // Slot requests end in "/attachments", while a confirmation would end in an id such as
  // "/attachments/a1". None may appear, since confirming would announce an image that did not
  // arrive.
  for (const auto& r : server.received()) EXPECT_TRUE(r.target.ends_with("/attachments")) << r.target;
  ASSERT_EQ(unattached.size(), 2u);
  for (const auto& u : unattached) {
    EXPECT_EQ(u.name, "first.png");
    EXPECT_FALSE(u.message.empty());
  }

  // An empty list logs nothing and sends nothing, and it clears what the previous upload had left
  // out.
  EXPECT_EQ(upload({}), "");
  EXPECT_TRUE(unattached.empty());
  EXPECT_EQ(server.upload_requests().size(), 2u);
}
