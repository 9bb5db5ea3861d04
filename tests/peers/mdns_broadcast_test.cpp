// Our responder in one network namespace, Debian's python3-zeroconf and dig in another, joined
// by a veth pair: the multicast never leaves the namespaces the test made.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/value.hpp"
#include "support/app_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quilltap {
namespace {

using testing_support::BackgroundCommand;
using testing_support::NetnsLab;
using testing_support::TempDir;

const std::string kPython = "/usr/bin/python3";
// The client script sits beside the fixtures folder: for tests/fixtures this gives
// tests/peers/zeroconf_client.py.
const std::string kClient =
    (std::filesystem::path(QUILLTAP_FIXTURES_DIR).parent_path() / "peers" / "zeroconf_client.py")
        .string();
constexpr auto kStartDeadline = std::chrono::seconds(20);

// Splits the client's output into one JSON value per line, skipping blank lines and accepting a
// last line without a newline. "{}\n\n{}" gives two values: the empty line at offset 3 is dropped,
// and the search from offset 4 finds no newline, so the rest is parsed and the loop ends.
std::vector<json::Value> json_lines(const std::string& text) {
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      auto value = json::parse_value(line);
      // A malformed line fails the test but does not stop the parsing, so later lines are still
      // reported.
      EXPECT_TRUE(value.ok()) << line;
      if (value.ok()) {
        out.push_back(std::move(*value));
      }
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

class MdnsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLTAP_REQUIRE_NETNS();
    // Importing the module is the real probe, since the interpreter can be present without
    // zeroconf.
    if (!std::filesystem::exists(kPython) ||
        !testing_support::run_command({kPython, "-c", "import zeroconf"}).ok) {
      GTEST_SKIP() << "python3-zeroconf is not installed";
    }
    server_ = lab_.add_namespace();
    client_ = lab_.add_namespace();
    const std::string a = lab_.interface_name();
    const std::string b = lab_.interface_name();
    // Creates the pair inside the server namespace and places the peer end straight into the
    // client's, so neither end appears in the host's namespace.
    lab_.ip(server_, {"link", "add", a, "type", "veth", "peer", "name", b, "netns", client_});
    lab_.ip(server_, {"addr", "add", "192.0.2.1/24", "dev", a});
    lab_.ip(client_, {"addr", "add", "192.0.2.2/24", "dev", b});
    // Both ends must be up before the route below is added, because the kernel refuses a route
    // through an interface that is down.
    lab_.ip(server_, {"link", "set", a, "up"});
    lab_.ip(client_, {"link", "set", b, "up"});
    // dig needs a route for the group; the responder itself needs none.
    lab_.ip(client_, {"route", "add", "224.0.0.0/4", "dev", b});
  }

  // Starts our responder in the server namespace and waits for "ready".
  std::unique_ptr<BackgroundCommand> start_responder(const std::string& name,
                                                     const std::string& address,
                                                     const std::string& port = "8787") {
    auto tool = std::make_unique<BackgroundCommand>(lab_.exec_args(
        server_,
        {testing_support::presence_tool_binary(), "mdns", "--name", name, "--port", port, "--addr",
         address, "--agent", "opencode", "--id", "qt_win_0123abcd", "--control", control_file()}));
    // A gtest ASSERT needs a function returning void, so a responder that never gets ready is
    // recorded as a failure and still returned to the caller.
    EXPECT_TRUE(tool->wait_for_output("ready\n", kStartDeadline));
    return tool;
  }

  // Commands reach the running responder through the file passed to it as --control; the tests
  // send "stop" and "rebroadcast PORT".
  void control(const std::string& command) { testing_support::write_text(control_file(), command); }
  std::string control_file() const { return (temp_ / "control").string(); }

  // Only builds the argument list, for clients that must keep running in the background while the
  // test acts; resolve() below runs its client to completion.
  std::vector<std::string> client(const std::string& mode, const std::string& arg) const {
    return lab_.exec_args(client_, {kPython, kClient, mode, "192.0.2.2", arg});
  }

