#pragma once
// Command calls to a running brolvek executable, as its page makes them: the
// one-time launch address gives the session cookie, POSTs carry our origin.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {

struct AppClient {
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string cookie;  // "brolvek_session=..."
  int port = 0;

  // Visits the launch address the process printed; false when no session was given.
  bool open(const std::string& launch_url) {
    static const std::regex kParts(R"((http://127\.0\.0\.1:(\d+))(/\S*))");
    std::smatch m;
    if (!std::regex_match(launch_url, m, kParts)) return false;
    origin = m.str(1);
    port = std::stoi(m.str(2));
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(m.str(3));
    if (!res) return false;
    const auto set_cookie = res->get_header_value("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
    return !cookie.empty();
  }

  struct Reply {
    int status = 0;
    nlohmann::json value;
  };

  Reply invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers{{"Cookie", cookie}, {"Origin", origin}};
    auto res = client.Post("/ipc/" + command, headers, args.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->body.empty() ? nlohmann::json() : nlohmann::json::parse(res->body, nullptr, false)};
  }
};

}  // namespace test_support
