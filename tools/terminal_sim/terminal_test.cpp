#include "tools/terminal_sim/terminal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "gateway/ftp_download.h"
#include "net/http_client.h"
#include "net/json.h"
#include "net/testing/ftp_test_servers.h"
#include "terminal/terminal_api.h"
#include "tools/terminal_sim/picture.h"

namespace pmr::terminal_sim {
namespace {

using namespace std::chrono_literals;
using net::testing::TempFolder;

std::string Text(const net::JsonValuePtr& object, std::u16string_view name) {
  net::JsonValuePtr value = net::GetMember(object, name);
  return value ? Utf16ToUtf8(net::AsText(*value)) : "<absent>";
}

// The bridge's side: records every callback with its sender, answers like the bridge (or not).
class Receiver {
 public:
  explicit Receiver(std::string answer = "{\"result\":1,\"success\":true}")
      : answer_(std::move(answer)) {
    server.Bindings.push_back({"127.0.0.1", 0});
    server.OnCommandGet = [this](net::TPeerThread&, net::THTTPRequestInfo& request,
                                 net::THTTPResponseInfo& response) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back({request.RemoteIP, request.FormParams});
      }
      changed_.notify_all();
      response.ContentText = answer_;
    };
    server.SetActive(true);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server.ListeningPort()) + "/index.html";
  }
  // Waits until `count` messages satisfy `keep`; gives those seen.
  std::vector<std::pair<std::string, std::string>> WaitFor(
      std::size_t count, const std::function<bool(const std::string&)>& keep) {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<std::string, std::string>> kept;
    changed_.wait_for(lock, 20s, [&] {
      kept.clear();
      for (const auto& message : received_) {
        if (keep(message.second)) kept.push_back(message);
      }
      return kept.size() >= count;
    });
    return kept;
  }

 private:
  std::string answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> received_;

 public:
  net::THTTPServer server;  // last: its threads stop before the members above go
};

bool IsEvent(const std::string& body) { return body.find("personId") != std::string::npos; }
bool IsHeartbeat(const std::string& body) { return body.find("deviceKey") != std::string::npos; }

class TerminalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Terminal> Start(double rate, long max_events, double heartbeat = 0) {
    TerminalOptions options;
    options.http_port = 0;
    options.ftp_port = 0;
    options.events.address = "127.0.0.5";
    options.events.pictures = pictures_.path();
    options.events.picture_bytes = 5000;
    options.events.rate = rate;
    options.events.max_events = max_events;
    options.events.heartbeat_seconds = heartbeat;
    options.events.persons = {"1001", "1002"};
    return std::make_unique<Terminal>(options, [](const std::string&) {});
  }

  std::string Call(Terminal& terminal, std::string_view path, std::vector<std::string> lines) {
    net::THTTPClient client;
    client.Request().ContentType = "application/x-www-form-urlencoded";
    return client.Post(
        "http://127.0.0.5:" + std::to_string(terminal.http_port()) + std::string(path), lines);
  }

  std::string Get(Terminal& terminal, const std::string& target) {
    net::THTTPClient client;
    return client.Get("http://127.0.0.5:" + std::to_string(terminal.http_port()) + target);
  }

  std::string Pass() { return "pass=" + std::string(terminal::kPassword); }

  TempFolder pictures_;
};

