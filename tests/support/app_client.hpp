#pragma once
// Command calls to a running brolvek executable, as its page makes them: the
// one-time launch address gives the session cookie and, in its redirect's
// fragment, the page secret; POSTs carry our origin.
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
  std::string secret;  // the page secret, sent in the X-Brolvek-Secret header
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
    const auto location = res->get_header_value("Location");
    constexpr std::string_view kFragment = "#session=";
    const auto at = location.find(kFragment);
    if (at != std::string::npos) secret = location.substr(at + kFragment.size());
    return !cookie.empty() && !secret.empty();
  }

  // What every request of the page carries: the cookie and the page secret.
  httplib::Headers session() const { return {{"Cookie", cookie}, {"X-Brolvek-Secret", secret}}; }

  struct Reply {
    int status = 0;
    nlohmann::json value;
  };

  Reply invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    auto headers = session();
    headers.emplace("Origin", origin);
    auto res = client.Post("/ipc/" + command, headers, args.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->body.empty() ? nlohmann::json() : nlohmann::json::parse(res->body, nullptr, false)};
  }
};

}  // namespace test_support