  // Returns the last JSON line the client printed, or a null value when it printed none.
  json::Value resolve(const std::string& instance) {
    const auto result = lab_.exec(client_, {kPython, kClient, "resolve", "192.0.2.2", instance});
    EXPECT_TRUE(result.ok) << result.out << result.err;
    auto lines = json_lines(result.out);
    return lines.empty() ? json::Value() : lines.back();
  }

  NetnsLab lab_;
  TempDir temp_;
  std::string server_;
  std::string client_;
};

TEST_F(MdnsPeer, ZeroconfResolvesSrvTxtAndAddressTable) {
  struct Case {
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"Test PC", "192.0.2.1"},
      {"Büro PC", "192.0.2.1"},
      // The announced address may be IPv6 while the transport stays IPv4.
      {"Test PC", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.address);
    // The previous case left "stop" in this file, and the next responder is given the same path.
    std::filesystem::remove(control_file());
    auto tool = start_responder(c.name, c.address);
    const json::Value info = resolve(c.name);
    ASSERT_EQ(info.value("found", false), true) << info.dump();
    // The host name is derived from the instance name, space and umlaut included: "Büro PC" is
    // served from "Büro PC.local.".
    EXPECT_EQ(info["server"], c.name + ".local.");
    EXPECT_EQ(info["port"], 8787);
    EXPECT_EQ(info["addresses"], json::Value::array({c.address}));
    const json::Value expected = {
        {"version", "0.1"},       {"agent", "opencode"},           {"platform", "windows"},
        {"protocolVersion", "1"}, {"deviceId", "qt_win_0123abcd"}, {"deviceName", c.name},
    };
    EXPECT_EQ(info["properties"], expected);
    // Each responder has to be gone before the next case starts, as the first and third announce
    // the same name.
    control("stop");
    EXPECT_TRUE(tool->wait_for_exit(std::chrono::seconds(10))) << tool->errors();
  }
}

TEST_F(MdnsPeer, BrowserSeesAddedThenGoodbyeAndTheNewPortOnRebroadcast) {
  BackgroundCommand browser(client("browse", "30"));
  // The browser must be listening before the responder starts, so that it sees the service arrive.
  ASSERT_TRUE(browser.wait_for_output("\"browsing\"", kStartDeadline));
  auto tool = start_responder("Test PC", "192.0.2.1");
  ASSERT_TRUE(browser.wait_for_output("\"Added\"", kStartDeadline));
  EXPECT_NE(browser.output().find("\"port\": 8787"), std::string::npos) << browser.output();

  control("rebroadcast 8788");
  // Output accumulates from the start, so the second "ready" is what shows that the rebroadcast
  // finished.
  ASSERT_TRUE(tool->wait_for_output("ready\nready\n", kStartDeadline));
  ASSERT_TRUE(browser.wait_for_output("\"port\": 8788", kStartDeadline));
  // Copied only after port 8788 was seen, so the position compared below exists; the order shows
  // that the old service was withdrawn before the new port appeared.
  const std::string events = browser.output();
  const auto removed = events.find("\"Removed\"");
  ASSERT_NE(removed, std::string::npos) << events;
  EXPECT_LT(removed, events.find("\"port\": 8788"));
  // A separate lookup confirms the new port independently of the browser's own event history.
  EXPECT_EQ(resolve("Test PC")["port"], 8788);
}