TEST_F(TerminalTest, PersonStoreAndModePhrasesThroughTheProjectsClient) {
  auto sim = Start(0, 0);
  namespace api = pmr::terminal;
  std::string record = api::PersonRecord("12", "张三");
  EXPECT_NE(Call(*sim, api::kPersonFind, {Pass(), "id=12"}).find(api::kNotFound),
            std::string::npos);
  EXPECT_NE(Call(*sim, api::kPersonUpdate, {Pass(), "person=" + record}).find(api::kNotFound),
            std::string::npos);
  EXPECT_NE(Call(*sim, api::kFaceTakeImg, {Pass(), "personId=12"}).find(api::kNotFound),
            std::string::npos);
  Call(*sim, api::kPersonCreate, {Pass(), "person=" + record});
  Call(*sim, api::kPersonCreate, {Pass(), "person=" + api::PersonRecord("13", "李\"四")});
  EXPECT_EQ(sim->device().PersonCount(), 2u);
  EXPECT_EQ(sim->device().PersonJson("13"), "{\"id\":\"13\",\"name\":\"李\\\"四\"}");
  std::string found = Call(*sim, api::kPersonFind, {Pass(), "id=12"});
  EXPECT_EQ(found.find(api::kNotFound), std::string::npos);
  EXPECT_NE(found.find("张三"), std::string::npos);
  Call(*sim, api::kPersonUpdate, {Pass(), "person=" + api::PersonRecord("12", "王五")});
  EXPECT_NE(sim->device().PersonJson("12").find("王五"), std::string::npos);

  EXPECT_NE(Call(*sim, api::kFaceTakeImg, {Pass(), "personId=12"}).find(api::kStartingPhotoMode),
            std::string::npos);
  EXPECT_NE(
      Call(*sim, api::kFaceIcCardRegist, {Pass(), "personId=12"}).find(api::kStartingCardMode),
      std::string::npos);
  EXPECT_NE(Get(*sim, "/sim/busy?on=1").find("\"busy\":true"), std::string::npos);
  EXPECT_NE(Call(*sim, api::kFaceTakeImg, {Pass(), "personId=12"}).find(api::kDeviceBusy),
            std::string::npos);
  EXPECT_NE(Call(*sim, api::kFaceIcCardRegist, {Pass(), "personId=12"}).find(api::kDeviceBusy),
            std::string::npos);
  Get(*sim, "/sim/busy?on=0");
  EXPECT_EQ(Call(*sim, api::kFaceTakeImg, {Pass(), "personId=12"}).find(api::kDeviceBusy),
            std::string::npos);

  // A wrong password is refused in the reply; the store is untouched.
  std::string refused = Call(*sim, api::kPersonDelete, {"pass=1", "id=-1"});
  EXPECT_NE(refused.find("\"success\":false"), std::string::npos);
  EXPECT_EQ(sim->device().PersonCount(), 2u);
  Call(*sim, api::kPersonDelete, {Pass(), "id=13"});
  EXPECT_EQ(sim->device().PersonCount(), 1u);
  Call(*sim, api::kPersonDelete, {Pass(), "id=" + std::string(api::kAllPersons)});
  EXPECT_EQ(sim->device().PersonCount(), 0u);
  EXPECT_NE(Call(*sim, api::kPersonCreate, {Pass(), "person=not json"}).find("\"success\":false"),
            std::string::npos);

  // Unknown paths and controls are 404s, which the client reports.
  EXPECT_THROW(Call(*sim, "/person/nothing", {Pass()}), net::ProtocolError);
  EXPECT_THROW(Get(*sim, "/sim/events?add=x"), net::ProtocolError);
}

