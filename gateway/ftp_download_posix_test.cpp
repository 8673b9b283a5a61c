#include "gateway/ftp_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/ftp_test_servers.h"

namespace pmr::gateway {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeFtpServer;
using net::testing::FakeFtpSession;
using net::testing::PyFtpServer;
using net::testing::RandomBytes;
using net::testing::ReadFile;
using net::testing::TempFolder;
using net::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Collects log lines from any thread.
class LogLines {
 public:
  LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records every marker change, "+host" and "-host".
class RecordingBusyHosts : public FtpBusyHosts {
 public:
  void AddMarker(const std::string& host) override {
    list_.AddMarker(host);
    events_.push_back("+" + host);
  }
  void RemoveMarker(const std::string& host) override {
    list_.RemoveMarker(host);
    events_.push_back("-" + host);
  }
  std::string Text() const override { return list_.Text(); }
  bool AddMarkerUnlessBusy(const std::string& busy_marker, const std::string& host,
                           std::string& busy_text) override {
    if (!list_.AddMarkerUnlessBusy(busy_marker, host, busy_text)) return false;
    events_.push_back("+" + host);
    return true;
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  FtpBusyHostList list_;
  std::vector<std::string> events_;
};

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Url(uint16_t port, const std::string& rest, const std::string& user_info = "") {
  return "ftp://" + user_info + "127.0.0.1:" + std::to_string(port) + rest;
}

TEST(GetFTPParamsTest, SplitsTheUrlForms) {
  struct Case {
    std::string url, protocol, user, password, host, port, path;
  };
  const Case cases[] = {
      {"ftp://192.168.1.20/snap/2020/a1.jpg", "ftp", "", "", "192.168.1.20", "21", "/snap/2020/"},
      {"ftp://admin:secret@10.0.0.5:2121/a.jpg", "ftp", "admin", "secret", "10.0.0.5", "2121", "/"},
      {"ftp://bob@host/x/y.jpg", "ftp", "bob", "", "host", "21", "/x/"},
      {"ftp://:pw@host:/y.jpg", "ftp", "", "pw", "host", "21", "/"},
      {"ftp://host", "ftp", "", "", "host", "21", "/"},
      {"ftp://u:p@q@host/a@b/c.jpg", "ftp", "u", "p@q", "host", "21", "/a@b/"},
      {"a1.jpg", "", "", "", "", "21", "/"},
  };
  for (const Case& c : cases) {
    FtpParams p;
    p.host = "stale";
    LogLines log;
    GetFTPParams(c.url, p, log.sink());
    EXPECT_EQ(p.protocol, c.protocol) << c.url;
    EXPECT_EQ(p.user, c.user) << c.url;
    EXPECT_EQ(p.password, c.password) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_THAT(log.lines(), IsEmpty()) << c.url;
  }

  FtpParams p;
  p.host = "stale";
  LogLines log;
  GetFTPParams("ftp://h/a\r\nDELE b/c.jpg", p, log.sink());
  EXPECT_EQ(p.host, "");
  EXPECT_EQ(p.path, "");
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("GetFTPParams:ftp://h/a??DELE b/c.jpg,")));
}

TEST(FtpBusyHostsTest, MarkersInOrderAndRemovedOnePerRetrieval) {
  FtpBusyHostList hosts;
  hosts.AddMarker("10.0.0.5");
  hosts.AddMarker("10.0.0.6");
  hosts.AddMarker("10.0.0.5");
  EXPECT_EQ(hosts.Text(), "(10.0.0.5)(10.0.0.6)(10.0.0.5)");
  hosts.RemoveMarker("10.0.0.5");
  EXPECT_EQ(hosts.Text(), "(10.0.0.6)(10.0.0.5)");
  EXPECT_TRUE(hosts.Contains("(10.0.0.5)"));
  hosts.RemoveMarker("10.0.0.5");
  hosts.RemoveMarker("10.0.0.7");
  EXPECT_EQ(hosts.Text(), "(10.0.0.6)");
}

TEST(FtpDownLoadTest, FetchesANestedPictureWithAnEmptyPassword) {
  TempFolder root, pics;
  std::string picture = RandomBytes(200 * 1024);
  WriteFile(root.path() / "snap" / "2020" / "a1.jpg", picture);
  PyFtpServer server(root.path(), "");
  RecordingBusyHosts busy;
  LogLines log;

  EXPECT_EQ(FtpDownLoad(Url(server.port(), "/snap/2020/a1.jpg"), pics.path(), busy, log.sink()),
            "a1.jpg");
  EXPECT_TRUE(ReadFile(pics.path() / "a1.jpg") == picture);
  EXPECT_THAT(FilesIn(pics.path()), ElementsAre("a1.jpg"));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(busy.events(), ElementsAre("+127.0.0.1", "-127.0.0.1"));
  EXPECT_EQ(busy.Text(), "");
}

class FtpDownLoadWithPassword : public ::testing::Test {
 protected:
  std::string Fetch(const std::string& url) {
    return FtpDownLoad(url, pics_.path(), busy_, log_.sink());
  }
  std::string UrlTo(const std::string& rest, const std::string& password = "secret") {
    return Url(server_.port(), rest, "someone:" + password + "@");
  }

