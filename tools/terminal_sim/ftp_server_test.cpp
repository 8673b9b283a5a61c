#include "tools/terminal_sim/ftp_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "gateway/ftp_download.h"
#include "net/ftp_client.h"
#include "net/testing/ftp_test_servers.h"

namespace pmr::terminal_sim {
namespace {

using namespace std::chrono_literals;
using net::testing::ReadFile;
using net::testing::TempFolder;
using net::testing::WriteFile;

class FtpServerTest : public ::testing::Test {
 protected:
  FtpServerTest()
      : picture_(net::testing::RandomBytes(300000)),
        server_(root_.path(), "127.0.0.3", 0, [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }) {
    WriteFile(root_.path() / "snap" / "3_1.jpg", picture_);
  }

  net::TFTPClient Client() {
    net::TFTPClient client;
    client.set_host("127.0.0.3");
    client.set_port(server_.port());
    client.set_username("anonymous");
    client.set_password("58317094");
    client.set_timeouts({5s, 5s, 5s});
    return client;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  TempFolder root_;
  std::string picture_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  FtpServer server_;
};

TEST_F(FtpServerTest, ServesTheProjectsClientInActiveMode) {
  net::TFTPClient client = Client();
  client.Connect();
  EXPECT_EQ(client.system_desc(), "UNIX Type: L8");
  client.ChangeDir("/snap/");
  EXPECT_EQ(client.Size("3_1.jpg"), static_cast<int64_t>(picture_.size()));
  EXPECT_EQ(client.Size("missing.jpg"), -1);
  std::ostringstream got;
  EXPECT_TRUE(client.Get("3_1.jpg", got));
  EXPECT_EQ(got.str(), picture_);
  try {
    std::ostringstream none;
    client.Get("missing.jpg", none);
    ADD_FAILURE() << "a missing file was served";
  } catch (const net::FtpReplyError& e) {
    EXPECT_EQ(e.code(), 550);
  }
  // The session survives the refusal.
  std::ostringstream again;
  EXPECT_TRUE(client.Get("/snap/3_1.jpg", again));
  EXPECT_EQ(again.str().size(), picture_.size());
  client.Disconnect();
  EXPECT_EQ(server_.retr_count(), 2);
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ftp RETR /snap/3_1.jpg 300000 bytes");
}

TEST_F(FtpServerTest, TheBridgesDownloadFetchesAnEventUrl) {
  TempFolder pictures;
  gateway::FtpBusyHostList busy;
  std::vector<std::string> log;
  std::string url =
      "ftp://anonymous:58317094@127.0.0.3:" + std::to_string(server_.port()) + "/snap/3_1.jpg";
  EXPECT_EQ(gateway::FtpDownLoad(url, pictures.path(), busy,
                                 [&](const std::string& line) { log.push_back(line); }),
            "3_1.jpg");
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(ReadFile(pictures.path() / "3_1.jpg"), picture_);
}

TEST_F(FtpServerTest, CurlFetchesInActiveMode) {
  TempFolder out;
  std::string target = (out.path() / "got.jpg").string();
  std::string command = "curl -s -S --max-time 20 --ftp-port 127.0.0.1 -o '" + target +
                        "' ftp://127.0.0.3:" + std::to_string(server_.port()) + "/snap/3_1.jpg";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(ReadFile(target), picture_);
}

TEST_F(FtpServerTest, RefusesLoginPathsOutsideTheRootAndUnknownCommands) {
  net::Socket control = net::Socket::Connect("127.0.0.3", server_.port(), 5s);
  control.SetReceiveTimeout(5s);
  std::string buffer;
  auto exchange = [&](const std::string& command) {
    if (!command.empty()) control.SendAll(command + "\r\n");
    char chunk[512];
    while (buffer.find("\r\n") == std::string::npos) {
      std::size_t n = control.Receive(chunk, sizeof chunk);
      if (n == 0) return std::string("closed");
      buffer.append(chunk, n);
    }
    std::string line = buffer.substr(0, buffer.find("\r\n"));
    buffer.erase(0, line.size() + 2);
    return line.substr(0, 3);
  };
  EXPECT_EQ(exchange(""), "220");
  EXPECT_EQ(exchange("USER root"), "530");
  EXPECT_EQ(exchange("CWD /snap"), "530");  // not logged in
  EXPECT_EQ(exchange("USER anonymous"), "331");
  EXPECT_EQ(exchange("PASS anything"), "230");
  EXPECT_EQ(exchange("CWD /snap"), "250");
  EXPECT_EQ(exchange("PWD"), "257");
  EXPECT_EQ(exchange("CWD ../.."), "550");
  EXPECT_EQ(exchange("SIZE ../../etc/passwd"), "550");
  EXPECT_EQ(exchange("PORT 10,0,0,1,4,1"), "504");  // never a non-loopback peer
  EXPECT_EQ(exchange("PORT 127,0,0,1,300,1"), "501");
  EXPECT_EQ(exchange("RETR 3_1.jpg"), "425");  // no PORT yet
  EXPECT_EQ(exchange("LIST"), "502");
  EXPECT_EQ(exchange("TYPE A"), "200");
  EXPECT_EQ(exchange("NOOP"), "200");
  EXPECT_EQ(exchange("QUIT"), "221");
  EXPECT_EQ(exchange(""), "closed");
}

TEST_F(FtpServerTest, ManySessionsAtOnceAndStopEndsIdleOnes) {
  net::Socket idle = net::Socket::Connect("127.0.0.3", server_.port(), 5s);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      net::TFTPClient client = Client();
      client.Connect();
      client.ChangeDir("/snap/");
      std::ostringstream got;
      if (client.Get("3_1.jpg", got) && got.str() == picture_) ++good;
      client.Disconnect();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  auto started = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_THROW(net::Socket::Connect("127.0.0.3", server_.port(), 1s), net::SocketError);
}

TEST(FtpPathTest, StaysInsideTheRoot) {
  EXPECT_EQ(ChangeFtpDir("/", "snap/"), "/snap");
  EXPECT_EQ(ChangeFtpDir("/snap", "../pics/./a"), "/pics/a");
  EXPECT_EQ(ChangeFtpDir("/snap", ".."), "/");
  EXPECT_EQ(ChangeFtpDir("/", ".."), "");
  EXPECT_EQ(ChangeFtpDir("/", "a\\..\\.."), "");
  EXPECT_EQ(ResolveFtpPath("/r", "/snap", "x.jpg"), std::filesystem::path("/r/snap/x.jpg"));
  EXPECT_EQ(ResolveFtpPath("/r", "/snap", "/y.jpg"), std::filesystem::path("/r/y.jpg"));
  EXPECT_TRUE(ResolveFtpPath("/r", "/", "../x").empty());
  EXPECT_TRUE(ResolveFtpPath("/r", "/", "c:x").empty());
}

}  // namespace
}  // namespace pmr::terminal_sim