// The device's API spelt out as the device has it, apart from the bridge's constants: each path
// with its own field names answers with the phrases the bridge looks for; near misses of a path
// are unknown and near misses of a field name find nothing.
TEST_F(TerminalTest, AnswersItsOwnPathsAndFieldNamesOnly) {
  auto sim = Start(0, 0);
  const std::string pass = "pass=58317094";
  auto has = [&](std::string_view path, std::vector<std::string> lines, std::string_view phrase) {
    return Call(*sim, path, std::move(lines)).find(phrase) != std::string::npos;
  };
  const std::string url = "http://127.0.0.1:1/index.html";
  EXPECT_TRUE(has("/setIdentifyCallBack", {pass, "callbackURL=" + url}, "\"success\":false"));
  EXPECT_TRUE(has("/setIdentifyCallBack", {pass, "callbackUrl=" + url}, "\"success\":true"));
  EXPECT_TRUE(has("/setDeviceHeartBeat", {pass, "url=" + url}, "\"success\":true"));
  EXPECT_EQ(sim->device().callback_url(), url);
  EXPECT_EQ(sim->device().heartbeat_url(), url);

  const std::string person = "person={\"id\":\"7\",\"idcardNum\":\"\",\"name\":\"张三\"}";
  EXPECT_TRUE(has("/person/update", {pass, person}, "不存在"));
  EXPECT_TRUE(has("/person/find", {pass, "id=7"}, "不存在"));
  EXPECT_TRUE(has("/person/create", {pass, person}, "\"success\":true"));
  EXPECT_FALSE(has("/person/find", {pass, "id=7"}, "不存在"));
  EXPECT_TRUE(has("/person/find", {pass, "ID=7"}, "不存在"));
  EXPECT_TRUE(has("/face/takeImg", {pass, "personId=7"}, "正在开启自动拍照模式"));
  EXPECT_TRUE(has("/face/takeImg", {pass, "personid=7"}, "不存在"));
  EXPECT_TRUE(has("/face/icCardRegist", {pass, "personId=7"}, "正在开启IC卡注册模式"));
  sim->device().SetBusy(true);
  EXPECT_TRUE(has("/face/takeImg", {pass, "personId=7"}, "设备正忙"));
  EXPECT_TRUE(has("/face/icCardRegist", {pass, "personId=7"}, "设备正忙"));
  EXPECT_TRUE(has("/person/delete", {pass, "id=-1"}, "\"success\":true"));
  EXPECT_EQ(sim->device().PersonCount(), 0u);

  for (const char* miss : {"/setIdentifyCallback", "/setdeviceheartbeat", "/person/Create",
                           "/person/update/", "/person/del", "/persons/find", "/face/takeimg",
                           "/face/icCardRegister", "/index.html", "/"}) {
    try {
      Call(*sim, miss, {pass, "id=7"});
      ADD_FAILURE() << miss;
    } catch (const net::ProtocolError& e) {
      EXPECT_EQ(e.code(), 404) << miss;
    }
  }
}

