// The service through real HTTP on 127.0.0.1: JSON-RPC calls, batches and
// every protocol error, limits, authentication, health, metrics, the read
// endpoints, concurrent clients and a graceful stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "accounts/accounts.h"
#include "accounts/audit.h"
#include "accounts/errors.h"
#include "accounts/failure_audit.h"
#include "accounts/tokens.h"
#include "fake_classes.h"
#include "runtime/settings.h"
#include "server/http_server.h"
#include "server/json_rpc.h"
#include "server/metrics.h"
#include "server/request_head.h"
#include "server/web_app.h"
#include "platform/db/lock_wait.h"
#include "platform/db/session.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace tsa::server {
namespace {

using nlohmann::json;

json Request(const std::string& method, json params, json id = 1) {
  json r = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// Sends raw bytes and reads until the server closes the connection.
std::string RawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval guard{60, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

using test::Connect;

void SendText(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Everything the server sends until it closes the connection (or the guard
// runs out, which leaves `closed` false).
std::string ReadToClose(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (closed) *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  return out;
}

class HttpServiceTest : public ::testing::Test {
 protected:
  // Every request but /health needs an identity: the tests call as bob, an admin.
  HttpServiceTest() {
    accounts::CreateAccount("bob", "Bob", accounts::Role::Admin, "");
    token = accounts::CreateToken("bob", "tests").token;
  }

  // The header that signs a raw request in.
  std::string Auth() const { return "Authorization: Bearer " + token + "\r\n"; }

  void Start(ServiceOptions o = {}, TreeReadHandler treeRead = {}) {
    o.listenAddress = "127.0.0.1";
    o.port = 0;
    if (o.dataDir.empty()) o.dataDir = env.DataDir();
    o.accessLog = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    };
    service = std::make_unique<HttpService>(std::move(o));
    if (treeRead) service->SetTreeReadHandler(std::move(treeRead));
    service->Start();
  }

  httplib::Client Client(bool signedIn = true) {
    httplib::Client c("127.0.0.1", service->Port());
    c.set_read_timeout(60, 0);
    c.set_tcp_nodelay(true);
    if (signedIn) c.set_bearer_token_auth(token);
    return c;
  }

  // Posts a body to /rpc; expects HTTP 200 and a JSON answer.
  json Post(const std::string& body) {
    auto res = Client().Post("/rpc", body, "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
      return json();
    }
    EXPECT_EQ(res->status, 200) << body;
    return json::parse(res->body);
  }
  json Call(const json& request) { return Post(request.dump()); }

  test::TestEnv env;
  test::FakeClasses fakes;
  std::string token;
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::unique_ptr<HttpService> service;
};

TEST_F(HttpServiceTest, APortInUseIsRefusedNotShared) {
  // A second service on a port another one listens on must fail to start:
  // sharing the port would hand the first one's clients to the second, which
  // may well work on other data.
  Start();
  ServiceOptions o;
  o.listenAddress = "127.0.0.1";
  o.port = service->Port();
  o.dataDir = env.DataDir();
  o.accessLog = [](const std::string&) {};
  HttpService second(o);
  try {
    second.Start();
    FAIL() << "a second service started on port " << o.port;
  } catch (const Error& e) {
    EXPECT_NE(e.info().description.find("Cannot listen on 127.0.0.1:" + std::to_string(o.port)), std::string::npos)
        << e.info().description;
  }
  // The first one still answers.
  EXPECT_EQ(Client().Get("/health")->status, 200);
}

TEST_F(HttpServiceTest, CallsAnswerWithTheResultAndEchoTheId) {
  Start();
  json r = Call(Request("TSDOM.Add", {{"i_lA", 2}, {"i_lB", 40}}, "abc"));
  EXPECT_EQ(r, (json{{"jsonrpc", "2.0"}, {"id", "abc"}, {"result", 42}}));
  EXPECT_EQ(Call(Request("HXSvcTroubleShooting.TSDOM.Add", {7, 8}, 9))["result"], 15);
  EXPECT_EQ(Call(Request("TSDOM.Rename", {{"i_lID", 1}, {"io_sName", "a"}}))["result"],
            (json{{"return", "renamed"}, {"io_sName", "renamed a"}, {"io_lCount", 1}}));
  json nothing = Call(Request("TSDOM.Nothing", nullptr, nullptr));
  EXPECT_TRUE(nothing.contains("result") && nothing["result"].is_null() && nothing["id"].is_null());
  EXPECT_EQ(Call(Request("Tree.CheckOut", {1, 5, "bob"}))["result"]["o_sOwner"], "bob");
}

TEST_F(HttpServiceTest, EngineErrorsCarryNumberSourceAndFullDescription) {
  Start();
  json e = Call(Request("TSDOM.Fail", {1005}))["error"];
  EXPECT_EQ(e["code"], 1005);
  EXPECT_EQ(e["data"]["number"], 1005);
  EXPECT_EQ(e["data"]["source"], "HXSvcTroubleShooting");
  EXPECT_EQ(e["message"], e["data"]["description"]);
  EXPECT_NE(e["message"].get<std::string>().find("\r\nMETHOD: HXSvcTroubleshooting.TSDOM.Fail caught: fake failure(1005)."),
            std::string::npos);
  // An argument error raised by the member itself is the member's error.
  EXPECT_EQ(Call(Request("TSDOM.RejectUser", {"bob"}))["error"]["code"], err::InvalidArgument);
  // A number inside the protocol's reserved range does not pose as a protocol error.
  json reserved = Call(Request("TSDOM.Fail", {-32601}))["error"];
  EXPECT_EQ(reserved["code"], rpc::kServerError);
  EXPECT_EQ(reserved["data"]["number"], -32601);
  EXPECT_EQ(Call(Request("TSDOM.Fail", {err::DbStatementFailed}))["error"]["code"], err::DbStatementFailed);
}

TEST_F(HttpServiceTest, ABusyDatabaseIsAnswered503WithRetryAfterOnlyWhenNothingWasDone) {
  Start();
  auto post = [&](const json& request) { return Client().Post("/rpc", request.dump(), "application/json"); };
  auto busy = post(Request("TSDOM.Fail", {err::DatabaseBusy}));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  EXPECT_EQ(json::parse(busy->body)["error"]["code"], err::DatabaseBusy);
  // A batch of busy calls did nothing either.
  auto allBusy = post(json::array({Request("TSDOM.Fail", {err::DatabaseBusy}, 1),
                                   Request("TSDOM.Fail", {err::DatabaseBusy}, 2)}));
  ASSERT_TRUE(allBusy);
  EXPECT_EQ(allBusy->status, 503);
  // One call of the batch was done: sending it again would repeat that one.
  auto partly = post(json::array({Request("TSDOM.Fail", {err::DatabaseBusy}, 1), Request("TSDOM.Add", {1, 2}, 2)}));
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->status, 200);
  EXPECT_FALSE(partly->has_header("Retry-After"));
  // Other failures keep their status.
  auto other = post(Request("TSDOM.Fail", {1005}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(HttpServiceTest, EveryProtocolErrorHasItsCode) {
  Start();
  struct Case {
    std::string body;
    int code;
    std::string inMessage;
    json id;
  };
  const std::vector<Case> cases = {
      {"{not json", rpc::kParseError, "Parse error", nullptr},
      {"", rpc::kParseError, "Parse error", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"TSDOM.Add","params":[1e400,1]})", rpc::kParseError, "Parse error", nullptr},
      {"42", rpc::kInvalidRequest, "object", nullptr},
      {R"({"jsonrpc":"2.0","id":3})", rpc::kInvalidRequest, "method", 3},
      {R"({"method":"TSDOM.Add","id":3})", rpc::kInvalidRequest, "jsonrpc", 3},
      {R"({"jsonrpc":"1.0","method":"TSDOM.Add","id":3})", rpc::kInvalidRequest, "jsonrpc", 3},
      {R"({"jsonrpc":"2.0","method":5,"id":3})", rpc::kInvalidRequest, "method", 3},
      {R"({"jsonrpc":"2.0","method":"TSDOM.Add","params":"1,2","id":3})", rpc::kInvalidRequest, "params", 3},
      {R"({"jsonrpc":"2.0","method":"TSDOM.Add","params":[1,2],"id":{"x":1}})", rpc::kInvalidRequest, "id", nullptr},
      {Request("TSDOM.Subtract", {1}).dump(), rpc::kMethodNotFound, "Subtract", 1},
      {Request("Bogus.Add", {1}).dump(), rpc::kMethodNotFound, "Bogus", 1},
      {Request("Add", {1}).dump(), rpc::kMethodNotFound, "Class.Member", 1},
      {Request("Tree.load", {1, 2, "bob"}).dump(), rpc::kMethodNotFound, "network", 1},
      {Request("Node.save", nullptr).dump(), rpc::kMethodNotFound, "network", 1},
      {Request("TSDOM.Add", {{"i_lA", "1"}, {"i_lB", 2}}).dump(), rpc::kInvalidParams, "i_lA", 1},
      {Request("TSDOM.Add", {{"i_lA", 1.5}, {"i_lB", 2}}).dump(), rpc::kInvalidParams, "fraction", 1},
      {Request("TSDOM.Add", {{"i_lA", 1}, {"i_lB", 4294967296}}).dump(), rpc::kInvalidParams, "i_lB", 1},
      {Request("TSDOM.Add", {2147483648LL, 1}).dump(), rpc::kInvalidParams, "beyond 32 bits", 1},
      {Request("TSDOM.Add", nullptr).dump(), rpc::kInvalidParams, "i_lA: missing", 1},
      {Request("TSDOM.Add", {1, 2, 3}).dump(), rpc::kInvalidParams, "takes 2", 1},
      {Request("TSDOM.Add", {{"i_lA", 1}, {"i_lB", 2}, {"i_lC", 3}}).dump(), rpc::kInvalidParams, "i_lC", 1},
      {Request("TSDOM.Echo", {{"i_sText", 5}}).dump(), rpc::kInvalidParams, "i_sText", 1},
      // A key given twice is refused, not silently taken at its last value.
      {R"({"jsonrpc":"2.0","id":1,"method":"TSDOM.Add","params":{"i_lA":1,"i_lB":2,"i_lA":5}})", rpc::kInvalidRequest,
       "\"i_lA\" appears twice", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"TSDOM.Add","method":"TSDOM.Fail","params":[1,2]})", rpc::kInvalidRequest,
       "\"method\" appears twice", nullptr},
  };
  for (const Case& c : cases) {
    json r = Post(c.body);
    ASSERT_TRUE(r.is_object()) << c.body;
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.body;
    EXPECT_EQ(r["id"], c.id) << c.body;
    EXPECT_FALSE(r.contains("result")) << c.body;
    EXPECT_EQ(r["error"]["code"], c.code) << c.body << " -> " << r.dump();
    EXPECT_NE(r["error"]["message"].get<std::string>().find(c.inMessage), std::string::npos)
        << c.body << " -> " << r.dump();
  }
}

TEST_F(HttpServiceTest, BatchesAnswerEveryCallThatHasAnId) {
  ServiceOptions o;
  o.maxBatch = 4;
  Start(o);
  json batch = json::array({Request("TSDOM.Add", {1, 2}, 1), Request("TSDOM.Add", {1, 2}, nullptr), 7,
                            Request("TSDOM.Subtract", {1}, "s")});
  batch[1].erase("id");  // a notification
  json r = Call(batch);
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["result"], 3);
  EXPECT_EQ(r[1]["error"]["code"], rpc::kInvalidRequest);
  EXPECT_EQ(r[2]["id"], "s");
  EXPECT_EQ(r[2]["error"]["code"], rpc::kMethodNotFound);

  json notifications = json::array({Request("TSDOM.Add", {1, 2}), Request("TSDOM.Fail", {5})});
  for (auto& n : notifications) n.erase("id");
  auto res = Client().Post("/rpc", notifications.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  res = Client().Post("/rpc", notifications[0].dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);

  json empty = Post("[]");
  EXPECT_TRUE(empty.is_object());
  EXPECT_EQ(empty["error"]["code"], rpc::kInvalidRequest);
  EXPECT_EQ(Call(json::array({1, 2, 3, 4, 5}))["error"]["code"], rpc::kInvalidRequest);
}

TEST_F(HttpServiceTest, OversizeBodiesAreRefusedUnreadAndDeepNestingBeforeParsing) {
  ServiceOptions o;
  o.maxBodyBytes = 1000;
  o.maxJsonDepth = 8;
  o.requestTimeoutSeconds = 3600;  // a server waiting for the body would not answer before the guard
  Start(o);
  // Only the headers are sent: the refusal must come without waiting for the body.
  std::string answer = RawExchange(service->Port(),
                                   "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                       Auth() + "Content-Length: 100000000\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);

  // A chunked body has no length to check beforehand: it is cut off while read.
  httplib::Client c = Client();
  auto res = c.Post("/rpc",
                    [](size_t offset, httplib::DataSink& sink) {
                      std::string piece(400, ' ');
                      sink.write(piece.data(), piece.size());
                      if (offset > 4000) sink.done();
                      return true;
                    },
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);

  std::string body = Request("TSDOM.Echo", {{"i_sText", "x"}}).dump();
  EXPECT_EQ(Post(body)["result"]["text"], "x");
  json deep = Post(R"({"jsonrpc":"2.0","id":1,"method":"TSDOM.Echo","params":{"i_sText":[[[[[[[[[]]]]]]]]]}})");
  EXPECT_EQ(deep["error"]["code"], rpc::kInvalidRequest);
  EXPECT_NE(deep["error"]["message"].get<std::string>().find("nested deeper than 8"), std::string::npos);
  EXPECT_EQ(Client().Post("/rpc", std::string(5000, '['), "application/json")->status, 413);
}

TEST_F(HttpServiceTest, APeerThatStopsSendingIsCutOff) {
  ServiceOptions o;
  o.requestTimeoutSeconds = 1;
  Start(o);
  std::string partialBody = RawExchange(service->Port(),
                                        "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                            Auth() + "Content-Length: 50\r\n\r\n{\"jsonrpc\"");
  EXPECT_EQ(partialBody.rfind("HTTP/1.1 408", 0), 0u) << partialBody;
  std::string partialHeaders = RawExchange(service->Port(), "GET /health HTTP/1.1\r\nHost: 127.0");
  EXPECT_EQ(partialHeaders.find("200 OK"), std::string::npos) << partialHeaders;
}

// How many HTTP responses a raw exchange holds.
size_t CountResponses(const std::string& answer) {
  size_t n = 0;
  for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1)) ++n;
  return n;
}

TEST_F(HttpServiceTest, ARequestThatCannotBeParsedEndsItsConnection) {
  ServiceOptions o;
  o.requestTimeoutSeconds = 3600;  // a connection left open would hang until the guard
  Start(o);
  // The rest of a request whose head could not be read must not be taken
  // for further requests: one refusal, then the connection closes.
  std::string badLine = RawExchange(service->Port(), "GET /health HTTP/9.9\r\nHost: 127.0.0.1\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(badLine.rfind("HTTP/1.1 400", 0), 0u) << badLine;
  EXPECT_EQ(CountResponses(badLine), 1u) << badLine;
  EXPECT_NE(badLine.find("Connection: close"), std::string::npos) << badLine;

  std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string longHeader = RawExchange(service->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                                                            std::string(20000, 'a') + smuggled);
  EXPECT_EQ(longHeader.find("200 OK"), std::string::npos) << longHeader.substr(0, 300);
  EXPECT_EQ(CountResponses(longHeader), 1u) << longHeader.substr(0, 300);

  // A head without end is cut off instead of held in memory.
  std::string endless = RawExchange(service->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                         std::string(200, 'X') + ": " + std::string(150000, 'a'));
  EXPECT_EQ(endless.rfind("HTTP/1.1 431", 0), 0u) << endless.substr(0, 300);
  std::string manyHeaders = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  std::string many = RawExchange(service->Port(), manyHeaders + "\r\n");
  EXPECT_EQ(many.rfind("HTTP/1.1 431", 0), 0u) << many.substr(0, 300);
  EXPECT_EQ(CountResponses(many), 1u);
}

TEST_F(HttpServiceTest, APostWithoutALengthIsRefusedAtOnce) {
  ServiceOptions o;
  o.requestTimeoutSeconds = 3600;  // waiting for the end of the body would hang until the guard
  Start(o);
  std::string answer = RawExchange(service->Port(),
                                   "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                       Auth() + "\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"TSDOM.Add\",\"params\":[1,2]}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(CountResponses(answer), 1u) << answer;
}

TEST_F(HttpServiceTest, ConnectionCloseIsHonouredInAnyCaseAndEveryAnswerIsFramed) {
  ServiceOptions o;
  o.keepAliveTimeoutSeconds = 3600;  // a connection kept open would hang until the guard
  o.maxBodyBytes = 1000;
  Start(o);
  std::string closed = RawExchange(service->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(closed.rfind("HTTP/1.1 200", 0), 0u) << closed;
  EXPECT_NE(closed.find("Connection: close"), std::string::npos) << closed;
  EXPECT_EQ(closed.find("Keep-Alive"), std::string::npos) << closed;

  // A refusal before the body is sent still says how long it is.
  std::string refused = RawExchange(service->Port(),
                                    "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                        Auth() + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
  size_t end = refused.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << refused;
  EXPECT_NE(refused.find("Content-Length: " + std::to_string(refused.size() - end - 4)), std::string::npos)
      << refused;
}

TEST_F(HttpServiceTest, RequestsOutsideTheProtocolAreRefused) {
  Start();
  httplib::Client c = Client();
  EXPECT_EQ(c.Post("/rpc", Request("TSDOM.Add", {1, 2}).dump(), "text/plain")->status, 415);
  EXPECT_EQ(c.Get("/rpc")->status, 405);
  EXPECT_EQ(c.Get("/nowhere")->status, 404);
  EXPECT_EQ(c.Post("/health", "x", "application/json")->status, 405);
  // Without a token only requests that name a loopback host are served.
  EXPECT_EQ(c.Get("/metrics", {{"Host", "attacker.example"}})->status, 403);
  EXPECT_EQ(c.Get("/metrics", {{"Host", "localhost:1"}})->status, 200);
  EXPECT_EQ(c.Get("/metrics", {{"Host", "[::1]:8470"}})->status, 200);
}

TEST_F(HttpServiceTest, WithATokenEveryRouteButHealthNeedsIt) {
  ServiceOptions o;
  o.token = "s3cret-token";
  Start(o);
  std::string call = Request("TSDOM.Add", {1, 2}).dump();
  httplib::Client c = Client(false);
  auto res = c.Post("/rpc", call, "application/json");
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(c.Post("/rpc", {{"Authorization", "Bearer s3cret-tokeN"}}, call, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/rpc", {{"Authorization", "Bearer s3cret-token2"}}, call, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/rpc", {{"Authorization", "Basic s3cret-token"}}, call, "application/json")->status, 401);
  EXPECT_EQ(c.Get("/metrics")->status, 401);
  EXPECT_EQ(c.Get("/health")->status, 200);
  // A refused request with a large body is refused before the body is read.
  std::string refused = RawExchange(service->Port(),
                                    "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 900\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;

  c.set_bearer_token_auth("s3cret-token");
  res = c.Post("/rpc", call, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["result"], 3);
  EXPECT_EQ(c.Get("/metrics")->status, 200);
}

TEST(ServiceSettings, LimitsMustBePositive) {
  test::TestEnv env;
  const std::string file = env.DataDir() + "/limits.toml";
  auto load = [&](const std::string& server) {
    std::ofstream(file) << "[server]\n" << server << "\n";
    return LoadSettings(file, env.DataDir());
  };
  EXPECT_EQ(load("max_body_bytes = 5000").maxBodyBytes, 5000u);
  for (const char* bad : {"max_body_bytes = -1", "max_body_bytes = 0", "max_json_depth = -3",
                          "request_timeout_seconds = 0", "request_timeout_seconds = 99999999999"}) {
    try {
      Settings s = load(bad);
      ADD_FAILURE() << bad << " was taken: max body " << s.maxBodyBytes;
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), err::InvalidArgument) << bad;
      EXPECT_NE(e.description().find("server."), std::string::npos) << e.description();
    }
  }
}

TEST(ListenAddress, NonLoopbackNeedsAToken) {
  for (const char* a : {"127.0.0.1", "127.8.9.1", "::1", "localhost", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "example.org", ""})
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
  EXPECT_TRUE(ListenRefusal("127.0.0.1", "").empty());
  EXPECT_TRUE(ListenRefusal("0.0.0.0", "t").empty());
  EXPECT_NE(ListenRefusal("0.0.0.0", "").find("without a token"), std::string::npos);

  ServiceOptions o;
  o.listenAddress = "0.0.0.0";
  HttpService refused(o);
  try {
    refused.Start();
    FAIL() << "started on 0.0.0.0 without a token";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), err::InvalidArgument);
  }

  Settings s;
  s.listenAddress = "0.0.0.0";
  s.token.clear();
  ::unsetenv("TSAUTHOR_TOKEN");
  EXPECT_EQ(RunServer(s), 2);
}

TEST_F(HttpServiceTest, HealthNamesTheCheckThatFailed) {
  Start();
  auto res = Client().Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json ok = json::parse(res->body);
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["checks"]["database"]["ok"], true);
  EXPECT_EQ(ok["checks"]["dataFolder"]["ok"], true);
  service->Stop();

  ServiceOptions o;
  o.dataDir = (std::filesystem::path(env.DataDir()) / "missing").string();
  Start(o);
  res = Client().Get("/health");
  EXPECT_EQ(res->status, 503);
  json bad = json::parse(res->body);
  EXPECT_EQ(bad["status"], "unavailable");
  EXPECT_EQ(bad["checks"]["database"]["ok"], true);
  EXPECT_EQ(bad["checks"]["dataFolder"]["ok"], false);
  service->Stop();

  Settings broken = CurrentSettings();
  Settings saved = broken;
  const std::string blocker = env.DataDir() + "/blocker";  // a file where a folder would have to be
  std::ofstream(blocker) << "x";
  broken.connections["Helvix"]["Helvix"] = "sqlite:" + blocker + "/helvix.db";
  SetCurrentSettings(broken);
  Start();
  res = Client().Get("/health");
  SetCurrentSettings(saved);
  EXPECT_EQ(res->status, 503);
  json down = json::parse(res->body);
  EXPECT_EQ(down["checks"]["database"]["ok"], false);
  EXPECT_TRUE(down["checks"]["database"].contains("number"));
  EXPECT_EQ(down["checks"]["dataFolder"]["ok"], true);
}

TEST_F(HttpServiceTest, HealthIsNotReadyWhileTheDatabaseIsLockedOrDocumentsCannotBeWritten) {
  ServiceOptions o;
  o.readinessTimeoutMs = 200;
  Start(o);
  auto health = [&](const std::string& path = "/health") {
    auto res = Client().Get(path);
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, json::parse(res->body)) : std::make_pair(0, json());
  };
  EXPECT_EQ(health().first, 200);

  {
    // Another connection holds the write lock: nothing could be written.
    auto writer = db::OpenSession(env.HelvixUri());
    writer->Begin();
    if (test::TestEnv::IsPostgres()) writer->Execute("LOCK TABLE DOCUMENTFILES IN ACCESS EXCLUSIVE MODE");
    auto [status, body] = health();
    EXPECT_EQ(status, 503) << body.dump();
    EXPECT_EQ(body["ready"], false);
    EXPECT_EQ(body["checks"]["database"]["ok"], false) << body.dump();
    EXPECT_EQ(body["checks"]["documents"]["ok"], true) << body.dump();
    EXPECT_TRUE(body["checks"]["database"].contains("description"));
    // Alive all the same.
    EXPECT_EQ(health("/health/live").first, 200);
    writer->Rollback();
  }
  EXPECT_EQ(health().first, 200);

  // A documents folder that takes no new file (a file stands in its place).
  namespace fs = std::filesystem;
  const fs::path documents = fs::path(env.DataDir()) / "documents";
  const fs::path aside = fs::path(env.DataDir()) / "documents.aside";
  const bool existed = fs::exists(documents);
  if (existed) fs::rename(documents, aside);
  std::ofstream(documents) << "not a folder";
  auto [status, body] = health();
  fs::remove(documents);
  if (existed) fs::rename(aside, documents);
  EXPECT_EQ(status, 503) << body.dump();
  EXPECT_EQ(body["checks"]["documents"]["ok"], false) << body.dump();
  EXPECT_EQ(body["checks"]["database"]["ok"], true) << body.dump();
  EXPECT_EQ(health().first, 200);
}

TEST_F(HttpServiceTest, MetricsCountCallsAndErrorsPerMethod) {
  Start();
  for (int i = 0; i < 3; ++i) Call(Request("TSDOM.Add", {i, 1}));
  Call(Request("TSDOM.Fail", {1005}));
  Call(Request("TSDOM.Add", {"x", 1}));
  Call(Request("TSDOM.Subtract", {1}));
  auto res = Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  const std::string& text = res->body;
  for (const char* line : {"tsauthor_rpc_requests_total{method=\"TSDOM.Add\"} 4\n",
                           "tsauthor_rpc_errors_total{method=\"TSDOM.Add\"} 1\n",
                           "tsauthor_rpc_requests_total{method=\"TSDOM.Fail\"} 1\n",
                           "tsauthor_rpc_errors_total{method=\"TSDOM.Fail\"} 1\n",
                           "tsauthor_rpc_requests_total{method=\"unknown\"} 1\n",
                           "tsauthor_rpc_duration_seconds_bucket{method=\"TSDOM.Add\",le=\"+Inf\"} 4\n",
                           "tsauthor_rpc_duration_seconds_count{method=\"TSDOM.Add\"} 4\n",
                           "tsauthor_rpc_in_flight 0\n", "# TYPE tsauthor_rpc_duration_seconds histogram\n",
                           "tsauthor_http_responses_total{route=\"/rpc\",code=\"200\"} 6\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("le=\"0.0005\""), std::string::npos);
  EXPECT_NE(text.find("le=\"10\""), std::string::npos);
}

// --- sign-in from several addresses, and what unauthenticated traffic costs --

// One request from a loopback address of the caller's choice; the answer's text.
std::string ExchangeFrom(int port, const char* from, const std::string& request) {
  const int fd = Connect(port, from);
  if (fd < 0) return "connect failed";
  SendText(fd, request);
  std::string answer = ReadToClose(fd);
  ::close(fd);
  return answer;
}

std::string SignInRequest(const std::string& login, const std::string& password) {
  const std::string body = json{{"login", login}, {"password", password}}.dump();
  return "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HeaderOf(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
  const size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

TEST_F(HttpServiceTest, AGuesserKeepsOutOnlyItsOwnAddressAndCostsNoRowPerAttempt) {
  accounts::CreateAccount("ann", "Ann", accounts::Role::Author, "correct horse");
  Start();
  const int port = service->Port();
  accounts::FailureAudit& failures = accounts::FailureAudit::Instance();
  failures.Flush(true);
  const uint64_t rowsBefore = failures.RowsWritten();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ExchangeFrom(port, "127.0.0.2", SignInRequest("ann", "wrong " + std::to_string(i))).substr(0, 12),
              "HTTP/1.1 401");
  // Her password from elsewhere still signs her in.
  const std::string fromB = ExchangeFrom(port, "127.0.0.3", SignInRequest("ann", "correct horse"));
  EXPECT_EQ(fromB.substr(0, 12), "HTTP/1.1 200") << fromB;
  EXPECT_NE(HeaderOf(fromB, "Set-Cookie").find("tsa_session="), std::string::npos);
  // From the guesser's address even her password waits, and says how long.
  const std::string fromA = ExchangeFrom(port, "127.0.0.2", SignInRequest("ann", "correct horse"));
  EXPECT_EQ(fromA.substr(0, 12), "HTTP/1.1 429") << fromA;
  const std::string retry = HeaderOf(fromA, "Retry-After");
  ASSERT_FALSE(retry.empty());
  EXPECT_GE(std::stoi(retry), 55);
  EXPECT_LE(std::stoi(retry), 60);
  for (int i = 0; i < 50; ++i) ExchangeFrom(port, "127.0.0.2", SignInRequest("ann", "wrong again"));

  // Nothing of that was written yet; a flush writes one row per kind, login and address.
  accounts::AuditFilter f;
  f.method = "Auth.SignIn";
  for (const auto& e : accounts::ListAudit(f).rows) EXPECT_EQ(e.outcome, accounts::kOutcomeOk);
  EXPECT_EQ(failures.Flush(true), 2);
  EXPECT_EQ(failures.RowsWritten() - rowsBefore, 2u);
  int attempts = 0;
  for (const auto& e : accounts::ListAudit(f).rows) {
    if (e.outcome == accounts::kOutcomeOk) continue;
    const json args = json::parse(e.args);
    EXPECT_EQ(args["address"], "127.0.0.2");
    attempts += args["attempts"].get<int>();
    if (e.errorNumber == accounts::err::SignInFailed) {
      EXPECT_EQ(e.login, "ann");
    }
  }
  EXPECT_EQ(attempts, 56);
  const std::string metrics = Client().Get("/metrics")->body;
  EXPECT_NE(metrics.find("tsauthor_unauthenticated_failures_total{method=\"Auth.SignIn\",outcome=\"refused\"}"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tsauthor_audit_failure_rows_total "), std::string::npos);
}

TEST_F(HttpServiceTest, CrossSiteAndBadTokenRequestsAreRefusedCountedAndAudited) {
  Start();
  const int port = service->Port();
  accounts::FailureAudit& failures = accounts::FailureAudit::Instance();
  failures.Flush(true);
  const auto totals = [&](const std::string& method) {
    const auto all = failures.Totals();
    auto it = all.find({method, accounts::kOutcomeRefused});
    return it == all.end() ? uint64_t{0} : it->second;
  };
  const uint64_t before = totals("HTTP POST /rpc");
  const std::string body = Request("TSDOM.Add", {1, 2}).dump();
  auto post = [&](const std::string& extra) {
    return RawExchange(port, "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
  };
  // A sandboxed page or a file: URL sends "Origin: null", whatever else it holds.
  const std::string nullOrigin = post(Auth() + "Origin: null\r\n");
  EXPECT_EQ(nullOrigin.substr(0, 12), "HTTP/1.1 403") << nullOrigin;
  EXPECT_NE(nullOrigin.find(std::to_string(accounts::err::CsrfProofMissing)), std::string::npos);
  EXPECT_EQ(post("Authorization: Bearer tsa_0000000000000000_nothing\r\n").substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(post(Auth()).substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(totals("HTTP POST /rpc"), before + 2);
  // Made-up methods do not make a metric or a row each.
  const uint64_t others = totals("HTTP OTHER /auth");
  for (const char* method : {"PROPFIND", "X-1", "X-2"})
    RawExchange(port, std::string(method) + " /auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tsa_x\r\n"
                                            "Connection: close\r\n\r\n");
  EXPECT_EQ(totals("HTTP OTHER /auth"), others + 3);
  for (const auto& [key, n] : failures.Totals()) EXPECT_EQ(key.first.find("X-"), std::string::npos) << key.first;
  EXPECT_GE(failures.Flush(true), 2);
  accounts::AuditFilter f;
  f.method = "HTTP POST /rpc";
  std::set<int32_t> numbers;
  for (const auto& e : accounts::ListAudit(f).rows) numbers.insert(e.errorNumber.value_or(0));
  EXPECT_EQ(numbers, (std::set<int32_t>{accounts::err::NotSignedIn, accounts::err::CsrfProofMissing}));
}

TEST_F(HttpServiceTest, ApiAnswersCannotBeSniffedOrFramedAndTheHostMustBeAnAuthority) {
  Start();
  const int port = service->Port();
  auto get = [&](const std::string& path, const std::string& host) {
    return RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + Auth() + "Connection: close\r\n\r\n");
  };
  for (const char* path : {"/health", "/metrics", "/trees/1/7/document", "/rpc"}) {
    const std::string answer = get(path, "127.0.0.1");
    EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff") << path << "\n" << answer;
    EXPECT_EQ(HeaderOf(answer, "Content-Security-Policy"), kApiPolicy) << path;
  }
  for (const char* host : {"127.0.0.1:80@evil.example", "127.0.0.1@evil.example", "127.0.0.1:99999",
                           "127.0.0.1:0", "127.0.0.1:", "127.0.0.1:80:81", "127.0.0.1/evil", "[::1]x", "[::1]:80@e"}) {
    EXPECT_EQ(get("/health", host).substr(0, 12), "HTTP/1.1 403") << host;
  }
  for (const char* host : {"127.0.0.1", "127.0.0.1:8470", "localhost:1", "[::1]:65535"})
    EXPECT_EQ(get("/health", host).substr(0, 12), "HTTP/1.1 200") << host;
  EXPECT_EQ(HostOf("[::1]:8470"), "::1");
  EXPECT_EQ(HostOf("Localhost"), "Localhost");
  EXPECT_EQ(HostOf("evil.example@127.0.0.1"), "");
}

TEST_F(HttpServiceTest, TreeReadsAreValidatedAndHandedToTheHandler) {
  Start();
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/trees/1/5/document?user=bob")->status, 501);
  EXPECT_EQ(c.Get("/trees/3/5/document?user=bob")->status, 400);
  EXPECT_EQ(c.Get("/trees/1/x5/document?user=bob")->status, 400);
  EXPECT_EQ(c.Get("/trees/1/2147483648/document?user=bob")->status, 400);
  EXPECT_EQ(c.Get("/trees/1/5/nodes/-2147483649?user=bob")->status, 400);
  // Without ?user= (or with an empty one) the caller reads as themselves.
  EXPECT_EQ(c.Get("/trees/1/5/document")->status, 501);
  EXPECT_EQ(c.Get("/trees/1/5/document?user=")->status, 501);
  EXPECT_EQ(c.Get("/trees/1/5/document?user=a&user=b")->status, 400);
  EXPECT_EQ(c.Get("/trees/1/5/elsewhere?user=bob")->status, 404);
  service->Stop();

  std::vector<TreeReadRequest> seen;
  Start({}, [&](const TreeReadRequest& r) {
    seen.push_back(r);
    if (r.nodeId && *r.nodeId == 99) Raise(err::NodeNotFound, {}, "no node 99");
    return HttpReply{200, "application/xml", "<Node NID=\"" + std::to_string(r.nodeId.value_or(0)) + "\"/>"};
  });
  httplib::Client c2 = Client();
  auto res = c2.Get("/trees/2/-7/nodes/12?user=ann%20lee");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<Node NID=\"12\"/>");
  EXPECT_EQ(c2.Get("/trees/1/5/document?user=bob")->status, 200);
  res = c2.Get("/trees/1/5/nodes/99?user=bob");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body)["error"]["number"], err::NodeNotFound);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].treeType, 2);
  EXPECT_EQ(seen[0].id, -7);
  EXPECT_EQ(seen[0].nodeId, 12);
  EXPECT_EQ(seen[0].user, "ann lee");
  EXPECT_FALSE(seen[1].nodeId.has_value());
}