  TempFolder root_, pics_;
  PyFtpServer server_{root_.path(), "secret"};
  FtpBusyHostList busy_;
  LogLines log_;
};

TEST_F(FtpDownLoadWithPassword, FetchesUnderTheRootAndReplacesAnEarlierPicture) {
  std::string big = RandomBytes(5 * 1024 * 1024, 3);
  WriteFile(root_.path() / "a.jpg", big);
  EXPECT_EQ(Fetch(UrlTo("/a.jpg")), "a.jpg");
  std::string stored = ReadFile(pics_.path() / "a.jpg");
  EXPECT_EQ(stored.size(), big.size());
  EXPECT_TRUE(stored == big) << "5 MB picture differs";

  WriteFile(root_.path() / "a.jpg", "second picture");
  EXPECT_EQ(Fetch(UrlTo("/a.jpg")), "a.jpg");
  EXPECT_EQ(ReadFile(pics_.path() / "a.jpg"), "second picture");
  EXPECT_THAT(FilesIn(pics_.path()), ElementsAre("a.jpg"));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(FtpDownLoadWithPassword, FailuresLeaveNoFileAndKeepTheEarlierPicture) {
  WriteFile(root_.path() / "empty" / "keep.txt", "");
  WriteFile(root_.path() / "dies.jpg", RandomBytes(4 * 1024 * 1024));
  uint16_t closed_port;
  {
    net::Socket probe = net::Socket::Listen("127.0.0.1", 0);
    closed_port = probe.LocalPort();
  }
  struct Case {
    std::string url;
    std::string name;
    std::string log;  // the start of the one expected line; empty for none
  };
  const Case cases[] = {
      {UrlTo("/empty/a1.jpg"), "a1.jpg", ""},  // 550 for RETR: not logged
      {UrlTo("/nowhere/a1.jpg"), "a1.jpg", "FtpDownLoad:"},
      {UrlTo("/a1.jpg", "wrong"), "a1.jpg", "FtpDownLoad:Authentication failed."},
      {"ftp://127.0.0.1:abc/a1.jpg", "a1.jpg", "FtpDownLoad:'abc' is not a valid integer value"},
      {Url(closed_port, "/a1.jpg"), "a1.jpg", "FtpDownLoad:"},
  };
  WriteFile(pics_.path() / "a1.jpg", "earlier");
  for (const Case& c : cases) {
    LogLines log;
    RecordingBusyHosts busy;
    EXPECT_EQ(FtpDownLoad(c.url, pics_.path(), busy, log.sink()), "") << c.url;
    if (c.log.empty()) {
      EXPECT_THAT(log.lines(), IsEmpty()) << c.url;
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(StartsWith(c.log))) << c.url;
    }
    EXPECT_THAT(busy.events(), ElementsAre("+127.0.0.1", "-127.0.0.1")) << c.url;
    EXPECT_EQ(ReadFile(pics_.path() / "a1.jpg"), "earlier") << c.url;
    EXPECT_THAT(FilesIn(pics_.path()), ElementsAre("a1.jpg")) << c.url;
  }

  // The server dies after 1 MiB of a 4 MiB picture.
  WriteFile(pics_.path() / "dies.jpg", "earlier");
  EXPECT_EQ(Fetch(UrlTo("/dies.jpg")), "");
  EXPECT_EQ(ReadFile(pics_.path() / "dies.jpg"), "earlier");
  EXPECT_THAT(FilesIn(pics_.path()), ElementsAre("a1.jpg", "dies.jpg"));
  EXPECT_EQ(busy_.Text(), "");
}

TEST_F(FtpDownLoadWithPassword, CapNamesWithDotsAndTheReasonsTheMemoKeepsSilent) {
  const std::string dotted = RandomBytes(100 * 1024, 5);
  WriteFile(root_.path() / "a..b.jpg", dotted);
  WriteFile(root_.path() / "big.jpg", RandomBytes(2 * 1024 * 1024, 6));
  LogLines detail;
  FtpFetchOptions options;
  options.max_bytes = 1024 * 1024;
  options.detail = detail.sink();
  auto fetch = [&](const std::string& name) {
    RecordingBusyHosts busy;
    FetchedPicture got = FtpFetchPicture(UrlTo("/" + name), pics_.path(), busy, log_.sink(), options);
    EXPECT_THAT(busy.events(), ElementsAre("+127.0.0.1", "-127.0.0.1")) << name;
    return got;
  };

  FetchedPicture ok = fetch("a..b.jpg");
  EXPECT_EQ(ok.name, "a..b.jpg");
  EXPECT_TRUE(ok.bytes == dotted);
  EXPECT_TRUE(ReadFile(pics_.path() / "a..b.jpg") == dotted);

  EXPECT_EQ(fetch("big.jpg").name, "");
  EXPECT_EQ(fetch("absent.jpg").name, "");
  EXPECT_THAT(FilesIn(pics_.path()), ElementsAre("a..b.jpg"));
  EXPECT_THAT(log_.lines(), IsEmpty()) << "the memo's lines are unchanged";
  EXPECT_THAT(detail.lines(),
              ElementsAre("FtpDownLoad: RETR big.jpg: larger than 1048576 bytes, not stored",
                          StartsWith("FtpDownLoad: RETR absent.jpg failed: ")));
}

TEST(FtpDownLoadTest, TransferReportedAbortedIsNotStored) {
  FakeFtpServer fake("220 fake\r\n", [](const std::string& command, FakeFtpSession& s) {
    if (command.rfind("USER ", 0) == 0) s.Reply("230 ok\r\n");
    if (command == "TYPE I" || command.rfind("PORT ", 0) == 0) s.Reply("200 ok\r\n");
    if (command == "SYST") s.Reply("215 UNIX\r\n");
    if (command.rfind("CWD ", 0) == 0) s.Reply("250 ok\r\n");
    if (command.rfind("SIZE ", 0) == 0) s.Reply("213 100\r\n");
    if (command.rfind("RETR ", 0) == 0) {
      s.Reply("150 ok\r\n");
      s.SendData("first half");
      s.Reply("426 Connection closed; transfer aborted.\r\n226 Closing\r\n");
    }
  });
  TempFolder pics;
  FtpBusyHostList busy;
  LogLines log;
  EXPECT_EQ(FtpDownLoad(Url(fake.port(), "/p/a.jpg"), pics.path(), busy, log.sink()), "");
  fake.Join();
  EXPECT_THAT(FilesIn(pics.path()), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(fake.commands(), ElementsAre("USER anonymous", "TYPE I", "SYST", "CWD /p/",
                                           "SIZE a.jpg", StartsWith("PORT "), "RETR a.jpg"));
}

TEST(FtpDownLoadTest, FileNameIsCutAfter999Characters) {
  FakeFtpServer fake("220 fake\r\n", [](const std::string& command, FakeFtpSession& s) {
    if (command.rfind("USER ", 0) == 0) s.Reply("230 ok\r\n");
    if (command == "TYPE I" || command.rfind("PORT ", 0) == 0) s.Reply("200 ok\r\n");
    if (command == "SYST") s.Reply("215 UNIX\r\n");
    if (command.rfind("CWD ", 0) == 0) s.Reply("250 ok\r\n");
    if (command.rfind("SIZE ", 0) == 0) s.Reply("550 no\r\n");
    if (command.rfind("RETR ", 0) == 0) s.Reply("550 no\r\n");
  });
  std::string name;
  for (int i = 0; i < 1000; ++i) name += "\xC3\xA9";  // é, two bytes each
  TempFolder pics;
  FtpBusyHostList busy;
  LogLines log;
  EXPECT_EQ(FtpDownLoad(Url(fake.port(), "/" + name + ":x"), pics.path(), busy, log.sink()), "");
  fake.Join();
  std::vector<std::string> commands = fake.commands();
  std::string expected = "SIZE " + name.substr(0, 999 * 2);
  EXPECT_TRUE(std::find(commands.begin(), commands.end(), expected) != commands.end());
  EXPECT_THAT(FilesIn(pics.path()), IsEmpty());
}

TEST(FtpDownLoadTest, NamesThatLeaveTheFolderAreRefusedBeforeAnyConnection) {
  net::Socket listener = net::Socket::Listen("127.0.0.1", 0);
  uint16_t port = listener.LocalPort();
  TempFolder pics;
  const std::string names[] = {
      "..",         ".", "", "a:b.jpg", "a\\..\\b.jpg", std::string("a\0b.jpg", 7),
      "a\r\nDELE b"};
  for (const std::string& name : names) {
    RecordingBusyHosts busy;
    LogLines log;
    EXPECT_EQ(FtpDownLoad(Url(port, "/dir/" + name), pics.path(), busy, log.sink()), "");
    EXPECT_THAT(log.lines(), ElementsAre(StartsWith("FtpDownLoad:Refused picture file name")))
        << name;
    EXPECT_THAT(busy.events(), IsEmpty()) << name;
    EXPECT_FALSE(listener.AcceptFor(0ms).valid()) << name;
  }
  EXPECT_THAT(FilesIn(pics.path()), IsEmpty());

  // Nothing to do: no URL, or no picture folder to store into.
  RecordingBusyHosts busy;
  LogLines log;
  EXPECT_EQ(FtpDownLoad("", pics.path(), busy, log.sink()), "");
  EXPECT_EQ(FtpDownLoad(Url(port, "/a.jpg"), pics.path() / "missing", busy, log.sink()), "");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(busy.events(), IsEmpty());
  EXPECT_FALSE(listener.AcceptFor(0ms).valid());
}

TEST(FtpDownLoadTest, TwoTerminalsAtOnceEachMarkedWhileItRuns) {
  TempFolder root1, root2, pics;
  std::string one = RandomBytes(300 * 1024, 11);
  std::string two = RandomBytes(300 * 1024, 12);
  WriteFile(root1.path() / "gated1.jpg", one);
  WriteFile(root2.path() / "gated2.jpg", two);
  PyFtpServer server1(root1.path(), "pw", "127.0.0.1");
  PyFtpServer server2(root2.path(), "pw", "127.0.0.2");
  FtpBusyHostList busy;
  LogLines log;

  std::string result1, result2;
  std::thread fetch1([&] {
    result1 = FtpDownLoad("ftp://u:pw@127.0.0.1:" + std::to_string(server1.port()) + "/gated1.jpg",
                          pics.path(), busy, log.sink());
  });
  std::thread fetch2([&] {
    result2 = FtpDownLoad("ftp://u:pw@127.0.0.2:" + std::to_string(server2.port()) + "/gated2.jpg",
                          pics.path(), busy, log.sink());
  });
  // Both servers hold their files back, so both retrievals are running now.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(busy.Contains("(127.0.0.1)") && busy.Contains("(127.0.0.2)")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::string during = busy.Text();
  WriteFile(root1.path() / "release", "");
  WriteFile(root2.path() / "release", "");
  fetch1.join();
  fetch2.join();

  EXPECT_TRUE(during == "(127.0.0.1)(127.0.0.2)" || during == "(127.0.0.2)(127.0.0.1)") << during;
  EXPECT_EQ(busy.Text(), "");
  EXPECT_EQ(result1, "gated1.jpg");
  EXPECT_EQ(result2, "gated2.jpg");
  EXPECT_TRUE(ReadFile(pics.path() / "gated1.jpg") == one);
  EXPECT_TRUE(ReadFile(pics.path() / "gated2.jpg") == two);
  EXPECT_THAT(FilesIn(pics.path()), ElementsAre("gated1.jpg", "gated2.jpg"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace pmr::gateway