TEST_F(MdnsPeer, WireFormComesFromPort5353WithTtl255AndCacheFlushBits) {
  BackgroundCommand capture(client("capture", "8"));
  ASSERT_TRUE(capture.wait_for_output("\"capturing\"", kStartDeadline));
  auto tool = start_responder("Test PC", "192.0.2.1");
  // The first announcement, then the goodbye.
  ASSERT_TRUE(capture.wait_for_output("\"response\"", kStartDeadline));
  // Stopping makes the responder withdraw its records by sending them again with TTL 0, which the
  // capture waits for below.
  control("stop");
  ASSERT_TRUE(tool->wait_for_exit(std::chrono::seconds(10))) << tool->errors();
  ASSERT_TRUE(capture.wait_for_output("\"ttl\": 0", kStartDeadline));

  bool announced = false;
  bool goodbye = false;
  for (const auto& packet : json_lines(capture.output())) {
    // The capture prints status lines as well, such as the one awaited above; only responses carry
    // the fields checked here.
    if (packet["event"] != "response") {
      continue;
    }
    SCOPED_TRACE(packet.dump());
    EXPECT_EQ(packet["source"], "192.0.2.1");
    EXPECT_EQ(packet["source_port"], 5353);
    EXPECT_EQ(packet["ip_ttl"], 255);
    for (const auto& record : packet["records"]) {
      // Record types are the DNS numbers: 1 is A, 12 is PTR, 16 is TXT and 33 is SRV.
      const int type = record["type"];
      const int ttl = record["ttl"];
      // PTR records are shared; SRV, TXT and A are unique and flush caches.
      EXPECT_EQ(record["unique"].get<bool>(), type != 12);
      // Goodbye records are held to the same uniqueness rule but leave before the lifetime check,
      // which a TTL of 0 would fail.
      if (ttl == 0) {
        goodbye = true;
        continue;
      }
      announced = true;
      // Records tied to the host, SRV and A, live 120 seconds; PTR and TXT live 4500 seconds,
      // which is 75 minutes.
      EXPECT_EQ(ttl, (type == 33 || type == 1) ? 120 : 4500);
    }
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(goodbye);
}

TEST_F(MdnsPeer, LegacyUnicastResolversGetAnAnswerTable) {
  auto tool = start_responder("Test PC", "192.0.2.1");

  // A plain resolver querying the group from an ephemeral port gets a unicast reply with its
  // ID and question, TTLs of at most 10 s and no cache-flush bits.
  const auto legacy =
      lab_.exec(client_, {kPython, kClient, "legacy", "192.0.2.2", "_quilltap._tcp.local."});
  ASSERT_TRUE(legacy.ok) << legacy.out << legacy.err;
  // at() throws on an empty list, so a client that printed nothing fails the test here instead of
  // reading past the end.
  const auto reply = json_lines(legacy.out).at(0);
  EXPECT_EQ(reply["id"], 0x4242);
  EXPECT_EQ(reply["source"], "192.0.2.1");
  EXPECT_EQ(reply["source_port"], 5353);
  EXPECT_EQ(reply["questions"], json::Value::array({"_quilltap._tcp.local."}));
  // One PTR question brings all four records back, so the resolver needs no further queries to
  // reach the service.
  ASSERT_EQ(reply["records"].size(), 4u);
  for (const auto& record : reply["records"]) {
    EXPECT_EQ(record["ttl"], 10);
    EXPECT_EQ(record["unique"], false);
  }

  // dig connects its socket to the server it asks, so it takes the reply only when it asks the
  // responder's own address (a reply to a group query comes from that address).
  const auto dig = lab_.exec(client_, {"dig", "-p", "5353", "@192.0.2.1", "+time=3", "+tries=2",
                                       "_quilltap._tcp.local", "PTR"});
  ASSERT_TRUE(dig.ok) << dig.out << dig.err;
  EXPECT_NE(dig.out.find("status: NOERROR"), std::string::npos) << dig.out;
  // dig prints a space inside a label as a backslash and its decimal code, so "Test PC" appears as
  // Test\032PC.
  EXPECT_NE(dig.out.find("_quilltap._tcp.local.\t10\tIN\tPTR\tTest\\032PC._quilltap._tcp.local."),
            std::string::npos)
      << dig.out;
  EXPECT_NE(dig.out.find("Test\\032PC.local.\t10\tIN\tA\t192.0.2.1"), std::string::npos) << dig.out;
}

TEST_F(MdnsPeer, NoMulticastInterfaceIsADaemonError) {
  const std::string lonely = lab_.add_namespace();
  // With loopback down as well, the new namespace has no usable interface left, whatever state it
  // was created in.
  lab_.ip(lonely, {"link", "set", "lo", "down"});
  const auto result = lab_.exec(
      lonely, {testing_support::presence_tool_binary(), "mdns", "--name", "Test PC", "--port",
               "8787", "--addr", "127.0.0.1", "--agent", "opencode", "--control", control_file()});
  EXPECT_FALSE(result.ok);
  // Comparing the whole output also proves that "ready" was not printed before the error.
  EXPECT_EQ(result.out, "mDNS daemon error: no multicast-capable network interface\n");
}

}  // namespace
}  // namespace quilltap
