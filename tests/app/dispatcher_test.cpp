/*
 * Sends calls through the bridge into a registry filled by each test and checks the status and
 * exact body that come back. A call waits for the setup gate, has its body parsed and checked, and
 * then runs on its arm: Sync bodies take turns on one command thread, while Async bodies may wait
 * without holding them up. Results, errors and thrown exceptions all return as a reply. The tests
 * also cover work handed off by a Sync command, the event stream and the cancel flag, which
 * belongs to a running job and must not leak into commands.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "config/cancel.hpp"
#include "main/bridge.hpp"
#include "json/record.hpp"
#include "main/commands.hpp"
#include "app/typed_command.hpp"

namespace {

// An application with its runtime running and the setup gate open.
struct TestApp {
  app::App app;
  app::Registry registry;
  // The gate has to be open before the first call, since a call made earlier would wait for it.
  TestApp() {
    app::runtime::start(app.runtime);
    app::open_gate(app);
  }
  // The body of a destructor runs before the members are destroyed, so the runtime stops while the
  // registry and the application it uses still exist.
  ~TestApp() { app::runtime::stop(app.runtime); }

  platform::shell::IpcReply call(const std::string& command, const std::string& body = "{}") {
    return start::bridge::handle(app, registry, command, body);
  }
};

// Reads videoId before limit and returns at the first failure, so when both are wrong the reply
// speaks of videoId.
app::Reply echo_video_id(app::App&, const app::Call& call) {
  auto id = app::required(call, "videoId", app::args::text);
  if (!id) return id.error();
  auto limit = app::optional(call, "limit", app::args::u32);
  if (!limit) return limit.error();
  // limit is an optional inside a result: the outer layer failed above on a wrong type, the inner
  // one is empty when the key is absent or null. An empty one is written as null, not left out.
  return app::reply_ok(nlohmann::ordered_json{{"id", *id}, {"limit", limit->has_value() ? nlohmann::ordered_json(**limit) : nullptr}});
}

// The same command typed: its arguments and its answer are records.
struct EchoArgs {
  std::string video_id;
  std::optional<std::uint32_t> limit;
};
// The pointer only selects the overload for the type; no object is read through it. The record
// name appears in refusals, as in "expected struct EchoArgs", and the field names are the JSON
// keys.
constexpr auto describe_json(const EchoArgs*) {
  using namespace json::record;
  return record<EchoArgs>("EchoArgs", field("videoId", &EchoArgs::video_id), field("limit", &EchoArgs::limit));
}
struct Echo {
  std::string id;
  std::optional<std::uint32_t> limit;
};
constexpr auto describe_json(const Echo*) {
  using namespace json::record;
  return record<Echo>("Echo", field("id", &Echo::id), field("limit", &Echo::limit));
}

struct NameArgs {
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  app::BoundedText<4> name;
  std::optional<EchoArgs> inner;
};
constexpr auto describe_json(const NameArgs*) {
  using namespace json::record;
  return record<NameArgs>("NameArgs", field("name", &NameArgs::name), field("inner", &NameArgs::inner));
}

// Both forms register under the same name, so one table of expected replies, which quote that
// name, serves for the two.
void register_echo(app::Registry& registry, bool typed) {
  if (!typed) return app::register_command(registry, "get_video", app::Arm::Sync, echo_video_id);
  app::register_typed<EchoArgs>(registry, "get_video", app::Arm::Sync,
                                [](app::App&, const app::Call&, const EchoArgs& a) -> error::Result<Echo> {
                                  return Echo{a.video_id, a.limit};
                                });
}

}  // namespace

// Read by hand or through its described record, a command refuses its
// arguments in the same words.
TEST(Dispatcher, ArgumentErrorsUseTheFrameworkTexts) {
  for (const bool typed : {false, true}) {
  TestApp t;
  register_echo(t.registry, typed);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Unknown keys are ignored, as "extra" shows. For limit, 1.5 and "3" are wrong types, while -1
  // and 4294967296 are integers outside the range, the latter being 2^32, one above the largest
  // u32; the two groups get different wording.
  const Case cases[] = {
      {R"({"videoId":"v1"})", 200, R"({"id":"v1","limit":null})"},
      {R"({"videoId":"v1","limit":null,"extra":true})", 200, R"({"id":"v1","limit":null})"},
      {R"({"videoId":"v1","limit":7})", 200, R"({"id":"v1","limit":7})"},
      {"{}", 400, R"("invalid args `videoId` for command `get_video`: command get_video missing required key videoId")"},
      {R"({"videoId":5})", 400, R"("invalid args `videoId` for command `get_video`: invalid type: integer `5`, expected a string")"},
      {R"({"videoId":null})", 400, R"("invalid args `videoId` for command `get_video`: invalid type: null, expected a string")"},
      {R"({"videoId":"v","limit":1.5})", 400, R"("invalid args `limit` for command `get_video`: invalid type: floating point `1.5`, expected u32")"},
      {R"({"videoId":"v","limit":-1})", 400, R"("invalid args `limit` for command `get_video`: invalid value: integer `-1`, expected u32")"},
      {R"({"videoId":"v","limit":4294967296})", 400, R"("invalid args `limit` for command `get_video`: invalid value: integer `4294967296`, expected u32")"},
      {R"({"videoId":"v","limit":"3"})", 400, R"("invalid args `limit` for command `get_video`: invalid type: string \"3\", expected u32")"},
      {R"({"videoId":[1]})", 400, R"("invalid args `videoId` for command `get_video`: invalid type: sequence, expected a string")"},
  };
  for (const auto& c : cases) {
    const auto reply = t.call("get_video", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << (typed ? " (typed)" : "");
    EXPECT_EQ(reply.body, c.reply) << c.body << (typed ? " (typed)" : "");
  }
  }
}

// A typed command's texts keep their length limit, and a record argument
// comes as an object only.
TEST(Dispatcher, TypedArgumentsKeepTheirLimits) {
  TestApp t;
  app::register_typed<NameArgs>(t.registry, "name_it", app::Arm::Sync, [](app::App&, const app::Call&, const NameArgs& a) {
    return error::Result<std::string>(a.name.text);
  });
  EXPECT_EQ(t.call("name_it", R"({"name":"abcd"})").body, R"("abcd")");
  EXPECT_EQ(t.call("name_it", R"({"name":"abcde"})").body,
            R"("invalid args `name` for command `name_it`: invalid length 5, expected a string of at most 4 bytes")");
  // The list holds a text and a number in the order of the fields of EchoArgs, so reading it by
  // position would succeed; it is refused all the same.
  EXPECT_EQ(t.call("name_it", R"({"name":"a","inner":["v",1]})").body,
            R"("invalid args `inner` for command `name_it`: invalid type: sequence, expected struct EchoArgs")");
}

TEST(Dispatcher, UnknownNamesMatchExactlyOnly) {
  TestApp t;
  app::register_command(t.registry, "list_videos", app::Arm::Sync, [](app::App&, const app::Call&) { return app::Reply{}; });
  // Covers a name cut short, one with a trailing space, one in other case and one with a letter
  // added, so neither prefix matching nor trimming or case folding can slip in.
  for (const auto* name : {"list_video", "list_videos ", "LIST_VIDEOS", "list_videosx"}) {
    const auto reply = t.call(name);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, nlohmann::json(std::string("command ") + name + " not found").dump()) << name;
  }
  EXPECT_EQ(t.call("list_videos").body, "null");
  // Below the bridge, an unknown name is reported by the return value alone, and the answer
  // callback must not run, or the caller would reply twice.
  EXPECT_FALSE(app::invoke_handler(t.app, t.registry, {"nope", {}}, [](app::Reply) { FAIL() << "answered"; }));
}

TEST(Dispatcher, BadBodiesAreRefusedBeforeTheCommandRuns) {
  TestApp t;
  bool ran = false;
  app::register_command(t.registry, "x", app::Arm::Sync, [&](app::App&, const app::Call&) {
    ran = true;
    return app::Reply{};
  });
  // This is valid JSON but not an object, so it has no keys to read arguments from; the next body
  // is not JSON at all.
  EXPECT_EQ(t.call("x", "[1]").status, 400);
  EXPECT_EQ(t.call("x", "{not json").status, 400);
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, DeepNestingIsRefusedBeforeTheBodyRuns) {
  TestApp t;
  bool ran = false;
  // The body copies and writes out its "any" argument, as a draft save does.
  app::register_command(t.registry, "keep", app::Arm::Sync, [&](app::App&, const app::Call& call) {
    ran = true;
    auto value = app::required(call, "value", app::args::any);
    if (!value) return value.error();
    return app::reply_ok(nlohmann::ordered_json(*value));
  });
  // nested(2) is [[]], so depth counts the arrays.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Deep enough to overflow the stack of any recursive copy or dump.
  const auto deep = nested(100000);
  for (const auto* command : {"keep", "plugin:event|emit"}) {
    // The body carries the deep value under both "value" and "payload", so the same text exercises
    // the registered command and the event plugin, which read different keys.
    const auto body = std::string(R"({"event":"x","value":)") + deep + R"(,"payload":)" + deep + "}";
    const auto reply = t.call(command, body);
    EXPECT_EQ(reply.status, 400) << command;
    EXPECT_NE(reply.body.find("recursion limit exceeded"), std::string::npos) << reply.body;
  }
  EXPECT_FALSE(ran);
  // An emit that was refused must leave nothing in the stream, so reading from the start finds no
  // event.
  EXPECT_TRUE(platform::shell::events::since(t.app.events, 0).empty());
  // Up to the limit (the argument object is the first level) the value passes whole.
  const auto deepest = nested(json::record::max_depth - 1);
  const auto reply = t.call("keep", R"({"value":)" + deepest + "}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, deepest);
  // A value built in the process is held to the same limit by the decoder.
  nlohmann::json built = nlohmann::json::array();
  // Each round wraps the value in one more array: starting from [] this gives 201 levels. No
  // parser is involved, so the refusal below has to come from app::args::any itself.
  for (int i = 0; i < 200; ++i) built = nlohmann::json::array({std::move(built)});
  EXPECT_FALSE(app::args::any(built));
  EXPECT_TRUE(app::args::any(nlohmann::json::parse(deepest)));
}

TEST(Dispatcher, FailedBodyAnswersAnErrorPayloadInTheCurrentLanguage) {
  TestApp t;
  app::register_command(t.registry, "busy", app::Arm::Sync, [](app::App&, const app::Call&) {
    return app::reply_error(error::busy(i18n::Msg{"error.busy.export", {}}));
  });
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void and not fit a command.
  app::register_command(t.registry, "throws", app::Arm::Async, [](app::App&, const app::Call&) -> app::Reply {
    throw std::runtime_error("library escaped");
  });
  // The language is shared by the whole process, so it is put back after the loop. The checks in
  // between use EXPECT, which does not leave the test early and skip that.
  const auto before = i18n::current_locale();
  struct Case {
    i18n::Locale locale;
    std::string body;
  };
  const Case cases[] = {
      {i18n::Locale::En, R"({"message":"An export is already running.","support":false})"},
      {i18n::Locale::De, R"({"message":"Ein Export läuft bereits.","support":false})"},
  };
  for (const auto& c : cases) {
    i18n::set_current_locale(c.locale);
    const auto reply = t.call("busy");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.body);
  }
  i18n::set_current_locale(before);
  // A body that throws still answers the payload, with the support advice.
  const auto thrown = t.call("throws");
  EXPECT_EQ(thrown.status, 400);
  const auto value = nlohmann::json::parse(thrown.body);
  // Stops here if the reply is not an object, since the lines below look up values by key.
  ASSERT_TRUE(value.is_object()) << thrown.body;
  EXPECT_FALSE(value["message"].get<std::string>().empty());
  EXPECT_EQ(value["support"], true) << thrown.body;
}

TEST(Dispatcher, SyncArmsRunOneAtATimeOffTheCallingThreadAndAsyncArmsDoNotWait) {
  TestApp t;
  // inside counts the bodies running at this moment and most keeps the highest count seen; if they
  // run one at a time, most ends at 1.
  std::atomic<int> inside{0}, most{0};
  std::set<std::thread::id> sync_threads;
  std::mutex m;
  app::register_command(t.registry, "sync", app::Arm::Sync, [&](app::App&, const app::Call&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(m);
      sync_threads.insert(std::this_thread::get_id());
    }
    // Keeps each body inside long enough for another to overlap with it if the arm allowed that.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return app::Reply{};
  });
  std::promise<void> release;
  // A plain future can only be moved, while a shared one can be copied along with the command body
  // that captures it.
  auto released = release.get_future().share();
  app::register_command(t.registry, "slow_async", app::Arm::Async, [released](app::App&, const app::Call&) {
    released.wait();
    return app::reply_ok(nlohmann::json("done"));
  });

  // A call blocks its caller until the reply is there, so the slow call and each of the eight
  // others get a thread of their own.
  auto slow = std::async(std::launch::async, [&] { return t.call("slow_async"); });
  std::vector<std::future<platform::shell::IpcReply>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return t.call("sync"); }));
  // The synchronous calls finish while the asynchronous one still waits.
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, "\"done\"");
  EXPECT_EQ(most.load(), 1);
  // Eight calls leave one thread id, and it is not that of the test.
  EXPECT_EQ(sync_threads.size(), 1u);
  EXPECT_EQ(sync_threads.count(std::this_thread::get_id()), 0u);
}

// A synchronous command that hands its file work off answers when that work
// ends, with its outcome, and the command thread serves other calls meanwhile.
TEST(Dispatcher, WorkHandedOffTheCommandThreadHoldsNoOtherCommandUp) {
  TestApp t;
  register_echo(t.registry, true);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> worked{false};
  app::register_typed<app::NoArgs>(t.registry, "remove_files", app::Arm::Sync,
                                   [&](app::App&, const app::Call&, const app::NoArgs&) -> error::Result<app::HandOff> {
                                     // The body returns this at once, and the reply is held until
                                     // the work inside has run. The work may refer to worked on
                                     // the test's stack because the test collects this reply
                                     // before it ends.
                                     return app::HandOff{[&, released] {
                                       released.wait();
                                       worked = true;
                                       return error::Result<void>{};
                                     }};
                                   });
  app::register_typed<app::NoArgs>(t.registry, "fail_files", app::Arm::Sync,
                                   [](app::App&, const app::Call&, const app::NoArgs&) -> error::Result<app::HandOff> {
                                     // The body itself succeeds here and only the work fails, so
                                     // the error reply shows that the outcome of the work decides
                                     // the answer.
                                     return app::HandOff{[] { return error::Result<void>(error::fail(error::internal("disk gone"))); }};
                                   });

  auto removing = std::async(std::launch::async, [&] { return t.call("remove_files"); });
  auto other = std::async(std::launch::async, [&] { return t.call("get_video", R"({"videoId":"v"})"); });
  // release is still unset, so the handed-off work cannot have finished; an answer now means that
  // it does not occupy the command thread.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "held up by the handed-off work";
  EXPECT_EQ(other.get().body, R"({"id":"v","limit":null})");
  EXPECT_EQ(removing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  const auto removed = removing.get();
  EXPECT_TRUE(worked);
  EXPECT_EQ(removed.status, 200);
  // Work without a value answers null, as a command with an empty reply does.
  EXPECT_EQ(removed.body, "null");

  const auto failed = t.call("fail_files");
  EXPECT_NE(failed.status, 200);
  EXPECT_EQ(failed.body, app::error_response(error::internal("disk gone")).dump());
}

TEST(Dispatcher, CallsWaitForTheSetupHook) {
  // Built by hand because TestApp opens the gate in its constructor, and this test needs it closed
  // at first.
  app::App app;
  app::Registry registry;
  app::runtime::start(app.runtime);
  app::register_command(registry, "about_info", app::Arm::Sync, [](app::App&, const app::Call&) { return app::Reply{}; });
  auto pending = std::async(std::launch::async, [&] { return start::bridge::handle(app, registry, "about_info", "{}"); });
  // The runtime runs and the command is registered, so the closed gate is what holds the call back
  // for these 50 ms.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  app::open_gate(app);
  EXPECT_EQ(pending.get().status, 200);
  app::runtime::stop(app.runtime);
}

TEST(Dispatcher, BlockingWorkFailureNamesTheArea) {
  app::runtime::Runtime rt;
  app::runtime::start(rt);
  // blocking waits for the task and returns its result. An exception from the task does not reach
  // the caller: it becomes an Internal error whose text joins the area name, " task failed: " and
  // the exception's message.
  auto ok = app::runtime::blocking(rt, "storage", []() -> error::Result<int> { return 42; });
  EXPECT_EQ(ok.value(), 42);
  auto failed = app::runtime::blocking(rt, "storage", []() -> error::Result<int> { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(failed.error().text, "storage task failed: disk gone");
  app::runtime::stop(rt);
}

TEST(Dispatcher, EventsFromPluginCallsReachTheStream) {
  TestApp t;
  EXPECT_EQ(t.call("plugin:event|emit", R"({"event":"demo://x","payload":{"a":[1,"two"]}})").body, "null");
  const auto got = platform::shell::events::since(t.app.events, 0);
  ASSERT_EQ(got.size(), 1u);
  // The stored data is the event name and payload as one JSON object, with the nested value
  // unchanged.
  EXPECT_EQ(got[0].data, R"({"event":"demo://x","payload":{"a":[1,"two"]}})");
  const auto id = t.call("plugin:event|listen", R"({"event":"pipeline://progress","target":{"kind":"Any"},"handler":3})");
  EXPECT_EQ(id.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(id.body).is_number_unsigned());
  // The id returned by listen is already JSON text for a number, so it is put into the body
  // without quotes.
  EXPECT_EQ(t.call("plugin:event|unlisten", R"({"event":"pipeline://progress","eventId":)" + id.body + "}").body, "null");
  // Headless: no dialog can be shown, and the page is told so rather than
  // hearing that the user cancelled; a state of this start, not a failure.
  const auto open = t.call("plugin:dialog|open", R"({"options":{"multiple":true,"filters":[{"name":"Video","extensions":["mp4"]}]}})");
  const auto save = t.call("plugin:dialog|save", R"({"options":{"defaultPath":"clip.mp4"}})");
  for (const auto& answer : {open, save}) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"no_window":true})");
  }
}

TEST(Dispatcher, CommandsRunBesideACancelledOperationWithoutSeeingItsCancel) {
  TestApp t;
  // What a command body and its blocking task see of the cancel flag.
  app::register_command(t.registry, "import", app::Arm::Async, [](app::App& app, const app::Call&) {
    const bool in_body = config::cancel::is_cancelled();
    auto in_task = app::runtime::blocking(app.runtime, "import",
                                          []() -> error::Result<bool> { return config::cancel::is_cancelled(); });
    // value_or(true) makes a task that failed look like a seen cancel, so a failure cannot pass
    // for the expected false.
    return app::reply_ok(nlohmann::ordered_json::array({in_body, in_task.value_or(true)}));
  });
  ASSERT_TRUE(config::cancel::begin("job-1"));
  ASSERT_TRUE(config::cancel::cancel("job-1"));
  EXPECT_EQ(t.call("import").body, "[false,false]");
  // The job's own threads still see it.
  EXPECT_TRUE(config::cancel::is_cancelled());
  // The flag is reached through free functions and outlives the TestApp, so it is cleared for the
  // tests that follow.
  config::cancel::clear_if_current("job-1");
}
