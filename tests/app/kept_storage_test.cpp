// The user's choices that the page keeps, kept again by the backend.
#include "app/kept_storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "main/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/shutdown.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kept_storage = app::kept_storage;

TEST(KeptStorage, AChangeLaysItsKeysOverWhatIsKeptOneRevisionOn) {
  kept_storage::Kept kept{4, {{"brolvek-theme", "brolvek-dark"}, {"brolvek-tutorials", R"({"help":true})"}}};
  // The change holds two keys and the kept set holds another, so the three rules show at once: a
  // text is set, a null is stored as an empty optional rather than removing its key, and the key
  // the change doesn't name stays. The revision goes from 4 to 5, one step for the whole change
  // and not one per key.
  auto next = kept_storage::apply(kept, R"({"brolvek-theme":null,"brolvek-editor-tracks-h":"200"})");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->revision, 5u);
  const std::map<std::string, std::optional<std::string>> values = {
      {"brolvek-editor-tracks-h", "200"}, {"brolvek-theme", std::nullopt}, {"brolvek-tutorials", R"({"help":true})"}};
  EXPECT_EQ(next->values, values);
  auto text = kept_storage::to_json(*next);
  ASSERT_TRUE(text);
  // The tutorials value is itself JSON but is kept as plain text, so its quotes come out escaped
  // instead of turning into a nested object.
  EXPECT_EQ(*text, R"({"revision":5,"values":{"brolvek-editor-tracks-h":"200","brolvek-theme":null,"brolvek-tutorials":"{\"help\":true}"}})");
}

TEST(KeptStorage, ChangesThatAreNotTextsOfTheInterfacesKeysAreRefused) {
  // One case for each way to be refused: a key without the brolvek- prefix, a number, an array in
  // place of an object, text that doesn't parse, and a nested object as a value.
  for (const char* change : {R"({"other":"x"})", R"({"brolvek-theme":1})", R"(["brolvek-theme"])", "not json", R"({"brolvek-theme":{"a":1}})"}) {
    EXPECT_FALSE(kept_storage::apply({}, change)) << change;
  }
}

TEST(KeptStorage, TheFileKeepsEveryChangeAndAnUnreadableOneKeepsNothing) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  const auto file = kept_storage::file_in(dir.path());
  EXPECT_EQ(kept_storage::read(file).revision, 0u);  // nothing kept yet
  {
    kept_storage::Keeper keeper(file);
    ASSERT_TRUE(keeper.change(R"({"brolvek-theme":"brolvek-dark"})"));
    auto revision = keeper.change(R"({"brolvek-tutorials":"{}"})");
    ASSERT_TRUE(revision);
    EXPECT_EQ(*revision, 2u);
    // A refused change must not use up a revision: the file read below is still at 2.
    EXPECT_FALSE(keeper.change(R"({"brolvek-theme":false})"));
    // Changes are answered before they are written, so the file may only be read once flush has
    // returned.
    keeper.flush();
    const auto kept = kept_storage::read(file);
    EXPECT_EQ(kept.revision, 2u);  // a refused change leaves the file as it was
    EXPECT_EQ(kept.values.at("brolvek-theme"), "brolvek-dark");
    EXPECT_EQ(keeper.json(), *kept_storage::to_json(kept));
  }
  // A new keeper takes up the values and the revision from the file, so the count goes on across
  // restarts.
  EXPECT_EQ(kept_storage::Keeper(file).json(), R"({"revision":2,"values":{"brolvek-theme":"brolvek-dark","brolvek-tutorials":"{}"}})");

  std::ofstream(file, std::ios::trunc) << "{\"revision\":";
  kept_storage::Keeper after(file);
  // The cut-off text can't be parsed, so the keeper starts empty at revision 0 and the first
  // change gives 1, not 3.
  auto revision = after.change(R"({"brolvek-theme":"brolvek-light"})");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, 1u);
}

TEST(KeptStorage, TheWholeIsBoundedAndAChangePastTheBoundIsRefused) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  const auto file = kept_storage::file_in(dir.path());
  kept_storage::Keeper keeper(file);
  const auto change_of = [](const std::string& key, std::size_t bytes) {
    return R"({")" + key + R"(":")" + std::string(bytes, 'x') + R"("})";
  };
  // 256000 bytes of value and 40 of JSON around them make 256040, which is still under 262144.
  ASSERT_TRUE(keeper.change(change_of("brolvek-a", 250 * 1024)));
  auto past = keeper.change(change_of("brolvek-b", 10 * 1024));
  ASSERT_FALSE(past);
  // The bound counts the whole JSON text that would result, not the change alone: 256000 + 10240
  // bytes of values and 55 of braces, keys, quotes and the revision give 266295.
  EXPECT_EQ(past.error().text, "the interface's kept choices would take 266295 bytes, more than the 262144 kept");
  // Room comes back when a big value goes.
  ASSERT_TRUE(keeper.change(R"({"brolvek-a":null})"));
  auto fits = keeper.change(change_of("brolvek-b", 10 * 1024));
  ASSERT_TRUE(fits);
  // The first change took revision 1, the refused one none and the null took 2.
  EXPECT_EQ(*fits, 3u);
  keeper.flush();
  EXPECT_LE(fs::file_size(file), kept_storage::kMaxKeptBytes);

  // A file past the bound, as a keeper without one left it, is not taken back.
  std::ofstream(file, std::ios::trunc) << R"({"revision":40,"values":{"brolvek-a":")"
                                       << std::string(kept_storage::kMaxKeptBytes, 'x') << R"("}})";
  // Nothing of an oversized file is used, its revision 40 included.
  EXPECT_EQ(kept_storage::Keeper(file).json(), R"({"revision":0,"values":{}})");
}

