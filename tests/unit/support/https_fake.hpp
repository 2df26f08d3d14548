// Starts an HTTPS fake of tests/fakes/ from a GoogleTest test.
//
//   tarv::test::HttpsFake fake({"oauth2.googleapis.com", "bigquery.googleapis.com"});
//   fake.script({{{"method", "POST"}, {"path", "/token"},
//                 {"responses", {{{"status", 200}, {"json", {{"access_token", "t"}}}}}}}});
//   ... run the code under test against the production URLs ...
//   auto reqs = fake.requests();  // recorded requests, oldest first
//   int n = fake.connections();   // connections accepted so far
//
// While the object lives, TARV_HTTP_CONNECT_TO sends port 443 of every
// named host to the fake, no_proxy and NO_PROXY keep a proxy the
// environment names out of the way, and SSL_CERT_FILE trusts its test CA;
// all are restored when it goes. The script format is described in
// tests/fakes/https_fake.py. Tests run one at a time within a test
// binary, so changing the environment here is safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace tarv::test {

class HttpsFake {
 public:
  // `fake` names the script under tests/fakes/ (a subclass fake or the
  // plain scripted one).
  explicit HttpsFake(std::vector<std::string> hosts, std::string fake = "https_fake.py") : hosts_(std::move(hosts)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(TARV_SOURCE_DIR) + "/tests/fakes/" + fake;
    std::string dir_arg = dir_.path().string();
    std::vector<std::string> args = {"/usr/bin/python3", script, "--dir", dir_arg};
    for (const auto& h : hosts_) {
      args.push_back("--host");
      args.push_back(h);
    }
    std::vector<std::string> env = env_snapshot();
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      ::close(stdin_);
      throw std::runtime_error("cannot start the HTTPS fake");
    }
    std::string line = read_line(out[0], std::chrono::seconds(30));
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the HTTPS fake did not start");
    }
    auto info = nlohmann::json::parse(line);
    port_ = info.at("port").get<int>();
    ca_ = info.at("ca").get<std::string>();
    std::string connect_to;
    std::string direct = "localhost";  // base_url()
    for (const auto& h : hosts_) {
      if (!connect_to.empty()) connect_to += ",";
      connect_to += h + ":443:127.0.0.1:" + std::to_string(port_);
      direct += "," + h;
    }
    env_connect_.emplace("TARV_HTTP_CONNECT_TO", connect_to.c_str());
    env_no_proxy_.emplace("no_proxy", direct.c_str());
    env_no_proxy_upper_.emplace("NO_PROXY", direct.c_str());
    env_ca_.emplace("SSL_CERT_FILE", ca_.c_str());
  }

  ~HttpsFake() {
    env_connect_.reset();
    env_no_proxy_.reset();
    env_no_proxy_upper_.reset();
    env_ca_.reset();
    stop();
  }
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // "https://{host}:{port}" of the fake itself, for URLs that bypass the
  // connect-to map (the certificate also names localhost and 127.0.0.1).
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }

  // Replaces the script's routes (atomically: the fake never reads half a file).
  // (A vector, not a json: brace-initialising a json from one route would
  // copy the route instead of making a list of one.)
  void script(const std::vector<nlohmann::json>& routes) const {
    nlohmann::json doc = nlohmann::json::object();
    doc["routes"] = routes;
    write_file(dir_ / "script.json.tmp", doc.dump());
    std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
  }

  // The number of connections the fake accepted so far.
  int connections() const {
    std::ifstream in(dir_ / "connections");
    int n = 0;
    in >> n;
    return n;
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // A last line without its line feed is one the fake is still
      // writing (a large body goes out in several writes).
      if (in.eof()) break;
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  static std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  void stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir dir_;
  std::vector<std::string> hosts_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string ca_;
  std::optional<ScopedEnv> env_connect_;
  std::optional<ScopedEnv> env_no_proxy_;
  std::optional<ScopedEnv> env_no_proxy_upper_;
  std::optional<ScopedEnv> env_ca_;
};

}  // namespace tarv::test