TEST_F(HttpServiceTest, EachRequestLeavesOneAccessLogLine) {
  Start();
  Call(Request("TSDOM.Add", {1, 2}));
  Call(json::array({Request("TSDOM.Add", {1, 2}), Request("TSDOM.Echo", {"x"})}));
  Client().Get("/nowhere");
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logLines.size(), 3u);
  json first = json::parse(logLines[0]);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/rpc");
  EXPECT_EQ(first["rpc"], "TSDOM.Add");
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["remote"], "127.0.0.1");
  EXPECT_TRUE(first["ms"].is_number());
  EXPECT_EQ(json::parse(logLines[1])["rpc"], "TSDOM.Add,TSDOM.Echo");
  EXPECT_EQ(json::parse(logLines[2])["status"], 404);
}

TEST_F(HttpServiceTest, ARequestThatCannotBeParsedIsLoggedWithItsPeer) {
  Start();
  RawExchange(service->Port(), "NONSENSE\r\n\r\n");
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logLines.size(), 1u);
  json line = json::parse(logLines[0]);
  EXPECT_EQ(line["status"], 400);
  EXPECT_EQ(line["remote"], "127.0.0.1");
}

TEST_F(HttpServiceTest, ConcurrentClientsAreAllAnsweredCorrectly) {
  ServiceOptions o;
  o.threads = 8;
  Start(o);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", service->Port());
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      c.set_read_timeout(60, 0);
      c.set_bearer_token_auth(token);
      for (int i = 0; i < kCalls; ++i) {
        json id = t * 1000 + i;
        auto res = c.Post("/rpc", Request("TSDOM.Add", {{"i_lA", t}, {"i_lB", i}}, id).dump(), "application/json");
        if (!res || res->status != 200) {
          ++wrong;
          continue;
        }
        json r = json::parse(res->body);
        if (r["id"] != id || r["result"] != t + i) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(service->metrics().Calls("TSDOM.Add"), static_cast<uint64_t>(kThreads * kCalls));
  EXPECT_EQ(service->metrics().Errors("TSDOM.Add"), 0u);
}

TEST_F(HttpServiceTest, BusyKeptAliveConnectionsAreNotCutOffWhenOthersConnect) {
  // Workers are free, so a newly accepted connection is no reason for a
  // kept-alive one to give its worker up between two requests: its client
  // would find the connection closed under its next request.
  ServiceOptions o;
  o.threads = 8;
  Start(o);
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client c = Client();
      c.set_keep_alive(true);
      for (int i = 0; i < 400; ++i) {
        auto res = c.Post("/rpc", Request("TSDOM.Add", {t, i}).dump(), "application/json");
        if (!res || res->status != 200) ++failed;
      }
    });
  }
  std::thread newcomers([&] {
    while (!done.load()) {
      auto res = Client().Get("/health");
      if (!res) ++failed;
    }
  });
  for (auto& c : clients) c.join();
  done = true;
  newcomers.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(HttpServiceTest, AnIdleConnectionGivesItsWorkerToAWaitingOne) {
  ServiceOptions o;
  o.threads = 1;
  o.keepAliveTimeoutSeconds = 3600;
  Start(o);
  httplib::Client idle = Client();
  idle.set_keep_alive(true);
  EXPECT_EQ(idle.Post("/rpc", Request("TSDOM.Add", {1, 2}).dump(), "application/json")->status, 200);
  // The only worker holds the idle connection; the next client is served anyway.
  EXPECT_EQ(Call(Request("TSDOM.Add", {3, 4}))["result"], 7);
  EXPECT_EQ(idle.Post("/rpc", Request("TSDOM.Add", {5, 6}).dump(), "application/json")->status, 200);
}