// Changes never wait for the disk: while a write is held up, every change is
// answered, and the file then gets the latest choices in one write.
TEST(KeptStorage, ChangesAreAnsweredWhileTheFileIsWritten) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  // The writer below holds references to all of these, so they are declared before the keeper and
  // outlive it.
  std::mutex mutex;
  std::condition_variable moved;
  bool writing = false, released = false;
  std::vector<std::string> written;
  // This writer stands in for the disk and blocks until released. It has to run on another thread
  // than the caller's, or the first change would never return.
  kept_storage::Keeper keeper(kept_storage::file_in(dir.path()), [&](const fs::path&, const std::string& text) {
    std::unique_lock hold(mutex);
    writing = true;
    moved.notify_all();
    moved.wait(hold, [&] { return released; });
    written.push_back(text);
    return error::Result<void>{};
  });
  ASSERT_TRUE(keeper.change(R"({"brolvek-theme":"brolvek-dark"})"));
  {
    std::unique_lock hold(mutex);
    // The first write must have begun, with revision 1 as its text, before more changes come.
    // Otherwise it could take some of them along and the count of writes would not be certain.
    ASSERT_TRUE(moved.wait_for(hold, std::chrono::seconds(10), [&] { return writing; }));
  }
  std::vector<std::future<bool>> changes;
  for (int i = 0; i < 32; ++i)
    changes.push_back(std::async(std::launch::async, [&keeper, i] {
      return keeper.change(R"({"brolvek-editor-tracks-h":")" + std::to_string(i) + R"("})").has_value();
    }));
  for (auto& change : changes) {
    ASSERT_EQ(change.wait_for(std::chrono::seconds(10)), std::future_status::ready);  // not held by the write
    EXPECT_TRUE(change.get());
  }
  {
    // Set under the mutex, so the writer can't check the flag and then miss the notification that
    // follows.
    std::lock_guard hold(mutex);
    released = true;
  }
  moved.notify_all();
  // The flag stays true, so the second write passes straight through and flush can return.
  keeper.flush();
  std::lock_guard hold(mutex);
  // The first text is revision 1 alone. The 32 changes made while it was held are merged into one
  // more write, at revision 1 + 32 = 33.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].starts_with(R"({"revision":33,)")) << written[1];
  // Which thread's number came last is left to chance, so the text is compared with the keeper's
  // own state instead of a fixed value.
  EXPECT_EQ(written[1], keeper.json());
}

TEST(KeptStorage, TheServerRoutesReadAndChangeTheDataDirectorysFile) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  app::App app;
  app.data_dir = dir.path();
  app::Registry registry;
  // No keeper is put into the app here: the data directory is enough for the routes to work with.
  const auto routes = start::bridge::routes(app, registry);
  auto reply = routes.keep_storage(R"({"brolvek-theme":"brolvek-dark"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"revision":1})");
  reply = routes.kept_storage();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"revision":1,"values":{"brolvek-theme":"brolvek-dark"}})");
  reply = routes.keep_storage(R"({"theme":"dark"})");
  EXPECT_EQ(reply.status, 400);
  // The refusal is sent as a JSON string, hence the quotes inside the body.
  EXPECT_EQ(reply.body, R"("not a key of the interface: theme")");
}

// The process ends without destructors once the server has stopped: a choice
// the page made just before is written by then, even when the disk is slow.
TEST(KeptStorage, AChoiceMadeJustBeforeTheStopIsOnDiskAfterIt) {
  test_support::TempDir dir{"brolvek-kept-storage"};
  app::App app;
  app.data_dir = dir.path();
  const auto file = kept_storage::file_in(dir.path());
  app.kept = std::make_shared<kept_storage::Keeper>(file, [](const fs::path& to, const std::string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow disk
    return kept_storage::write_file(to, text);
  });
  app::Registry registry;
  const auto routes = start::bridge::routes(app, registry);
  auto server = platform::shell::start(routes, platform::shell::kDefaultPort + 190);
  ASSERT_TRUE(server);
  // The reply comes from the keeper's memory; the slowed write needs at least 300 ms more.
  EXPECT_EQ(routes.keep_storage(R"({"brolvek-theme":"brolvek-dark"})").status, 200);
  app::stop_serving(app, *server);
  // A second keeper reads the file itself, so the choice can't come from the memory of the first.
  // Had stop_serving not waited for the write, this would show revision 0.
  EXPECT_EQ(kept_storage::Keeper(file).json(), R"({"revision":1,"values":{"brolvek-theme":"brolvek-dark"}})");
}