TEST_F(TerminalTest, EventsComeFromItsAddressWithFetchablePictures) {
  Receiver bridge;
  auto sim = Start(20, 6, 0.2);
  std::string reply =
      Call(*sim, terminal::kSetIdentifyCallBack, {Pass(), "callbackUrl=" + bridge.Url()});
  EXPECT_NE(reply.find("\"success\":true"), std::string::npos);
  std::string beat = Call(*sim, terminal::kSetDeviceHeartBeat, {Pass(), "url=" + bridge.Url()});
  EXPECT_NE(beat.find("心跳设置成功"), std::string::npos);

  auto events = bridge.WaitFor(6, IsEvent);
  ASSERT_EQ(events.size(), 6u);
  ASSERT_GE(bridge.WaitFor(2, IsHeartbeat).size(), 2u);
  TempFolder fetched;
  gateway::FtpBusyHostList busy;
  std::set<std::string> files;
  for (const auto& [sender, body] : events) {
    EXPECT_EQ(sender, "127.0.0.5");
    net::JsonValuePtr event = net::ParseJson(Utf8ToUtf16(body));
    ASSERT_TRUE(event) << body;
    std::string type = Text(event, u"type");
    std::string time = Text(event, u"time");
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_LT(std::llabs(std::stoll(time) - now), 30000) << body;
    std::string person = Text(event, u"personId");
    EXPECT_TRUE(person == "1001" || person == "1002" || person == "STRANGERBABY") << body;
    if (type != "face_0") {
      EXPECT_EQ(type, "card_0");
      EXPECT_EQ(Text(event, u"path"), "<absent>");
      continue;
    }
    std::string url = Text(event, u"path");
    EXPECT_TRUE(url.starts_with(
        "ftp://anonymous:58317094@127.0.0.5:" + std::to_string(sim->ftp_port()) + "/snap/"))
        << url;
    std::string name = gateway::FtpDownLoad(url, fetched.path(), busy, {});
    ASSERT_FALSE(name.empty()) << url;
    EXPECT_TRUE(files.insert(name).second) << "two events share " << name;
    std::string bytes = net::testing::ReadFile(fetched.path() / name);
    EXPECT_EQ(bytes.size(), 5000u);
    EXPECT_TRUE(bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9"));
  }
  Get(*sim, "/sim/pause?on=1");
  std::this_thread::sleep_for(300ms);
  EventStats stats = sim->Stats();
  EXPECT_EQ(stats.events_sent, 6);  // --events caps the rate-driven ones
  EXPECT_EQ(stats.events_answered, 6);
  EXPECT_EQ(stats.events_failed, 0);
  EXPECT_EQ(sim->ftp_retr(), static_cast<long>(files.size()));

  // Added ones go out while paused and beyond the cap.
  Get(*sim, "/sim/events?add=3");
  EXPECT_EQ(bridge.WaitFor(9, IsEvent).size(), 9u);
  std::string stats_json = Get(*sim, "/sim/stats");
  net::JsonValuePtr parsed = net::ParseJson(Utf8ToUtf16(stats_json));
  for (int i = 0; i < 50 && Text(parsed, u"events_answered") != "9"; ++i) {
    std::this_thread::sleep_for(50ms);
    parsed = net::ParseJson(Utf8ToUtf16(Get(*sim, "/sim/stats")));
  }
  EXPECT_EQ(Text(parsed, u"events_sent"), "9");
  EXPECT_EQ(Text(parsed, u"events_answered"), "9");
  EXPECT_EQ(Text(parsed, u"callback_url"), bridge.Url());
  sim->Stop();
}

TEST_F(TerminalTest, AnAnswerOtherThanTheBridgesCountsAsFailed) {
  Receiver wrong("{\"result\":0}");
  auto sim = Start(0, 0);
  sim->device().on_callback_url(wrong.Url());
  Get(*sim, "/sim/events?add=2");
  ASSERT_EQ(wrong.WaitFor(2, IsEvent).size(), 2u);
  for (int i = 0; i < 100 && sim->Stats().events_failed < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim->Stats().events_failed, 2);
  EXPECT_EQ(sim->Stats().events_answered, 0);

  // Nobody listening: failed at once, not hung.
  uint16_t closed;
  {
    net::Socket probe = net::Socket::Listen("127.0.0.1", 0);
    closed = probe.LocalPort();
  }
  sim->device().on_callback_url("http://127.0.0.1:" + std::to_string(closed) + "/index.html");
  Get(*sim, "/sim/events?add=1");
  for (int i = 0; i < 100 && sim->Stats().events_failed < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sim->Stats().events_failed, 3);
}

TEST_F(TerminalTest, StopDoesNotWaitForASilentBridge) {
  net::Socket silent = net::Socket::Listen("127.0.0.1", 0);
  auto sim = Start(0, 0);
  sim->device().on_callback_url("http://127.0.0.1:" + std::to_string(silent.LocalPort()) + "/");
  Get(*sim, "/sim/events?add=1");
  net::Socket held = silent.AcceptFor(5s);
  ASSERT_TRUE(held.valid());
  auto started = std::chrono::steady_clock::now();
  sim->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(sim->Stats().events_failed, 1);
}

TEST(PictureTest, AValidJpegOfTheAskedSizeThatFileRecognises) {
  for (std::size_t size : {0u, 100u, 65537u, 65540u, 200000u}) {
    std::string bytes = MakeJpeg("terminal 127.0.0.5 event 1 nonce 9", size);
    EXPECT_TRUE(bytes.starts_with("\xFF\xD8\xFF\xE0")) << size;
    EXPECT_TRUE(bytes.ends_with("\xFF\xD9")) << size;
    if (size > 400) {
      EXPECT_NEAR(static_cast<double>(bytes.size()), static_cast<double>(size), 3) << size;
    }
  }
  EXPECT_NE(MakeJpeg("a", 1000), MakeJpeg("b", 1000));
  TempFolder folder;
  std::filesystem::path file = folder.path() / "p.jpg";
  net::testing::WriteFile(file, MakeJpeg("x", 200000));
  std::string command = "file -b '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_TRUE(std::string(line).starts_with("JPEG image data")) << line;
  EXPECT_NE(std::string(line).find("8x8"), std::string::npos) << line;
}

}  // namespace
}  // namespace pmr::terminal_sim