TEST_F(HttpServiceTest, ConnectionsThatHaveSentNothingDoNotHoldTheWorkers) {
  ServiceOptions o;
  o.threads = 2;
  o.requestTimeoutSeconds = 3600;  // held workers would keep the next client waiting past its timeout
  Start(o);
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(service->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(open());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  httplib::Client c = Client();
  c.set_read_timeout(10, 0);
  auto res = c.Post("/rpc", Request("TSDOM.Add", {3, 4}).dump(), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(json::parse(res->body)["result"], 7);

  // The silent connections are still open and are served once they speak.
  const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int fd : silent) {
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[32] = {};
    EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
    ::close(fd);
  }
}

TEST_F(HttpServiceTest, SlowClientsAreCutOffByTheirDeadlinesWhileOthersAreServed) {
  // Small deadlines keep the test short; one worker shows that none of the
  // slow clients holds it.
  ServiceOptions o;
  o.threads = 1;
  o.headerTimeoutSeconds = 1;
  o.requestTimeoutSeconds = 2;
  o.keepAliveTimeoutSeconds = 1;
  o.sendTimeoutSeconds = 1;
  o.minSendBytesPerSecond = 8 << 20;  // the answer below may take 1 + 1 seconds
  const auto big = std::make_shared<const std::string>(std::string(8 << 20, 'x'));
  Start(o, [big](const TreeReadRequest&) {
    HttpReply r;
    r.sharedBody = big;
    return r;
  });
  const int port = service->Port();
  std::vector<int> halfHead, partialBody;
  for (int i = 0; i < 20; ++i) {
    halfHead.push_back(Connect(port));
    SendText(halfHead.back(), "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl");
    partialBody.push_back(Connect(port));
    SendText(partialBody.back(),
             "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + Auth() +
                 "Content-Length: 1000\r\n\r\n{\"jsonrpc\":");
  }
  // A reader that takes nothing of an 8 MiB answer.
  int slowReader = Connect(port, "127.0.0.1", 4096);
  SendText(slowReader, "GET /trees/1/1/document?user=bob HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() + "\r\n");
  // A kept-alive connection that goes quiet after its first answer.
  int idle = Connect(port);
  SendText(idle, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() + "\r\n");

  // Meanwhile everybody else is served.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Client().Get("/health")->status, 200);
    EXPECT_EQ(Call(Request("TSDOM.Add", {i, 1}))["result"], i + 1);
  }

  // Each slow client is told or cut off when its deadline passes.
  for (int fd : halfHead) {
    bool closed = false;
    std::string answer = ReadToClose(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    ::close(fd);
  }
  for (int fd : partialBody) {
    bool closed = false;
    std::string answer = ReadToClose(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    ::close(fd);
  }
  bool idleClosed = false;
  std::string idleAnswer = ReadToClose(idle, &idleClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_EQ(CountResponses(idleAnswer), 1u);
  ::close(idle);
  // The slow reader finds the connection closed before it took the answer.
  for (int i = 0; i < 300 && service->metrics().Deadlines("send") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool readerClosed = false;
  std::string partial = ReadToClose(slowReader, &readerClosed);
  EXPECT_TRUE(readerClosed);
  EXPECT_LT(partial.size(), big->size());
  ::close(slowReader);

  EXPECT_GE(service->metrics().Deadlines("head"), 20u);
  EXPECT_GE(service->metrics().Deadlines("body"), 20u);
  EXPECT_GE(service->metrics().Deadlines("idle"), 1u);
  EXPECT_GE(service->metrics().Deadlines("send"), 1u);
  EXPECT_EQ(Client().Get("/health")->status, 200);
}

TEST_F(HttpServiceTest, ConnectionsBeyondACapAreAnswered503AtOnce) {
  ServiceOptions o;
  o.maxConnectionsPerAddress = 2;
  o.maxConnections = 4;
  o.requestTimeoutSeconds = 3600;  // held connections stay until closed here
  o.headerTimeoutSeconds = 3600;
  Start(o);
  const int port = service->Port();
  auto refusal = [&](const char* from) {
    int fd = Connect(port, from);
    std::string answer = ReadToClose(fd);
    ::close(fd);
    return answer;
  };
  std::vector<int> held = {Connect(port, "127.0.0.2"), Connect(port, "127.0.0.2")};
  std::string perAddress = refusal("127.0.0.2");
  EXPECT_EQ(perAddress.rfind("HTTP/1.1 503", 0), 0u) << perAddress;
  EXPECT_NE(perAddress.find("Retry-After: 1"), std::string::npos) << perAddress;
  EXPECT_NE(perAddress.find("Connection: close"), std::string::npos) << perAddress;

  held.push_back(Connect(port, "127.0.0.3"));
  held.push_back(Connect(port, "127.0.0.4"));
  std::string total = refusal("127.0.0.5");
  EXPECT_EQ(total.rfind("HTTP/1.1 503", 0), 0u) << total;
  EXPECT_GE(service->metrics().ConnectionsRefused(), 2u);

  // The held connections are served, and a closed one makes room.
  SendText(held[0], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadToClose(held[0]).rfind("HTTP/1.1 200", 0), 0u);
  ::close(held[0]);
  bool served = false;
  for (int tries = 0; tries < 100 && !served; ++tries) {
    auto res = Client().Get("/health");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

TEST_F(HttpServiceTest, StopDropsStalledConnectionsAndAnswersTheCallInFlight) {
  ServiceOptions o;
  o.headerTimeoutSeconds = 3600;
  o.requestTimeoutSeconds = 3600;
  o.keepAliveTimeoutSeconds = 3600;
  Start(o);
  const int port = service->Port();
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(Connect(port));
    SendText(stalled.back(), i % 2 ? "GET /health HTTP/1.1\r\nHost: 12"
                                   : "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                         Auth() + "Content-Length: 100\r\n\r\n{");
  }
  int idle = Connect(port);
  SendText(idle, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() + "\r\n");

  int inFlight = Connect(port);
  const std::string call = Request("TSDOM.Wait", nullptr).dump();
  SendText(inFlight, "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + Auth() +
                         "Content-Length: " +
                         std::to_string(call.size()) + "\r\n\r\n" + call);
  fakes.gate().WaitForEntered(1);

  std::thread stopper([&] { service->Stop(); });
  // The stalled and idle connections are closed while the call still runs.
  for (int fd : stalled) {
    bool closed = false;
    std::string answer = ReadToClose(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
    ::close(fd);
  }
  bool idleClosed = false;
  ReadToClose(idle, &idleClosed);
  EXPECT_TRUE(idleClosed);
  ::close(idle);
  EXPECT_EQ(fakes.gate().Finished(), 0);

  fakes.gate().Release();
  std::string answer = ReadToClose(inFlight);
  ::close(inFlight);
  stopper.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"finished\""), std::string::npos) << answer;
}

TEST_F(HttpServiceTest, Http10RequestsGetHttp10Answers) {
  Start();
  std::string once = RawExchange(service->Port(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(once.rfind("HTTP/1.0 200", 0), 0u) << once;
  EXPECT_NE(once.find("Connection: close"), std::string::npos) << once;
  EXPECT_EQ(once.find("Keep-Alive"), std::string::npos) << once;
  EXPECT_EQ(CountResponses(once), 1u);

  // Asked to, it keeps the connection for the next request.
  int fd = Connect(service->Port());
  SendText(fd, "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n" + Auth() + "\r\n");
  char buf[256] = {};
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, MSG_PEEK), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.0 200", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("Connection: keep-alive"), std::string::npos) << buf;
  SendText(fd, "GET /health HTTP/1.0\r\n\r\n");
  std::string both = ReadToClose(fd);
  ::close(fd);
  EXPECT_EQ(CountResponses(both), 2u) << both;
}

TEST_F(HttpServiceTest, StopLetsTheCallInFlightFinish) {
  Start();
  const int port = service->Port();
  int answerStatus = 0;
  std::string answerBody;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    c.set_bearer_token_auth(token);
    if (auto res = c.Post("/rpc", Request("TSDOM.Wait", nullptr).dump(), "application/json")) {
      answerStatus = res->status;
      answerBody = res->body;
    }
  });
  fakes.gate().WaitForEntered(1);
  EXPECT_EQ(service->metrics().InFlightNow(), 1);

  std::atomic<bool> stopped{false};
  int finishedWhenStopped = -1;
  std::thread stopper([&] {
    service->Stop();
    finishedWhenStopped = fakes.gate().Finished();
    stopped = true;
  });
  // New connections are refused once the listener is closed.
  for (;;) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(5, 0);
    if (!probe.Get("/health")) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(stopped.load());
  fakes.gate().Release();
  caller.join();
  stopper.join();
  ASSERT_EQ(answerStatus, 200);
  EXPECT_EQ(json::parse(answerBody)["result"], "finished");
  EXPECT_EQ(finishedWhenStopped, 1);
}

// --- the web app's files ------------------------------------------------------

class WebAppTest : public HttpServiceTest {
 protected:
  // A built app: index.html and one hashed asset, with a file beside the
  // folder that no request may reach.
  void StartApp() {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(env.DataDir()) / "app";
    fs::create_directories(root / "assets");
    std::ofstream(root / "index.html") << index;
    std::ofstream(root / "assets" / "main-1a2b3c.js") << script;
    std::ofstream(root / ".env") << "SECRET=hidden-file";
    std::ofstream(fs::path(env.DataDir()) / "outside.txt") << "outside-the-app";
    ServiceOptions o;
    o.webRoot = root.string();
    Start(o);
  }

  std::string index = "<!doctype html><html><head><script type=\"module\" src=\"/assets/main-1a2b3c.js\"></script>"
                      "</head><body><div id=\"root\"></div></body></html>\n";
  std::string script = "console.log(\"" + std::string(2000, 'x') + "\");\n";
};

TEST_F(WebAppTest, FilesRoutesAndMissingFilesAreAnsweredWithoutSignIn) {
  StartApp();
  httplib::Client c = Client(false);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, index);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kWebAppPolicy);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "same-origin");

  auto asset = c.Get("/assets/main-1a2b3c.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, script);
  EXPECT_EQ(asset->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset->get_header_value("Content-Security-Policy"), kWebAppPolicy);

  // The app's own routes get its page; /trees/... is the app's unless it is a read endpoint.
  for (const char* route : {"/trees/1/7", "/setup?secret=abc", "/trees", "/auth", "/versions/2/"}) {
    auto res = c.Get(route);
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 200) << route;
    EXPECT_EQ(res->body, index) << route;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << route;
  }
  for (const char* missing : {"/assets/main-0000.js", "/favicon.ico", "/index.htm", "/.env"}) {
    auto res = c.Get(missing);
    ASSERT_TRUE(res) << missing;
    EXPECT_EQ(res->status, 404) << missing;
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
  }

  // A stale or bad identity does not keep the page from loading.
  EXPECT_EQ(c.Get("/", {{"Authorization", "Bearer wrong"}, {"Cookie", "tsa_session=gone"}})->status, 200);
  // Nothing else opens: the engine's endpoints still need an identity, and
  // the app's paths take no other method.
  EXPECT_EQ(c.Post("/rpc", Request("TSDOM.Add", {1, 2}).dump(), "application/json")->status, 401);
  EXPECT_EQ(c.Get("/trees/1/5/document")->status, 401);
  EXPECT_EQ(c.Get("/trees/1/5/nodes/3")->status, 401);
  EXPECT_EQ(c.Get("/auth/me")->status, 401);
  EXPECT_EQ(c.Get("/metrics")->status, 401);
  EXPECT_EQ(c.Post("/", "{}", "application/json")->status, 404);
  EXPECT_EQ(c.Delete("/assets/main-1a2b3c.js")->status, 404);
}

TEST_F(WebAppTest, NoRequestPathLeavesTheAppsFolder) {
  StartApp();
  for (const char* target : {"/../outside.txt", "/assets/../../outside.txt", "/%2e%2e/outside.txt",
                             "/assets/%2e%2e%2f%2e%2e%2foutside.txt", "/..%2Foutside.txt", "/%2E%2E%5Coutside.txt",
                             "//outside.txt", "/assets/../.env", "/%2eenv", "/../../../../etc/passwd",
                             "/app/index.html", "/../app/index.html"}) {
    const std::string answer = RawExchange(service->Port(), std::string("GET ") + target +
                                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find("outside-the-app"), std::string::npos) << target;
    EXPECT_EQ(answer.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
    // Either the app's page (a path without a dot at its end) or 404.
    const bool page = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find(index) != std::string::npos;
    EXPECT_TRUE(page || answer.rfind("HTTP/1.1 404", 0) == 0) << target << "\n" << answer.substr(0, 200);
  }
}

TEST_F(WebAppTest, TagsRevalidateAndCompressibleFilesComeGzipped) {
  StartApp();
  httplib::Client c = Client(false);
  auto first = c.Get("/assets/main-1a2b3c.js");
  ASSERT_TRUE(first);
  const std::string tag = first->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  auto again = c.Get("/assets/main-1a2b3c.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(again->get_header_value("ETag"), tag);
  // The page and the fallback are one file with one tag.
  EXPECT_EQ(c.Get("/trees/1/7", {{"If-None-Match", c.Get("/")->get_header_value("ETag")}})->status, 304);

  const std::string zipped = RawExchange(service->Port(),
                                         "GET /assets/main-1a2b3c.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Accept-Encoding: br, gzip\r\nConnection: close\r\n\r\n");
  EXPECT_NE(zipped.find("Content-Encoding: gzip\r\n"), std::string::npos) << zipped.substr(0, 400);
  EXPECT_NE(zipped.find("Vary: Accept-Encoding\r\n"), std::string::npos);
  const size_t body = zipped.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(zipped.substr(body + 4, 2), "\x1f\x8b");
  EXPECT_LT(zipped.size() - body - 4, script.size());
  // The compressed copy is another representation with a tag of its own.
  EXPECT_EQ(zipped.find("ETag: " + tag + "\r\n"), std::string::npos);

  const std::string head =
      RawExchange(service->Port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(index.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("<html>"), std::string::npos);
}

TEST_F(WebAppTest, LinksOutOfTheFolderAndSourceMapsAreNotServed) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(env.DataDir()) / "app";
  fs::create_directories(root / "assets");
  std::ofstream(root / "assets" / "main-1a2b3c.js.map") << "{\"sources\":[\"secret-source.ts\"]}";
  std::ofstream(fs::path(env.DataDir()) / "outside.txt") << "outside-the-app";
  fs::create_symlink(fs::path("..") / ".." / "outside.txt", root / "assets" / "leak.js");
  fs::create_symlink(fs::path(env.DataDir()) / "outside.txt", root / "absolute.txt");
  fs::create_symlink(fs::path(env.DataDir()), root / "data");
  fs::create_symlink(fs::path("assets") / "main-1a2b3c.js", root / "inside.js");
  StartApp();
  httplib::Client c = Client(false);
  for (const char* path : {"/assets/leak.js", "/absolute.txt", "/data/outside.txt", "/assets/main-1a2b3c.js.map"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("outside-the-app"), std::string::npos) << path;
  }
  // A link that stays inside is an ordinary file.
  EXPECT_EQ(c.Get("/inside.js")->body, script);
  EXPECT_EQ(WebApp::Load(root.string(), true).Answer("/assets/main-1a2b3c.js.map", "", "").status, 200);
}

TEST_F(WebAppTest, AnAppNotBuiltSaysHowToBuildIt) {
  ServiceOptions o;
  o.webRoot = env.DataDir() + "/no-such-app";
  Start(o);
  EXPECT_FALSE(service->webApp().Built());
  auto res = Client(false).Get("/trees/1/7");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(res->body.find("make web"), std::string::npos);
}

}  // namespace
}  // namespace tsa::server
